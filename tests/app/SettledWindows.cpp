#include "tests/app/SettledWindows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QRect>
#include <QWidget>
#include <QWindow>

#include "platform/ui/Desktop.h"
#include "platform/ui/Window.h"
#include "tests/peers/WindowManagerProbe.h"
#include "tests/support/TestSupport.h"

// Xlib last: its macros (None, Bool, Status ...) would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zvtest {

namespace {

// Qt's own connection, so that what Qt asked of the display is answered before these questions.
Display* qtDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

bool fullScreenOnDisplay(Display* d, ::Window id) {
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom fullScreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, id, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == fullScreen;
    }
    if (data) XFree(data);
    return found;
}

// Whether the X server shows the window mapped, at the place and size and in the full-screen
// state that Qt and the window believe it has. (Of a window in full screen Qt's widget may keep
// the place it had before; nothing reads it there.)
bool settled(Display* d, zv::Window* w, bool managed) {
    const auto id = static_cast<::Window>(w->winId());
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, id, &a) || a.map_state != IsViewable) return false;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, id, a.root, 0, 0, &x, &y, &child)) return false;
    const QRect shown(x, y, a.width, a.height);
    const bool fullScreen = w->isFullScreen();
    // Without a window manager a window in full screen covers the screen by itself, and nobody
    // marks it as being in full screen.
    return w->windowHandle()->geometry() == shown && w->geometry().size() == shown.size() &&
           (fullScreen || w->geometry().topLeft() == shown.topLeft()) &&
           (!managed || fullScreenOnDisplay(d, id) == fullScreen);
}

}  // namespace

bool waitForSettledWindows(double seconds) {
    Display* d = qtDisplay();
    if (!d) return true;
    // First the window manager deals with all Qt asked before; then Qt hears of the outcome.
    // Without one the X server carries out Qt's requests itself.
    const bool managed = zv::desktop::windowManagerRunning();
    static WindowManagerProbe probe(DisplayString(d));
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);  // a round trip: the server has all Qt asked before
    if (managed && !probe.ask(seconds)) return false;
    return waitUntil(
        [d, managed] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* w = qobject_cast<zv::Window*>(top);
                if (w && w->isVisible() && !settled(d, w, managed)) return false;
            }
            return true;
        },
        seconds);
}

}  // namespace zvtest
