/*
 * Runs one child process at a time with posix_spawn and follows it through pid_ and status_. pid_
 * is positive from a successful start until the child has been collected; after that status_ keeps
 * its wait status. running(), wait() and stop() all learn of the end through reap(), the one place
 * that calls waitpid.
 */
#include "tests/peers/PeerProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace zvtest {

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& outputFile, std::string* error) {
    // The object tracks a single pid, so an earlier child is ended before its pid is overwritten.
    stop();
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        // Whole names are compared, so "PATH=/x" replaces PATH but not PATH_INFO. The inherited
        // entry is dropped because getenv could otherwise find it before the new one.
        for (const std::string& o : env) overridden = overridden || o.substr(0, o.find('=')) == name;
        if (!overridden) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    // The pointers refer to the strings in argv and environment, so neither may change from here
    // until the spawn.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // Actions run in the order added: descriptor 1 must already be the file when 2 is made a
        // copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Its own process group, so a terminal's Ctrl-C on the test does not reach it first.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, and the content of pid_ is unspecified after a
    // failure.
    if (rc != 0) {
        pid_ = -1;
        if (error) *error = "cannot start " + argv[0] + ": " + strerror(rc);
        return false;
    }
    status_ = -1;
    return true;
}

// True when no child is left to wait for. ECHILD means its status was collected elsewhere, so
// status_ becomes -1. Clearing pid_ keeps a later kill() from reaching an unrelated process that
// was given the same number.
bool PeerProcess::reap(bool block) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        status_ = r == pid_ ? status : -1;
        pid_ = -1;
        return true;
    }
    return false;
}

bool PeerProcess::running() { return !reap(false); }

int PeerProcess::wait(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The child is checked before the clock, so wait(0) still notices one that has ended. The
    // result is the raw wait status: exit code 3 reads as 768 on Linux.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int PeerProcess::stop(int signal) {
    if (pid_ <= 0) return status_;
    kill(pid_, signal);
    // -1 can also mean that the child is gone with its status lost; only a pid_ still set shows a
    // real timeout.
    if (wait(5.0) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    return status_;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is not
// reserved after close(); 0 means failure.
int pickFreeLocalPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

}  // namespace zvtest
