#pragma once
#include <QJsonObject>
#include <map>
#include <string>
#include <vector>

#include "tests/peers/ControlledPeer.h"

namespace zvtest {

// The fake adb server (fake_adb.py) as a test sees it. start() launches it on a free port and
// points this process's adb clients at it (ADB_SERVER_SOCKET, inherited by every child); the
// control calls talk to it over its standard input and output, one JSON line each way.
class FakeAdb {
  public:
    struct Phone {
        std::string serial;
        std::string state = "device";  // "device", "unauthorized", "offline"
        int sdk = 23;
        std::string model = "FakePhone";
        std::string release = "6.0";
        std::string abi = "arm64-v8a";
        std::map<std::string, std::string> env;  // environment of the agents it runs
    };

    FakeAdb() = default;
    ~FakeAdb();
    FakeAdb(const FakeAdb&) = delete;
    FakeAdb& operator=(const FakeAdb&) = delete;

    // Starts the server with its phone folders under stateDir (a fresh temporary folder when
    // empty). False, with the reason in *error, when it did not come up.
    bool start(const std::string& stateDir = "", std::string* error = nullptr);
    // Stops the server and every agent it runs. ADB_SERVER_SOCKET stays set to its port, so later
    // adb clients fail to connect rather than start a real server.
    void stop();
    int port() const { return peer_.port(); }
    const std::string& stateDir() const { return peer_.stateDir(); }

    // Sends one control command and returns its answer ({"ok": false, "error": ...} when the
    // server is gone or answered nothing).
    QJsonObject command(const QJsonObject& request);

    bool addPhone(const Phone& phone);
    bool removePhone(const std::string& serial);
    bool setState(const std::string& serial, const std::string& state);
    // key: "sdk", "model", "release", "abi" or a full property name; the phone prints value + "\n".
    bool setProperty(const std::string& serial, const std::string& key, const std::string& value);
    bool setEnv(const std::string& serial, const std::string& key, const std::string& value);
    // A process the phone runs; row, when given, is its ps row verbatim. Returns its pid.
    int addProcess(const std::string& serial, const std::string& name, int pid = 0,
                   const std::string& row = "");
    // Requests whose text holds `match` fail with the message (adb prints "error: <message>").
    bool failCommands(const std::string& match, const std::string& message, const std::string& serial = "");
    // Shell requests whose text holds `match` print bytes that are not UTF-8.
    bool garbageFor(const std::string& match, const std::string& serial = "");
    // Shell requests whose text holds `match` print exactly these bytes.
    bool outputFor(const std::string& match, const std::string& bytes, const std::string& serial = "");
    // Requests whose text holds `match` ("host:devices" included) are answered `seconds` late,
    // with the answer of the moment they arrived; a long delay is a phone that never answers.
    // times > 0: only that many requests.
    bool delayFor(const std::string& match, double seconds, const std::string& serial = "", int times = 0);
    // "host:devices" answers exactly these bytes in place of the phones' lines (times > 0: that
    // many times).
    bool listingOutput(const std::string& bytes, int times = 0);

    // The requests a phone received, in order, with their exact text: "shell:getprop x",
    // "sync:", "sync:SEND /data/local/tmp/pkill,33261", "host:forward:tcp:L;tcp:R".
    std::vector<std::string> requests(const std::string& serial);
    // Requests that named no phone's service ("host:version", "host:devices", ...).
    std::vector<std::string> hostRequests();
    void clearLog();
    // Removes every phone (ending their agents), rule and forward, and empties the logs.
    bool reset();
    // The phone's record: "dir", "ports" (phone port -> local port), "processes" [{pid, name,
    // argv, real_pid?}], "props", "env".
    QJsonObject phone(const std::string& serial);
    // Where a phone path lives on this machine.
    std::string phonePath(const std::string& serial, const std::string& phonePath);

  private:
    static bool ok(const QJsonObject& answer) { return ControlledPeer::ok(answer, "fake adb"); }

    ControlledPeer peer_;
};

}  // namespace zvtest
