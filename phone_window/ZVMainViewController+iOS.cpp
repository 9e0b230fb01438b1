// The phone window of an iOS device: the screenshot loop shown in the phone view's image view,
// the first picture taken as the connection, the developer-disk-image download followed on the
// overlay, the power button (shut down after a confirmation) and the app list window.
#include <QImage>
#include <cmath>

#include "app/DiskImageNotifications.h"
#include "core/LogManager.h"
#include "ios/ZViOSAppListWindow.h"
#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceManager.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/Window.h"

namespace zv {

Size ZVMainViewController::iOSSizeAtConnection(double screenWidth, double screenHeight, double scale,
                                               double mainHeight, double mainWidth) {
    // The device reports its screen in pixels: a third of them at scale 3, else a half, are the
    // points the Android formula halves again.
    const double divisor = scale == 3.0 ? 3 : 2;
    const double w0 = screenWidth / divisor, h0 = screenHeight / divisor;
    return sizeAtConnection(static_cast<int32_t>(std::lround(w0 * 2)),
                            static_cast<int32_t>(std::lround(h0 * 2)), mainHeight, mainWidth);
}

std::string ZVMainViewController::iOSResolution(double screenWidth, double screenHeight) {
    return std::to_string(static_cast<int>(screenWidth)) + " * " +
           std::to_string(static_cast<int>(screenHeight));
}

void ZVMainViewController::registerIOSObservers() {
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    auto observe = [&](const char* name, void (ZVMainViewController::*handler)(const Notification&)) {
        center.addObserver(this, name, [weak, handler](const Notification& note) {
            if (auto self = weak.lock()) ((*self).*handler)(note);
        });
    };
    observe(kDiskImageProgressNotification, &ZVMainViewController::diskImageDownloading);
    observe(kDiskImageDownloadedNotification, &ZVMainViewController::diskImageDownloaded);
    observe(kDiskImageFailureNotification, &ZVMainViewController::diskImageDownloadFailure);
}

void ZVMainViewController::startIOSMirroring() {
    UDID_ = deviceId_;
    device_ = iKELDADeviceManager::sharedManager()->deviceWithUDID(UDID_);
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    if (auto device = device_) {
        device->loadBasicDevicePropertiesWithCompletion([weak, device] {
            UserInfo info{{"deviceId", device->UDID()}};
            if (!device->name().empty()) info["deviceName"] = device->name();
            NotificationCenter::defaultCenter().post("UpdateIOSInfoNotification", {}, info);
        });
    } else {
        SystemLog::log("phone window: no iOS device " + UDID_ + " is attached");
    }
    updateScreenshot();
    mainV_->imageBG->setHidden(true);
}

void ZVMainViewController::initializationIOSPhoneInfo() {
    if (!device_) return;
    phoneInfoModel_.phoneVersion = device_->productVersion();
    phoneInfoModel_.cpuType = "iPhone";
    phoneInfoModel_.phoneModel = device_->productType();
}

void ZVMainViewController::updateScreenshot() {
    auto device = device_;
    if (!device) return;
    auto delivered = std::make_shared<bool>(false);  // this loop's first-picture flag
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    device->getScreenshotWithCompletion(
        [weak, delivered](const QByteArray& data, const std::optional<iKELDAError>&) {
            auto self = weak.lock();
            if (!self || self->unplugged_) return;
            self->screenshotDelivered(data, !*delivered);
            *delivered = true;
        });
}

void ZVMainViewController::screenshotDelivered(const QByteArray& data, bool first) {
    if (data.isEmpty())
        SystemLog::log("Note, screenshots will likely fail over Wi-Fi, ideally connect via USB.");
    QImage picture = data.isEmpty() ? QImage() : QImage::fromData(data);
    mainV_->imageScreenView->setImage(picture.isNull() ? Image() : Image::fromQImage(picture));
    if (!first) return;
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->mainV_->unconnectView->setHidden(true);
    });
    setRowState(DeviceStateConnected);
    toolButtonEnabled(true, deviceType_);
    if (auto device = device_)
        device->loadBasicDevicePropertiesWithCompletion([weak] {
            if (auto self = weak.lock()) self->iOSConnected();
        });
}

void ZVMainViewController::iOSConnected() {
    auto device = device_;
    if (!device || unplugged_) return;
    initializationPhoneInfo();
    const Rect screen = mainScreenFrame();
    Size s = iOSSizeAtConnection(device->screenWidth(), device->screenHeight(), device->screenScaleFactor(),
                                 screen.height(), screen.width());
    width_ = s.width;
    height_ = s.height;
    setphoneVCSizeDictWidth(s.width, s.height);
    phoneInfoModel_.connectState = 1;
    writeLog("进入到getScreenshotWithCompletionBlock中");
    phoneInfoModel_.resolution = iOSResolution(device->screenWidth(), device->screenHeight());
    NarrowActReduct(false);
    LogManager::sendPhoneConnectSuccess(phoneInfoModel_);
}

// ---- developer disk image ---------------------------------------------------------------------

bool ZVMainViewController::isOwnDiskImageVersion(const Notification& note) const {
    std::string version = note.stringFor(kProductVersionKey);
    return device_ && !version.empty() && device_->productVersion().find(version) != std::string::npos;
}

void ZVMainViewController::diskImageDownloading(const Notification& note) {
    if (!isOwnDiskImageVersion(note)) return;
    mainV_->unconnectView->setProgressValue(note.doubleFor(kDownloadProgressKey));
}

void ZVMainViewController::diskImageDownloaded(const Notification& note) {
    if (!isOwnDiskImageVersion(note)) return;
    updateScreenshot();
}

void ZVMainViewController::diskImageDownloadFailure(const Notification& note) {
    if (!isOwnDiskImageVersion(note)) return;
    mainV_->unconnectView->changeState(2);
}

// ---- power and the app list -------------------------------------------------------------------

void ZVMainViewController::iOSPowerAct() {
    Alert alert;
    alert.addButtonWithTitle(L("确定"));
    alert.addButtonWithTitle(L("取消"));
    alert.setMessageText(L("确定关闭该手机?"));
    alert.setInformativeText(L("如果确定关闭，Zorvel将断开连接!"));
    alert.setAlertStyle(Alert::Style::Informational);
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    alert.beginSheetModalForWindow(window_, [weak](int answer) {
        auto self = weak.lock();
        if (!self || answer != Alert::kFirstButtonReturn) return;
        self->iOSDeviceClosing();
        // The device may take long to answer, or vanish: the request waits on a queue of its own.
        if (auto device = self->device_) {
            dispatch::globalQueue()->async([device] {
                if (!device->deviceOperation(iKELDADevice::OperationShutdown))
                    SystemLog::log("the shutdown of " + device->UDID() + " was not confirmed");
            });
        }
    });
}

void ZVMainViewController::iOSDeviceClosing() {
    mainV_->unconnectView->setHidden(false);
    mainV_->imageScreenView->setHidden(true);
    mainV_->unconnectView->changeState(4);
}

void ZVMainViewController::toolOpenIOSAPPList() {
    SystemLog::log("打开iOS软件列表");
    auto list = ZViOSAppListWindow::defaultController();
    list->window()->orderFront();
    list->changeTableValue(device_);
}

}  // namespace zv
