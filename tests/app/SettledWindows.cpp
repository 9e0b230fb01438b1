#include "tests/app/SettledWindows.h"

#include <signal.h>

#include <QApplication>
#include <QGuiApplication>
#include <QRect>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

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

QString text(const QRect& r) {
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Whether the X server shows the window mapped, at the place and size and in the full-screen
// state that Qt and the window believe it has. (Of a window in full screen Qt's widget may keep
// the place it had before; nothing reads it there.) What differs goes into `why`.
bool settled(Display* d, zv::Window* w, bool managed, QString* why) {
    const auto id = static_cast<::Window>(w->winId());
    const QString name = QString("window \"%1\" (0x%2): ").arg(w->windowTitle()).arg(id, 0, 16);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, id, &a) || a.map_state != IsViewable) {
        *why = name + "not viewable on the X server";
        return false;
    }
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, id, a.root, 0, 0, &x, &y, &child)) {
        *why = name + "not on the screen";
        return false;
    }
    const QRect shown(x, y, a.width, a.height);
    const bool fullScreen = w->isFullScreen();
    const bool markedFullScreen = managed && fullScreenOnDisplay(d, id);
    // Without a window manager a window in full screen covers the screen by itself, and nobody
    // marks it as being in full screen.
    if (w->windowHandle()->geometry() == shown && w->geometry().size() == shown.size() &&
        (fullScreen || w->geometry().topLeft() == shown.topLeft()) &&
        (!managed || markedFullScreen == fullScreen))
        return true;
    *why = name + QString("the X server shows %1%2, Qt's window is at %3, the widget at %4, full screen %5")
                      .arg(text(shown), markedFullScreen ? " in full screen" : "",
                           text(w->windowHandle()->geometry()), text(w->geometry()),
                           fullScreen ? "wished" : "not wished");
    return false;
}

}  // namespace

::testing::AssertionResult waitForSettledWindows(double seconds) {
    Display* d = qtDisplay();
    if (!d) return ::testing::AssertionSuccess();
    // First the window manager deals with all Qt asked before; then Qt hears of the outcome.
    // Without one the X server carries out Qt's requests itself.
    const bool managed = zv::desktop::windowManagerRunning();
    static WindowManagerProbe probe(DisplayString(d));
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);  // a round trip: the server has all Qt asked before
    if (managed && !probe.ask(seconds))
        return ::testing::AssertionFailure()
               << "the window manager did not answer within " << seconds << " s";
    QString why;
    if (waitUntil(
            [d, managed, &why] {
                for (QWidget* top : QApplication::topLevelWidgets()) {
                    auto* w = qobject_cast<zv::Window*>(top);
                    if (w && w->isVisible() && !settled(d, w, managed, &why)) return false;
                }
                return true;
            },
            seconds))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why.toStdString();
}

void markFullScreenAsTheManagerDoes(QWidget* window) {
    Display* d = qtDisplay();
    if (!d || !window->testAttribute(Qt::WA_WState_Created)) return;
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom fullScreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(d, static_cast<::Window>(window->internalWinId()), state, XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&fullScreen), 1);
    XSync(d, False);
}

HeldUpWindowManager::HeldUpWindowManager() {
    const char* pid = getenv("ZV_WINDOW_MANAGER_PID");
    if (!pid || !qtDisplay()) return;
    pid_ = atoi(pid);
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) pid_ = 0;
}

HeldUpWindowManager::~HeldUpWindowManager() {
    if (pid_ <= 0) return;
    XSync(qtDisplay(), False);
    kill(pid_, SIGCONT);
}

}  // namespace zvtest
