#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Records.h"
#include "platform/Process.h"

namespace zv {

// The one object through which the application talks to Android phones: it runs the adb tool
// from the application's resources, turns its device listing and property queries into values,
// and deploys and starts the phone-side agent. Every command line and every output it reads go
// to the log of the phone under `deviceId`. Usable from many threads at once: every command runs
// in a child process of its own and the shared fields are read and written atomically.
class RunAdbCommend {
  public:
    // Called with the phone's serial.
    using SuccessHandle = std::function<void(const std::string& serial)>;
    // Called with the phone's serial ("" when none was given) and a failure code.
    using FailureHandle = std::function<void(const std::string& serial, int code)>;

    // Failure codes of an agent start.
    static constexpr int kFailureUnsupportedSdk = 0;  // SDK level 15 or lower, or unreadable
    static constexpr int kFailureNoSerial = 3;

    // The shared runner, created on the first call (once, whichever threads call). It is never
    // released; creating it starts the Android device watcher.
    static RunAdbCommend* sharedAdbCommendManager();

    // Runs adb with the command line split at every single space (two spaces in a row give an
    // empty argument) and waits for it. Returns its standard output, or "" when that is not
    // UTF-8 or adb could not be run. Logs the command line and the output.
    std::string runCommandBlock(const std::string& command);

    // "devices", parsed with findAllDevices.
    std::vector<BaseDeviceModelPtr> adbAllDevice();
    // One record per listed phone, in listing order; runs one model query per phone.
    std::vector<BaseDeviceModelPtr> findAllDevices(const std::string& listing);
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
    void adbForwardLocalTcpPortDeviceId(const std::string& serial, const std::string& localPort,
                                        const std::string& androidPort);
    bool adbChmodPkillAndKavrid(const std::string& serial);
    bool adbpkillCommendDeviceId(const std::string& serial);
    bool adbExceuteKavrid(const std::string& serial, const std::string& port, const std::string& soft,
                          const std::string& macAdress);
    // Starts adb in the background with its output copied to the log by a copier of its own.
    void runCommandNewThreadNoBlock(const std::string& command);
    // Interrupts the agent task started last; nothing when there is none.
    void interruptRunKavridTask();

    std::string macAddress() const { return macAddress_.get(); }
    void setMacAddress(const std::string& v) { macAddress_.set(v); }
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

  private:
    RunAdbCommend();
    RunAdbCommend(const RunAdbCommend&) = delete;
    RunAdbCommend& operator=(const RunAdbCommend&) = delete;

    // Runs adb with these arguments; logLine is the command line as logged after "./adb ".
    std::string runArguments(const std::string& logLine, const std::vector<std::string>& arguments);
    // Runs "-s SERIAL REST" with the serial as one argument, whatever it holds.
    std::string runOnPhone(const std::string& serial, const std::string& rest);
    // The background run of runCommandNewThreadNoBlock with these arguments.
    void startInBackground(const std::string& logLine, const std::vector<std::string>& arguments);
    // The adb program's path, or "" (logged) when the resource is missing.
    std::string adbProgram(const std::string& logLine) const;
    void log(const std::string& content) const;

    AtomicField<std::string> macAddress_;
    AtomicField<std::string> deviceId_;
    std::vector<std::string> adbFilesBaseArray_;
    std::vector<std::string> adbFiles20Array_;
    std::vector<std::string> adbFilePhoneArray_;
    std::vector<std::string> adbKillProcessArray_;
    AtomicField<std::shared_ptr<Process>> runKavridTask_;
};

}  // namespace zv
