#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Records.h"

namespace zv {

class RunAdbCommend;

// adb reports a phone in another state than the phone list holds; the object is its serial.
inline constexpr const char* kDeviceStateChangeNotification = "deviceStateChange";

// Watches for Android phones that adb reports ready while the phone list still holds them as
// not ready (or reports in another state than the list holds, such as offline after
// unauthorized), and posts "deviceStateChange" (object: the serial) for each, every five seconds.
class AndroidDeviceWatcher {
  public:
    using PhoneListProvider = std::function<std::vector<BaseDeviceModelPtr>()>;

    // Starts the watch loop on its own serial queue; later calls do nothing. The loop keeps
    // using the runner for the life of the process.
    static void start(RunAdbCommend* runner);
    // The phone list registers how to read its Android records; until then passes compare nothing.
    static void setPhoneListProvider(PhoneListProvider provider);

    // One pass's comparison: the serials the phone list holds at state 0 that adb reports ready
    // (state 1) or in another adb state than the list's, in listing order.
    static std::vector<std::string> readyChanges(const std::vector<BaseDeviceModelPtr>& adbList,
                                                 const std::vector<BaseDeviceModelPtr>& phoneList);
    // Runs one pass with the given listing: compares and posts.
    static void runPass(const std::vector<BaseDeviceModelPtr>& adbList);
    // How many passes of the watch loop have begun and ended (a listing and what it posted, or a
    // failed listing); passes run one after the other, so a test can wait for one that began
    // after a moment of its choosing to end.
    static uint64_t passesBegun();
    static uint64_t passesEnded();
};

}  // namespace zv
