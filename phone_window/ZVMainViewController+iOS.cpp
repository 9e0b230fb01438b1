// The phone window of an iOS device: the screenshot loop shown in the phone view's image view,
// the first picture taken as the connection, failures shown and the loop started again, the
// developer-disk-image download followed on the overlay, the power button (shut down after a
// confirmation) and the app list window.
//
// Pictures are decoded and scaled on a worker thread, and the loop asks the device for the next
// one only once the last one is on the screen. The row is connected only while pictures arrive.
#include <QImage>
#include <algorithm>
#include <cmath>
#include <set>

#include "core/DeviceNameText.h"
#include "core/LogManager.h"
#include "ios/DiskImageNotifications.h"
#include "ios/ScreenshotPicture.h"
#include "ios/ZViOSAppListWindow.h"
#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "phone_window/ZVMainViewController+iOS.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/Window.h"

namespace zv {

// What the window knows of its mirroring; main thread only.
struct ZVMainViewController::IOSHalf::IOSMirror {
    iKELDAScreenshotLoopPtr loop;  // the running loop
    uint64_t number = 0;           // of the running loop: deliveries of older loops change nothing
    bool connecting = false;       // the loop's first picture sizes the window and sends the report
    bool showing = false;          // the device's pictures are on the screen
    int failures = 0;              // failed loops in a row, for the back-off
    bool stopped = false;          // stopped by the user, or shutting the device down
    bool awaitingDiskImage = false;  // the missing image is being fetched: the download decides
    std::string failure;           // what was logged last about a failure (logged once)
    bool failureShown = false;     // the overlay and the row show the failure
    bool shuttingDown = false;     // the device accepted a shutdown and is expected to go
    QImage picture;                // the last picture as it came
    std::set<std::string> warnings;  // what the decoder noted, logged once each
};

namespace {

constexpr double kFirstRetrySeconds = 0.5;
constexpr double kLongestRetrySeconds = 8;
// A device that accepted a shutdown is gone from the cable within this time.
constexpr double kShutdownSeconds = 30;
double shutdownSecondsForTesting = 0;
// Different notes of the decoder logged for one device at most.
constexpr size_t kWarningsLogged = 16;

// What the not-connected look of an iOS window gives as the cause, one per kind of failure
// (the overlay's own lines are about Android phones).
constexpr const char* kCauseNoAnswer = "-设备没有响应，请重新插拔数据线";
constexpr const char* kCauseLocked = "-手机已锁定，请解锁手机";
constexpr const char* kCauseVersion = "-暂不支持镜像此iOS版本";
constexpr const char* kCauseDiskImage = "-开发者磁盘映像未能获取，请检查网络后点击重新连接";
constexpr const char* kCausePictures = "-手机发来的画面无法显示";
constexpr const char* kCauseUnreadable = "-手机发来的信息无法读取，已停止镜像";
constexpr const char* kCauseShutDown = "-手机已关机；如果没有关机，请重新插拔数据线";

bool isScreenSide(double pixels) {
    return std::isfinite(pixels) && pixels >= 1 && pixels <= ScreenshotPicture::kMaxSide;
}

}  // namespace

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

Size ZVMainViewController::iOSScreenPixels(double screenWidth, double screenHeight, const QImage& picture) {
    if (isScreenSide(screenWidth) && isScreenSide(screenHeight)) return Size{screenWidth, screenHeight};
    if (picture.isNull()) return Size{screenWidth, screenHeight};
    return Size{static_cast<double>(picture.width()), static_cast<double>(picture.height())};
}

double ZVMainViewController::iOSShutdownSeconds() {
    return shutdownSecondsForTesting > 0 ? shutdownSecondsForTesting : kShutdownSeconds;
}

void ZVMainViewController::setIOSShutdownSecondsForTesting(double seconds) {
    shutdownSecondsForTesting = seconds;
}

double ZVMainViewController::iOSRetryDelay(int failures) {
    return std::min(kLongestRetrySeconds, kFirstRetrySeconds * std::pow(2.0, std::max(0, failures - 1)));
}

void ZVMainViewController::IOSHalf::registerIOSObservers() {
    auto& center = NotificationCenter::defaultCenter();
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    auto observe = [&](const char* name, void (ZVMainViewController::*handler)(const Notification&)) {
        center.addObserver(this, name, [weak, handler](const Notification& note) {
            if (auto self = weak.lock()) ((*self).*handler)(note);
        });
    };
    observe(kDiskImageProgressNotification, &ZVMainViewController::diskImageDownloading);
    observe(kDiskImageDownloadedNotification, &ZVMainViewController::diskImageDownloaded);
    observe(kDiskImageFailureNotification, &ZVMainViewController::diskImageDownloadFailure);
    // The device's image is missing and the phone list fetches it: the download's outcome, not a
    // retry, decides what comes next.
    center.addObserver(this, kiOSDeviceUnableNotification, [weak](const Notification& note) {
        auto self = weak.lock();
        if (self && self->ios_->iosMirror_ &&
            note.stringFor(kiKELDADeviceNotificationKeyUDID) == self->ios_->UDID_)
            self->ios_->iosMirror_->awaitingDiskImage = true;
    });
}

void ZVMainViewController::IOSHalf::startIOSMirroring() {
    UDID_ = owner_.deviceId_;
    iosMirror_ = std::make_shared<IOSMirror>();
    device_ = iKELDADeviceManager::sharedManager()->deviceWithUDID(UDID_);
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    if (auto device = device_) {
        device->loadBasicDevicePropertiesWithCompletion([weak, device] {
            UserInfo info{{kIOSInfoDeviceIdKey, device->UDID()}};
            if (!device->name().empty()) info[kIOSInfoDeviceNameKey] = device->name();
            NotificationCenter::defaultCenter().post(kUpdateIOSInfoNotification, {}, info);
            // The window was made before the name was known.
            auto self = weak.lock();
            if (self && self->window_ && !device->name().empty())
                self->window_->setTitle(windowTitle(device->name(), self->deviceId_));
            // A device that sends what cannot be read is not talked to further.
            const std::string problem = device->propertyProblem();
            if (self && !problem.empty()) {
                self->ios_->stopIOSMirroring();
                self->ios_->iOSMirrorFailed(problem, false, kCauseUnreadable);
            }
        });
    } else {
        SystemLog::log("phone window: no iOS device " + UDID_ + " is attached");
    }
    updateScreenshot();
    owner_.mainV_->imageBG->setHidden(true);
}

void ZVMainViewController::IOSHalf::initializationIOSPhoneInfo() {
    if (!device_) return;
    owner_.phoneInfoModel_.phoneVersion = DeviceNameText::shown(device_->productVersion());
    owner_.phoneInfoModel_.cpuType = "iPhone";
    owner_.phoneInfoModel_.phoneModel = device_->productType();
}

void ZVMainViewController::IOSHalf::updateScreenshot() { startScreenshotLoop(true); }

void ZVMainViewController::IOSHalf::startScreenshotLoop(bool connecting) {
    auto device = device_;
    auto mirror = iosMirror_;
    if (!device || !mirror || owner_.unplugged_) return;
    if (mirror->loop) mirror->loop->stop();
    mirror->stopped = false;
    mirror->shuttingDown = false;
    mirror->connecting = mirror->connecting || connecting;
    if (connecting) mirror->failureShown = false;  // the window shows its connecting look again
    const uint64_t number = ++mirror->number;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    mirror->loop = device->getScreenshotWithCompletion(
        [weak, number](const QByteArray& data, const std::optional<iKELDAError>& error) {
            // A failed capture ends the loop; its end says so.
            if (error) return;
            if (auto self = weak.lock()) self->ios_->screenshotDelivered(number, data);
        },
        [weak, number](const iKELDADevice::ScreenshotLoopEnd& end) {
            if (auto self = weak.lock())
                self->ios_->screenshotLoopEnded(number, end.error, end.connected, end.mountProblem);
        },
        true);
}

void ZVMainViewController::IOSHalf::restartIOSMirroring() {
    auto mirror = iosMirror_;
    if (!mirror || owner_.unplugged_) return;
    mirror->failures = 0;
    mirror->showing = false;
    owner_.mainV_->imageScreenView->setHidden(true);
    owner_.mainV_->unconnectView->setHidden(false);
    owner_.showOverlayState(1);
    owner_.toolButtonEnabled(false, owner_.deviceType_);
    owner_.setRowState(DeviceStateConnecting);
    startScreenshotLoop(true);
}

void ZVMainViewController::IOSHalf::reconnectIOS() {
    auto mirror = iosMirror_;
    // While the missing image is fetched, the download's outcome starts the loop (its progress
    // shows the connecting look at 100 %).
    if (!mirror || owner_.unplugged_ || mirror->awaitingDiskImage) return;
    SystemLog::log("Reconnecting " + UDID_ + " from its window");
    restartIOSMirroring();
}

void ZVMainViewController::IOSHalf::stopIOSMirroring() {
    auto mirror = iosMirror_;
    if (!mirror) return;
    mirror->stopped = true;
    if (mirror->loop) mirror->loop->stop();
}

QImage ZVMainViewController::IOSHalf::iOSScreenshotImage() const {
    if (iosMirror_ && !iosMirror_->picture.isNull()) return iosMirror_->picture;
    return owner_.mainV_ && owner_.mainV_->imageScreenView
               ? owner_.mainV_->imageScreenView->image().toQImage()
               : QImage();
}

void ZVMainViewController::IOSHalf::screenshotDelivered(uint64_t loop, const QByteArray& data) {
    auto mirror = iosMirror_;
    if (!mirror || loop != mirror->number || owner_.unplugged_) return;
    if (data.isEmpty())
        SystemLog::log("Note, screenshots will likely fail over Wi-Fi, ideally connect via USB.");
    // Decoded and scaled to the picture's place off the main thread; the place may turn, so the
    // picture fits a square of its longer side.
    const Rect area = owner_.mainV_->imageScreenView->bounds();
    const double ratio = owner_.mainV_->imageScreenView->devicePixelRatioF();
    const int side = static_cast<int>(std::ceil(std::max(area.width(), area.height()) * ratio));
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::globalQueue()->async([weak, loop, data, side] {
        ScreenshotPicture::Decoded d = ScreenshotPicture::decode(data, QSize(side, side));
        dispatch::mainQueue()->async([weak, loop, d] {
            if (auto self = weak.lock()) self->ios_->screenshotShown(loop, d);
        });
    });
}

void ZVMainViewController::IOSHalf::screenshotShown(uint64_t loop,
                                                    const ScreenshotPicture::Decoded& decoded) {
    auto mirror = iosMirror_;
    if (!mirror || loop != mirror->number || owner_.unplugged_ || mirror->stopped) return;
    auto running = mirror->loop;
    const std::string& problem = decoded.problem;
    const QImage& picture = decoded.picture;
    const QImage& shown = decoded.shown;
    // What the decoder noted about pictures it read: once for the device, not once a picture.
    if (!decoded.warning.empty() && mirror->warnings.size() < kWarningsLogged &&
        mirror->warnings.insert(decoded.warning).second) {
        SystemLog::log("the pictures of " + UDID_ + ": " + decoded.warning);
        owner_.writeLog("the pictures of " + UDID_ + ": " + decoded.warning);
    }
    if (!problem.empty()) {
        // The device answers, its pictures cannot be shown: the loop goes on, quietly.
        iOSMirrorFailed("the pictures of " + UDID_ + " cannot be shown: " + problem, false, kCausePictures);
        if (running) running->pictureHandled();
        return;
    }
    mirror->picture = picture;
    owner_.mainV_->imageScreenView->setImage(Image::fromQImage(shown));
    if (!mirror->showing) {
        mirror->showing = true;
        mirror->failureShown = false;
        mirror->failures = 0;
        if (!mirror->failure.empty()) SystemLog::log("the pictures of " + UDID_ + " are shown again");
        mirror->failure.clear();
        std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
        dispatch::mainQueue()->async([weak] {
            auto self = weak.lock();
            if (self && self->ios_->iosMirror_ && self->ios_->iosMirror_->showing) {
                self->mainV_->unconnectView->setHidden(true);
                self->mainV_->imageScreenView->setHidden(false);
            }
        });
        owner_.setRowState(DeviceStateConnected);
        owner_.toolButtonEnabled(true, owner_.deviceType_);
    }
    if (mirror->connecting) {
        mirror->connecting = false;
        std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
        if (auto device = device_)
            device->loadBasicDevicePropertiesWithCompletion([weak] {
                if (auto self = weak.lock()) self->ios_->iOSConnected();
            });
    }
    if (running) running->pictureHandled();
}

void ZVMainViewController::IOSHalf::screenshotLoopEnded(uint64_t loop,
                                                        const std::optional<iKELDAError>& error,
                                                        bool connected, const std::string& mountProblem) {
    auto mirror = iosMirror_;
    if (!mirror || loop != mirror->number || owner_.unplugged_ || mirror->stopped || !error) return;
    const std::string reason = " (" + error->description() + ")";
    if (connected) {
        iOSMirrorFailed("the screenshots of " + UDID_ + " failed" + reason, true, kCauseNoAnswer);
        return;
    }
    if (error->domain() == kiOSMissVersionDiskImageErrorDomain) {
        // The version as the device sent it, cleaned like a name for the log.
        const std::string version = DeviceNameText::logged(device_ ? device_->productVersion() : std::string());
        switch (error->code()) {
            case iKELDAScreenshotrClient::kImageMissing:
                if (mirror->awaitingDiskImage) return;  // the download's outcome decides
                iOSMirrorFailed(
                    "the developer disk image for iOS " + version + " in the cache cannot be used", false,
                    kCauseDiskImage);
                return;
            case iKELDAScreenshotrClient::kNoImageForVersion:
                iOSMirrorFailed(UDID_ + " reports the version \"" + version +
                                    "\", which names no developer disk image; it is not mirrored",
                                false, kCauseVersion);
                return;
            case iKELDAScreenshotrClient::kNoImageFromIos17:
                iOSMirrorFailed(UDID_ + " runs iOS " + version +
                                    ": from iOS 17 on there is no developer disk image and no screenshot "
                                    "service through lockdown, so it is listed but not mirrored",
                                false, kCauseVersion);
                return;
            default:
                break;
        }
    }
    std::string why = "the screenshot service of " + UDID_ + " did not start" + reason;
    if (!mountProblem.empty()) why += ": the device did not mount its developer disk image (" + mountProblem + ")";
    iOSMirrorFailed(why, true, mountProblem == "DeviceLocked" ? kCauseLocked : kCauseNoAnswer);
}

void ZVMainViewController::IOSHalf::iOSMirrorFailed(const std::string& why, bool retry, const char* causes) {
    auto mirror = iosMirror_;
    if (!mirror) return;
    owner_.mainV_->unconnectView->setCauses(L(causes));
    if (why != mirror->failure) {
        SystemLog::log(why);
        owner_.writeLog(why);
        mirror->failure = why;
    }
    if (mirror->showing) {
        mirror->showing = false;
        if (owner_.fullState_) owner_.NarrowActReduct(true);
        owner_.toolButtonEnabled(false, owner_.deviceType_);
    }
    // Shown once for as long as it lasts: a device whose pictures keep failing is not redrawn
    // or reported ten times a second.
    if (!mirror->failureShown) {
        mirror->failureShown = true;
        owner_.mainV_->imageScreenView->setHidden(true);
        owner_.mainV_->unconnectView->setHidden(false);
        owner_.showOverlayState(2);
        owner_.setRowState(DeviceStateFailed);
    }
    if (!retry) return;
    const int failures = ++mirror->failures;
    const uint64_t number = mirror->number;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::after(iOSRetryDelay(failures), dispatch::mainQueue(), [weak, number] {
        auto self = weak.lock();
        if (!self || self->unplugged_ || !self->ios_->iosMirror_) return;
        auto& m = *self->ios_->iosMirror_;
        // Only when nothing has started a loop since, and nobody stopped it.
        if (m.number != number || m.stopped || m.showing) return;
        self->ios_->startScreenshotLoop(false);
    });
}

void ZVMainViewController::IOSHalf::iOSConnected() {
    auto device = device_;
    if (!device || owner_.unplugged_) return;
    owner_.initializationPhoneInfo();
    const Rect screen = mainScreenFrame();
    const Size pixels = iOSScreenPixels(device->screenWidth(), device->screenHeight(),
                                        iosMirror_ ? iosMirror_->picture : QImage());
    if (pixels.width != device->screenWidth() || pixels.height != device->screenHeight())
        owner_.writeLog("the device reports no usable screen size; its pictures give " +
                        iOSResolution(pixels.width, pixels.height));
    // Every new connection (the overlay's reconnect, a disk image fetched, pictures that come
    // back) keeps the turn and the zoom the user gave the window: the upright size at connection,
    // zoomed by the steps taken and turned as the window stands. The tool bar's counters stay
    // as they are and so still match the window.
    Size s = keptTurnAndZoom(iOSSizeAtConnection(pixels.width, pixels.height, device->screenScaleFactor(),
                                                 screen.height(), screen.width()),
                             owner_.changeSizeTime_, owner_.rotateTime_);
    owner_.width_ = s.width;
    owner_.height_ = s.height;
    owner_.setphoneVCSizeDictWidth(s.width, s.height);
    owner_.phoneInfoModel_.connectState = 1;
    owner_.writeLog("进入到getScreenshotWithCompletionBlock中");
    owner_.phoneInfoModel_.resolution = iOSResolution(pixels.width, pixels.height);
    // A window in full screen stays there, its phone laid out afresh inside the screen; leaving
    // full screen here would leave the native full screen on with the window's own size.
    if (owner_.fullState_)
        owner_.fullScreenRotateNum(owner_.rotateTime_);
    else
        owner_.NarrowActReduct(false);
    LogManager::sendPhoneConnectSuccess(owner_.phoneInfoModel_);
}

// ---- developer disk image ---------------------------------------------------------------------

bool ZVMainViewController::IOSHalf::isOwnDiskImageVersion(const Notification& note) const {
    std::string version = note.stringFor(kProductVersionKey);
    return device_ && !version.empty() && device_->productVersion().find(version) != std::string::npos;
}

void ZVMainViewController::IOSHalf::diskImageDownloading(const Notification& note) {
    if (!isOwnDiskImageVersion(note)) return;
    owner_.mainV_->unconnectView->setProgressValue(note.doubleFor(kDownloadProgressKey));
}

bool ZVMainViewController::IOSHalf::diskImageFetchEnded(const Notification& note) {
    if (!isOwnDiskImageVersion(note)) return false;
    if (!iosMirror_) return true;
    iosMirror_->awaitingDiskImage = false;
    return !iosMirror_->stopped;
}

void ZVMainViewController::IOSHalf::diskImageDownloaded(const Notification& note) {
    if (!diskImageFetchEnded(note)) return;
    updateScreenshot();
}

void ZVMainViewController::IOSHalf::diskImageDownloadFailure(const Notification& note) {
    if (!diskImageFetchEnded(note)) return;
    // The window and the row both show the failure until a new connection starts; a window
    // that shows its device's pictures has an image already.
    if (iosMirror_ && iosMirror_->showing) return;
    const std::string version = note.stringFor(kProductVersionKey);
    if (iosMirror_) iosMirror_->failureShown = false;
    iOSMirrorFailed("the developer disk image " + version + " for " + UDID_ + " could not be fetched", false,
                    kCauseDiskImage);
}

// ---- power and the app list -------------------------------------------------------------------

void ZVMainViewController::IOSHalf::iOSPowerAct() {
    Alert alert;
    alert.addButtonWithTitle(L("确定"));
    alert.addButtonWithTitle(L("取消"));
    alert.setMessageText(L("确定关闭该手机?"));
    alert.setInformativeText(L("如果确定关闭，Zorvel将断开连接!"));
    alert.setAlertStyle(Alert::Style::Informational);
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    alert.beginSheetModalForWindow(owner_.window_, [weak](int answer) {
        auto self = weak.lock();
        if (!self || answer != Alert::kFirstButtonReturn) return;
        self->ios_->iOSDeviceClosing();
        // The device may take long to answer, or vanish: the request waits on a queue of its own.
        // A device that refuses is mirrored again.
        if (auto device = self->ios_->device_) {
            dispatch::globalQueue()->async([weak, device] {
                if (device->deviceOperation(iKELDADevice::OperationShutdown)) {
                    dispatch::mainQueue()->async([weak] {
                        if (auto self = weak.lock()) self->ios_->iOSShutdownAccepted();
                    });
                    return;
                }
                dispatch::mainQueue()->async([weak, device] {
                    auto self = weak.lock();
                    if (!self || self->unplugged_ || device->isVanished()) return;
                    const std::string why = "the shutdown of " + device->UDID() +
                                            " was not done (the device refused it or did not answer); "
                                            "it is mirrored again";
                    SystemLog::log(why);
                    self->writeLog(why);
                    self->mainV_->unconnectView->setHidden(true);
                    self->mainV_->imageScreenView->setHidden(false);
                    self->ios_->startScreenshotLoop(false);
                });
            });
        }
    });
}

void ZVMainViewController::IOSHalf::iOSShutdownAccepted() {
    auto mirror = iosMirror_;
    if (!mirror || !mirror->shuttingDown) return;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::after(iOSShutdownSeconds(), dispatch::mainQueue(), [weak, mirror] {
        auto self = weak.lock();
        // Gone from the cable (the window goes with it), or started again: nothing to show.
        if (!self || self->unplugged_ || self->ios_->iosMirror_ != mirror || !mirror->shuttingDown) return;
        mirror->failureShown = false;
        self->ios_->iOSMirrorFailed(
            self->ios_->UDID_ + " accepted the shutdown but is still attached after " +
                std::to_string(static_cast<int>(iOSShutdownSeconds())) + " s; it is shown as not connected",
            false, kCauseShutDown);
    });
}

void ZVMainViewController::IOSHalf::iOSDeviceClosing() {
    // No more pictures: a device that switches off fails its captures.
    stopIOSMirroring();
    if (iosMirror_) iosMirror_->shuttingDown = true;
    owner_.mainV_->unconnectView->setHidden(false);
    owner_.mainV_->imageScreenView->setHidden(true);
    owner_.mainV_->unconnectView->changeState(4);
}

void ZVMainViewController::IOSHalf::toolOpenIOSAPPList() {
    SystemLog::log("打开iOS软件列表");
    auto list = ZViOSAppListWindow::defaultController();
    list->window()->orderFront();
    list->changeTableValue(device_);
}

// ---- the controller's operations, carried out here ---------------------------------------------

const std::string& ZVMainViewController::UDID() const { return ios_->UDID(); }
std::shared_ptr<iKELDADevice> ZVMainViewController::device() const { return ios_->device(); }
void ZVMainViewController::updateScreenshot() { ios_->updateScreenshot(); }
void ZVMainViewController::stopIOSMirroring() { ios_->stopIOSMirroring(); }
void ZVMainViewController::restartIOSMirroring() { ios_->restartIOSMirroring(); }
QImage ZVMainViewController::iOSScreenshotImage() const { return ios_->iOSScreenshotImage(); }
void ZVMainViewController::diskImageDownloading(const Notification& note) {
    ios_->diskImageDownloading(note);
}
void ZVMainViewController::diskImageDownloaded(const Notification& note) { ios_->diskImageDownloaded(note); }
void ZVMainViewController::diskImageDownloadFailure(const Notification& note) {
    ios_->diskImageDownloadFailure(note);
}
void ZVMainViewController::iOSDeviceClosing() { ios_->iOSDeviceClosing(); }
void ZVMainViewController::toolOpenIOSAPPList() { ios_->toolOpenIOSAPPList(); }

}  // namespace zv
