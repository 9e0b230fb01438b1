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
        std::string abi = "x86_64";
        std::map<std::string, std::string> env;  // environment of the agents it runs
    };

    FakeAdb() = default;
    ~FakeAdb();
    FakeAdb(const FakeAdb&) = delete;
    FakeAdb& operator=(const FakeAdb&) = delete;

    // Starts the server with its phone folders under stateDir (a fresh temporary folder when
    // empty). False, with the reason in *error, when it did not come up.
    // With a port other than 0 it listens on that one (a server started again where the one
    // before was).
    bool start(const std::string& stateDir = "", std::string* error = nullptr, int port = 0);
    // Stops the server and every agent it runs. ADB_SERVER_SOCKET stays set to its port, so later
    // adb clients fail to connect rather than start a real server.
    void stop();
    // Kills the server at once, as when a real one dies: every client's connection drops, its
    // forwards and the agents it runs are gone, and a new one knows no phone.
    void kill();
    int port() const { return peer_.port(); }
    const std::string& stateDir() const { return peer_.stateDir(); }

    // Sends one control command and returns its answer ({"ok": false, "error": ...} when the
    // server is gone or answered nothing).
    QJsonObject command(const QJsonObject& request);

    bool addPhone(const Phone& phone);
    // The phone's display, touch device and screen recorder (fake_adb.py's configure): "display"
    // ("720x1280", natural orientation), "rotation" (0-3), "override_size", "touch" ("writable",
    // "readonly", "none"), "touch_protocol" ("b", "a"), "screenrecord_limit" (seconds),
    // "screenrecord_mode" ("normal", "silent": never a picture), "screencap_mode" ("normal",
    // "fails"), "touch_layout" ("panel",
    // "watch_first", "virtio_panels"), "monkey" ("normal", "none", "dies-after N"),
    // "monkey_start_ms", "monkey_answer_ms", "screenrecord_buffer" (the recorder's stdio buffer in
    // bytes; 0: the pipe's block), "proc_net" ("readable", "unreadable": the agents it starts
    // cannot read /proc/net/tcp; see canHideProcNet). From API 29 on the touch device is never
    // writable.
    bool configure(const std::string& serial, QJsonObject settings);
    // Whether this machine lets the fake phone play "proc_net" "unreadable" (its agent then runs
    // in a mount namespace of its own with a /proc that lists processes only).
    static bool canHideProcNet();
    // The phone's own tools that ran, in order: each its name and arguments, or as a line
    // "name [arg] [arg]...".
    std::vector<std::vector<std::string>> callArgs(const std::string& serial);
    std::vector<std::string> calls(const std::string& serial);
    // Copies the agent's files from the resources folder onto the phone, as the application's
    // pushes do, and starts the launcher as the application's adb shell does (with the phone
    // port, "release", "1", "A1B2C3" and an empty argument). startAgent returns the local port
    // that the phone's port is reached at (0 on failure); *log receives the agent output's file.
    bool installAgent(const std::string& serial, const std::string& resources);
    int startAgent(const std::string& serial, int phonePort, std::string* log = nullptr);
    // The phone goes away as from a real server: its open streams (a running shell, forwarded
    // connections) and its forwards are closed at once, and nothing more starts for it.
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
    // An input packet as the phone's agent receives it: type and two values.
    struct Packet {
        int type = 0, a = 0, b = 0;
        bool operator==(const Packet&) const = default;
    };
    // The input packets sent to the phone's forwarded ports, in order (emptied by clearLog).
    std::vector<Packet> inputPackets(const std::string& serial);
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
