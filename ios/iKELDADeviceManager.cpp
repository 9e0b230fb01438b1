/*
 * Keeps the list of attached iOS devices in step with what the device library reports and
 * announces changes as notifications. An event from the library triggers a fresh listing, which is
 * compared with the known devices; the differences go to the main queue, where departed devices
 * are removed and new ones are checked before they are listed. A device under check sits in
 * checking_ and moves to connectedDevices_ only if it is still attached when its check ends. A
 * background loop keeps retrying listed devices that were not usable. lock_ guards both lists and
 * is taken again by nested calls, so it has to be recursive.
 */
#include "ios/iKELDADeviceManager.h"

#include <algorithm>

#include "ios/NSError+libmobiledeviceError.h"
#include "ios/iKELDAClient.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

void ideviceEventCallback(const idevice_event_t* event, void* userData) {
    iKELDADeviceManager::sharedManager()->checkNewDeviceEvent(event, userData);
}

bool containsUDID(const std::vector<iKELDADevicePtr>& list, const std::string& udid) {
    return std::any_of(list.begin(), list.end(), [&](const iKELDADevicePtr& d) { return d->UDID() == udid; });
}

}  // namespace

iKELDADeviceManager* iKELDADeviceManager::sharedManager() {
    // Never deleted: the library's callback and the endless background pass both use the object
    // until the process ends.
    static iKELDADeviceManager* manager = new iKELDADeviceManager();
    return manager;
}

iKELDADeviceManager::iKELDADeviceManager() {
    iKELDAClient::ignoreBrokenPipes();
    dispatch::globalQueue(dispatch::Priority::Low)->async([this] { checkDeviceAble(); });
}

bool iKELDADeviceManager::subscribeForNotifications(iKELDAErrorSlot error) {
    std::lock_guard lk(lock_);
    // A repeated call succeeds without touching the error slot. After a failed attempt the flag
    // stays false, so a later call subscribes again.
    if (subscribedForNotifications_) return true;
    idevice_error_t res = idevice_event_subscribe(ideviceEventCallback, nullptr);
    if (res != IDEVICE_E_SUCCESS) {
        if (error) *error = libmobiledeviceError::errorWithDeviceErrorCode(res);
        return false;
    }
    subscribedForNotifications_ = true;
    if (error) error->reset();
    return true;
}

std::vector<iKELDADevicePtr> iKELDADeviceManager::devices() const {
    std::lock_guard lk(lock_);
    return connectedDevices_;
}

// Counts running checks, not distinct devices: one UDID counts twice when a second update arrives
// during its first check.
size_t iKELDADeviceManager::checksRunning() const {
    std::lock_guard lk(lock_);
    return checking_.size();
}

iKELDADevicePtr iKELDADeviceManager::deviceWithUDID(const std::string& udid) const {
    std::lock_guard lk(lock_);
    for (const auto& d : connectedDevices_)
        if (d->UDID() == udid) return d;
    return nullptr;
}

void iKELDADeviceManager::checkNewDeviceEvent(const idevice_event_t* event, void*) {
    std::string udid = event && event->udid ? event->udid : "";
    if (event && event->event == IDEVICE_DEVICE_REMOVE)
        SystemLog::log("iKELDADeviceManager.checkNewDeviceEvent: device removed UDID: " + udid);
    else if (event && event->event == IDEVICE_DEVICE_ADD)
        SystemLog::log("iKELDADeviceManager.checkNewDeviceEvent: device added UDID: " + udid);
    // The event's own content is only logged. The fresh listing decides, so a null event or one
    // without a UDID still leads to a correct update.
    updateConnectedDevices();
}

void iKELDADeviceManager::updateConnectedDevices() {
    // Held through the listing and the queueing below, so that concurrent updates reach the main
    // queue in the order of their listings.
    std::lock_guard lk(lock_);
    // Starts with every listed device and loses each one found again. With A and B connected and B
    // and C reported, gone ends as A, and present as B's existing object plus a new one for C.
    std::vector<iKELDADevicePtr> gone = connectedDevices_;
    std::vector<iKELDADevicePtr> present;
    char** udids = nullptr;
    int count = 0;
    idevice_error_t res = idevice_get_device_list(&udids, &count);
    if (res != IDEVICE_E_SUCCESS) {
        SystemLog::log("iKELDADeviceManager.updateConnectedDevices error " +
                       describe(libmobiledeviceError::errorWithDeviceErrorCode(res)));
        // A failed listing counts as an empty one: the loop is skipped and all connected devices
        // stay in gone.
        udids = nullptr;
        count = 0;
    }
    for (int i = 0; udids && i < count && udids[i]; i++) {
        iKELDADevicePtr d = createDeviceFromUDID(udids[i]);
        gone.erase(std::remove(gone.begin(), gone.end(), d), gone.end());
        present.push_back(d);
    }
    if (udids) idevice_device_list_free(udids);
    // Whoever waits on a device that is gone stops waiting now, not when the main queue
    // gets to the removal. A device whose first check still runs and that this update no
    // longer sees is gone too: the last event wins, and its check then lists nothing.
    for (const auto& d : gone) d->markVanished();
    // Compared by UDID, not by object: a device still being checked is not in connectedDevices_,
    // so present holds a different object for it.
    for (const auto& d : checking_)
        if (!containsUDID(present, d->UDID())) d->markVanished();
    // Removal goes first so that, for a UDID plugged in again, the old object's removed
    // notification precedes the new object's checking notification.
    dispatch::mainQueue()->async([this, gone, present] {
        removeDevices(gone);
        addDevices(present);
    });
}

