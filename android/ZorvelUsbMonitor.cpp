/*
 * Turns USB hotplug events into notifications that carry the device's name. The first request for
 * the shared monitor starts two blocking watchers, each on a queue of its own. Their callbacks
 * pass the name through the filter before anything is posted.
 */
#include "android/ZorvelUsbMonitor.h"

#include <QString>
#include <mutex>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/UsbHotplug.h"

namespace zv {

namespace {

ZorvelUsbMonitor* g_shared = nullptr;
std::once_flag g_once;

void postIfPassing(const char* notification, const std::string& name) {
    if (!usbNameFilter(name)) return;
    NotificationCenter::defaultCenter().post(notification, {}, {{kUsbDeviceNameKey, name}});
}

}  // namespace

ZorvelUsbMonitor* ZorvelUsbMonitor::sharedInstanceOpenMonitor() {
    std::call_once(g_once, usbMonitorStart);
    return g_shared;
}

void ZorvelUsbMonitor::usbMonitorStart() {
    // Set inside the call_once, so a caller on another thread sees the finished pointer. The
    // monitor is never deleted, which keeps the raw pointer captured by both queues valid.
    g_shared = new ZorvelUsbMonitor();
    ZorvelUsbMonitor* monitor = g_shared;
    dispatch::createConcurrentQueue("usbRemove.com.zorvel.monitor")->async([monitor] {
        monitor->removedNotification();
    });
    dispatch::createConcurrentQueue("usbAdd.com.zorvel.monitor")->async([monitor] {
        monitor->addNotification();
    });
}

void ZorvelUsbMonitor::removedNotification() {
    UsbHotplug::watch(UsbHotplug::Action::Removal, usbDeviceTerminatedCallback);
}

void ZorvelUsbMonitor::addNotification() {
    UsbHotplug::watch(UsbHotplug::Action::Arrival, usbDeviceMatchedCallback);
}

bool usbNameFilter(const std::string& name) {
    // Only the beginning counts, whatever its case: "USB Hub" is dropped, while "My iPhone"
    // passes.
    QString lower = QString::fromStdString(name).toLower();
    for (const char* word : {"usb", "bluetooth", "ir", "iphone", "brcm20702"}) {
        if (lower.startsWith(QLatin1String(word))) return false;
    }
    return true;
}

void usbDeviceMatchedCallback(const std::string& name) { postIfPassing(kDeviceAddNotification, name); }

void usbDeviceTerminatedCallback(const std::string& name) { postIfPassing(kDeviceRemovedNotification, name); }

}  // namespace zv
