#pragma once
#include <string>

namespace zv {

// A USB device arrived or left: no object, the device's name under kUsbDeviceNameKey.
inline constexpr const char* kDeviceAddNotification = "deviceAdd";
inline constexpr const char* kDeviceRemovedNotification = "deviceRemoved";
inline constexpr const char* kUsbDeviceNameKey = "1";

// Tells the phone list when a USB device arrives ("deviceAdd") or leaves ("deviceRemoved"),
// with the device's name under the user-info key "1". Each watcher posts on its own thread.
class ZorvelUsbMonitor {
  public:
    // Creates the shared monitor and starts its two watchers on the first call (once, whatever
    // the number of threads calling); returns the shared monitor.
    static ZorvelUsbMonitor* sharedInstanceOpenMonitor();

    // The removal watcher; never returns.
    void removedNotification();
    // The arrival watcher: reports the devices present, then each arrival; never returns.
    void addNotification();

  private:
    ZorvelUsbMonitor() = default;
    static void usbMonitorStart();
};

// Whether a device of that name is announced: not when its lower-cased name begins with
// "usb", "bluetooth", "ir", "iphone" or "brcm20702".
bool usbNameFilter(const std::string& name);
// The arrival and removal handlers: filter the name and post the notification.
void usbDeviceMatchedCallback(const std::string& name);
void usbDeviceTerminatedCallback(const std::string& name);

}  // namespace zv
