#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zv {

Process::Process(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {}

Process::~Process() {
    closeRead();
    // A child still running when its handle goes away is left to run; reap it when it ends so
    // it never lingers as a zombie.
    if (pid_ > 0) {
        std::lock_guard lk(mutex_);
        if (!reaped_) {
            pid_t p = pid_;
            if (waitpid(p, &status_, WNOHANG) == 0) {
                std::thread([p] {
                    int st;
                    waitpid(p, &st, 0);
                }).detach();
            }
            reaped_ = true;
        }
    }
}

bool Process::launch(std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        if (error) *error = program_ + ": " + strerror(rc);
        return false;
    }
    pid_ = pid;
    readFd_ = fds[0];
    return true;
}

std::string Process::readToEnd() {
    std::string out;
    if (readFd_ < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(readFd_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    reap(true);
    return out;
}

std::string Process::readAvailable() {
    if (readFd_ < 0) return {};
    pollfd p{readFd_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    char buf[65536];
    ssize_t n;
    do {
        n = read(readFd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        reap(false);
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

void Process::closeRead() {
    if (readFd_ >= 0) {
        close(readFd_);
        readFd_ = -1;
    }
}

void Process::reap(bool block) {
    std::lock_guard lk(mutex_);
    if (pid_ <= 0 || reaped_) return;
    pid_t r;
    do {
        r = waitpid(pid_, &status_, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
}

void Process::interrupt() {
    std::lock_guard lk(mutex_);
    if (pid_ > 0 && !reaped_) kill(pid_, SIGINT);
}

void Process::terminate() {
    std::lock_guard lk(mutex_);
    if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
}

int Process::waitForExit() {
    if (pid_ <= 0) return -1;
    reap(true);
    std::lock_guard lk(mutex_);
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

bool Process::isRunning() {
    if (pid_ <= 0) return false;
    reap(false);
    std::lock_guard lk(mutex_);
    return !reaped_;
}

}  // namespace zv
