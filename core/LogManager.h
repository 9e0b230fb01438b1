#pragma once
#include <mutex>
#include <string>

#include "core/Records.h"

namespace zv {

// Keeps one plain-text log file per device identifier in <Library>/Logs/<process name>/.
// Creation and appends are serialised: each line reaches the file whole, and the lines of one
// thread keep their order.
class LogManager {
  public:
    static LogManager& sharedLogManager();

    // The log file path of a device; computes only. The identifier is made safe as a file name.
    static std::string getPathFromDeviceId(const std::string& deviceId);
    // Makes the folder and a log file for the device: an empty one, or the earlier one as it was
    // (its lines are kept; later lines are appended to it).
    void creatLogWithDeviceId(const std::string& deviceId);
    // Appends the text and a line feed to the device's log; nothing when it has no log file.
    // A log that would grow beyond kMaxFileSize is rotated first: it becomes "<path>.1"
    // (replacing the one rotated before) and the line starts a new, empty log.
    void writeLogWithDeviceId(const std::string& deviceId, const std::string& content);

    static constexpr long kMaxFileSize = 8L << 20;

    std::string filePath() const;

    // Usage reports to the report server (fire-and-forget; answers go to the system log).
    static void sendPcInfo();
    static void sendPhoneConnectSuccess(const PhoneInfoModel& info);

    // The folder of the per-phone logs.
    static std::string logFolder();

  private:
    LogManager() = default;
    mutable std::mutex mutex_;
    std::string filePath_;
};

}  // namespace zv
