/*
 * Translates a test's calls into JSON commands for a scripted adb server and its answers back into
 * C++ values. Each method builds an object with a "cmd" key, sends it through command() to the
 * peer process and reads the fields it needs. start() has to come first; it also points adb
 * clients of this process at the server through the environment. When the peer gives no usable
 * answer, the fields are missing and the getters return empty lists, empty objects or zeros.
 */
#include "tests/peers/FakeAdb.h"

#include <stdlib.h>

#include <cstdlib>

#include <QJsonArray>

#ifndef ZV_FAKE_ADB_SCRIPT
#error "ZV_FAKE_ADB_SCRIPT names fake_adb.py"
#endif

namespace zvtest {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A missing value or one that is not an array gives an empty list; an element that is not a string
// becomes an empty string.
std::vector<std::string> texts(const QJsonValue& value) {
    std::vector<std::string> out;
    for (const QJsonValue& v : value.toArray()) out.push_back(v.toString().toStdString());
    return out;
}

}  // namespace

FakeAdb::~FakeAdb() { stop(); }

bool FakeAdb::start(const std::string& stateDir, std::string* error, int port) {
    if (!peer_.startServer(ZV_FAKE_ADB_SCRIPT, stateDir, "zv-fakeadb-", error, {"--tools", ZV_FAKE_PHONE_TOOLS},
                           port))
        return false;
    // Set only now because the port is not known until the server has reported it. The 1 replaces
    // the value left by an earlier start. The variable belongs to the whole process and is
    // inherited by the adb clients it launches.
    setenv("ADB_SERVER_SOCKET", ("tcp:127.0.0.1:" + std::to_string(peer_.port())).c_str(), 1);
    return true;
}

void FakeAdb::stop() {
    // End of its input stops the server and the agents it runs. ADB_SERVER_SOCKET keeps naming
    // the closed port: an adb client started later (a watcher pass) then fails to connect
    // instead of starting a real server of its own.
    peer_.stop();
}

// Unlike stop(), this keeps the state folder, so a server can be started again on what the killed
// one left behind.
void FakeAdb::kill() { peer_.kill(); }

QJsonObject FakeAdb::command(const QJsonObject& request) { return peer_.command(request); }

