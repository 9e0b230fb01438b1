/*
 * Runs a helper program as a child process and talks to it over two pipes, one line of JSON each
 * way. Starting spawns the child and waits for its first line; after that each command writes a
 * line and reads the answer through a shared buffer that may hold more than one line. A mutex
 * keeps commands and shutdown apart, so a command in progress finishes before the pipes are
 * closed. Ending the process is separate from removing its state folder, which lets a killed
 * server be started again on the same state.
 */
#include "tests/peers/ControlledPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

// POSIX leaves the declaration of this variable to the program. Passing it to posix_spawn gives
// the child our environment.
extern char** environ;

namespace zvtest {

namespace {

// Has the same shape as a refusal from the peer, so callers need only one check for both.
QJsonObject failure(const std::string& why) {
    return QJsonObject{{"ok", false}, {"error", QString::fromStdString(why)}};
}

}  // namespace

ControlledPeer::~ControlledPeer() { stop(); }

bool ControlledPeer::start(const std::vector<std::string>& argv, std::string* firstLine, std::string* error) {
    // Not stop(): startServer has already chosen the state folder by now, and stop() would delete
    // a fresh one before the server could use it.
    stopProcess();
    int in[2], out[2];
    // Close-on-exec keeps our pipe ends out of the child. If it inherited the write end of its own
    // input, closing ours would never give it end of file. The copies that dup2 makes on 0 and 1
    // do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    // posix_spawn wants writable char pointers. They point into this copy, which must outlive the
    // call.
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    for (auto& a : arguments) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. If the write end of its output stayed open here, reading would
    // not see end of file when the child dies.
    close(in[0]);
    close(out[1]);
    // Stored before the result is checked, so that stopProcess() can close both on the failure
    // path.
    toPeer_ = in[1];
    fromPeer_ = out[0];
    if (rc != 0) {
        // After a failed spawn the value of pid_ is unspecified; -1 keeps stopProcess() from
        // waiting for or killing some other process.
        pid_ = -1;
        if (error) *error = "cannot start " + argv.at(0) + ": " + strerror(rc);
        stopProcess();
        return false;
    }
    std::string line;
    if (!readLine(&line, 30)) {
        if (error) *error = argv.at(0) + " did not come up";
        stopProcess();
        return false;
    }
    if (firstLine) *firstLine = line;
    return true;
}

bool ControlledPeer::startServer(const std::string& script, const std::string& stateDir,
                                 const std::string& tempPrefix, std::string* error,
                                 const std::vector<std::string>& extraArgs, int port) {
    stop();
    stateDir_ = stateDir.empty() ? makeTemporaryFolder(tempPrefix, error) : stateDir;
    ownsStateDir_ = stateDir.empty();
    if (stateDir_.empty()) return false;
    std::string line;
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", std::to_string(port), "--state-dir",
                                     stateDir_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    if (!start(argv, &line, error)) {
        // start() has ended the process already; stop() also removes the temporary folder made
        // above.
        stop();
        return false;
    }
    if (line.rfind("PORT ", 0) != 0) {
        if (error) *error = script + " did not report its port (got \"" + line + "\")";
        stop();
        return false;
    }
    // "PORT 40123" gives 40123. With port 0 requested, this line is how the real port becomes
    // known.
    port_ = std::stoi(line.substr(5));
    return true;
}

// The process ends first, so nothing is still writing to the folder while it is deleted. A folder
// the caller supplied is left alone. The error_code form of remove_all reports file system errors
// without throwing, which matters because the destructor comes through here.
void ControlledPeer::stop() {
    stopProcess();
    port_ = 0;
    if (ownsStateDir_) {
        std::error_code ec;
        std::filesystem::remove_all(stateDir_, ec);
        ownsStateDir_ = false;
    }
}

void ControlledPeer::kill() {
    {
        // The lock is released at the end of this block because stopProcess() takes the same
        // non-recursive mutex. The child is reaped only under that lock, so pid_ cannot have been
        // reused by another process when the signal is sent.
        std::lock_guard lk(mutex_);
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    stopProcess();
    port_ = 0;
}

void ControlledPeer::stopProcess() {
    std::lock_guard lk(mutex_);
    if (toPeer_ >= 0) {
        close(toPeer_);
        toPeer_ = -1;
    }
    if (pid_ > 0) {
        int status;
        pid_t r = 0;
        // waitpid gives 0 while the child still runs. 500 rounds of 10 ms make the 5 seconds; a
        // reaped child or an error ends the loop early.
        for (int i = 0; i < 500 && (r = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (fromPeer_ >= 0) {
        close(fromPeer_);
        fromPeer_ = -1;
    }
    // Otherwise half a line from the old process would be taken as the start of the next one's
    // first line.
    buffer_.clear();
}

// A pipe may accept only part of the data, so writing goes on from where it stopped until the line
// break is out too.
bool ControlledPeer::writeLine(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(toPeer_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The deadline is fixed once, so interrupted calls and partial reads do not extend it. The buffer
// is searched before the clock is checked: a line that has already arrived is returned even when
// the time is up. Bytes after its line break stay for the next call.
bool ControlledPeer::readLine(std::string* line, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fromPeer_ < 0) return false;
        pollfd p{fromPeer_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(fromPeer_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its output. A last line without a line break is not returned.
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

QJsonObject ControlledPeer::command(const QJsonObject& request) {
    // Held from writing to reading, so that two threads cannot receive each other's answers.
    std::lock_guard lk(mutex_);
    if (toPeer_ < 0) return failure("not running");
    // The compact form contains no line breaks, and the protocol needs that: one request is one
    // line.
    QByteArray json = QJsonDocument(request).toJson(QJsonDocument::Compact);
    if (!writeLine(json.toStdString())) return failure("gone");
    std::string line;
    if (!readLine(&line, 30)) return failure("no answer");
    QJsonDocument answer = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    return answer.isObject() ? answer.object() : failure("unreadable answer: " + line);
}

// An answer without "ok", or with one that is not a boolean, counts as a failure.
bool ControlledPeer::ok(const QJsonObject& answer, const char* who) {
    if (answer.value("ok").toBool()) return true;
    fprintf(stderr, "%s: %s\n", who, answer.value("error").toString().toUtf8().constData());
    return false;
}

std::string makeTemporaryFolder(const std::string& prefix, std::string* error) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        if (error) *error = std::string("mkdtemp: ") + strerror(errno);
        return "";
    }
    return buf.data();
}

}  // namespace zvtest
