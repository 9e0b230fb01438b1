#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app/ZVListenerViewController.h"

namespace zv {

// The iOS devices of the phone list: the device manager's start and the observers of its
// notifications, a row at once for a device whose first check runs ("connecting", completed when
// the device is added, vacated when it goes before the check ends), the row of an added device
// and its window once it is usable, the trust alert of a device that cannot be used yet (one per
// device, closed when it goes or becomes usable), and the name an iOS window read.
//
// Main thread only: the device manager and the iOS windows post on the main thread, and the
// checking rows and the trust alerts are read and changed there alone, so they need no lock. The
// rows change through the rows part; nothing here is held while calling out.
class ZVListenerViewController::IOSDevices {
  public:
    explicit IOSDevices(ZVListenerViewController& owner) : owner_(owner) {}
    IOSDevices(const IOSDevices&) = delete;
    IOSDevices& operator=(const IOSDevices&) = delete;

    // The device manager's start (step 3 of the start) and the observers of its notifications.
    void startDeviceManager();
    void observeNotifications();

    // The handlers.
    void deviceAdded(const Notification& note);
    void deviceChecking(const Notification& note);
    void goneWhileChecked(const Notification& note);
    void deviceRemoved(const Notification& note);
    void becomeAble(const Notification& note);
    void infoUpdated(const Notification& note);
    // Gives the first listed device without a live row (or with a checking row) its row; a usable
    // one gets its window, any other one its trust alert.
    void updateDevicePopup(bool usable);

    // The alert of a listed device that cannot be used yet; one per device.
    void showTrustAlert(const std::string& udid, const std::string& text);
    void closeTrustAlert(const std::string& udid);
    size_t openTrustAlerts() const { return trustAlerts_.size(); }

    bool isChecking(const std::string& udid) const { return iOSCheckingRows_.count(udid) > 0; }
    // What an iOS row shows: its name or UDID, while checked "connecting", when not ready why and
    // what to do.
    void rowText(const ListenDeviceModel& row, std::string& name, std::string& toolTip) const;

  private:
    ZVListenerViewController& owner_;
    // The open trust alert of each iOS device, as the function that takes it away: one per
    // device, gone when the device goes or trusts this computer.
    std::map<std::string, std::function<void()>> trustAlerts_;
    // The iOS devices whose rows show them connecting while their first check runs.
    std::set<std::string> iOSCheckingRows_;
};

}  // namespace zv
