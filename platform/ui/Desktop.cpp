#include "platform/ui/Desktop.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <set>
#include <string>

// Xlib comes last: its macros (None, Bool, Status ...) would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zv::desktop {

namespace {
std::optional<bool> g_otherActive;
std::optional<bool> g_compositor;
std::optional<bool> g_windowManager;

Display* x11Display() {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// The X windows of our own top-level widgets.
std::set<unsigned long> ownWindows() {
    std::set<unsigned long> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->testAttribute(Qt::WA_WState_Created) && w->internalWinId())
            out.insert(static_cast<unsigned long>(w->internalWinId()));
    return out;
}

// The window a window manager reports as active (_NET_ACTIVE_WINDOW); nullopt without one.
std::optional<Window> activeWindowOfManager(Display* d) {
    Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (prop == 0) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success)
        return std::nullopt;
    std::optional<Window> out;
    if (data && type == XA_WINDOW && format == 32 && count == 1) out = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return out;
}

// Whether w, or a window above it up to the root, is one of ours.
bool isOurs(Display* d, Window w, const std::set<unsigned long>& own) {
    for (int depth = 0; w != 0 && depth < 32; ++depth) {
        if (own.count(w)) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        if (parent == root) return false;
        w = parent;
    }
    return false;
}
}  // namespace

bool otherApplicationActive() {
    if (g_otherActive) return *g_otherActive;
    Display* d = x11Display();
    if (!d) return false;
    const auto own = ownWindows();
    if (auto active = activeWindowOfManager(d)) return *active != 0 && !isOurs(d, *active, own);
    // No window manager: the window with the input focus tells.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return false;
    return !isOurs(d, focus, own);
}

bool compositorRunning() {
    if (g_compositor) return *g_compositor;
    Display* d = x11Display();
    if (!d) return true;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    Atom selection = XInternAtom(d, name.c_str(), False);
    return XGetSelectionOwner(d, selection) != None;
}

bool windowManagerRunning() {
    if (g_windowManager) return *g_windowManager;
    Display* d = x11Display();
    // Offscreen nobody but the window itself sets a size for full screen.
    if (!d) return QGuiApplication::platformName() != "offscreen";
    // A window manager names a window of its own on the root window, and that window names
    // itself (a stale name left by one that ended does not).
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0) return false;
    auto windowIn = [d, check](Window w) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window out = 0;
        if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            data && type == XA_WINDOW && format == 32 && count == 1)
            out = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
        return out;
    };
    const Window named = windowIn(DefaultRootWindow(d));
    if (named == 0) return false;
    // Asking a window that is gone must not end the application with an X error.
    auto* old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool alive = windowIn(named) == named;
    XSync(d, False);
    XSetErrorHandler(old);
    return alive;
}

bool focusWithoutRaising(QWidget* window) {
    Display* d = x11Display();
    if (!d || !window || !window->isWindow() || !window->isVisible() || window->isMinimized() ||
        !window->testAttribute(Qt::WA_WState_Created))
        return false;
    const auto id = static_cast<::Window>(window->internalWinId());
    XWindowAttributes attributes{};
    if (id == 0 || !XGetWindowAttributes(d, id, &attributes) || attributes.map_state != IsViewable) return false;
    XSetInputFocus(d, id, RevertToParent, CurrentTime);
    XFlush(d);
    return true;
}

void setOtherApplicationActiveForTesting(std::optional<bool> answer) { g_otherActive = answer; }

void setCompositorRunningForTesting(std::optional<bool> answer) { g_compositor = answer; }

void setWindowManagerRunningForTesting(std::optional<bool> answer) { g_windowManager = answer; }

}  // namespace zv::desktop