bool FakeAdb::addPhone(const Phone& phone) {
    QJsonObject env;
    // The phone's variables travel as a nested object, so their names cannot collide with the
    // command's own keys.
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

// Tries the real mount in a mount namespace of its own, where private propagation keeps it from
// reaching the system's /proc; the namespace disappears with the shell. The option subset=pid
// leaves only the process entries, so /proc/net is gone. Missing rights, an older kernel or no
// unshare program all give false.
bool FakeAdb::canHideProcNet() {
    return std::system("unshare --mount --propagation private /bin/sh -c "
                       "'mount -t proc -o subset=pid proc /proc' >/dev/null 2>&1") == 0;
}

// The settings are taken by value, so the caller's object stays as it was. insert() replaces
// existing keys: a "cmd" or "serial" among the settings is overwritten.
bool FakeAdb::configure(const std::string& serial, QJsonObject settings) {
    settings.insert("cmd", "configure");
    settings.insert("serial", q(serial));
    return ok(command(settings));
}

// One inner list per recorded call, with its arguments kept apart. An answer without "calls" gives
// an empty result, the same as a phone that was never called.
std::vector<std::vector<std::string>> FakeAdb::callArgs(const std::string& serial) {
    std::vector<std::vector<std::string>> out;
    for (const QJsonValue& call : command({{"cmd", "calls"}, {"serial", q(serial)}}).value("calls").toArray())
        out.push_back(texts(call));
    return out;
}

// Puts each argument after the first in brackets, so that spaces inside one stay visible: the call
// {"shell", "ls -l"} becomes "shell [ls -l]". An empty call becomes an empty line, which keeps
// positions in step with callArgs().
std::vector<std::string> FakeAdb::calls(const std::string& serial) {
    std::vector<std::string> out;
    for (const std::vector<std::string>& call : callArgs(serial)) {
        std::string line = call.empty() ? "" : call[0];
        for (size_t i = 1; i < call.size(); ++i) line += " [" + call[i] + "]";
        out.push_back(line);
    }
    return out;
}

bool FakeAdb::installAgent(const std::string& serial, const std::string& resources) {
    // Each pair is the file's name in the resources folder and the name it gets on the phone.
    static const char* kFiles[][2] = {{"kavtool.zrv", "pkill"},        {"kavmod.zrv", "kavrid.so"},
                                      {"kavmod16.zrv", "kavrid16.so"}, {"kavmod17.zrv", "kavrid17.so"},
                                      {"kavmod20.zrv", "kavrid20.so"}, {"kavmod23.zrv", "kavrid23.so"},
                                      {"kavrid.zrv", "kavrid"}};
    QJsonObject files;
    // The key is the path on the phone and the value the file it comes from: /data/local/tmp/pkill
    // is filled from kavtool.zrv.
    for (const auto& f : kFiles) files.insert(QString("/data/local/tmp/") + f[1], q(resources + "/" + f[0]));
    return ok(command({{"cmd", "install"}, {"serial", q(serial)}, {"files", files}}));
}

// Starting and finding the port are two commands: the first runs the agent, the second reads the
// phone's "ports" table, whose keys are phone ports written as text. The result is the port listed
// there for phonePort, or 0 when the start failed or the table has no entry. The log is filled in
// only after a successful start.
int FakeAdb::startAgent(const std::string& serial, int phonePort, std::string* log) {
    QJsonArray args{QString::number(phonePort), "release", "1", "A1B2C3", ""};
    QJsonObject answer = command({{"cmd", "start_agent"}, {"serial", q(serial)}, {"args", args}});
    if (!ok(answer)) return 0;
    if (log) *log = answer.value("log").toString().toStdString();
    return phone(serial).value("ports").toObject().value(QString::number(phonePort)).toInt();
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
    // Left out when empty, so the script can tell that no row was given from a row that is given.
    if (!row.empty()) request.insert("row", q(row));
    QJsonObject answer = command(request);
    // The pid is taken from the answer and not from the argument, so the caller learns the one the
    // script actually used.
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
    // Sent as hex because JSON strings carry Unicode text, in which arbitrary bytes would not
    // survive: the bytes FF 0A travel as "ff0a".
    QByteArray hex = QByteArray::fromStdString(bytes).toHex();
    return ok(command(
        {{"cmd", "output"}, {"match", q(match)}, {"hex", QString::fromLatin1(hex)}, {"serial", q(serial)}}));
}

bool FakeAdb::delayFor(const std::string& match, double seconds, const std::string& serial, int times) {
    QJsonObject request{{"cmd", "delay"}, {"match", q(match)}, {"seconds", seconds}, {"serial", q(serial)}};
    // Zero or a negative count is not sent at all, which leaves the number of times to the script.
    if (times > 0) request.insert("times", times);
    return ok(command(request));
}

// Carries no serial, since it is not tied to one phone. The bytes go as hex for the same reason as
// in outputFor().
bool FakeAdb::listingOutput(const std::string& bytes, int times) {
    QJsonObject request{{"cmd", "listing"},
                        {"hex", QString::fromLatin1(QByteArray::fromStdString(bytes).toHex())}};
    if (times > 0) request.insert("times", times);
    return ok(command(request));
}

std::vector<std::string> FakeAdb::requests(const std::string& serial) {
    // The dump holds the logs of the phones keyed by serial; a serial that is not in it gives an
    // empty list.
    return texts(command({{"cmd", "dump"}}).value("log").toObject().value(q(serial)));
}

// These come from a list of their own in the dump, outside the logs kept by serial.
std::vector<std::string> FakeAdb::hostRequests() { return texts(command({{"cmd", "dump"}}).value("host")); }

std::vector<FakeAdb::Packet> FakeAdb::inputPackets(const std::string& serial) {
    std::vector<Packet> out;
    for (const QJsonValue& v :
         command({{"cmd", "input"}, {"serial", q(serial)}}).value("packets").toArray()) {
        QJsonArray a = v.toArray();
        // The fields are taken by position, so the order in the script's arrays must match the
        // order of Packet's members. QJsonArray::at() gives an undefined value past the end, so a
        // short entry is filled up with zeros.
        out.push_back(Packet{a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt()});
    }
    return out;
}

void FakeAdb::clearLog() { ok(command({{"cmd", "clear_log"}})); }

bool FakeAdb::reset() { return ok(command({{"cmd", "reset"}})); }

QJsonObject FakeAdb::phone(const std::string& serial) {
    return command({{"cmd", "phone"}, {"serial", q(serial)}}).value("phone").toObject();
}

std::string FakeAdb::phonePath(const std::string& serial, const std::string& path) {
    // Joined without a separator, so path has to begin with its own slash.
    return phone(serial).value("dir").toString().toStdString() + path;
}

}  // namespace zvtest
