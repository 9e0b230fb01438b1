// The phone window of an Android phone: the agent started on a global queue, the stream's first
// header taken as the connection (the window sized for the phone's screen), and the loss of the
// stream shown on the overlay and in the phone's row.
#include "android/AndroidDeviceWatcher.h"
#include "android/RunAdbCommend.h"
#include "core/LogManager.h"
#include "phone_window/ZVMainViewController+Android.h"
#include "phone_window/ZVUnConnectView.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Coordinates.h"
#include "stream/FrameRateReport.h"
#include "stream/ZorvelVidoSocket.h"

namespace zv {

void ZVMainViewController::AndroidHalf::makeSocket() { socket_ = ZorvelVidoSocket::create(); }

void ZVMainViewController::AndroidHalf::initializationAndroidPhoneInfo() {
    runAdbCommend_ = RunAdbCommend::sharedAdbCommendManager();
    owner_.phoneInfoModel_.sdkVersion = runAdbCommend_->adbCheckAndroidVersion(owner_.deviceId_);
    owner_.phoneInfoModel_.phoneVersion = runAdbCommend_->adbGetPhoneVersion(owner_.deviceId_);
    owner_.phoneInfoModel_.cpuType = runAdbCommend_->adbGetPhoneCpuType(owner_.deviceId_);
    owner_.phoneInfoModel_.phoneModel = runAdbCommend_->adbGetPhoneName(owner_.deviceId_);
}

void ZVMainViewController::AndroidHalf::connectShow() {
    auto list = owner_.listener();
    if (!list) return;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    auto frames = owner_.mainV_ ? owner_.mainV_->imageBG->screensList() : nullptr;
    FrameRateReport::watch(owner_.deviceId_, frames);
    list->adbStartConnSocket(
        socket_, frames, owner_.socketPort_, owner_.deviceId_,
        [weak](const std::string& serial) {
            auto self = weak.lock();
            if (!self) return;
            self->writeLog("========CHENGGONG=========");
            SystemLog::log("========CHENGGONG=========");
        },
        [weak](const std::string& serial, int code) {
            auto self = weak.lock();
            if (!self) return;
            self->writeLog("========SHIBAI=========");
            SystemLog::log("========SHIBAI=========");
            // A phone pulled while its agent started reads as SDK level 0: it is gone, not old.
            // So does a phone whose adb server went away meanwhile: that start failed.
            const AndroidHalf::Listed listed = self->unplugged_ || code != RunAdbCommend::kFailureUnsupportedSdk
                                                   ? AndroidHalf::Listed::Yes
                                                   : self->android_->stillListed(serial);
            if (self->unplugged_ || listed == AndroidHalf::Listed::No) {
                SystemLog::log("The phone went away while its agent started: " + serial);
                return;
            }
            self->sendAndroidConnFailure(serial);
            if (code != 0 || listed == AndroidHalf::Listed::Unknown) return;
            dispatch::mainQueue()->async([self] {
                self->window_->orderOut();
                self->setRowState(DeviceStateUnsupported);
                Alert alert;
                alert.setMessageText(L("提示"));
                alert.addButtonWithTitle(L("确认"));
                alert.setInformativeText(L("本应用支持Android系统版本4.1以上"));
                alert.runModal();
            });
        });
}

ZVMainViewController::AndroidHalf::Listed ZVMainViewController::AndroidHalf::stillListed(
    const std::string& serial) const {
    std::vector<BaseDeviceModelPtr> listed;
    // No server to ask: the start failed with the server, which tells nothing of the phone. Any
    // other failed listing counts as the phone gone, as an empty one does.
    if (RunAdbCommend::sharedAdbCommendManager()->adbListDevicesTelling(&listed) ==
        RunAdbCommend::Listing::NoServer)
        return Listed::Unknown;
    for (const auto& record : listed)
        if (record && record->deviceId() == serial) return Listed::Yes;
    return Listed::No;
}

void ZVMainViewController::AndroidHalf::deviceConnSuccess(const Notification& note) {
    owner_.writeLog("进入到deviceConnSuccess的回调");
    std::string id = note.stringFor(kStreamDeviceIdKey);
    // A header that arrives after the cable was pulled finds a controller the list dropped: the
    // phone's row is no longer its own to mark connected (checked again on the main queue).
    if (id != owner_.deviceId_ || owner_.unplugged_) return;
    // Marked here, on the stream's queue, so that a loss posted right after the header finds
    // the phone connected and undoes the connected look queued below.
    if (auto list = owner_.listener()) list->addConnDeviceId(id);
    auto self = owner_.shared_from_this();
    dispatch::mainQueue()->async([self, id] {
        if (self->unplugged_) return;
        self->android_->stopWaitingForServer();
        int32_t vw = self->socket()->v_width();
        int32_t vh = self->socket()->v_height();
        self->mainV_->imageBG->setHeight(vh);
        self->mainV_->imageBG->setWidth(vw);
        self->phoneInfoModel_.connectState = 1;
        const Rect screen = mainScreenFrame();
        Size s = sizeAtConnection(vw, vh, screen.height(), screen.width());
        self->width_ = s.width;
        self->height_ = s.height;
        self->setphoneVCSizeDictWidth(s.width, s.height);
        self->phoneInfoModel_.resolution = std::to_string(vh) + "*" + std::to_string(vw);
        LogManager::sendPhoneConnectSuccess(self->phoneInfoModel_);
        self->mainV_->unconnectView->setHidden(true);
        self->mainV_->imageBG->setHidden(false);
        self->NarrowActReduct(false);
        self->toolV_->narrowActMouseFollow(false);
        self->toolV_->narrowActMouseFollow(false);
        self->toolButtonEnabled(true, DeviceTypeAndroid);
        self->setMainViewGrade(std::to_string(self->grade_));
        self->setRowState(DeviceStateConnected);
    });
}

void ZVMainViewController::AndroidHalf::deviceConnFailure(const Notification& note) {
    std::string id = note.stringFor(kStreamDeviceIdKey);
    if (id == owner_.deviceId_) sendAndroidConnFailure(id, socket_ && socket_->isReconnecting());
}

void ZVMainViewController::AndroidHalf::sendAndroidConnFailure(const std::string& deviceId,
                                                               bool reconnecting) {
    // Also a phone that never streamed: a start or a stream that failed before its first picture
    // shows the failure and the row's start button, instead of a row connecting for ever.
    // A phone that can capture its screen neither way, or whose agent cannot tell this
    // connection from another app's, says so instead of the usual causes; it is not connected
    // again until the user starts it again.
    auto list = owner_.listener();
    if (!list || (owner_.unplugged_ && !list->checkDeviceIdConnect(deviceId))) return;
    const int32_t standing = !reconnecting && socket_ ? socket_->standingError() : 0;
    auto self = owner_.shared_from_this();
    dispatch::mainQueue()->async([self, reconnecting, standing] {
        self->mainV_->imageBG->setHidden(true);
        self->mainV_->unconnectView->setHidden(false);
        self->mainV_->unconnectView->setCauses(
            standing == agent::kStreamErrorNoCapture
                ? L("-手机无法提供画面（录屏和截屏都不可用），请重启手机后点击重新连接")
            : standing == agent::kStreamErrorCannotTellPeer
                ? L("-手机不允许核实连接来自本软件（无法读取连接列表），为防止其他应用操控手机已拒绝连接，可点击重新连接再试")
                : ZVUnConnectView::causesText());
        self->showOverlayState(reconnecting ? 1 : 2);
        if (self->fullState_) self->NarrowActReduct(true);
        self->toolV_->initialInterface();
        self->toolButtonEnabled(false, self->deviceType_);
        AndroidHalf& half = *self->android_;
        half.lostUnplanned_ = !reconnecting && standing == 0 && self->disconnectStyle_;
        if (reconnecting) {
            // The stream client connects again by itself after an agent error: the phone is
            // still being started, so its row stays running and its button stops it.
            self->setRowState(DeviceStateConnecting);
        } else if (self->disconnectStyle_ || standing != 0) {
            self->setRowState(DeviceStateFailed);
        } else {
            self->setRowState(DeviceStateReady);
            self->disconnectStyle_ = true;
        }
        if (!half.lostUnplanned_) return;
        // The adb server going away takes every phone's stream with it: a window whose server is
        // known gone says so and waits for it; otherwise the watcher's next pass tells.
        if (AndroidDeviceWatcher::serverGone()) half.showWaitingForServer();
    });
}

void ZVMainViewController::AndroidHalf::showWaitingForServer() {
    if (!lostUnplanned_ || owner_.unplugged_) return;
    owner_.mainV_->unconnectView->setCauses(L(ZVUnConnectView::kCauseAdbServerGone));
    if (!AndroidDeviceWatcher::awaiting(owner_.deviceId_))
        owner_.writeLog("the adb server is gone: the phone is connected again once the server lists it again");
    AndroidDeviceWatcher::awaitServer(owner_.deviceId_);
}

void ZVMainViewController::AndroidHalf::adbServerGone() {
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->android_->showWaitingForServer();
    });
}

