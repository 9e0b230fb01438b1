// The phone list's Android device events: arrival, removal, a new state and the first listing,
// one at a time on the device-event queue.
#include "app/ZVListenerViewController+Android.h"

#include <algorithm>

#include "android/RunAdbCommend.h"
#include "app/ZVListenerViewController+Placement.h"
#include "app/ZVListenerViewController+Rows.h"
#include "app/ZVListenerViewController+Windows.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

namespace zv {

// The common path of all device events: fetch a fresh listing on the device-event queue, then hand
// it to `apply` on that queue. `attempts` limits the tries; 0 means no limit. An event whose
// listing keeps failing is dropped without calling `apply`, so a failure is never mistaken for an
// empty listing.
void ZVListenerViewController::AndroidDeviceEvents::onDeviceEventQueue(const std::string& what,
                                                                        ListingHandler apply, int attempts) {
    // Weak, so that a queued event does not keep the phone list alive.
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    deviceEvents_->async([weak, what, apply = std::move(apply), attempts] {
        RunAdbCommend* runner = RunAdbCommend::sharedAdbCommendManager();
        // One client starts the adb server, before the first listing and the watcher's.
        runner->adbStartServer();
        std::vector<BaseDeviceModelPtr> listed;
        for (int attempt = 1;; ++attempt) {
            // Checked before every try: with no limit on the tries, this is what ends the loop
            // once the list is gone.
            if (weak.expired()) return;
            if (runner->adbListDevices(&listed)) break;
            if (attempts > 0 && attempt >= attempts) {
                SystemLog::log("phone list: no device listing for the " + what + " event after " +
                               std::to_string(attempt) + " tries; it changes nothing");
                return;
            }
            // The waits are 0.5, 1, 2, 4 and then 5 seconds: the fifth would be 0.5 * 16 = 8 and
            // is cut to 5. Holding the shift at 4 keeps it from overflowing when the tries have no
            // limit.
            double wait = std::min(5.0, 0.5 * (1 << std::min(attempt - 1, 4)));
            SystemLog::logf("phone list: the device listing for the %s event failed; trying again in %g s",
                            what.c_str(), wait);
            // Sleeps on the device-event queue itself, so later events wait behind this one and
            // keep their order.
            dispatch::sleepFor(wait);
        }
        // The strong reference keeps the list alive while the handler runs.
        if (auto self = weak.lock()) apply(*self->android_, listed);
    });
}

void ZVListenerViewController::AndroidDeviceEvents::listAtStart() {
    // The first listing runs on the device-event queue, ahead of every event: the main window
    // shows at once, and a listing that fails is tried again rather than taken as "no phones".
    onDeviceEventQueue(
        "start-up", [](AndroidDeviceEvents& events, const auto& listed) { events.addDevicesAtStart(listed); }, 0);
}

// The event says only that something arrived. Which phone it was comes from comparing the new
// listing with the rows, so several events for one phone do no harm.
void ZVListenerViewController::AndroidDeviceEvents::deviceAdded() {
    onDeviceEventQueue(
        "arrival", [](AndroidDeviceEvents& events, const auto& listed) { events.applyDeviceAdd(listed); },
        kEventListingAttempts);
}

void ZVListenerViewController::AndroidDeviceEvents::deviceRemoved() {
    onDeviceEventQueue(
        "removal", [](AndroidDeviceEvents& events, const auto& listed) { events.applyDeviceRemoved(listed); },
        kEventListingAttempts);
}

// The serial is copied into the handler, since the caller's string may be gone when the queue gets
// to it.
void ZVListenerViewController::AndroidDeviceEvents::deviceStateChanged(const std::string& serial) {
    onDeviceEventQueue(
        "state change",
        [serial](AndroidDeviceEvents& events, const auto& listed) { events.applyDeviceStateChange(serial, listed); },
        kEventListingAttempts);
}

// Puts the block behind the events queued so far, so it sees the rows as those events left them.
void ZVListenerViewController::AndroidDeviceEvents::after(std::function<void()> block) {
    deviceEvents_->async(std::move(block));
}

void ZVListenerViewController::AndroidDeviceEvents::addDevicesAtStart(const std::vector<BaseDeviceModelPtr>& listed) {
    std::vector<std::string> toOpen;
    // Every appended row stays in the table, but one that is not ready gets no window.
    for (const auto& row : owner_.rows_->append(listed))
        if (row->deviceState() != DeviceStateNotReady) toOpen.push_back(row->deviceId());
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    // Takes copies of the ids and of the emptiness, because the listing may be gone by the time
    // the main thread runs this.
    auto show = [weak, toOpen, none = listed.empty()] {
        auto self = weak.lock();
        if (!self) return;
        self->showNoDeviceView(none);
        for (const auto& id : toOpen) self->openPhoneWindow(id);
        self->reloadTable();
    };
    // Already on the main thread, the views are updated before this method returns; from the
    // queue, the work is handed over.
    if (dispatch::isMainThread())
        show();
    else
        dispatch::mainQueue()->async(show);
}

void ZVListenerViewController::AndroidDeviceEvents::applyDeviceAdd(const std::vector<BaseDeviceModelPtr>& listed) {
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    for (const auto& record : listed) {
        // Looked at afresh for every record: a phone listed twice still gets one row.
        if (!record || owner_.rows_->hasLive(record->deviceId())) continue;
        insertOrReplaceDevice(record);
        // Views belong to the main thread, while the rows were changed on the calling thread just
        // before.
        dispatch::mainQueue()->async([weak] {
            if (auto self = weak.lock()) {
                self->showNoDeviceView(false);
                self->reloadTable();
            }
        });
    }
}

void ZVListenerViewController::AndroidDeviceEvents::insertOrReplaceDevice(const BaseDeviceModelPtr& record) {
    if (!record) return;
    // The row list decides whether the phone gets a new row or takes over an existing one;
    // `reused` tells which it was.
    auto placed = owner_.rows_->place(*record);
    ListenDeviceModelPtr row = placed.row;
    if (placed.reused) {
        // The vacated slot is in use again.
        owner_.placement_->takeRemovedSlot(static_cast<int64_t>(placed.index) + 1);
        SystemLog::logf("=========%ld", static_cast<long>(placed.count));
    }
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    dispatch::mainQueue()->async([weak, row] {
        auto self = weak.lock();
        // The state is read when this block runs, not when it was queued, so a phone that stopped
        // being ready in between opens no window.
        if (self && row->deviceState() != DeviceStateNotReady) self->openPhoneWindow(row->deviceId());
    });
}

void ZVListenerViewController::AndroidDeviceEvents::applyDeviceRemoved(const std::vector<BaseDeviceModelPtr>& listed) {
    // Held as a local value, so the loop does not depend on the row list while the calls below
    // update it.
    auto android = owner_.rows_->android();
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    for (const auto& row : android) {
        std::string id = row->deviceId();
        // A row whose id is in the listing stays untouched. With an empty listing no row is found,
        // so all the Android rows are treated as removed.
        bool present = std::any_of(listed.begin(), listed.end(),
                                   [&](const BaseDeviceModelPtr& r) { return r && r->deviceId() == id; });
        if (present) continue;
        owner_.updateDeviceNumNilFlagWithDeviceId(id);
        dispatch::mainQueue()->async([weak] {
            if (auto self = weak.lock()) self->updateNoDeviceView();
        });
    }
}

void ZVListenerViewController::AndroidDeviceEvents::applyDeviceStateChange(
    const std::string& serial, const std::vector<BaseDeviceModelPtr>& listed) {
    auto record = std::find_if(listed.begin(), listed.end(),
                               [&](const BaseDeviceModelPtr& r) { return r && r->deviceId() == serial; });
    // A phone that has already left the listing is not handled here; its row is the removal
    // event's business.
    if (record == listed.end()) return;
    // Windows are added on the main thread only and dropped on this queue.
    ListenDeviceModelPtr row = owner_.rows_->takeListedState(**record, owner_.windows_->has(serial));
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    dispatch::mainQueue()->async([weak, row] {
        auto self = weak.lock();
        if (!self) return;
        // The row may be null, in which case no window opens, but the table is still reloaded.
        if (row && row->deviceState() != DeviceStateNotReady) self->openPhoneWindow(row->deviceId());
        self->reloadTable();
    });
}

// ---- the list controller's operations ---------------------------------------------------------

void ZVListenerViewController::deviceAddNotice(const Notification&) { android_->deviceAdded(); }

void ZVListenerViewController::deviceRemovedNotice(const Notification&) { android_->deviceRemoved(); }

void ZVListenerViewController::deviceStateChangeNotice(const Notification& note) {
    std::string serial = note.objectString();
    // Without a serial there is no phone to look up, so no listing is started.
    if (serial.empty()) return;
    android_->deviceStateChanged(serial);
}

void ZVListenerViewController::insertOrReplaceDevice(const BaseDeviceModelPtr& record) {
    android_->insertOrReplaceDevice(record);
}

void ZVListenerViewController::addDevicesAtStart(const std::vector<BaseDeviceModelPtr>& listed) {
    android_->addDevicesAtStart(listed);
}

void ZVListenerViewController::afterDeviceEvents(std::function<void()> block) { android_->after(std::move(block)); }

}  // namespace zv
