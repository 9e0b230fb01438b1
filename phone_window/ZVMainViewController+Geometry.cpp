// The phone window's geometry: zoom steps, quarter turns, full screen, the tool bar folded away,
// and the size the window takes when the phone's screen first shows.
#include <algorithm>
#include <cmath>

#include "phone_window/ZVMainViewController+Placement.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Coordinates.h"

namespace zv {

namespace {
constexpr double kStep = 1.1;
constexpr double kMinWindowHeight = 525;
// Width to height of a phone's screen at connection, at the narrowest and the widest.
constexpr double kMinAspect = 1.0 / 4;
constexpr double kMaxAspect = 4;
double roundHalfAway(double v) { return std::round(v); }
}  // namespace

double ZVMainViewController::getWidth(double w, double h, double screenHeight) {
    if (h == 0) return 0;
    return w * screenHeight / h;
}

Size ZVMainViewController::sizeAtConnection(int32_t vw, int32_t vh, double screenHeight, double screenWidth) {
    int32_t w0 = vw / 2;
    int32_t h0 = vh / 2;
    double h = roundHalfAway(screenHeight / 2);
    double w = roundHalfAway(getWidth(w0, h0, screenHeight / 2));
    // A stream may claim any proportions (2560 x 2 would make a window hundreds of thousands of
    // points wide): the phone keeps a phone's proportions and, with its tool bar, the screen.
    w = std::clamp(w, roundHalfAway(h * kMinAspect), roundHalfAway(h * kMaxAspect));
    if (screenWidth > 0)
        w = std::min(w, std::max(screenWidth - kToolBarWidth, roundHalfAway(h * kMinAspect)));
    return Size{w, h};
}

Size ZVMainViewController::keptTurnAndZoom(Size upright, int64_t steps, int64_t orientation) {
    Size s = upright;
    for (int64_t i = 0; i < steps; ++i) s = Size{roundHalfAway(s.width * kStep), roundHalfAway(s.height * kStep)};
    for (int64_t i = 0; i > steps; --i) s = Size{roundHalfAway(s.width / kStep), roundHalfAway(s.height / kStep)};
    if (orientation % 2 != 0) std::swap(s.width, s.height);
    return s;
}

void ZVMainViewController::standardLayout() {
    if (rotateTime_ % 2 == 0) {
        mainV_->setFrame(Rect(0, 0, width_, height_ + kFrameBorder));
        toolV_->setFrame(Rect(width_, height_ - toolHigh_ + 50, 60, toolHigh_ + 10));
    } else {
        mainV_->setFrame(Rect(0, toolHigh_ - height_, width_ + kFrameBorder, height_));
        double ys = mainV_->imageBG ? mainV_->imageBG->frame().y() : 0;
        toolV_->setFrame(Rect(width_ + kFrameBorder, ys, 60, toolHigh_ + 10));
    }
}

// The window's geometry steps compute from where the window would stand without the screen's
// edges (its nominal frame), as long as nobody moved it since; they put it where it stays on the
// screen. So quarter turns and zoom steps that undo each other bring the window back exactly,
// without the creep of frames rounded to whole pixels, also when an edge held it meanwhile.
Rect ZVMainViewController::geometryBase() const {
    Rect f = window_->frame();
    if (placedFrame_.width() > 0 && f == placedFrame_) return nominalFrame_;
    return f;
}

Rect ZVMainViewController::keptOnScreen(const Rect& f) {
    Rect s = mainScreenFrame();
    if (s.width() <= 0 || s.height() <= 0) return f;
    // A window larger than the screen keeps its left and top edges on it.
    double x = std::max(std::min(f.x(), s.width() - f.width()), 0.0);
    double y = std::min(std::max(f.y(), 0.0), s.height() - f.height());
    return Rect(x, y, f.width(), f.height());
}

void ZVMainViewController::setWindowFrameOnScreen(const Rect& nominal, bool animate) {
    nominalFrame_ = nominal;
    window_->setFrame(keptOnScreen(nominal), true, animate);
    placedFrame_ = window_->frame();
}

void ZVMainViewController::resizeKeepingTop(double w, double h) {
    Rect f = geometryBase();
    setWindowFrameOnScreen(Rect(f.x(), f.y() - (h - f.height()), w, h));
}

void ZVMainViewController::followPointer(bool follow, double offsetBelowTop) {
    if (!follow) return;
    Rect f = window_->frame();
    double sh = mainScreenFrame().height();
    double top = sh - (f.y() + f.height());
    changeMouseLocation(Point{f.x() + toolV_->frame().x() + 30, top + offsetBelowTop});
}

void ZVMainViewController::changeMouseLocation(Point p) { movePointer(p); }

void ZVMainViewController::toolNarrowActMouseFollow(bool follow) {
    sendMenuActAndToolAct(kDeviceControlNarrowNotification);
    if (fullState_) {
        fullNarrowTime_ += 1;
        fullScreenRotateNum(rotateTime_);
        return;
    }
    changeSizeTime_ -= 1;
    y_ = roundHalfAway(y_ / kStep);
    height_ = roundHalfAway(height_ / kStep);
    width_ = roundHalfAway(width_ / kStep);
    toolHigh_ -= 6;
    standardLayout();
    mainV_->rotateFrameNum(rotateTime_);
    window_->contentView()->addSubview(toolV_);
    double w = width_ + kToolBarWidth, h = height_ + kFrameBorder;
    if (rotateTime_ % 2 == 0) {
        if (h < kMinWindowHeight) {
            h = kMinWindowHeight;
            mainV_->setFrame(
                Rect(0, kMinWindowHeight - (height_ + kFrameBorder), width_, height_ + kFrameBorder));
            toolV_->setFrame(Rect(width_, -10, 60, kMinWindowHeight));
        }
    } else if (width_ + kFrameBorder < kMinWindowHeight) {
        mainV_->setFrame(Rect(0, kMinWindowHeight - height_, width_ + kFrameBorder, height_));
        h = kMinWindowHeight;
        w = width_ + 140;
    } else {
        h = toolHigh_;
        w = width_ + 140;
    }
    resizeKeepingTop(w, h);
    if (rotateTime_ % 2 == 0) {
        followPointer(follow, toolHigh_ - 360);
    } else {
        followPointer(follow, 130 + toolHigh_ - 512);
        if (w < kMinWindowHeight) followPointer(follow, 130 + toolHigh_ - 510);
    }
    setphoneVCSizeDictWidth(width_, height_);
}

void ZVMainViewController::toolEnlargeActMouseFollow(bool follow) {
    sendMenuActAndToolAct(kDeviceControlEnlargeNotification);
    if (fullState_) {
        if (fullNarrowTime_ != 0) {
            fullNarrowTime_ -= 1;
            fullScreenRotateNum(rotateTime_);
        }
        return;
    }
    changeSizeTime_ += 1;
    y_ = roundHalfAway(y_ * kStep);
    height_ = roundHalfAway(height_ * kStep);
    width_ = roundHalfAway(width_ * kStep);
    toolHigh_ += 6;
    standardLayout();
    mainV_->rotateFrameNum(rotateTime_);
    window_->contentView()->addSubview(toolV_);
    double w = width_ + kToolBarWidth, h = height_ + kFrameBorder;
    if (rotateTime_ % 2 == 1) {
        w = width_ + (kFrameBorder + kToolBarWidth);
        h = std::max(height_, toolHigh_);
    }
    if (h < kMinWindowHeight) {
        if (rotateTime_ % 2 == 0) {
            mainV_->setFrame(
                Rect(0, kMinWindowHeight - (height_ + kFrameBorder), width_, height_ + kFrameBorder));
            toolV_->setFrame(Rect(width_, -10, 60, kMinWindowHeight));
        } else {
            mainV_->setFrame(Rect(0, kMinWindowHeight - height_, width_ + kFrameBorder, height_));
        }
        h = kMinWindowHeight;
    }
    resizeKeepingTop(w, h);
    if (follow) placement_->makeRoomBesideNeighbours();
    followPointer(follow, rotateTime_ % 2 == 0 ? toolHigh_ - 395 : 110);
    setphoneVCSizeDictWidth(width_, height_);
}

void ZVMainViewController::toolRotateActMouseFollow(bool follow) {
    sendMenuActAndToolAct(kDeviceControlRotateNotification);
    if (fullState_) {
        std::swap(width_, height_);
        rotateTime_ = (rotateTime_ + 1) % 4;
        fullScreenRotateNum(rotateTime_);
        return;
    }
    rotateTime_ = (rotateTime_ + 1) % 4;
    std::swap(width_, height_);
    standardLayout();
    Rect f = geometryBase();
    double x = f.x(), y = f.y();
    if (width_ > height_) {
        x = x - height_ / 2;
        y = y + height_ / 2 - y_ / 2 + 30 * changeSizeTime_;
    } else {
        x = x + width_ / 2;
        y = y - (width_ / 2 - y_ / 2 + 30 * changeSizeTime_);
    }
    double w, h;
    if (rotateTime_ % 2 == 0) {
        w = width_ + kToolBarWidth;
        h = height_ + kFrameBorder;
        if (h < kMinWindowHeight) {
            mainV_->setFrame(
                Rect(0, kMinWindowHeight - (height_ + kFrameBorder), width_, height_ + kFrameBorder));
            toolV_->setFrame(Rect(width_, -10, 60, kMinWindowHeight));
            h = kMinWindowHeight;
        }
    } else {
        w = width_ + (kFrameBorder + kToolBarWidth);
        if (f.height() > kMinWindowHeight) {
            mainV_->setFrame(Rect(0, kMinWindowHeight - height_, width_ + kFrameBorder, height_));
            h = kMinWindowHeight;
        } else {
            h = f.height();
        }
    }
    setWindowFrameOnScreen(Rect(x, y, w, h));
    if (follow) placement_->makeRoomBesideNeighbours();
    followPointer(follow, rotateTime_ % 2 == 0 ? toolHigh_ - 425 : 65);
    mainV_->rotateFrameNum(rotateTime_);
    setphoneVCSizeDictWidth(width_, height_);
}

void ZVMainViewController::fullScreenRotateNum(int64_t n) {
    Rect s = mainScreenFrame();
    multiple_ = 1;
    for (int64_t i = 0; i < fullNarrowTime_; ++i) multiple_ /= kStep;
    double m = multiple_;
    if (n % 2 == 0) {
        double k = height_ == 0 ? 0 : (s.height() - 20) / height_;
        fullFrame_ = Rect(((s.width() - 20) - m * k * width_) / 2, (s.height() - m * (s.height() - 20)) / 2,
                          m * k * width_, m * (s.height() - 20));
    } else {
        double k = width_ == 0 ? 0 : s.width() / width_;
        fullFrame_ = Rect((s.width() - m * k * width_ / 1.5) / 2, (s.height() - m * k * height_ / 1.5) / 2,
                          m * k * width_ / 1.5, m * k * height_ / 1.5);
    }
    mainV_->setFrame(fullFrame_);
    mainV_->rotateFrameNum(n);
}

void ZVMainViewController::fullScreenAct() {
    recordIsMainController_ = isMainControl_;
    setMainControl(false);
    beforeFullScreenSize_ = window_->frame().size;
    multiple_ = 1;
    fullNarrowTime_ = 0;
    toolV_->toolFullScreenState(true);
    mainV_->fullScreenHide(true, deviceType_);
    fullState_ = true;
    Rect s = mainScreenFrame();
    View* content = window_->contentView();
    content->setFrame(s);
    toolV_->setFrame(Rect(s.width() - 60, s.height() - 510, 60, 525));
    fullScreenRotateNum(rotateTime_);
    winBtnV_->setHidden(false);
    winBtnV_->customWVfullScreenBtnHide(true);
    winBtnV_->setFullScreenBtnState(false);
    winBtnV_->delegate = this;
    winBtnV_->setFrame(Rect(20, s.height() - 40, 300, 60));
    content->addSubview(winBtnV_);
    window_->toggleFullScreen();
    Application::shared().setMenuBarVisible(false);
}

void ZVMainViewController::NarrowActReduct(bool toggle) {
    // The native full screen ends first: until it has, the window's frame is the screen's and the
    // sizes set below would be overridden by the size the window had before full screen.
    if (toggle && window_->isFullScreen()) window_->toggleFullScreen();
    std::swap(width_, height_);
    Rect f = geometryBase();
    // A window that never was in full screen has no earlier size to go back to.
    if (beforeFullScreenSize_.width > 0 && beforeFullScreenSize_.height > 0)
        setWindowFrameOnScreen(Rect(f.x(), f.y(), beforeFullScreenSize_.width, beforeFullScreenSize_.height));
    rotateTime_ = (rotateTime_ + 3) % 4;
    if (toggle) window_->setOpaque(false);
    // The tool bar gets back the zoom level it put aside on entering full screen; a window laid
    // out afresh outside full screen (a new connection) keeps the level it has.
    if (fullState_) toolV_->toolFullScreenState(false);
    winBtnV_->setHidden(true);
    fullState_ = false;
    mainV_->fullScreenHide(false, deviceType_);
    toolRotateActMouseFollow(false);
    setMainViewLocation(std::to_string(grade_));
    setMainControl(recordIsMainController_);
    toolActIsHidden(recordIsToolHidden_);
    Application::shared().setMenuBarVisible(true);
}

void ZVMainViewController::toolActIsHidden(bool hide) {
    recordIsToolHidden_ = hide;
    Rect f = geometryBase();
    bool even = rotateTime_ % 2 == 0;
    // The phone view, its frame's border while it lies on its side, and the tool bar's room when shown.
    double w = width_ + ((even ? 0 : kFrameBorder) + (hide ? 0 : kToolBarWidth));
    setWindowFrameOnScreen(Rect(f.x(), f.y(), w, f.height()), true);
}

void ZVMainViewController::didExitFull(const Notification&) {
    if (!clickbtnclose_) return;
    window_->orderOut();
    clickbtnclose_ = false;
}

}  // namespace zv
