#pragma once
// Runs the phone's own programs (getprop, wm, dumpsys, getevent, input, screenrecord, screencap)
// as children found on the phone's PATH, with an argument list and never a command line of ours.
// A program the kernel will not run (ENOEXEC: older phones ship wm, input and others as shell
// scripts without a "#!" line) is run by the phone's shell, as the phone's C library does; a
// static program of ours must not leave that to its own C library, which would look for a
// /bin/sh that phones do not have. A child's standard error goes to the agent's standard output,
// which the application copies into the phone's log, and never into the pipe of its output.
// Children are killed when the thread that started them ends, so none outlives the agent
// (killed with -9 by the application's next start, for example).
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
    // errorsWithOutput: the child's standard error goes into the pipe too (for the tools that
    // print what the agent wants to read there, e.g. a usage text).
    bool start(const std::vector<std::string>& argv, bool pipeOutput, std::string* error,
               const std::string& workingDir = "", bool errorsWithOutput = false);
    int outputFd() const { return out_; }
    pid_t pid() const { return pid_; }
    // Waits up to timeoutMs for the child to end (-1: for ever); its exit status, or nullopt when
    // it still runs.
    std::optional<int> wait(int timeoutMs);
    // Whether the child, once reaped, was ended by a signal (killed, or crashed) rather than
    // exiting by itself.
    bool endedBySignal() const { return signaled_; }
    // Kills the child (SIGKILL) and reaps it.
    void kill();
    void closeOutput();

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool signaled_ = false;
};

// Runs a tool to its end and returns what it printed on standard output (at most maxBytes; the
// rest is read and dropped), or nullopt when it could not be started or did not end within
// timeoutMs (it is then killed). *status gets its exit status when given.
std::optional<std::string> runTool(const std::vector<std::string>& argv, int timeoutMs, size_t maxBytes = 1 << 20,
                                   int* status = nullptr, bool errorsWithOutput = false);

// The phone's shell, which runs the scripts the kernel will not: /system/bin/sh, under the
// phone's system folder ($ANDROID_ROOT, which every phone sets to /system) where it says so.
std::string phoneShell();

// The scheduler's state of a process's main thread ('R' running or waiting for a processor, 'S'
// sleeping, 'D', 'Z', ...), from /proc; nullopt when it cannot be read.
std::optional<char> processState(pid_t pid);

// Sends all of data on a socket (no SIGPIPE), through interruptions; false once the peer is gone.
bool sendAll(int fd, const void* data, size_t size);

// Milliseconds and microseconds of a steady clock.
long long nowMs();
long long nowUs();

}  // namespace zv::agent
