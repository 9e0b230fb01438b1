#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Records.h"
#include "platform/Process.h"

namespace zv {

// The one object through which the application talks to Android phones: it runs the adb tool
// from the application's resources, turns its device listing and property queries into values,
// and deploys and starts the phone-side agent. Every command line of a phone ("-s SERIAL ...")
// goes with its output, as one entry, to that phone's log, and so does its agent's output, in
// whole lines; a command of no phone (the listing, the server) goes to the system log. Usable
// from many threads at once: every command runs in a child process of its own and the shared
// fields are read and written atomically.
//
// No command waits without limit: one that has not ended after commandTimeout() seconds (a push
// after pushTimeout()) is killed and its output counts as empty, with a log line, so a phone
// that never answers holds up only the thread that asked it, and only that long.
class RunAdbCommend {
  public:
    // Called with the phone's serial and the local port that adb forwards to the agent.
    using SuccessHandle = std::function<void(const std::string& serial, int localPort)>;
    // Called with the phone's serial ("" when none was given) and a failure code.
    using FailureHandle = std::function<void(const std::string& serial, int code)>;

    // Failure codes of an agent start.
    static constexpr int kFailureUnsupportedSdk = 0;  // SDK level 15 or lower, or unreadable
    static constexpr int kFailureForward = 1;         // adb forwarded no local port to the agent
    static constexpr int kFailureNoSerial = 3;

    // How a command's log entries are written: every time, or only when the command line's
    // output differs from what it printed the last time it ran under this policy (the device
    // watcher's passes, which would otherwise log the same listing every five seconds).
    enum class LogPolicy { Always, Changes };

    static constexpr double kCommandTimeout = 10;
    // Outputs longer than this are logged cut, with the number of bytes left out.
    static constexpr size_t kMaxLoggedOutput = 4096;

    // The shared runner, created on the first call (once, whichever threads call). It is never
    // released; creating it starts the Android device watcher.
    static RunAdbCommend* sharedAdbCommendManager();

    // Runs adb with the command line split at every single space (two spaces in a row give an
    // empty argument) and waits for it. Returns its standard output, or "" when that is not
    // UTF-8 or adb could not be run. Logs the command line and the output (in the log of the
    // phone the line names with "-s SERIAL", else in the system log).
    std::string runCommandBlock(const std::string& command);

    // Makes sure the adb server runs ("start-server"), once for the process: the first caller
    // runs it and any other caller meanwhile waits for it, so that two clients never start the
    // server at the same moment. True when it answered.
    bool adbStartServer();

    // "devices", parsed with findAllDevices; empty when the listing failed.
    std::vector<BaseDeviceModelPtr> adbAllDevice(LogPolicy policy = LogPolicy::Always);
    // The same, telling a failed listing (adb did not answer, or printed no listing) from an
    // empty one: false when it failed, and *devices is then left empty.
    bool adbListDevices(std::vector<BaseDeviceModelPtr>* devices, LogPolicy policy = LogPolicy::Always);
    // How a listing went: listed; listed by a server that this listing's adb client had to
    // start (none ran: the one before was killed or ended); failed (adb gave no listing: a
    // server that refused or did not answer in time); or no adb server to ask (adb said it
    // cannot connect to one, and may not or could not start one).
    enum class Listing { Listed, ListedByNewServer, Failed, NoServer };
    Listing adbListDevicesTelling(std::vector<BaseDeviceModelPtr>* devices, LogPolicy policy = LogPolicy::Always);
    // Whether adb's standard error says that no adb server could be reached, or that adb
    // started one because none ran.
    static bool saysNoServer(const std::string& errors);
    static bool saysServerStarted(const std::string& errors);
    // One record per listed phone, in listing order; runs one model query per phone (the
    // queries of several phones side by side). Each line is read on its own: a line that is not
    // UTF-8 text, or whose serial is not a valid serial, is skipped with a log line.
    std::vector<BaseDeviceModelPtr> findAllDevices(const std::string& listing,
                                                   LogPolicy policy = LogPolicy::Always);
    // The phone's SDK level; 0 when unreadable.
    int32_t adbCheckAndroidVersion(const std::string& serial);
    // Raw outputs of the property queries, line end included.
    std::string adbGetPhoneVersion(const std::string& serial);
    std::string adbGetPhoneCpuType(const std::string& serial);
    std::string adbGetPhoneName(const std::string& serial);

    // Deploys and starts the agent on the phone, on the calling thread, which it blocks for the
    // whole sequence plus two seconds. Either handler may be empty.
    void adbStartPhoneService(const std::string& serial, const std::string& port, const std::string& soft,
                              const SuccessHandle& success, const FailureHandle& failure);
    // The steps of a start.
    bool adbKillProcess(const std::string& serial);
    bool adbPushKavridFiles(const std::string& serial);
    // Forwards tcp:localPort to the phone's tcp:androidPort; localPort "0" lets adb choose a
    // free one. Returns the local port of the forward, or 0 when adb made none.
    int adbForwardLocalTcpPortDeviceId(const std::string& serial, const std::string& localPort,
                                       const std::string& androidPort);
    bool adbChmodPkillAndKavrid(const std::string& serial);
    bool adbpkillCommendDeviceId(const std::string& serial);
    bool adbExceuteKavrid(const std::string& serial, const std::string& port, const std::string& soft,
                          const std::string& macAdress);
    // Starts adb in the background with its output copied to the log by a copier of its own,
    // which stops, closing its pipe, when the output ends or the application's exit flag is set.
    void runCommandNewThreadNoBlock(const std::string& command);
    // Interrupts the agent task started last; nothing when there is none.
    void interruptRunKavridTask();
    // Ends every agent session this runner started that still runs: on each such phone, side by
    // side, the pushed pkill ends the agent, and then each agent's adb shell client is ended.
    // Returns within about `seconds` whatever the phones do (a phone that does not answer in
    // time has its pkill client killed).
    void endAgentSessions(double seconds = kAgentSessionsEndTime);
    static constexpr double kAgentSessionsEndTime = 2;

