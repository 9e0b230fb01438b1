// phonescreen: a phone's screen for tests and demos, drawn on an X display (normally an Xvfb).
//
//   phonescreen [--display NAME] [--events FILE] [--animate [--uneven]]
//
// Opens a borderless window covering the whole screen and paints four solid quadrants:
//   top left red (255,0,0), top right green (0,255,0),
//   bottom left blue (0,0,255), bottom right white (255,255,255).
// --display NAME  X display to use (default $DISPLAY)
// --animate       adds a black 96x96 square sliding across the middle, for watching the stream
//                 move (leave it off where pictures are checked); it steps every 33 ms
// --uneven        the square's steps come after uneven pauses instead (25 to 42 ms, the same
//                 sequence each run), so their moments drift against any fixed capture rate; a
//                 lag measured against a steady 30 fps capture would otherwise depend on how the
//                 two clocks happen to line up for the whole run
// --events FILE   appends one line per input event to FILE, flushed at once:
//                   ready W H          the window is up, painted and has the keyboard focus
//                   down X Y / up X Y  button 1 pressed / released at window position X, Y
//                   move X Y           pointer moved with a button held
//                   wheel up X Y / wheel down X Y
//                   button N down X Y / button N up X Y   other buttons
//                   key NAME           a key press, NAME as XKeysymToString gives it for the
//                                      server's current map and the shift state ("a", "A",
//                                      "Return", "Home", "XF86PowerOff", "U4E2D")
//                   release NAME       a key release, NAME as for "key"
// Runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

struct Options {
    std::string display;
    std::string eventsFile;
    bool animate = false;
    bool uneven = false;
};

FILE* gEvents = nullptr;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    if (!gEvents) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(gEvents, format, args);
    va_end(args);
    std::fputc('\n', gEvents);
    std::fflush(gEvents);
}

unsigned long pixelOf(Display* display, unsigned short r, unsigned short g, unsigned short b) {
    XColor colour{};
    colour.red = r * 257;
    colour.green = g * 257;
    colour.blue = b * 257;
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, DefaultColormap(display, DefaultScreen(display)), &colour);
    return colour.pixel;
}

// The key's symbol as the server maps it now. Xlib's own cached map (XLookupString) was seen to
// miss a key whose symbols had just been changed, which the agent does to type any character.
KeySym serverKeysym(Display* display, const XKeyEvent& key) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(key.keycode), 1, &perCode);
    if (!syms) return NoSymbol;
    KeySym plain = perCode > 0 ? syms[0] : NoSymbol;
    KeySym shifted = perCode > 1 ? syms[1] : NoSymbol;
    XFree(syms);
    if (!(key.state & ShiftMask)) return plain;
    if (shifted != NoSymbol) return shifted;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(plain, &lower, &upper);
    return upper;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--animate") {
            options.animate = true;
        } else if (arg == "--uneven") {
            options.uneven = true;
        } else if ((arg == "--events" || arg == "--display") && i + 1 < argc) {
            (arg == "--events" ? options.eventsFile : options.display) = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: phonescreen [--display NAME] [--events FILE] [--animate [--uneven]]\n");
            return 2;
        }
    }
    if (!options.eventsFile.empty()) {
        gEvents = std::fopen(options.eventsFile.c_str(), "a");
        if (!gEvents) {
            std::perror(options.eventsFile.c_str());
            return 1;
        }
    }
    Display* display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
    if (!display) {
        std::fprintf(stderr, "phonescreen: cannot open display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    int width = DisplayWidth(display, screen);
    int height = DisplayHeight(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | ButtonMotionMask |
                            KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, "phonescreen");
    GC gc = XCreateGC(display, window, 0, nullptr);
    const unsigned long quadrants[4] = {pixelOf(display, 255, 0, 0), pixelOf(display, 0, 255, 0),
                                        pixelOf(display, 0, 0, 255), pixelOf(display, 255, 255, 255)};
    const unsigned long black = BlackPixel(display, screen);
    const int half = width / 2, middle = height / 2, square = 96;
    int squareX = 0, squareStep = 8;
    std::minstd_rand pauses(1);

    auto paint = [&] {
        for (int q = 0; q < 4; ++q) {
            XSetForeground(display, gc, quadrants[q]);
            XFillRectangle(display, window, gc, q % 2 ? half : 0, q / 2 ? middle : 0,
                           q % 2 ? width - half : half, q / 2 ? height - middle : middle);
        }
        if (options.animate) {
            XSetForeground(display, gc, black);
            XFillRectangle(display, window, gc, squareX, middle - square / 2, square, square);
        }
    };

    XMapRaised(display, window);
    bool ready = false;
    while (true) {
        if (options.animate && XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            if (poll(&p, 1, options.uneven ? 25 + static_cast<int>(pauses() % 18) : 33) == 0) {
                squareX += squareStep;
                if (squareX < 0 || squareX + square > width) {
                    squareStep = -squareStep;
                    squareX += 2 * squareStep;
                }
                paint();
                XFlush(display);
                continue;
            }
        }
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case Expose:
                if (event.xexpose.count != 0) break;
                paint();
                if (!ready) {
                    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
                    XSync(display, False);
                    ready = true;
                    logLine("ready %d %d", width, height);
                }
                break;
            case ButtonPress:
            case ButtonRelease: {
                bool down = event.type == ButtonPress;
                const XButtonEvent& b = event.xbutton;
                if (b.button == Button1)
                    logLine("%s %d %d", down ? "down" : "up", b.x, b.y);
                else if ((b.button == Button4 || b.button == Button5) && down)
                    logLine("wheel %s %d %d", b.button == Button4 ? "up" : "down", b.x, b.y);
                else if (b.button != Button4 && b.button != Button5)
                    logLine("button %u %s %d %d", b.button, down ? "down" : "up", b.x, b.y);
                break;
            }
            case MotionNotify:
                logLine("move %d %d", event.xmotion.x, event.xmotion.y);
                break;
            case KeyPress:
            case KeyRelease: {
                const char* what = event.type == KeyPress ? "key" : "release";
                KeySym keysym = serverKeysym(display, event.xkey);
                const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
                if (name)
                    logLine("%s %s", what, name);
                else
                    logLine("%s 0x%lx", what, static_cast<unsigned long>(keysym));
                break;
            }
            default:
                break;
        }
    }
}
