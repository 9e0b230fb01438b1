#include "phone_window/ZorvelBaseWindow.h"

namespace zv {

ZorvelBaseWindow::ZorvelBaseWindow(const Rect& contentRect, unsigned styleMask, int backing, bool defer)
    : Window(contentRect, WindowStyle{true, true, false}) {
    // Whatever style was asked for, a phone window has no frame of its own.
    (void)styleMask;
    (void)backing;
    (void)defer;
    setAlphaValue(1.0);
    setOpaque(false);
    setBackgroundColor(Qt::transparent);
    canMove = true;
    awakeFromNib();
}

void ZorvelBaseWindow::awakeFromNib() { setOpaque(false); }

void ZorvelBaseWindow::setDelegate(ZorvelBaseWindowDelegate* delegate) {
    zvDelegate_ = delegate;
    Window::setDelegate(delegate);
}

void ZorvelBaseWindow::mouseDown(const MouseEvent& event) { initialLocation = event.locationInView; }

void ZorvelBaseWindow::mouseDragged(const MouseEvent& event) {
    // A window in full screen fills the screen: a drag on the black around the phone must not
    // shift it off the screen.
    if (canMove && !isFullScreen()) {
        const Rect f = frame();
        setFrameOrigin(Point{f.x() + event.locationInView.x - initialLocation.x,
                             f.y() + event.locationInView.y - initialLocation.y});
    }
    Window::mouseDragged(event);
}

void ZorvelBaseWindow::keyDown(const KeyEvent& event) {
    if (zvDelegate_) zvDelegate_->zorvelKeyDown(event);
}

}  // namespace zv
