#pragma once
#include <functional>
#include <string>

namespace zv {

// USB devices arriving and leaving, watched through udev (subsystem "usb", device type
// "usb_device"). A device is named by its product string, else by udev's model property.
// Where udev cannot be reached the watch logs it once and then only serves injected events.
class UsbHotplug {
  public:
    enum class Action { Arrival, Removal };
    using Handler = std::function<void(const std::string& name)>;

    // Runs on the calling thread and never returns: an arrival watch first reports every device
    // present now, then each watch reports its kind of event as it happens, one at a time.
    static void watch(Action action, const Handler& handler);

    // Feeds an event to the running watches of that kind (or to the next one to start), as if a
    // device of that name had arrived or left.
    static void injectForTesting(Action action, const std::string& name);
    // A device that arrival watches started from now on report among the present ones.
    static void addPresentDeviceForTesting(const std::string& name);
};

}  // namespace zv
