// The phone window controller: creation, connection and lifecycle.
#include "phone_window/ZVMainViewController.h"

#include <QPointer>

#include "android/AndroidDeviceWatcher.h"
#include "core/DeviceNameText.h"
#include "core/GetMachineCode.h"
#include "core/LogManager.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "phone_window/ZVMainViewController+Android.h"
#include "phone_window/ZVMainViewController+Placement.h"
#include "phone_window/ZVMainViewController+Recording.h"
#include "phone_window/ZVMainViewController+iOS.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "stream/ZorvelVidoSocket.h"

namespace zv {

namespace {
// Size of the window's content as the interface file lays it out.
constexpr double kContentWidth = 410;
// With the 80 points kept for the tool bar taken off the width, the phone view is 330 x 660, the
// same size that width_ and height_ start from.
constexpr double kContentHeight = 660;
}  // namespace

// The first two arguments are ignored. weak_from_this() gives nothing usable inside a constructor,
// so observers and the connection have to wait for view().
ZVMainViewController::ZVMainViewController(const std::string&, const std::string&,
                                           const std::string& deviceId, std::weak_ptr<PhoneWindowHost> host)
    : deviceId_(deviceId),
      host_(std::move(host)),
      recording_(std::make_unique<Recording>(*this)),
      placement_(std::make_unique<Placement>(*this)),
      android_(std::make_unique<AndroidHalf>(*this)),
      ios_(std::make_unique<IOSHalf>(*this)) {
    // Port, grade and type are copied once from the row. Without a host or a row they keep their
    // zero defaults, and the title falls back to the identifier.
    if (auto list = listener()) deviceModel_ = list->getModelWithDeviceId(deviceId_);
    if (deviceModel_) {
        socketPort_ = deviceModel_->port();
        grade_ = deviceModel_->deviceNum();
        deviceType_ = deviceModel_->deviceType();
    }
    logMVC_ = &LogManager::sharedLogManager();
}

ZVMainViewController::~ZVMainViewController() {
    // By now the weak pointers held by the handlers have expired, so a late notification does
    // nothing; this removes the entries registered under this address.
    NotificationCenter::defaultCenter().removeObserver(this);
    stopIOSMirroring();  // a loop waiting for its pictures to be shown waits no longer
    finishRecording();  // a running recording's file is finished, not lost
    // No window means loadView() never ran, so there are no views to release.
    if (!window_) return;
    // The views report to this controller: they forget it before the window goes, on the main
    // thread, which owns them.
    auto forget = [window = QPointer<ZorvelBaseWindow>(window_), mainV = QPointer<ZorvelMainView>(mainV_),
                   toolV = QPointer<ZorvelToolMenuView>(toolV_),
                   winBtnV = QPointer<CustomWindowButtonView>(winBtnV_)] {
        // QPointer reads as null once its view has been destroyed, so a view that went earlier is
        // skipped.
        if (mainV) mainV->delegate = nullptr;
        if (toolV) toolV->delegate = nullptr;
        if (window) {
            window->setDelegate(nullptr);
            window->orderOut();
            delete window;
        }
        delete winBtnV.data();  // still here when it never joined the window
    };
    // The last reference can be dropped on a background queue, because the connection blocks hold
    // one. The closure may then run after this object is gone, which is why it captures the views
    // and not this.
    if (dispatch::isMainThread())
        forget();
    else
        dispatch::mainQueue()->async(forget);
}

std::shared_ptr<PhoneWindowHost> ZVMainViewController::listener() const { return host_.lock(); }

void ZVMainViewController::writeLog(const std::string& line) const {
    LogManager::sharedLogManager().writeLogWithDeviceId(deviceId_, line);
}

// Without a living host the state is dropped silently.
void ZVMainViewController::setRowState(int state) {
    if (auto list = listener()) list->getConnectStateWithDeviceId(deviceId_, state);
}

// window_ doubles as the "already built" mark. loadView() sets it first, so a nested call while
// the window is being built returns the content view instead of building a second window.
View* ZVMainViewController::view() {
    if (!window_) {
        loadView();
        viewDidLoad();
    }
    return window_->contentView();
}

// A name shown as "Desk" with identifier "A1" gives "Desk (A1)"; a name that is empty after
// DeviceNameText::shown() gives just "A1".
std::string ZVMainViewController::windowTitle(const std::string& deviceName, const std::string& deviceId) {
    const std::string name = DeviceNameText::shown(deviceName);
    return name.empty() ? deviceId : name + " (" + deviceId + ")";
}

// The order matters: creatSubview() needs the window's content view and starts the connection, so
// the observers are registered before it and an early success or failure notice is not missed.
void ZVMainViewController::loadView() {
    window_ = new ZorvelBaseWindow(Rect(0, 0, kContentWidth, kContentHeight));
    window_->setTitle(windowTitle(deviceModel_ ? deviceModel_->deviceName() : std::string(), deviceId_));
    registerObservers();
    creatSubview();
}

void ZVMainViewController::viewDidLoad() { window_->setDelegate(this); }

void ZVMainViewController::registerObservers() {
    auto& center = NotificationCenter::defaultCenter();
    // The controller must already be owned by a shared_ptr here. Handlers hold it weakly so that a
    // registration does not keep it alive, and lock it for the length of one call.
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    auto observe = [&](const char* name, void (ZVMainViewController::*handler)(const Notification&)) {
        center.addObserver(this, name, [weak, handler](const Notification& note) {
            if (auto self = weak.lock()) ((*self).*handler)(note);
        });
    };
    // For actions passed on from another window: they go through repeatIfStreaming(), which
    // decides whether this window joins in.
    auto repeat = [&](const char* name, void (ZVMainViewController::*action)()) {
        center.addObserver(this, name, [weak, action](const Notification& note) {
            if (auto self = weak.lock()) self->repeatIfStreaming(note, action);
        });
    };
    // The row's present type wins over the copy made in the constructor, which serves only when
    // there is no row.
    int32_t type = deviceModel_ ? deviceModel_->deviceType() : deviceType_;
    if (type != DeviceTypeIOS) {
        observe(kDeviceConnSocketSuccessNotification, &ZVMainViewController::deviceConnSuccess);
        observe(kDeviceConnSocketFailureNotification, &ZVMainViewController::deviceConnFailure);
        center.addObserver(this, kAdbServerGoneNotification, [weak](const Notification&) {
            if (auto self = weak.lock()) self->android_->adbServerGone();
        });
        center.addObserver(this, kAdbServerPhoneBackNotification, [weak](const Notification& note) {
            if (auto self = weak.lock()) self->android_->adbServerPhoneBack(note);
        });
        repeat(kDeviceControlPowerNotification, &ZVMainViewController::toolPowerAct);
        repeat(kDeviceControlLeftActNotification, &ZVMainViewController::menuLeftAct);
        repeat(kDeviceControlRightActNotification, &ZVMainViewController::menuRightAct);
        repeat(kDeviceControlMidActNotification, &ZVMainViewController::menuMidAct);
        repeat(kDeviceControlRecordNotification, &ZVMainViewController::masterControlRecord);
        // Mouse notices carry their position as a variant value. A missing value, or one that
        // holds something other than a Point, is ignored.
        auto point = [&](const char* name, void (ZVMainViewController::*action)(Point)) {
            center.addObserver(this, name, [weak, action](const Notification& note) {
                auto self = weak.lock();
                if (!self || self->isLocalDeivce(note)) return;
                if (auto* p = note.valueFor(kDeviceControlEventKey); p && std::holds_alternative<Point>(*p))
                    ((*self).*action)(std::get<Point>(*p));
            });
        };
        point(kDeviceControlMouseDownNotification, &ZVMainViewController::zorvelMouseDown);
        point(kDeviceControlMouseUpNotification, &ZVMainViewController::zorvelMouseUp);
        point(kDeviceControlMouseDraggedNotification, &ZVMainViewController::zorvelMouseDragged);
        center.addObserver(this, kDeviceControlScrollWheelNotification, [weak](const Notification& note) {
            auto self = weak.lock();
            if (self && !self->isLocalDeivce(note)) self->zorvelScrollWheel(note.doubleFor(kDeviceControlEventKey));
        });
        center.addObserver(this, kDeviceControlKeyDownNotification, [weak](const Notification& note) {
            auto self = weak.lock();
            if (!self || self->isLocalDeivce(note)) return;
            if (auto* k = note.valueFor(kDeviceControlEventKey); k && std::holds_alternative<KeyEvent>(*k))
                self->zorvelKeyDown(std::get<KeyEvent>(*k));
        });
    }
    // Rotating and zooming are observed for both device types, hence outside the branch above. A
    // hidden unconnectView is the sign that the phone's pictures are showing.
    center.addObserver(this, kDeviceControlRotateNotification, [weak](const Notification& note) {
        auto self = weak.lock();
        if (self && !self->isLocalDeivce(note) && self->mainV_->unconnectView->isHidden())
            self->toolV_->rotateActMouseFollow(self->recordIsMainController_);
    });
    center.addObserver(this, kDeviceControlEnlargeNotification, [weak](const Notification& note) {
        auto self = weak.lock();
        if (self && !self->isLocalDeivce(note) && self->mainV_->unconnectView->isHidden())
            self->toolV_->enlargeActMouseFollow(self->recordIsMainController_);
    });
    center.addObserver(this, kDeviceControlNarrowNotification, [weak](const Notification& note) {
        auto self = weak.lock();
        if (self && !self->isLocalDeivce(note) && self->mainV_->unconnectView->isHidden())
            self->toolV_->narrowActMouseFollow(self->recordIsMainController_);
    });
    if (type == DeviceTypeIOS) ios_->registerIOSObservers();
    repeat(kDeviceControlScreenShotNotification, &ZVMainViewController::toolScreenShotAct);
    observe(kPackUpNotification, &ZVMainViewController::allWindowMiNi);
    observe(kWindowDidExitFullScreenNotification, &ZVMainViewController::didExitFull);
}

// Drops the action when isLocalDeivce() claims the notice or the overlay is visible. The null
// check covers a notice that arrives between registerObservers() and the creation of the views.
void ZVMainViewController::repeatIfStreaming(const Notification& note,
                                             void (ZVMainViewController::*action)()) {
    if (isLocalDeivce(note) || !mainV_ || !mainV_->unconnectView->isHidden()) return;
    (this->*action)();
}

// Builds the views, resets the geometry and master-control state, then starts the connection. The
// views have to exist first, because the connection's outcome is shown on them.
void ZVMainViewController::creatSubview() {
    LogManager::sendPcInfo();
    placement_->takeEntryFromList();
    isMainControl_ = false;
    disconnectStyle_ = true;
    width_ = 330;
    height_ = 660;
    toolHigh_ = 525;
    y_ = 320;
    rotateTime_ = changeSizeTime_ = fullNarrowTime_ = 0;
    fullState_ = recordIsMainController_ = recordIsToolHidden_ = clickbtnclose_ = false;

    View* content = window_->contentView();
    Rect vf = content->frame();
    mainV_ = new ZorvelMainView(Rect(0, 0, vf.width() - kToolBarWidth, vf.height()));
    content->addSubview(mainV_);
    mainV_->setPhoneStyle(deviceType_);
    mainV_->delegate = this;

    // In a 410 x 660 content the bar gets x 330, y 105 and 60 x 525, so it ends at 630, 30 short
    // of the content's height.
    toolV_ =
        new ZorvelToolMenuView(Rect(vf.width() - kToolBarWidth, vf.height() - 555, 60, 525), deviceType_);
    toolV_->delegate = this;
    content->addSubview(toolV_);
    toolButtonEnabled(false, deviceType_);

    // Not added to the content view here, which is why the destructor deletes it separately from
    // the window.
    winBtnV_ = new CustomWindowButtonView();
    winBtnV_->delegate = this;
    winBtnV_->minitButton->setEnabled(false);
    winBtnV_->setHidden(true);

    // Done for both device types, since setIsStop() and closeAct() close the socket without asking
    // for the type.
    android_->makeSocket();
    setMainViewGrade(std::to_string(grade_));
    setRowState(DeviceStateConnecting);
    // iOS leaves here: the adb reading below does not apply, and imageScreenView is not hidden.
    if (deviceType_ == DeviceTypeIOS) {
        ios_->startIOSMirroring();
        return;
    }
    // The phone's facts take four adb runs: they are read on the connection's queue, never on
    // the main thread, before the agent starts.
    auto self = shared_from_this();
    // The strong reference keeps the controller alive until both steps are done. They run in this
    // order in one block, so the report record is filled before connectShow() begins.
    dispatch::globalQueue(dispatch::Priority::Default)->async([self] {
        self->initializationPhoneInfo();
        self->connectShow();
    });
    mainV_->imageScreenView->setHidden(true);
}

// Fills the fields common to both device types, then lets the matching part add its own.
// creatSubview() calls it on a background queue, so nothing here may touch the views.
void ZVMainViewController::initializationPhoneInfo() {
    LogManager& log = LogManager::sharedLogManager();
    log.creatLogWithDeviceId(deviceId_);
    phoneInfoModel_.phoneFlag = deviceId_;
    phoneInfoModel_.logAddress = LogManager::getPathFromDeviceId(deviceId_);
    phoneInfoModel_.guid = GetMachineCode::stringWithUUID();
    phoneInfoModel_.systemFlag = GetMachineCode::macAddress();
    phoneInfoModel_.startType = 0;
    phoneInfoModel_.mac = PcInfoModel::sharedPcInfoModel().mac();
    // Every type other than DeviceTypeAndroid takes the iOS path.
    if (deviceType_ != DeviceTypeAndroid) {
        ios_->initializationIOSPhoneInfo();
        return;
    }
    android_->initializationAndroidPhoneInfo();
}

void ZVMainViewController::toolButtonEnabled(bool enabled, int32_t deviceType) {
    mainV_->zvMVfullScreenBtnHide(enabled);
    toolV_->ToolButtonEnabled(enabled, deviceType);
}

// Stop and start for a window that is already built; the window is kept and only hidden or shown.
// Called on the main thread, as it touches the window directly.
void ZVMainViewController::setIsStop(bool stop) {
    // Started again or stopped by the user: no longer waiting for the adb server's return.
    android_->stopWaitingForServer();
    if (stop) {
        // The recording is ended before the stream that feeds it is closed.
        endRecordingWithWindow();
        recordIsToolHidden_ = false;
        recordIsMainController_ = false;
        window_->orderOut();
        socket()->closeSocket();
        stopIOSMirroring();
        disconnectStyle_ = false;
        // Posted last, so that observers find the window hidden and the stream closed.
        NotificationCenter::defaultCenter().post(kCloseWindowNotification, NotifValue{deviceId_});
        return;
    }
    clickbtnclose_ = false;  // a window shown again stays shown
    window_->orderFront();
    placement_->takeEntryFromList();
    auto self = shared_from_this();
    bool android = deviceModel_ ? deviceModel_->deviceType() != DeviceTypeIOS : deviceType_ != DeviceTypeIOS;
    if (!android) {
        // Connected only once pictures arrive again.
        restartIOSMirroring();
    } else {
        // connectShow() is kept off the main thread as at the first start. The phone's facts are
        // not read again; the record from creatSubview() is still used.
        dispatch::globalQueue(dispatch::Priority::Default)->async([self] {
            self->setRowState(DeviceStateConnecting);
            self->connectShow();
        });
    }
    if (android) {
        // showOverlayState() belongs to the main thread. Only Android needs it here, since
        // restartIOSMirroring() shows its own connecting look.
        dispatch::mainQueue()->async([self] {
            self->mainV_->unconnectView->setHidden(false);
            self->showOverlayState(1);
        });
    }
    toolV_->initialInterface();
    // The zoom step count starts again from zero.
    changeSizeTime_ = 0;
}

// changeState(1) calls back through the delegates into reconnectZVMV() before it returns. The flag
// marks that callback as the window's own doing; without it, showing the connecting look would
// start another connection. A plain bool is enough because all of this happens on the main thread.
void ZVMainViewController::showOverlayState(unsigned state) {
    showingConnecting_ = true;
    mainV_->unconnectView->changeState(state);
    showingConnecting_ = false;
}

// Gets past the first check only when the overlay changed by itself, as with its reconnect button.
// Types other than iOS and Android do nothing.
void ZVMainViewController::reconnectZVMV() {
    if (showingConnecting_) return;
    if (deviceType_ == DeviceTypeIOS) {
        ios_->reconnectIOS();
        return;
    }
    if (deviceType_ != DeviceTypeAndroid) return;
    android_->reconnectAndroid();
}

// Unlike setIsStop(true), this also gives up master control and leaves full screen before the
// window is hidden.
void ZVMainViewController::closeAct() {
    endRecordingWithWindow();
    if (deviceType_ == DeviceTypeAndroid) {
        setMainControl(false);
        toolActIsHidden(false);
        recordIsMainController_ = false;
        recordIsToolHidden_ = false;
    }
    // The button state is false while the window is in full screen, so it is inverted here and set
    // back to true after leaving.
    const bool leftFullScreen = !winBtnV_->fullScreenBtnState();
    if (leftFullScreen) {
        NarrowActReduct(true);
        winBtnV_->setFullScreenBtnState(true);
    }
    disconnectStyle_ = false;
    socket()->closeSocket();
    stopIOSMirroring();
    window_->orderOut();
    // The end of full screen is announced later and shows the window again: it is to be hidden
    // once more then. A window closed outside full screen has no such announcement to wait for.
    clickbtnclose_ = leftFullScreen;
    NotificationCenter::defaultCenter().post(kCloseWindowNotification, NotifValue{deviceId_});
}

void ZVMainViewController::cancelRegisterNotifications() {
    // Set before anything else, so that an agent start finishing on another thread meanwhile
    // already sees the phone as gone.
    unplugged_ = true;
    NotificationCenter::defaultCenter().removeObserver(this);
    AndroidDeviceWatcher::stopAwaiting(deviceId_);
    // The device is gone: its screenshot loop ends and the window-button groups, views, drop
    // their observers too; both on the main thread.
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    // Held weakly: if the controller is gone before this runs, its destructor has already stopped
    // the mirroring. The view checks cover a window that was never built.
    auto drop = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->stopIOSMirroring();
        if (self->winBtnV_) self->winBtnV_->customWBVCancelRegisterNotifications();
        if (self->mainV_ && self->mainV_->winBtn)
            self->mainV_->winBtn->customWBVCancelRegisterNotifications();
    };
    if (dispatch::isMainThread())
        drop();
    else
        dispatch::mainQueue()->async(drop);
}

// The wanted state comes as a bool or an integer: 3 counts as true, 0 as false, and any other kind
// of object as false.
void ZVMainViewController::allWindowMiNi(const Notification& note) {
    bool value = false;
    if (auto* b = std::get_if<bool>(&note.object))
        value = *b;
    else if (auto* i = std::get_if<int64_t>(&note.object))
        value = *i != 0;
    // The state is set first because toolBtnAct() then acts on it.
    mainV_->setToolBtnState(value);
    mainV_->toolBtnAct();
}

void ZVMainViewController::minimizeAct() { window_->miniaturize(); }

void ZVMainViewController::toolAboutAct() {
    if (auto host = listener()) host->showAboutWindow();
}

}  // namespace zv
