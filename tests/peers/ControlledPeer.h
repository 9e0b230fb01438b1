#pragma once
#include <sys/types.h>

#include <QJsonObject>
#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

// A stand-in server written as a script (fake_adb.py, fake_usbmuxd.py) as a test drives it: the
// program prints one first line ("PORT <n>"), then answers every JSON line it reads on its
// standard input with one JSON line on its standard output. End of its input stops it.
class ControlledPeer {
  public:
    ControlledPeer() = default;
    ~ControlledPeer();
    ControlledPeer(const ControlledPeer&) = delete;
    ControlledPeer& operator=(const ControlledPeer&) = delete;

    // Starts argv (argv[0] a full path) and waits up to 30 s for its first line. False, with
    // the reason in *error, when it did not come up.
    bool start(const std::vector<std::string>& argv, std::string* firstLine, std::string* error);
    // Starts `/usr/bin/python3 script --port 0 --state-dir DIR [extraArgs...]` and reads the
    // port from its first line. DIR is stateDir, or a fresh temporary folder named by tempPrefix
    // that stop() removes.
    // With a port other than 0 it listens on that one.
    bool startServer(const std::string& script, const std::string& stateDir, const std::string& tempPrefix,
                     std::string* error, const std::vector<std::string>& extraArgs = {}, int port = 0);
    // Closes its input, waits up to 5 s for the end, then kills it.
    void stop();
    // Kills it at once (SIGKILL), as a crash or a kill -9 would end it; its state folder stays
    // until stop() or the next start.
    void kill();
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string& stateDir() const { return stateDir_; }

    // One control command and its answer ({"ok": false, "error": ...} when the program is gone
    // or answered nothing within 30 s).
    QJsonObject command(const QJsonObject& request);
    // True when the answer says ok; otherwise prints its error, prefixed with `who`.
    static bool ok(const QJsonObject& answer, const char* who);

  private:
    void stopProcess();
    bool writeLine(const std::string& line);
    bool readLine(std::string* line, double seconds);

    std::mutex mutex_;
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
    int port_ = 0;
    std::string stateDir_;
    bool ownsStateDir_ = false;
};

// A fresh folder under the system's temporary folder, named prefix + six random characters;
// empty, with the reason in *error, on failure.
std::string makeTemporaryFolder(const std::string& prefix, std::string* error = nullptr);

}  // namespace zvtest
