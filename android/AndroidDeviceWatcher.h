#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "android/RunAdbCommend.h"
#include "core/Records.h"

namespace zv {

// adb reports a phone in another state than the phone list holds; the object is its serial.
inline constexpr const char* kDeviceStateChangeNotification = "deviceStateChange";
// The adb server went away, and came back; no object.
inline constexpr const char* kAdbServerGoneNotification = "adbServerGone";
inline constexpr const char* kAdbServerBackNotification = "adbServerBack";
// A phone whose stream was lost with the adb server is listed ready again; the object is its serial.
inline constexpr const char* kAdbServerPhoneBackNotification = "adbServerPhoneBack";

// Watches for Android phones that adb reports ready while the phone list still holds them as
// not ready (or reports in another state than the list holds, such as offline after
// unauthorized), and posts "deviceStateChange" (object: the serial) for each, every five seconds.
//
// It also follows the adb server itself. When a listing finds no server to ask it posts
// "adbServerGone" once, and "adbServerBack" once a listing works again (both without object,
// on its queue); a server that the listing's own adb client had to start counts as gone and
// back at once. A phone window whose stream was lost while the server was gone asks to be told
// when its phone is back (awaitServer): the first listing after the server's return that shows
// the phone ready posts "adbServerPhoneBack" with its serial, once. While any phone waits, the
// passes come every second, so the phone is back within seconds of the server.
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

    // Whether the last listing found no adb server to ask.
    static bool serverGone();
    // The phone's stream was lost with the server: post "adbServerPhoneBack" once it is listed
    // ready again. stopAwaiting forgets it (its window started it again, stopped or went away).
    static void awaitServer(const std::string& serial);
    static void stopAwaiting(const std::string& serial);
    static bool awaiting(const std::string& serial);
    // Takes in what a listing (any, whoever ran it) found of the adb server: posts its going
    // and its return, once each.
    static void noteServer(RunAdbCommend::Listing outcome);
    // What a pass does with its listing, when it listed: the comparison with the phone list,
    // then the awaited phones that are back.
    static void takeListing(RunAdbCommend::Listing listing, const std::vector<BaseDeviceModelPtr>& adbList);
};

}  // namespace zv