    std::string macAddress() const { return macAddress_.get(); }
    void setMacAddress(const std::string& v) { macAddress_.set(v); }
    // The phone of the latest agent start; logging does not depend on it.
    std::string deviceId() const { return deviceId_.get(); }
    void setDeviceId(const std::string& v) { deviceId_.set(v); }
    const std::vector<std::string>& adbFilesBaseArray() const { return adbFilesBaseArray_; }
    const std::vector<std::string>& adbFiles20Array() const { return adbFiles20Array_; }
    const std::vector<std::string>& adbFilePhoneArray() const { return adbFilePhoneArray_; }
    const std::vector<std::string>& adbKillProcessArray() const { return adbKillProcessArray_; }
    std::shared_ptr<Process> runKavridTask() const { return runKavridTask_.get(); }

    // Helpers of the parsing rules.
    // Splits at every single space; empty pieces are kept.
    static std::vector<std::string> splitCommandLine(const std::string& command);
    // Leading decimal integer: white space skipped, optional sign, digits; 0 without digits;
    // clamped to the 32-bit range.
    static int32_t leadingIntValue(const std::string& text);
    // The process id of a ps row: groups of four spaces deleted, pairs made single, second field.
    // "" when the row has no second field.
    static std::string processIdFromPsRow(const std::string& row);
    // Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
    static bool isUTF8Text(const std::string& bytes);
    // A serial adb may name a phone by: non-empty UTF-8 text of printable characters, without
    // spaces or control characters.
    static bool isValidSerial(const std::string& serial);
    // An output as it goes into a log: bytes that are not UTF-8 become U+FFFD, and text longer
    // than kMaxLoggedOutput is cut, with the number of bytes left out.
    static std::string textForLog(const std::string& bytes);

    // Seconds a command may run (a push: pushTimeout()). Settable for tests of hung phones.
    double commandTimeout() const { return commandTimeout_.load(); }
    double pushTimeout() const { return commandTimeout() * 12; }
    void setCommandTimeout(double seconds) { commandTimeout_ = seconds; }

  private:
    RunAdbCommend();
    RunAdbCommend(const RunAdbCommend&) = delete;
    RunAdbCommend& operator=(const RunAdbCommend&) = delete;

    // What one run of adb gave: its standard output's bytes, and whether it ended by itself
    // with status 0.
    struct Output {
        std::string bytes;
        bool succeeded = false;
        std::string errors;  // the beginning of its standard error
    };
    // Runs adb with these arguments, at most `seconds`; logLine is the command line as logged
    // after "./adb ".
    Output runRaw(const std::string& logLine, const std::vector<std::string>& arguments, double seconds,
                  LogPolicy policy = LogPolicy::Always);
    // The same, as text: "" when the output is not UTF-8.
    std::string runArguments(const std::string& logLine, const std::vector<std::string>& arguments,
                             LogPolicy policy = LogPolicy::Always);
    // Runs "-s SERIAL REST" with the serial as one argument, whatever it holds.
    std::string runOnPhone(const std::string& serial, const std::string& rest,
                           LogPolicy policy = LogPolicy::Always);
    // Whether an entry under this policy is written: always, or when the output changed.
    bool shouldLog(const std::string& logLine, const std::string& output, LogPolicy policy);
    // The background run of runCommandNewThreadNoBlock with these arguments; its task, or null
    // when it could not start.
    std::shared_ptr<Process> startInBackground(const std::string& logLine,
                                               const std::vector<std::string>& arguments);
    // The adb program's path, or "" (logged) when the resource is missing.
    std::string adbProgram(const std::string& logLine) const;
    // The phone a command's arguments name ("-s SERIAL ..."), or "".
    static std::string serialOf(const std::vector<std::string>& arguments);
    // Writes one entry, whole, to the phone's log, or to the system log when serial is "".
    void log(const std::string& serial, const std::string& content) const;

    AtomicField<std::string> macAddress_;
    AtomicField<std::string> deviceId_;
    std::vector<std::string> adbFilesBaseArray_;
    std::vector<std::string> adbFiles20Array_;
    std::vector<std::string> adbFilePhoneArray_;
    std::vector<std::string> adbKillProcessArray_;
    AtomicField<std::shared_ptr<Process>> runKavridTask_;
    std::atomic<double> commandTimeout_{kCommandTimeout};
    std::mutex mutex_;
    // Under mutex_: the last output (its hash) of each command line run with LogPolicy::Changes,
    // and the local port of each phone's agent forward, removed before the next one is made.
    std::map<std::string, size_t> lastOutputs_;
    std::map<std::string, int> forwardPorts_;
    // Under mutex_: the agent sessions started (phone, adb shell client), those that ended let go
    // at the next start.
    std::vector<std::pair<std::string, std::shared_ptr<Process>>> agentSessions_;
    std::once_flag serverStarted_;
    bool serverAnswered_ = false;
};

}  // namespace zv
