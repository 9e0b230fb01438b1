#pragma once
#include <functional>
#include <string>
#include <vector>

#include "app/ZVListenerViewController.h"
#include "platform/Dispatch.h"

namespace zv {

// The Android device events of the phone list: a phone plugged in ("deviceAdd"), pulled
// ("deviceRemoved") or reported in a new state by the watcher ("deviceStateChange"), and the
// first listing at start-up. Each runs on the device-event queue, one at a time, with an adb
// listing of its own, so they take effect in the order of what adb reports and no adb run holds
// up the main thread or the USB monitor. A failed listing is never taken as "no phones": it is
// tried again. The row changes go through the rows part; the windows, the views and the table
// are handed to the main queue.
//
// Its only state is the queue, made with it and never changed, so it needs no lock; it holds none
// while calling the adb runner, the rows or the windows.
class ZVListenerViewController::AndroidDeviceEvents {
  public:
    // Tries of a device event's listing before the event is given up.
    static constexpr int kEventListingAttempts = 4;

    explicit AndroidDeviceEvents(ZVListenerViewController& owner) : owner_(owner) {}
    AndroidDeviceEvents(const AndroidDeviceEvents&) = delete;
    AndroidDeviceEvents& operator=(const AndroidDeviceEvents&) = delete;

    // Queue the start-up listing and the three events (any thread, return at once).
    void listAtStart();
    void deviceAdded();
    void deviceRemoved();
    void deviceStateChanged(const std::string& serial);
    // Runs the block on the queue after the events handed to it before.
    void after(std::function<void()> block);

    // The steps, given the listing taken for the event (device-event queue; the tests call them
    // on any thread). Rows made from the first listing get slots 1..n in listing order and the
    // windows of ready phones open on the main thread (at once when called there).
    void addDevicesAtStart(const std::vector<BaseDeviceModelPtr>& listed);
    void applyDeviceAdd(const std::vector<BaseDeviceModelPtr>& listed);
    void applyDeviceRemoved(const std::vector<BaseDeviceModelPtr>& listed);
    void applyDeviceStateChange(const std::string& serial, const std::vector<BaseDeviceModelPtr>& listed);
    // Places a listed phone in the first vacated row or a new one; opens its window on the main
    // queue when it is ready.
    void insertOrReplaceDevice(const BaseDeviceModelPtr& record);

  private:
    using ListingHandler = std::function<void(AndroidDeviceEvents&, const std::vector<BaseDeviceModelPtr>&)>;
    // Runs `apply` with a fresh adb listing on the queue. A failed listing is tried again,
    // `attempts` times in all (0: until it succeeds).
    void onDeviceEventQueue(const std::string& what, ListingHandler apply, int attempts);

    ZVListenerViewController& owner_;
    const dispatch::QueuePtr deviceEvents_ = dispatch::createSerialQueue("com.zorvel.deviceEvents");
};

}  // namespace zv
