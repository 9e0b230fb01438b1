#pragma once
#include <libimobiledevice/libimobiledevice.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ios/iKELDADevice.h"
#include "ios/iKELDAError.h"

namespace zv {

inline constexpr const char* kiKELDADeviceAddedNotification = "iKELDADeviceAddedNotification";
inline constexpr const char* kiKELDADeviceRemovedNotification = "iKELDADeviceRemovedNotification";
inline constexpr const char* kiKELDADeviceBecomeAbleNotification = "vq.iKELDADeviceBecomeAble";
// A newly seen device whose first check has begun (user info: its UDID). It is listed, and
// announced as added, once the check ends; a device that goes meanwhile is never listed and is
// announced as gone while checked instead (unless the same UDID is back and checked again).
inline constexpr const char* kiKELDADeviceCheckingNotification = "vq.iKELDADeviceChecking";
inline constexpr const char* kiKELDADeviceGoneWhileCheckedNotification = "vq.iKELDADeviceGoneWhileChecked";
inline constexpr const char* kiKELDADeviceNotificationKeyUDID = "iKELDADeviceNotificationKeyUDID";
inline constexpr const char* kiKELDADeviceAbleKey = "vq.iKELDADeviceAble";

// The one object that knows which iOS devices are attached. It follows the library's attach and
// detach events, rebuilds its list on each (removals before additions, on the main queue),
// checks each new device for a lockdown session before listing it, and retries devices that
// are not yet usable (typically not yet trusting this computer) every five seconds. The last
// event wins: a device seen gone is marked so at once (its waits and screenshot loop end), is
// never taken for the device plugged in again, and is not listed when its check completes.
// Notifications go out on the main thread with the manager as object. Created on first use
// and never released.
class iKELDADeviceManager {
  public:
    static iKELDADeviceManager* sharedManager();

    // Registers for the library's events once; later calls answer true without the library.
    bool subscribeForNotifications(iKELDAErrorSlot error);
    bool isSubscribedForNotifications() const { return subscribedForNotifications_; }
    std::vector<iKELDADevicePtr> devices() const;
    iKELDADevicePtr deviceWithUDID(const std::string& udid) const;
    // How many added devices still wait for their first check (listed, or dropped, once it ends).
    size_t checksRunning() const;

    // The steps of the manager, public for the library's callback.
    void checkNewDeviceEvent(const idevice_event_t* event, void* userData);
    void updateConnectedDevices();
    iKELDADevicePtr createDeviceFromUDID(const char* udid);
    void addDevices(const std::vector<iKELDADevicePtr>& devices);
    void addDevice(const iKELDADevicePtr& device);
    void removeDevices(const std::vector<iKELDADevicePtr>& devices);
    void removeDevice(const iKELDADevicePtr& device);
    // The usability pass; never returns.
    [[noreturn]] void checkDeviceAble();

    static constexpr double kPassIntervalSeconds = 5.0;

  private:
    iKELDADeviceManager();
    iKELDADeviceManager(const iKELDADeviceManager&) = delete;
    iKELDADeviceManager& operator=(const iKELDADeviceManager&) = delete;
    const void* notificationObject() const { return this; }

    mutable std::recursive_mutex lock_;
    std::vector<iKELDADevicePtr> connectedDevices_;
    std::vector<iKELDADevicePtr> checking_;  // added, their first check still running
    std::atomic<bool> subscribedForNotifications_{false};
};

}  // namespace zv
