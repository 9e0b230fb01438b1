/*
 * Draws a group of three window buttons and turns their clicks into delegate calls. Hover is one
 * flag for the whole group: mouse events and activation notifications set it through
 * setMouseInside, which reloads the three images. What minimise and zoom do depends on
 * fullScreenBtnState_, true for a normal window. The observers capture this object, so they must
 * be removed before it goes away.
 */
#include "phone_window/CustomWindowButtonView.h"

#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
constexpr double kButtonSize = 15;

Button* makeButton(const Rect& frame, const std::string& tooltip, std::function<void()> action) {
    auto* b = new Button(frame);
    b->setBordered(false);
    b->setImageOnly(true);
    b->setToolTip(L(tooltip));
    b->setDisabledImage(Image::named("window_button_disabled"));
    b->setAction(std::move(action));
    return b;
}
}  // namespace

CustomWindowButtonView::CustomWindowButtonView(const Rect& frame) : ZorvelBaseView(frame) {
    fullScreenBtnState_ = true;
    closeButton = makeButton(Rect(0, 0, kButtonSize, kButtonSize), "关闭", [this] { closeWindow(); });
    addSubview(closeButton);
    minitButton = makeButton(Rect(20, 0, kButtonSize, kButtonSize), "最小化", [this] { minitWindow(); });
    addSubview(minitButton);
    zoomButton = makeButton(Rect(40, 0, kButtonSize, kButtonSize), "最大化", [this] { zoomWindow(); });
    // Zoom starts disabled and stays so until customWVfullScreenBtnHide(true) is called, which
    // enables the button despite its name.
    zoomButton->setEnabled(false);
    addSubview(zoomButton);
    refreshButtons();

    (void)Application::shared();  // the application-active notifications come from it
    // Activation changes drop the hover glyphs even when no mouseExited arrives. The next
    // mouseEntered brings them back.
    auto clearHover = [this](const Notification&) { setMouseInside(false); };
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, kApplicationWillBecomeActiveNotification, clearHover);
    nc.addObserver(this, kApplicationDidResignActiveNotification, clearHover);
    nc.addObserver(this, kWindowDidBecomeMainNotification, clearHover);
}

CustomWindowButtonView::~CustomWindowButtonView() { customWBVCancelRegisterNotifications(); }

void CustomWindowButtonView::customWBVCancelRegisterNotifications() {
    // Removes the three observers together. Called early, it leaves only the mouse events to
    // change the hover state.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void CustomWindowButtonView::customWVfullScreenBtnHide(bool enabled) { zoomButton->setEnabled(enabled); }

void CustomWindowButtonView::rotatNum(int64_t orientation) {
    // Rows are orientations, columns are close, minimise and zoom. The step of 20 leaves a gap of
    // 5 between buttons of 15. Orientation 1 stacks them with close at (0, 0) and zoom at (0, 40);
    // orientation 2 is the row of orientation 0 reversed, with close at (40, 0).
    static const Point kFrames[4][3] = {
        {{0, 0}, {20, 0}, {40, 0}},
        {{0, 0}, {0, 20}, {0, 40}},
        {{40, 0}, {20, 0}, {0, 0}},
        {{0, 40}, {0, 20}, {0, 0}},
    };
    if (orientation >= 0 && orientation <= 3) {
        const Point* f = kFrames[orientation];
        closeButton->setFrame(Rect(f[0].x, f[0].y, kButtonSize, kButtonSize));
        minitButton->setFrame(Rect(f[1].x, f[1].y, kButtonSize, kButtonSize));
        zoomButton->setFrame(Rect(f[2].x, f[2].y, kButtonSize, kButtonSize));
    }
    minitButton->setEnabled(true);
}

void CustomWindowButtonView::closeWindow() {
    if (delegate) delegate->closeAct();
}

void CustomWindowButtonView::minitWindow() {
    // In full screen the click is ignored, though the button stays enabled.
    if (fullScreenBtnState_ && delegate) delegate->minimizeAct();
}

void CustomWindowButtonView::zoomWindow() {
    // Entering full screen does not change the flag here; it turns false only through
    // setFullScreenBtnState(false).
    if (fullScreenBtnState_) {
        if (delegate) delegate->fullScreenAct();
        return;
    }
    // Set before the delegate is called, so the delegate already finds the normal-window state,
    // and set even when there is no delegate.
    fullScreenBtnState_ = true;
    if (delegate) delegate->NarrowActReduct(true);
}

void CustomWindowButtonView::mouseEntered(const MouseEvent&) { setMouseInside(true); }

void CustomWindowButtonView::mouseExited(const MouseEvent&) { setMouseInside(false); }

void CustomWindowButtonView::setMouseInside(bool inside) {
    mouseInside_ = inside;
    refreshButtons();
}

void CustomWindowButtonView::refreshButtons() {
    // The glyphs show on all three together while the pointer is anywhere over the group.
    const char* suffix = mouseInside_ ? "_hover" : "";
    closeButton->setImage(Image::named(std::string("window_close") + suffix));
    minitButton->setImage(Image::named(std::string("window_minimize") + suffix));
    zoomButton->setImage(Image::named(std::string("window_zoom") + suffix));
}

}  // namespace zv
