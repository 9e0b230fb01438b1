// iOS devices in the phone list: the device manager's start and events, the rows of iOS devices
// and their checks, the trust alerts and the names their windows read.
#include "app/ZVListenerViewController+iOS.h"

#include "app/ZVListenerViewController+Rows.h"
#include "core/LogManager.h"
#include "ios/DiskImageNotifications.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ui/Alert.h"

namespace zv {

// Turns the device manager's notifications into rows, windows and alerts of the phone list. A
// checked device first gets a connecting row and an entry in iOSCheckingRows_; when it is added,
// updateDevicePopup takes that row over and either opens the window or marks the row not ready and
// shows an alert. A device that becomes usable later has its alert closed and its window opened.
// Removal, during the check or after it, clears the device's entry. iOSCheckingRows_ and
// trustAlerts_ are changed here without a lock, so the handlers must not run at the same time.
void ZVListenerViewController::IOSDevices::startDeviceManager() {
    owner_.removeDiskImageLeftovers();
    iKELDADeviceManager* manager = iKELDADeviceManager::sharedManager();
    std::optional<iKELDAError> error;
    // A false result and an error that was set both count as failure. It is only logged, and the
    // list goes on working for other phones.
    if (!manager->subscribeForNotifications(&error) || error)
        SystemLog::log("AppDelegate.applicationDidFinishLaunching error subscribing to notifications " +
                       describe(error));
}

void ZVListenerViewController::IOSDevices::observeNotifications() {
    auto& center = NotificationCenter::defaultCenter();
    // The manager's address serves as the sender to observe, so its notifications have to be
    // posted with the same pointer as their object.
    const NotifValue manager{static_cast<const void*>(iKELDADeviceManager::sharedManager())};
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    using Handler = std::function<void(ZVListenerViewController&, const Notification&)>;
    // The list is the observer: its end takes every observer away.
    auto observe = [&](const char* name, const NotifValue& object, Handler handler) {
        // Locking the weak pointer keeps the list alive while the handler runs; once the list is
        // gone the notification is ignored.
        center.addObserver(&owner_, name, object, [weak, handler](const Notification& note) {
            if (auto self = weak.lock()) handler(*self, note);
        });
    };
    // Wraps a member function of this part as a handler. It reaches the part through the list it
    // is given, so no pointer to the part is stored.
    auto part = [](void (IOSDevices::*handler)(const Notification&)) -> Handler {
        return [handler](ZVListenerViewController& list, const Notification& note) {
            ((*list.ios_).*handler)(note);
        };
    };
    observe(kiKELDADeviceCheckingNotification, manager, part(&IOSDevices::deviceChecking));
    observe(kiKELDADeviceAddedNotification, manager, part(&IOSDevices::deviceAdded));
    observe(kiKELDADeviceGoneWhileCheckedNotification, manager, part(&IOSDevices::goneWhileChecked));
    observe(kiKELDADeviceRemovedNotification, manager, part(&IOSDevices::deviceRemoved));
    observe(kiKELDADeviceBecomeAbleNotification, manager, part(&IOSDevices::becomeAble));
    observe(kiOSDeviceUnableNotification, manager,
            [](ZVListenerViewController& list, const Notification& note) { list.iOSBecomeUnable(note); });
    observe(kUpdateIOSInfoNotification, {}, part(&IOSDevices::infoUpdated));
}

// The UDID from the notification serves only the log. updateDevicePopup goes through all devices
// of the manager and picks those that still need a row.
void ZVListenerViewController::IOSDevices::deviceAdded(const Notification& note) {
    owner_.showNoDeviceView(false);
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    bool usable = note.boolFor(kiKELDADeviceAbleKey);
    LogManager& log = LogManager::sharedLogManager();
    log.creatLogWithDeviceId(udid);
    log.writeLogWithDeviceId(udid, "进入到iOSDeviceAdded回调");
    updateDevicePopup(usable);
}

void ZVListenerViewController::IOSDevices::deviceChecking(const Notification& note) {
    const std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    // A repeated announcement finds the live row and adds no second one.
    if (udid.empty() || owner_.rows_->hasLive(udid)) return;
    owner_.showNoDeviceView(false);
    // The record has no name yet; rowText shows the UDID until there is one.
    BaseDeviceModel record;
    record.setDeviceId(udid);
    record.setDeviceState(DeviceStateConnecting);
    record.setDeviceType(DeviceTypeIOS);
    owner_.rows_->place(record);
    // This entry tells updateDevicePopup that the live row is waiting to be taken over. Without it
    // the device would be skipped there as already listed.
    iOSCheckingRows_.insert(udid);
    owner_.reloadTable();
}

void ZVListenerViewController::IOSDevices::updateDevicePopup(bool usable) {
    for (const auto& device : iKELDADeviceManager::sharedManager()->devices()) {
        if (!device) continue;
        const std::string udid = device->UDID();
        // A row that showed the device connecting while it was checked is the device's row now.
        ListenDeviceModelPtr row;
        // The erase is test and removal in one: it gives 1 for a device that was being checked,
        // whose row is then taken over, and 0 for others.
        if (iOSCheckingRows_.erase(udid)) row = owner_.rows_->checkedReady(udid, device->name());
        // A device with a live row that was not waiting for its check has been handled before.
        // Without this test each new device would open the others again.
        if (!row && owner_.rows_->hasLive(udid)) continue;
        // Reached when no check was announced, or when the row of the check has been vacated
        // since.
        if (!row) {
            BaseDeviceModel record;
            record.setDeviceId(udid);
            record.setDeviceName(device->name());
            record.setDeviceState(DeviceStateReady);
            record.setDeviceType(DeviceTypeIOS);
            row = owner_.rows_->place(record).row;
        }
        owner_.reloadTable();
        // The row must be in the list by now, because PhoneWindows::open refuses a device without
        // a live row.
        if (usable) {
            owner_.addDicToPhoneVCSizeDict(udid);
            owner_.openPhoneWindow(udid);
            continue;
        }
        // The row was made ready above. Setting it back turns off its start/stop button and lets
        // rowText explain the reason.
        owner_.rows_->setState(row, DeviceStateNotReady);
        owner_.reloadTable();
        // Tap Trust on the phone only when that is what it waits for; a device that does not
        // answer, or answers nonsense, is to be plugged in again.
        if (device->awaitsTrust()) {
            showTrustAlert(udid, L("请在手机端点击信任该电脑"));
        } else {
            SystemLog::log("the iOS device " + udid + " does not answer this computer; it is listed as not ready");
            showTrustAlert(udid, L("设备没有响应，请重新插拔数据线"));
        }
        return;
    }
}

void ZVListenerViewController::IOSDevices::showTrustAlert(const std::string& udid, const std::string& text) {
    // One alert per device, and no waiting for it: a box that waits runs the event loop inside
    // this handler, where the next announcement of the same device stacks another box.
    if (trustAlerts_.count(udid)) return;
    Alert alert;
    alert.setMessageText(L("提示"));
    alert.addButtonWithTitle(L("确认"));
    alert.setInformativeText(text);
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    // Shared with the callback, because the alert may be answered before show returns.
    auto answered = std::make_shared<bool>(false);
    auto close = alert.show([weak, udid, answered](int) {
        *answered = true;
        if (auto self = weak.lock()) self->ios_->trustAlerts_.erase(udid);
    });
    // If the answer has already come, its erase ran before there was an entry. Storing one now
    // would leave it behind, and the test at the top would block all later alerts for this device.
    if (!*answered) trustAlerts_[udid] = close;
}

void ZVListenerViewController::IOSDevices::closeTrustAlert(const std::string& udid) {
    auto open = trustAlerts_.find(udid);
    if (open == trustAlerts_.end()) return;
    // Copied and taken out of the map before the call, because closing may run the answer
    // callback, which erases the same key. The iterator and the stored function would then be gone
    // in the middle of the call.
    auto close = open->second;
    trustAlerts_.erase(open);
    close();
}

void ZVListenerViewController::IOSDevices::deviceRemoved(const Notification& note) {
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    // A device pulled during its check must not count as being checked when it is plugged in
    // again.
    iOSCheckingRows_.erase(udid);
    LogManager::sharedLogManager().writeLogWithDeviceId(udid, "进入到iOSDeviceRemoved回调");
    closeTrustAlert(udid);
    owner_.updateDeviceNumNilFlagWithDeviceId(udid);
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    // Queued to run after this handler has returned. The weak pointer covers a list that ends
    // before the block's turn.
    dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->updateNoDeviceView();
    });
}

