/*
 * Reports USB devices to a handler on the thread that calls watch, taking them from udev and from
 * injected test events. A watch registers an inbox, opens its udev monitor, lists the devices
 * present when it watches arrivals, and then loops over injected names and monitor events. One
 * mutex guards the inboxes, pending events and remembered names that the watches share. It is
 * released before a handler runs, so a handler may inject events itself.
 */
#include "platform/UsbHotplug.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/SystemLog.h"

namespace zv {

namespace {

const char* kSubsystem = "usb";
const char* kDevType = "usb_device";

// Test events waiting for a watch, and the running watches that take them.
struct Inbox {
    UsbHotplug::Action action;
    int wakeFd = -1;
    std::deque<std::string> names;
};

std::mutex g_mutex;
std::set<Inbox*> g_inboxes;
std::map<UsbHotplug::Action, std::deque<std::string>> g_pending;
std::vector<std::string> g_presentForTesting;
// Names seen on arrival by device path: sysfs attributes are gone once a device has left.
std::map<std::string, std::string> g_knownNames;

const char* actionWord(UsbHotplug::Action action) {
    return action == UsbHotplug::Action::Arrival ? "arrivals" : "removals";
}

// The product string read now wins, then the name remembered for this path, then ID_MODEL; with
// none of them the name is empty. The result is stored again, which is how an arrival watch
// supplies the name that a removal watch needs later.
std::string deviceName(struct udev_device* dev) {
    const char* syspath = udev_device_get_syspath(dev);
    const char* product = udev_device_get_sysattr_value(dev, "product");
    std::string name = product ? product : "";
    std::lock_guard lk(g_mutex);
    if (name.empty() && syspath) {
        auto it = g_knownNames.find(syspath);
        if (it != g_knownNames.end()) name = it->second;
    }
    if (name.empty()) {
        const char* model = udev_device_get_property_value(dev, "ID_MODEL");
        name = model ? model : "";
    }
    if (syspath) g_knownNames[syspath] = name;
    return name;
}

void reportPresent(struct udev* udev, const UsbHotplug::Handler& handler) {
    std::vector<std::string> names;
    if (udev) {
        struct udev_enumerate* en = udev_enumerate_new(udev);
        if (en) {
            udev_enumerate_add_match_subsystem(en, kSubsystem);
            // Without this match the scan would also list the interfaces of each device, which
            // belong to the same subsystem.
            udev_enumerate_add_match_property(en, "DEVTYPE", kDevType);
            udev_enumerate_scan_devices(en);
            struct udev_list_entry* entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
                struct udev_device* dev = udev_device_new_from_syspath(udev, udev_list_entry_get_name(entry));
                if (!dev) continue;
                names.push_back(deviceName(dev));
                udev_device_unref(dev);
            }
            udev_enumerate_unref(en);
        }
    }
    {
        std::lock_guard lk(g_mutex);
        names.insert(names.end(), g_presentForTesting.begin(), g_presentForTesting.end());
    }
    for (const auto& n : names) handler(n);
}

struct udev_monitor* openMonitor(struct udev* udev, UsbHotplug::Action action) {
    if (!udev) return nullptr;
    // The "udev" source delivers events after the udev daemon has processed them, so its
    // properties are filled in.
    struct udev_monitor* mon = udev_monitor_new_from_netlink(udev, "udev");
    if (mon && udev_monitor_filter_add_match_subsystem_devtype(mon, kSubsystem, kDevType) >= 0 &&
        udev_monitor_enable_receiving(mon) >= 0) {
        return mon;
    }
    SystemLog::logf("USB monitor: cannot listen to udev for %s (%s); only the devices present are known",
                    actionWord(action), strerror(errno));
    if (mon) udev_monitor_unref(mon);
    return nullptr;
}

}  // namespace

void UsbHotplug::watch(Action action, const Handler& handler) {
    Inbox inbox;
    inbox.action = action;
    inbox.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        // One lock covers registering and taking the pending events, so an event injected
        // meanwhile lands in one of the two. The set keeps the address of a local variable and
        // nothing takes it out, so the loop below must not be left.
        std::lock_guard lk(g_mutex);
        g_inboxes.insert(&inbox);
        inbox.names.swap(g_pending[action]);
    }
    SystemLog::logf("USB monitor: matching subsystem \"%s\", device type \"%s\" (%s)", kSubsystem, kDevType,
                    actionWord(action));
    struct udev* udev = udev_new();
    if (!udev)
        SystemLog::logf("USB monitor: udev is not available (%s); no USB %s will be reported",
                        strerror(errno), actionWord(action));
    struct udev_monitor* mon = openMonitor(udev, action);
    // An opened monitor is already listening here, so a device plugged in during the scan is not
    // missed, though it may be reported twice.
    if (action == Action::Arrival) reportPresent(udev, handler);

    const char* wanted = action == Action::Arrival ? "add" : "remove";
    for (;;) {
        std::deque<std::string> injected;
        {
            std::lock_guard lk(g_mutex);
            injected.swap(inbox.names);
        }
        for (const auto& n : injected) handler(n);

        struct pollfd fds[2];
        int count = 0;
        if (inbox.wakeFd >= 0) fds[count++] = {inbox.wakeFd, POLLIN, 0};
        if (mon) fds[count++] = {udev_monitor_get_fd(mon), POLLIN, 0};
        if (count == 0) {
            // Nothing can ever arrive: stay idle for good.
            pause();
            continue;
        }
        if (poll(fds, count, -1) < 0) continue;
        if (inbox.wakeFd >= 0 && (fds[0].revents & POLLIN)) {
            // Reading resets the counter; otherwise poll would keep returning at once. Two
            // injections before this point leave a count of 2: one read clears it, and the next
            // turn takes both names.
            uint64_t value;
            (void)!read(inbox.wakeFd, &value, sizeof value);
        }
        if (!mon) continue;
        // One wake-up can stand for several events, so they are taken until none is left; those
        // with another action are dropped.
        while (struct udev_device* dev = udev_monitor_receive_device(mon)) {
            const char* act = udev_device_get_action(dev);
            if (act && strcmp(act, wanted) == 0) handler(deviceName(dev));
            udev_device_unref(dev);
        }
    }
}

void UsbHotplug::injectForTesting(Action action, const std::string& name) {
    std::lock_guard lk(g_mutex);
    bool delivered = false;
    // Each running watch of this kind gets the name. It is kept as pending only when there is
    // none, and then goes to the first such watch to start.
    for (Inbox* inbox : g_inboxes) {
        if (inbox->action != action) continue;
        inbox->names.push_back(name);
        uint64_t one = 1;
        (void)!write(inbox->wakeFd, &one, sizeof one);
        delivered = true;
    }
    if (!delivered) g_pending[action].push_back(name);
}

void UsbHotplug::addPresentDeviceForTesting(const std::string& name) {
    std::lock_guard lk(g_mutex);
    g_presentForTesting.push_back(name);
}

}  // namespace zv
