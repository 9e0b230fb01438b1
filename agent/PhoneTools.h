#pragma once
// Runs the phone's own programs (getprop, wm, dumpsys, getevent, input, screenrecord, screencap)
// as children found on the phone's PATH, with an argument list and never a shell. A child's
// standard error goes to the agent's standard output, which the application copies into the
// phone's log. Children are killed when the thread that started them ends, so none outlives the
// agent (killed with -9 by the application's next start, for example).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::agent {

class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] from the PATH (kavrid_main sets the phone's usual one when the agent was
    // started without any). With a pipe the
    // child's standard output can be read from outputFd(); without one it goes where the agent's
    // goes. workingDir, when not empty, is the child's working folder.
    bool start(const std::vector<std::string>& argv, bool pipeOutput, std::string* error,
               const std::string& workingDir = "");
    int outputFd() const { return out_; }
    // Waits up to timeoutMs for the child to end (-1: for ever); its exit status, or nullopt when
    // it still runs.
    std::optional<int> wait(int timeoutMs);
    // Kills the child (SIGKILL) and reaps it.
    void kill();
    void closeOutput();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Runs a tool to its end and returns what it printed on standard output (at most maxBytes; the
// rest is read and dropped), or nullopt when it could not be started or did not end within
// timeoutMs (it is then killed). *status gets its exit status when given.
std::optional<std::string> runTool(const std::vector<std::string>& argv, int timeoutMs, size_t maxBytes = 1 << 20,
                                   int* status = nullptr);

// Milliseconds and microseconds of a steady clock.
long long nowMs();
long long nowUs();

}  // namespace zv::agent
