#include "tests/peers/FakeAdb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

#ifndef ZV_FAKE_ADB_SCRIPT
#error "ZV_FAKE_ADB_SCRIPT names fake_adb.py"
#endif

namespace zvtest {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

std::vector<std::string> texts(const QJsonValue& value) {
    std::vector<std::string> out;
    for (const QJsonValue& v : value.toArray()) out.push_back(v.toString().toStdString());
    return out;
}

QJsonObject failure(const std::string& why) { return QJsonObject{{"ok", false}, {"error", q(why)}}; }

}  // namespace

FakeAdb::~FakeAdb() { stop(); }

bool FakeAdb::start(const std::string& stateDir, std::string* error) {
    stop();
    stateDir_ = stateDir;
    ownsStateDir_ = false;
    if (stateDir_.empty()) {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/zv-fakeadb-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            if (error) *error = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        stateDir_ = buf.data();
        ownsStateDir_ = true;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> argv = {"/usr/bin/python3", ZV_FAKE_ADB_SCRIPT, "--port", "0",
                                     "--state-dir",      stateDir_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toFake_ = in[1];
    fromFake_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        if (error) *error = std::string("cannot start fake_adb.py: ") + strerror(rc);
        stop();
        return false;
    }
    std::string line;
    if (!readLine(&line, 30) || line.rfind("PORT ", 0) != 0) {
        if (error) *error = "fake_adb.py did not report its port (got \"" + line + "\")";
        stop();
        return false;
    }
    port_ = std::stoi(line.substr(5));
    setenv("ADB_SERVER_SOCKET", ("tcp:127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    return true;
}

void FakeAdb::stop() {
    std::lock_guard lk(mutex_);
    if (toFake_ >= 0) {
        // End of its input stops the server and the agents it runs.
        close(toFake_);
        toFake_ = -1;
    }
    if (pid_ > 0) {
        int status;
        pid_t r = 0;
        for (int i = 0; i < 500 && (r = waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        // ADB_SERVER_SOCKET keeps naming the closed port: an adb client started later (a watcher
        // pass) then fails to connect instead of starting a real server of its own.
    }
    if (fromFake_ >= 0) {
        close(fromFake_);
        fromFake_ = -1;
    }
    buffer_.clear();
    port_ = 0;
    if (ownsStateDir_) {
        std::error_code ec;
        std::filesystem::remove_all(stateDir_, ec);
        ownsStateDir_ = false;
    }
}

bool FakeAdb::writeLine(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(toFake_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FakeAdb::readLine(std::string* line, double seconds) {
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
        if (left.count() <= 0 || fromFake_ < 0) return false;
        pollfd p{fromFake_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = read(fromFake_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

QJsonObject FakeAdb::command(const QJsonObject& request) {
    std::lock_guard lk(mutex_);
    if (toFake_ < 0) return failure("fake adb server not running");
    QByteArray json = QJsonDocument(request).toJson(QJsonDocument::Compact);
    if (!writeLine(json.toStdString())) return failure("fake adb server gone");
    std::string line;
    if (!readLine(&line, 30)) return failure("no answer from the fake adb server");
    QJsonDocument answer = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    return answer.isObject() ? answer.object() : failure("unreadable answer: " + line);
}

bool FakeAdb::ok(const QJsonObject& answer) {
    if (answer.value("ok").toBool()) return true;
    fprintf(stderr, "fake adb: %s\n", answer.value("error").toString().toUtf8().constData());
    return false;
}

bool FakeAdb::addPhone(const Phone& phone) {
    QJsonObject env;
    for (auto& [k, v] : phone.env) env.insert(q(k), q(v));
    return ok(command({{"cmd", "add_phone"},
                       {"serial", q(phone.serial)},
                       {"state", q(phone.state)},
                       {"sdk", phone.sdk},
                       {"model", q(phone.model)},
                       {"release", q(phone.release)},
                       {"abi", q(phone.abi)},
                       {"env", env}}));
}

bool FakeAdb::removePhone(const std::string& serial) {
    return ok(command({{"cmd", "remove_phone"}, {"serial", q(serial)}}));
}

bool FakeAdb::setState(const std::string& serial, const std::string& state) {
    return ok(command({{"cmd", "set_state"}, {"serial", q(serial)}, {"state", q(state)}}));
}

bool FakeAdb::setProperty(const std::string& serial, const std::string& key, const std::string& value) {
    return ok(
        command({{"cmd", "set_property"}, {"serial", q(serial)}, {"key", q(key)}, {"value", q(value)}}));
}

bool FakeAdb::setEnv(const std::string& serial, const std::string& key, const std::string& value) {
    return ok(command({{"cmd", "set_env"}, {"serial", q(serial)}, {"key", q(key)}, {"value", q(value)}}));
}

int FakeAdb::addProcess(const std::string& serial, const std::string& name, int pid, const std::string& row) {
    QJsonObject request{{"cmd", "add_process"}, {"serial", q(serial)}, {"name", q(name)}, {"pid", pid}};
    if (!row.empty()) request.insert("row", q(row));
    QJsonObject answer = command(request);
    return ok(answer) ? answer.value("pid").toInt() : -1;
}

bool FakeAdb::failCommands(const std::string& match, const std::string& message, const std::string& serial) {
    return ok(
        command({{"cmd", "fail"}, {"match", q(match)}, {"message", q(message)}, {"serial", q(serial)}}));
}

bool FakeAdb::garbageFor(const std::string& match, const std::string& serial) {
    return ok(command({{"cmd", "garbage"}, {"match", q(match)}, {"serial", q(serial)}}));
}

bool FakeAdb::outputFor(const std::string& match, const std::string& bytes, const std::string& serial) {
    QByteArray hex = QByteArray::fromStdString(bytes).toHex();
    return ok(command(
        {{"cmd", "output"}, {"match", q(match)}, {"hex", QString::fromLatin1(hex)}, {"serial", q(serial)}}));
}

bool FakeAdb::delayFor(const std::string& match, double seconds, const std::string& serial, int times) {
    QJsonObject request{{"cmd", "delay"}, {"match", q(match)}, {"seconds", seconds}, {"serial", q(serial)}};
    if (times > 0) request.insert("times", times);
    return ok(command(request));
}

bool FakeAdb::listingOutput(const std::string& bytes, int times) {
    QJsonObject request{{"cmd", "listing"},
                        {"hex", QString::fromLatin1(QByteArray::fromStdString(bytes).toHex())}};
    if (times > 0) request.insert("times", times);
    return ok(command(request));
}

std::vector<std::string> FakeAdb::requests(const std::string& serial) {
    return texts(command({{"cmd", "dump"}}).value("log").toObject().value(q(serial)));
}

std::vector<std::string> FakeAdb::hostRequests() { return texts(command({{"cmd", "dump"}}).value("host")); }

void FakeAdb::clearLog() { ok(command({{"cmd", "clear_log"}})); }

bool FakeAdb::reset() { return ok(command({{"cmd", "reset"}})); }

QJsonObject FakeAdb::phone(const std::string& serial) {
    return command({{"cmd", "phone"}, {"serial", q(serial)}}).value("phone").toObject();
}

std::string FakeAdb::phonePath(const std::string& serial, const std::string& path) {
    return phone(serial).value("dir").toString().toStdString() + path;
}

}  // namespace zvtest
