/*
 * Opens its own X connection with a tiny window and times a question and answer against a window
 * manager. The constructor prepares the connection, window and atoms, and ask() drops old events,
 * sends the question and polls for the property change on that window. Without a connection the
 * atoms and window stay 0 and ask() returns false at once.
 */
#include "tests/peers/WindowManagerProbe.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace zvtest {

WindowManagerProbe::WindowManagerProbe(const std::string& display) {
    own_ = XOpenDisplay(display.c_str());
    if (!own_) return;
    window_ = XCreateSimpleWindow(own_, DefaultRootWindow(own_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(own_, window_, PropertyChangeMask);
    request_ = XInternAtom(own_, "_NET_REQUEST_FRAME_EXTENTS", False);
    extents_ = XInternAtom(own_, "_NET_FRAME_EXTENTS", False);
    // The round trip makes the server create the window before another connection can name it in a
    // question.
    XSync(own_, False);
}

WindowManagerProbe::~WindowManagerProbe() {
    if (own_) XCloseDisplay(own_);
}

bool WindowManagerProbe::ask(double seconds, _XDisplay* via) {
    if (!own_) return false;
    // An answer to an earlier question that came too late is no answer to this one.
    XSync(own_, False);
    while (XPending(own_)) {
        XEvent stale;
        XNextEvent(own_, &stale);
    }
    Display* sender = via ? via : own_;
    XEvent question{};
    question.xclient.type = ClientMessage;
    question.xclient.window = window_;
    question.xclient.message_type = request_;
    question.xclient.format = 32;
    // Goes to the root window with the substructure masks, which is where a window manager
    // listens.
    XSendEvent(sender, DefaultRootWindow(sender), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &question);
    XFlush(sender);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        while (XPending(own_)) {
            XEvent e;
            XNextEvent(own_, &e);
            if (e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == extents_)
                return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(own_), POLLIN, 0};
        // Sleeps at most 50 ms a turn: with 120 ms left, about 50, 50 and 20.
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
}

}  // namespace zvtest