void ZVMainViewController::AndroidHalf::adbServerPhoneBack(const Notification& note) {
    if (note.objectString() != owner_.deviceId_) return;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::mainQueue()->async([weak] {
        auto self = weak.lock();
        auto list = self ? self->listener() : nullptr;
        // Only a window still showing the loss: one started again or stopped meanwhile is left.
        if (!list || self->unplugged_ || !self->android_->lostUnplanned_) return;
        self->writeLog("the adb server lists the phone again: connecting it again");
        SystemLog::log("The adb server is back: connecting " + self->deviceId_ + " again");
        list->restartPhone(self->deviceId_);
    });
}

void ZVMainViewController::AndroidHalf::stopWaitingForServer() {
    lostUnplanned_ = false;
    AndroidDeviceWatcher::stopAwaiting(owner_.deviceId_);
}

void ZVMainViewController::AndroidHalf::reconnectAndroid() {
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    // After the button's own click has returned: the start shows the overlay again.
    dispatch::mainQueue()->async([weak] {
        auto self = weak.lock();
        auto list = self ? self->listener() : nullptr;
        if (!list || self->unplugged_) return;
        list->restartPhone(self->deviceId_);
    });
}

// ---- the controller's operations, carried out here ---------------------------------------------

const std::shared_ptr<ZorvelVidoSocket>& ZVMainViewController::socket() const { return android_->socket(); }
void ZVMainViewController::connectShow() { android_->connectShow(); }
void ZVMainViewController::deviceConnSuccess(const Notification& note) { android_->deviceConnSuccess(note); }
void ZVMainViewController::deviceConnFailure(const Notification& note) { android_->deviceConnFailure(note); }
void ZVMainViewController::sendAndroidConnFailure(const std::string& deviceId, bool reconnecting) {
    android_->sendAndroidConnFailure(deviceId, reconnecting);
}

}  // namespace zv