iKELDADevicePtr iKELDADeviceManager::createDeviceFromUDID(const char* udid) {
    std::string text = udid ? udid : "";
    std::lock_guard lk(lock_);
    // A device seen gone by an earlier update is on its way out, whatever the list says yet: a
    // device plugged in again is a new object.
    for (const auto& d : connectedDevices_)
        if (d->UDID() == text && !d->isVanished()) return d;
    return iKELDADevice::initWithUDID(text);
}

void iKELDADeviceManager::addDevices(const std::vector<iKELDADevicePtr>& devices) {
    for (const auto& d : devices) {
        bool listed = false;
        {
            std::lock_guard lk(lock_);
            listed =
                std::find(connectedDevices_.begin(), connectedDevices_.end(), d) != connectedDevices_.end();
        }
        if (!listed) addDevice(d);
    }
}

void iKELDADeviceManager::addDevice(const iKELDADevicePtr& device) {
    {
        std::lock_guard lk(lock_);
        // Listed before the check starts, so that an update arriving meanwhile can mark the device
        // vanished.
        checking_.push_back(device);
    }
    // The check may take seconds (a device that does not answer, one that waits for Trust): the
    // device is shown as connecting meanwhile.
    NotificationCenter::defaultCenter().post(kiKELDADeviceCheckingNotification, notificationObject(),
                                             {{kiKELDADeviceNotificationKeyUDID, device->UDID()}});
    device->checkConnectAble([this, device](bool able) {
        {
            std::unique_lock lk(lock_);
            // Must precede the search for the same UDID below, or the device would find itself
            // there and count as back.
            checking_.erase(std::remove(checking_.begin(), checking_.end(), device), checking_.end());
            if (device->isVanished()) {
                SystemLog::log("iKELDADeviceManager.addDevice: device UDID (" + device->UDID() +
                               ") went while it was checked; it is not listed");
                // Whoever shows it as connecting lets it go, unless the same UDID is back.
                const bool back = containsUDID(connectedDevices_, device->UDID()) ||
                                  std::any_of(checking_.begin(), checking_.end(), [&](const iKELDADevicePtr& d) {
                                      return d->UDID() == device->UDID();
                                  });
                // Released early so that the notification is posted without the lock, like the
                // others.
                lk.unlock();
                if (!back)
                    NotificationCenter::defaultCenter().post(kiKELDADeviceGoneWhileCheckedNotification,
                                                             notificationObject(),
                                                             {{kiKELDADeviceNotificationKeyUDID, device->UDID()}});
                return;
            }
            // Two updates during one check create two objects for the same UDID. The first to
            // finish is listed and the other is dropped here.
            if (containsUDID(connectedDevices_, device->UDID())) {
                SystemLog::log(
                    "iKELDADeviceManager.addDevice Cannot add device as _connectedDevices already contains "
                    "device "
                    "UDID (" +
                    device->UDID() + ")");
                return;
            }
            // A device that failed its check is listed too; checkDeviceAble goes on trying it.
            device->setAble(able);
            connectedDevices_.push_back(device);
        }
        NotificationCenter::defaultCenter().post(
            kiKELDADeviceAddedNotification, notificationObject(),
            {{kiKELDADeviceNotificationKeyUDID, device->UDID()}, {kiKELDADeviceAbleKey, able}});
    });
}

void iKELDADeviceManager::removeDevices(const std::vector<iKELDADevicePtr>& devices) {
    for (const auto& d : devices) removeDevice(d);
}

void iKELDADeviceManager::removeDevice(const iKELDADevicePtr& device) {
    {
        std::lock_guard lk(lock_);
        // Several updates may queue the same removal before the main queue runs; once the UDID is
        // unlisted, later ones post nothing.
        if (!containsUDID(connectedDevices_, device->UDID())) {
            SystemLog::log(
                "iKELDADeviceManager.removeDevice Cannot remove device as _connectedDevices does not contain "
                "device UDID (" +
                device->UDID() + ")");
            return;
        }
        connectedDevices_.erase(std::remove(connectedDevices_.begin(), connectedDevices_.end(), device),
                                connectedDevices_.end());
    }
    NotificationCenter::defaultCenter().post(kiKELDADeviceRemovedNotification, notificationObject(),
                                             {{kiKELDADeviceNotificationKeyUDID, device->UDID()}});
}

void iKELDADeviceManager::checkDeviceAble() {
    for (;;) {
        // Works on a copy, so lock_ is free during checks that may take seconds.
        std::vector<iKELDADevicePtr> copy = devices();
        for (const auto& d : copy) {
            // Only the change from unusable to usable is looked for. A device listed while its
            // trust dialog was open is announced on the first pass whose check succeeds, and
            // skipped afterwards.
            if (d->able()) continue;
            if (d->checkConnectAbleSync()) {
                d->setAble(true);
                std::string udid = d->UDID();
                dispatch::mainQueue()->async([this, udid] {
                    NotificationCenter::defaultCenter().post(kiKELDADeviceBecomeAbleNotification,
                                                             notificationObject(),
                                                             {{kiKELDADeviceNotificationKeyUDID, udid}});
                });
            }
        }
        dispatch::sleepFor(kPassIntervalSeconds);
    }
}

}  // namespace zv
