// iOS devices in the phone list: the device manager's start and events, the trust alert, rows
// of iOS devices and the names their windows read.
#include <algorithm>

#include "ios/DiskImageNotifications.h"
#include "app/ZVListenerViewController.h"
#include "app/ZVListenerViewController+Rows.h"
#include "core/DeviceNameText.h"
#include "core/LogManager.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ui/Alert.h"

namespace zv {

void ZVListenerViewController::startIOSDeviceManager() {
    removeDiskImageLeftovers();
    iKELDADeviceManager* manager = iKELDADeviceManager::sharedManager();
    std::optional<iKELDAError> error;
    if (!manager->subscribeForNotifications(&error) || error)
        SystemLog::log("AppDelegate.applicationDidFinishLaunching error subscribing to notifications " +
                       describe(error));
}

void ZVListenerViewController::observeIOSNotifications() {
    auto& center = NotificationCenter::defaultCenter();
    const NotifValue manager{static_cast<const void*>(iKELDADeviceManager::sharedManager())};
    std::weak_ptr<ZVListenerViewController> weak = weak_from_this();
    auto observe = [&](const char* name, const NotifValue& object,
                       void (ZVListenerViewController::*handler)(const Notification&)) {
        center.addObserver(this, name, object, [weak, handler](const Notification& note) {
            if (auto self = weak.lock()) ((*self).*handler)(note);
        });
    };
    observe(kiKELDADeviceCheckingNotification, manager, &ZVListenerViewController::iOSDeviceChecking);
    observe(kiKELDADeviceAddedNotification, manager, &ZVListenerViewController::iOSDeviceAdded);
    observe(kiKELDADeviceGoneWhileCheckedNotification, manager, &ZVListenerViewController::iOSGoneWhileChecked);
    observe(kiKELDADeviceRemovedNotification, manager, &ZVListenerViewController::iOSDeviceRemoved);
    observe(kiKELDADeviceBecomeAbleNotification, manager, &ZVListenerViewController::iOSBecomeAble);
    observe(kiOSDeviceUnableNotification, manager, &ZVListenerViewController::iOSBecomeUnable);
    observe(kUpdateIOSInfoNotification, {}, &ZVListenerViewController::updataIOSInfo);
}

void ZVListenerViewController::iOSDeviceAdded(const Notification& note) {
    showNoDeviceView(false);
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    bool usable = note.boolFor(kiKELDADeviceAbleKey);
    LogManager& log = LogManager::sharedLogManager();
    log.creatLogWithDeviceId(udid);
    log.writeLogWithDeviceId(udid, "进入到iOSDeviceAdded回调");
    updateDevicePopup(usable);
}

void ZVListenerViewController::iOSDeviceChecking(const Notification& note) {
    const std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    if (udid.empty() || rows_->hasLive(udid)) return;
    showNoDeviceView(false);
    BaseDeviceModel record;
    record.setDeviceId(udid);
    record.setDeviceState(DeviceStateConnecting);
    record.setDeviceType(DeviceTypeIOS);
    placeIOSRow(record);
    iOSCheckingRows_.insert(udid);
    reloadTable();
}

ListenDeviceModelPtr ZVListenerViewController::placeIOSRow(const BaseDeviceModel& record) {
    return rows_->place(record).row;
}

void ZVListenerViewController::updateDevicePopup(bool usable) {
    for (const auto& device : iKELDADeviceManager::sharedManager()->devices()) {
        if (!device) continue;
        const std::string udid = device->UDID();
        // A row that showed the device connecting while it was checked is the device's row now.
        ListenDeviceModelPtr row;
        if (iOSCheckingRows_.erase(udid)) row = rows_->checkedReady(udid, device->name());
        if (!row && rows_->hasLive(udid)) continue;
        if (!row) {
            BaseDeviceModel record;
            record.setDeviceId(udid);
            record.setDeviceName(device->name());
            record.setDeviceState(DeviceStateReady);
            record.setDeviceType(DeviceTypeIOS);
            row = placeIOSRow(record);
        }
        reloadTable();
        if (usable) {
            addDicToPhoneVCSizeDict(udid);
            openPhoneWindow(udid);
            continue;
        }
        rows_->setState(row, DeviceStateNotReady);
        reloadTable();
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

void ZVListenerViewController::showTrustAlert(const std::string& udid, const std::string& text) {
    // One alert per device, and no waiting for it: a box that waits runs the event loop inside
    // this handler, where the next announcement of the same device stacks another box.
    if (trustAlerts_.count(udid)) return;
    Alert alert;
    alert.setMessageText(L("提示"));
    alert.addButtonWithTitle(L("确认"));
    alert.setInformativeText(text);
    std::weak_ptr<ZVListenerViewController> weak = weak_from_this();
    auto answered = std::make_shared<bool>(false);
    auto close = alert.show([weak, udid, answered](int) {
        *answered = true;
        if (auto self = weak.lock()) self->trustAlerts_.erase(udid);
    });
    if (!*answered) trustAlerts_[udid] = close;
}

void ZVListenerViewController::closeTrustAlert(const std::string& udid) {
    auto open = trustAlerts_.find(udid);
    if (open == trustAlerts_.end()) return;
    auto close = open->second;
    trustAlerts_.erase(open);
    close();
}

void ZVListenerViewController::iOSDeviceRemoved(const Notification& note) {
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    iOSCheckingRows_.erase(udid);
    LogManager::sharedLogManager().writeLogWithDeviceId(udid, "进入到iOSDeviceRemoved回调");
    closeTrustAlert(udid);
    updateDeviceNumNilFlagWithDeviceId(udid);
    std::weak_ptr<ZVListenerViewController> weak = weak_from_this();
    dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->updateNoDeviceView();
    });
}

void ZVListenerViewController::iOSGoneWhileChecked(const Notification& note) {
    const std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    if (!iOSCheckingRows_.erase(udid)) return;
    updateDeviceNumNilFlagWithDeviceId(udid);
    reloadTable();
    updateNoDeviceView();
}

void ZVListenerViewController::iOSBecomeAble(const Notification& note) {
    showNoDeviceView(false);
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    LogManager::sharedLogManager().writeLogWithDeviceId(udid, "进入到iOSBecomeAble回调");
    closeTrustAlert(udid);
    if (rows_->hasLive(udid)) openPhoneWindow(udid);
}

void ZVListenerViewController::updataIOSInfo(const Notification& note) {
    std::string id = note.stringFor(kIOSInfoDeviceIdKey);
    if (!rows_->rename(id, note.stringFor(kIOSInfoDeviceNameKey))) return;
    reloadTable();
}

}  // namespace zv
