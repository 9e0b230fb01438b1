/*
 * Replaces Xlib's fatal error handling with records that callers poll. Protocol errors land in a
 * per-thread slot that take() reads and empties, while a lost connection sets the flag given to
 * open(). The handlers go in before the display is opened, and the exit handler is then set on
 * that display.
 */
#include "tests/peers/xscreen/XErrorTrap.h"

#include <mutex>

namespace zv {

namespace {

thread_local int gFirstError = 0;

int recordError(Display*, XErrorEvent* event) {
    // Later errors are dropped until take() empties the slot; a zero code becomes -1 so it still
    // counts as an error.
    if (gFirstError == 0) gFirstError = event->error_code ? event->error_code : -1;
    return 0;
}

// Returning from here lets Xlib go on to the display's exit handler.
int ignoreIoError(Display*) { return 0; }

void markBroken(Display*, void* userData) { static_cast<std::atomic<bool>*>(userData)->store(true); }

}  // namespace

void XErrorTrap::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(ignoreIoError);
    });
}

int XErrorTrap::take() {
    int code = gFirstError;
    gFirstError = 0;
    return code;
}

Display* XErrorTrap::open(const std::string& name, std::atomic<bool>* broken, std::string* error) {
    install();
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        *error = "cannot open display \"" + name + "\"";
        return nullptr;
    }
    *broken = false;
    XSetIOErrorExitHandler(display, markBroken, broken);
    return display;
}

}  // namespace zv
