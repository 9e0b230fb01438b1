// The phone windows hosted by the phone list: opening, dropping and lining them up.
#include "app/ZVListenerViewController+Windows.h"

#include <algorithm>

#include "app/ZVListenerViewController+Placement.h"
#include "app/ZVListenerViewController+Rows.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/ui/Window.h"

namespace zv {

// Keeps the controllers of the phone windows and runs the list's operations on them. Opening
// checks the phone's row, appends a controller, adds its placement entry and then shows the
// window; dropping takes the controller out of the list first and leaves the window calls to the
// main queue. Lookups return shared pointers copied under the lock, so a caller can go on using a
// controller that has left the list meanwhile. The list controller's own methods at the end only
// forward here.
void ZVListenerViewController::PhoneWindows::clear() {
    std::lock_guard lk(mutex_);
    connDeviceControllerArray_.clear();
}

std::vector<ZVListenerViewController::PhoneWindows::ControllerPtr>
ZVListenerViewController::PhoneWindows::all() const {
    std::lock_guard lk(mutex_);
    return connDeviceControllerArray_;
}

size_t ZVListenerViewController::PhoneWindows::count() const {
    std::lock_guard lk(mutex_);
    return connDeviceControllerArray_.size();
}

std::vector<ZVListenerViewController::PhoneWindows::ControllerPtr>
ZVListenerViewController::PhoneWindows::withDeviceId(const std::string& deviceId) const {
    std::lock_guard lk(mutex_);
    std::vector<ControllerPtr> out;
    for (const auto& c : connDeviceControllerArray_)
        if (c->deviceId() == deviceId) out.push_back(c);
    return out;
}

ZVListenerViewController::PhoneWindows::ControllerPtr
ZVListenerViewController::PhoneWindows::firstWithDeviceId(const std::string& deviceId) const {
    std::lock_guard lk(mutex_);
    for (const auto& c : connDeviceControllerArray_)
        if (c->deviceId() == deviceId) return c;
    return nullptr;
}

// The lock is free again before the caller acts on the answer. A "no" therefore holds only on the
// main thread, where windows are opened.
bool ZVListenerViewController::PhoneWindows::has(const std::string& deviceId) const {
    return firstWithDeviceId(deviceId) != nullptr;
}

void ZVListenerViewController::PhoneWindows::open(const std::string& deviceId) {
    // Windows open on the main thread only, so nothing adds a controller between this check and
    // the append below. A phone pulled since its window was asked for gets none.
    bool live = owner_.rows_->hasLive(deviceId);
    bool opened = has(deviceId);
    if (!live || opened) {
        SystemLog::log("phone list: no new window for " + deviceId +
                       (opened ? ": it has one" : ": it is not plugged in"));
        return;
    }
    // The controller gets the list as a weak pointer, because the list already owns the
    // controllers and a strong one would close a cycle.
    auto controller = std::make_shared<ZVMainViewController>("ZVMainViewController", "", deviceId,
                                                             owner_.weak_from_this());
    {
        std::lock_guard lk(mutex_);
        connDeviceControllerArray_.push_back(controller);
    }
    // By now the controller is in the list and has its placement entry, so code reached from
    // view() finds both.
    owner_.placement_->add(deviceId);
    controller->view();
    controller->window()->orderFront();
}

void ZVListenerViewController::PhoneWindows::disappear(const std::string& deviceId) {
    // These references outlive the erase below. Without them the erase could destroy a controller,
    // and run its destructor, while the lock is held.
    std::vector<ControllerPtr> gone;
    {
        std::lock_guard lk(mutex_);
        for (auto it = connDeviceControllerArray_.rbegin(); it != connDeviceControllerArray_.rend(); ++it)
            if ((*it)->deviceId() == deviceId) gone.push_back(*it);
        // remove_if keeps the order of the remaining controllers, so the list stays in opening
        // order.
        connDeviceControllerArray_.erase(
            std::remove_if(connDeviceControllerArray_.begin(), connDeviceControllerArray_.end(),
                           [&](const ControllerPtr& c) { return c->deviceId() == deviceId; }),
            connDeviceControllerArray_.end());
    }
    owner_.placement_->remove(deviceId);
    for (const auto& c : gone) {
        // These two calls take effect at once on the calling thread; only the window work waits
        // for the main queue.
        c->setIsMainControl(false);
        c->cancelRegisterNotifications();
        // The window work belongs to the main thread; the block keeps the controller alive.
        dispatch::mainQueue()->async([c] {
            if (c->window()) c->window()->orderOut();
            c->setMainControl(false);
        });
        SystemLog::log("usb拔出");
    }
}

void ZVListenerViewController::PhoneWindows::lineUp() {
    std::vector<ControllerPtr> windows = all();
    std::vector<int64_t> removed = owner_.placement_->removedSlots();
    std::string list = "(";
    // Slots 3 and 7 are logged as "(3, 7)", an empty list as "()".
    for (size_t i = 0; i < removed.size(); ++i) list += (i ? ", " : "") + std::to_string(removed[i]);
    SystemLog::log(list + ")");
    // The start value is also the upper limit: steps 2, 0 and 3 give 0, and with no windows the
    // target stays 100.
    int64_t target = 100;
    ControllerPtr master;
    for (const auto& c : windows) {
        if (c->changeSizeTime() < target) target = c->changeSizeTime();
        if (c->isMainControl()) master = c;
    }
    // The master is resized first with its flag cleared. The flag is set again before the loop,
    // which resizes the master a second time together with the others.
    if (master) {
        master->setIsMainControl(false);
        master->updateSize(target, removed);
        master->setIsMainControl(true);
    }
    for (const auto& c : windows) c->updateSize(target, removed);
    SystemLog::logf("455  = %ld", static_cast<long>(target));
}

// ---- the list controller's operations ---------------------------------------------------------

void ZVListenerViewController::openPhoneWindow(const std::string& deviceId) { windows_->open(deviceId); }

std::vector<std::shared_ptr<ZVMainViewController>> ZVListenerViewController::controllers() const {
    return windows_->all();
}

void ZVListenerViewController::controllerDisappearWithDeviceId(const std::string& deviceId) {
    windows_->disappear(deviceId);
}

// Runs from the line-up button's action, thus on the main thread as lineUp needs.
void ZVListenerViewController::layout() { windows_->lineUp(); }

}  // namespace zv
