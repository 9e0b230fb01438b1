#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/SystemLog.h"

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
    if (pid_ > 0) {
        if (error) *error = program_ + ": already started";
        return false;
    }
    int fds[2], errs[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(errs, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // The child's end of the error pipe blocks as an ordinary standard error does.
    fcntl(errs[1], F_SETFL, fcntl(errs[1], F_GETFL) & ~O_NONBLOCK);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errs[1], STDERR_FILENO);
    // Blocked or ignored signals survive exec: a child of a thread that blocks SIGINT, or of an
    // application started in the background by a shell (SIGINT ignored), could not be
    // interrupted. Start it with the plain defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    close(errs[1]);
    if (rc != 0) {
        close(fds[0]);
        close(errs[0]);
        if (error) *error = program_ + ": " + strerror(rc);
        return false;
    }
    pid_ = pid;
    readFd_ = fds[0];
    errorFd_ = errs[0];
    return true;
}

namespace {
constexpr size_t kErrorTextKept = 2048;
}  // namespace

bool Process::takeErrors(bool ended) {
    int fd = errorFd_;
    bool open = fd >= 0;
    char buf[4096];
    while (open) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            errorLine_.append(buf, static_cast<size_t>(n));
            if (errorText_.size() < kErrorTextKept)
                errorText_.append(buf, std::min(static_cast<size_t>(n), kErrorTextKept - errorText_.size()));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
    }
    // Whole lines go to the system log under the program's name; a very long line in pieces.
    const std::string name = program_.substr(program_.find_last_of('/') + 1);
    size_t start = 0;
    for (size_t nl; (nl = errorLine_.find('\n', start)) != std::string::npos; start = nl + 1)
        SystemLog::log(name + ": " + errorLine_.substr(start, nl - start));
    errorLine_.erase(0, start);
    if ((ended || !open || errorLine_.size() >= 4096) && !errorLine_.empty()) {
        SystemLog::log(name + ": " + errorLine_);
        errorLine_.clear();
    }
    if (!open && fd >= 0) {
        int mine = errorFd_.exchange(-1);
        if (mine >= 0) close(mine);
    }
    return open;
}

bool Process::waitForOutput(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int left = -1;
        if (deadline) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            left = static_cast<int>(std::clamp<long long>(ms, 0, INT32_MAX));
        }
        int err = errorFd_;
        pollfd p[2] = {{fd, POLLIN, 0}, {err, POLLIN, 0}};
        int r = poll(p, err >= 0 ? 2 : 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true;  // let the read find out
        if (r == 0) return false;
        if (err >= 0 && p[1].revents) takeErrors();
        if (p[0].revents) return true;
    }
}

std::string Process::readToEnd() { return readToEnd(-1, nullptr); }

std::string Process::readToEnd(double seconds, bool* timedOut) {
    if (timedOut) *timedOut = false;
    std::string out;
    int fd = readFd_;
    if (fd < 0) {
        ended_ = true;
        return out;
    }
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (seconds >= 0)
        deadline = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    char buf[65536];
    for (;;) {
        if (!waitForOutput(fd, deadline)) {
            // No end in time: the child is ended, so that nothing waits on it any longer.
            signalChild(SIGKILL);
            if (timedOut) *timedOut = true;
            break;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ended_ = true;
            break;
        }
    }
    // A child may still write errors after closing its output: they are taken in until it ends,
    // so that it never blocks on a full pipe while this waits for it.
    while (takeErrors() && pid_ > 0) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            break;
        pollfd p{errorFd_, POLLIN, 0};
        poll(&p, 1, 50);
    }
    reap(true);
    takeErrors(true);
    return out;
}

std::string Process::readAvailable() {
    int fd = readFd_;
    if (fd < 0) {
        ended_ = true;
        return {};
    }
    waitForOutput(fd, std::nullopt);
    char buf[65536];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        ended_ = true;
        reap(false);
        takeErrors(true);
        return {};
    }
    return std::string(buf, static_cast<size_t>(n));
}

void Process::closeRead() {
    int fd = readFd_.exchange(-1);
    if (fd >= 0) close(fd);
    fd = errorFd_.exchange(-1);
    if (fd >= 0) close(fd);
}

void Process::reap(bool block) {
    if (pid_ <= 0) return;
    if (block) {
        // Wait for the end without reaping and without the lock, so that interrupt() and
        // isRunning() from other threads are not held up; the child stays a zombie until it is
        // reaped below, so its process id cannot be reused by then.
        {
            std::lock_guard lk(mutex_);
            if (reaped_) return;
        }
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    std::lock_guard lk(mutex_);
    if (reaped_) return;
    pid_t r;
    do {
        r = waitpid(pid_, &status_, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
}

void Process::signalChild(int sig) {
    std::lock_guard lk(mutex_);
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

void Process::interrupt() { signalChild(SIGINT); }

void Process::terminate() { signalChild(SIGTERM); }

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
