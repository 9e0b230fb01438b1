#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// A child process started from an argument array (never through a shell). Its standard
// output goes to a pipe that this object reads; standard input is inherited from the
// application. Its standard error goes to the system log, line by line under the program's
// name, never to the application's terminal: the reads below take it in while they wait for the
// output (what is left when the output ends is taken then, without waiting for more). The child
// starts with every signal unblocked and with the default actions of SIGINT, SIGTERM and
// SIGPIPE, whatever the application inherited itself.
//
// One thread reads the output; any thread may interrupt, terminate or ask whether the child
// runs, also while the reader waits.
class Process {
  public:
    Process(std::string program, std::vector<std::string> arguments);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the child (once). On failure returns false and describes why in *error (when given).
    bool launch(std::string* error = nullptr);

    // Reads the pipe until end of file, then reaps the child. Returns what was read.
    std::string readToEnd();
    // The same, waiting at most `seconds` for the end of the output: when the time is up the
    // child is killed (SIGKILL), reaped, *timedOut (when given) is set and what was read so far
    // is returned.
    std::string readToEnd(double seconds, bool* timedOut);
    // Waits until at least one byte is available or the output has ended, and returns what is
    // available now; the empty string once the output has ended (outputEnded() is true then).
    std::string readAvailable();
    // True once a read found the end of the output (or the pipe was never opened).
    bool outputEnded() const { return ended_.load(); }
    // Closes the reading end of the pipe. Call it from the reading thread (or once reading stopped).
    void closeRead();

    // Sends SIGINT to the child, when it runs.
    void interrupt();
    void terminate();
    // Waits for the child to end and gives its exit status, 128 + the signal number when a
    // signal ended it (-1 when it was not started).
    int waitForExit();
    bool isRunning();

    // The beginning (up to 2 KiB) of what the child wrote on its standard error, as taken in so
    // far; complete once a read found the end of the output. For the reading thread.
    const std::string& errorText() const { return errorText_; }

    pid_t pid() const { return pid_; }
    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

  private:
    std::string program_;
    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    std::atomic<int> readFd_{-1};
    std::atomic<int> errorFd_{-1};
    std::string errorLine_;  // a line of standard error not yet ended (the reading thread's)
    std::string errorText_;  // the beginning of standard error (the reading thread's)
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    bool reaped_ = false;
    int status_ = -1;
    void reap(bool block);
    // Takes in what standard error has now (without waiting); logs every whole line, and with
    // `ended` the rest too. Returns false once standard error has ended.
    bool takeErrors(bool ended = false);
    // Waits until the output is readable, until `deadline` at most (none: no limit), taking in
    // standard error meanwhile. False when the time ran out.
    bool waitForOutput(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);
    void signalChild(int sig);
};

}  // namespace zv