void ZVListenerViewController::IOSDevices::goneWhileChecked(const Notification& note) {
    const std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    // Only a device whose check was still open is handled. For any other the erase removes nothing
    // and the row stays as it is.
    if (!iOSCheckingRows_.erase(udid)) return;
    owner_.updateDeviceNumNilFlagWithDeviceId(udid);
    owner_.reloadTable();
    owner_.updateNoDeviceView();
}

void ZVListenerViewController::IOSDevices::becomeAble(const Notification& note) {
    owner_.showNoDeviceView(false);
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    LogManager::sharedLogManager().writeLogWithDeviceId(udid, "进入到iOSBecomeAble回调");
    closeTrustAlert(udid);
    // PhoneWindows::open also refuses a second window, so a repeated event opens nothing more.
    if (owner_.rows_->hasLive(udid)) owner_.openPhoneWindow(udid);
}

void ZVListenerViewController::IOSDevices::infoUpdated(const Notification& note) {
    std::string id = note.stringFor(kIOSInfoDeviceIdKey);
    // An identifier without a row changes nothing, so the table is not reloaded.
    if (!owner_.rows_->rename(id, note.stringFor(kIOSInfoDeviceNameKey))) return;
    owner_.reloadTable();
}

// Adds to the texts fillRowView has prepared: the name comes in already shortened, the tooltip
// empty. A device that is neither being checked nor marked not ready keeps both unchanged.
void ZVListenerViewController::IOSDevices::rowText(const ListenDeviceModel& row, std::string& name,
                                                   std::string& toolTip) const {
    // A device that is being checked, or cannot be used, and has not told its name is known
    // by its UDID.
    const std::string udid = row.deviceId();
    const bool checking = isChecking(udid);
    if (!checking && row.deviceState() != DeviceStateNotReady) return;
    if (name.empty()) name = udid;
    // The check comes first, as its outcome is still open: a device without a name shows its UDID
    // followed by "正在连接...", with no tooltip.
    if (checking) {
        name += "  " + L("正在连接...");
        return;
    }
    // The device is looked up anew at each drawing. If the manager no longer has it, the row gets
    // the same text as a device that does not answer.
    auto device = iKELDADeviceManager::sharedManager()->deviceWithUDID(udid);
    if (device && device->awaitsTrust()) {
        name += "  " + L("未信任：请在手机端点击信任该电脑");
        toolTip = udid + "：" + L("手机尚未信任这台电脑。请解锁手机，在“要信任此电脑吗？”中点“信任”；这一行会自动变为可用。");
    } else {
        name += "  " + L("设备没有响应，请重新插拔数据线");
        toolTip = udid + "：" + L("手机的lockdown服务没有应答。请拔下数据线再插上；仍然如此时请重启手机。");
    }
}

// ---- the list controller's operations ---------------------------------------------------------

void ZVListenerViewController::iOSDeviceAdded(const Notification& note) { ios_->deviceAdded(note); }

// These methods lead to the same handlers as the observers, so a direct call does the same as the
// notification.
void ZVListenerViewController::iOSDeviceRemoved(const Notification& note) { ios_->deviceRemoved(note); }

void ZVListenerViewController::iOSBecomeAble(const Notification& note) { ios_->becomeAble(note); }

void ZVListenerViewController::updataIOSInfo(const Notification& note) { ios_->infoUpdated(note); }

void ZVListenerViewController::updateDevicePopup(bool usable) { ios_->updateDevicePopup(usable); }

size_t ZVListenerViewController::openTrustAlerts() const { return ios_->openTrustAlerts(); }

}  // namespace zv
