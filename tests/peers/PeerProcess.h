#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace zvtest {

// A helper process of a test (X server, phone screen, agent): started from an argument array with
// extra environment entries, its standard output and error appended to a file (or inherited), and
// stopped by its own pid when the object goes.
class PeerProcess {
  public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // argv[0] is the program's path. env entries are "NAME=VALUE" and override the test's own.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& outputFile = "", std::string* error = nullptr);
    // Sends the signal, waits up to 5 s for the end, then SIGKILL. Returns the wait status
    // (-1 when nothing ran).
    int stop(int signal = 15);
    // Waits up to the given time for the process to end by itself: its wait status, or -1.
    int wait(double seconds);
    bool running();
    pid_t pid() const { return pid_; }

  private:
    bool reap(bool block);
    pid_t pid_ = -1;
    int status_ = -1;
};

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int pickFreeLocalPort();

}  // namespace zvtest
