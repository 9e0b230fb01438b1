#include "agent/PhoneTools.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zv::agent {

bool sendAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long long nowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

Child::~Child() {
    kill();
    closeOutput();
}

std::string phoneShell() {
    const char* root = getenv("ANDROID_ROOT");
    if (root && root[0] == '/') return std::string(root) + "/bin/sh";
    return "/system/bin/sh";
}

std::optional<char> processState(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[512];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = 0;
    // "PID (NAME) S ...": the name may hold anything, so the state follows the last ')'.
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] != ' ' || !close[2]) return std::nullopt;
    return close[2];
}

bool Child::start(const std::vector<std::string>& argv, bool pipeOutput, std::string* error,
                  const std::string& workingDir, bool errorsWithOutput) {
    if (argv.empty() || argv[0].empty()) {
        *error = "nothing to run";
        return false;
    }
    // Everything the child needs is made before the fork: only async-signal-safe calls after it.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Where the program may be, in the PATH's order, as execvp would look.
    std::vector<std::string> candidates;
    if (argv[0].find('/') != std::string::npos) {
        candidates.push_back(argv[0]);
    } else {
        const char* path = getenv("PATH");
        std::string dirs = path ? path : "/system/bin:/system/xbin:/vendor/bin";
        size_t from = 0;
        while (from <= dirs.size()) {
            size_t colon = dirs.find(':', from);
            if (colon == std::string::npos) colon = dirs.size();
            std::string dir = dirs.substr(from, colon - from);
            candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + argv[0]);
            from = colon + 1;
        }
    }
    // A script the kernel will not run goes to the phone's shell as "sh SCRIPT ARGS...".
    const std::string shell = phoneShell();
    std::vector<char*> scriptArgs;
    scriptArgs.push_back(const_cast<char*>("sh"));
    scriptArgs.push_back(nullptr);  // the script's path, set in the child
    for (size_t i = 1; i < argv.size(); ++i) scriptArgs.push_back(const_cast<char*>(argv[i].c_str()));
    scriptArgs.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipeOutput && pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        if (pipeOutput) ::close(fds[0]), ::close(fds[1]);
        return false;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // The tool's complaints go to the agent's output, that is the phone's log (before its
        // output becomes the pipe: they must never land in what the agent reads).
        if (!errorsWithOutput) dup2(1, 2);
        if (pipeOutput) dup2(fds[1], 1);
        if (errorsWithOutput) dup2(1, 2);
        if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
        int e = ENOENT;
        bool denied = false;
        for (const std::string& candidate : candidates) {
            execve(candidate.c_str(), args.data(), environ);
            e = errno;
            if (e == ENOEXEC) {
                scriptArgs[1] = const_cast<char*>(candidate.c_str());
                execve(shell.c_str(), scriptArgs.data(), environ);
                e = errno;
            }
            if (e == EACCES) {
                denied = true;
                continue;
            }
            if (e != ENOENT && e != ENOTDIR && e != EISDIR && e != ELOOP && e != ENAMETOOLONG) break;
        }
        if (denied && (e == ENOENT || e == ENOTDIR)) e = EACCES;
        ssize_t ignored = write(errorPipe[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    ::close(errorPipe[1]);
    if (pipeOutput) ::close(fds[1]);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        ::close(errorPipe[0]);
        if (pipeOutput) ::close(fds[0]);
        return false;
    }
    int execError = 0;
    ssize_t n;
    do {
        n = read(errorPipe[0], &execError, sizeof(execError));
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    pid_ = pid;
    signaled_ = false;
    if (n == static_cast<ssize_t>(sizeof(execError))) {
        *error = argv[0] + ": " + strerror(execError);
        if (pipeOutput) ::close(fds[0]);
        wait(-1);
        return false;
    }
    out_ = pipeOutput ? fds[0] : -1;
    return true;
}

std::optional<int> Child::wait(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    const long long deadline = nowMs() + timeoutMs;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            signaled_ = WIFSIGNALED(status);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (timeoutMs >= 0 && nowMs() >= deadline) return std::nullopt;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait(-1);
}

void Child::closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::optional<std::string> runTool(const std::vector<std::string>& argv, int timeoutMs, size_t maxBytes,
                                   int* status, bool errorsWithOutput) {
    Child child;
    std::string error;
    if (!child.start(argv, true, &error, "", errorsWithOutput)) {
        std::printf("kavrid: cannot run %s\n", error.c_str());
        return std::nullopt;
    }
    std::string out;
    const long long deadline = nowMs() + timeoutMs;
    char buffer[65536];
    while (true) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            std::printf("kavrid: %s did not end within %d ms; killed\n", argv[0].c_str(), timeoutMs);
            return std::nullopt;  // the child is killed by its destructor
        }
        pollfd p{child.outputFd(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = read(child.outputFd(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = maxBytes - std::min(maxBytes, out.size());
        out.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
    child.closeOutput();
    auto code = child.wait(static_cast<int>(std::max<long long>(0, deadline - nowMs())));
    if (!code) {
        std::printf("kavrid: %s did not end within %d ms; killed\n", argv[0].c_str(), timeoutMs);
        return std::nullopt;
    }
    if (status) *status = *code;
    return out;
}

}  // namespace zv::agent
