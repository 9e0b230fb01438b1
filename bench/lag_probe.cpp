// Lag from a phone's screen to its window, for bench/run-scale-bench.
//
//   zv_bench_lag --phone DISPLAY --app DISPLAY [--serial SERIAL] [--seconds S]
//
// The phone's screen is phonescreen --animate: four colour quadrants with a black square sliding
// across the middle. The probe finds the window that shows it on the application's screen: with
// --serial the phone window whose title is the serial or ends in "(SERIAL)", which must be the
// only one and not covered by another window (other phones' windows may show anything); without
// it the top-left picture on the whole screen. It then reads one pixel row through the square on
// both screens, over and over, and notes when each screen first shows each position of the square.
// A position seen in the window is matched with the latest time the phone's screen showed it;
// the difference is the lag. Prints "lag samples N median M ms p90 P ms", then how often the
// probe read and how long each screen took to answer.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Rgb {
    int r, g, b;
};

Rgb pixel(const XImage* img, int x, int y) {
    const unsigned long p = XGetPixel(const_cast<XImage*>(img), x, y);
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
}
bool isRed(Rgb c) { return c.r > 190 && c.g < 70 && c.b < 70; }
bool isDark(Rgb c) { return c.r + c.g + c.b < 180; }

// The centre of the dark run in one row, or nothing.
std::optional<double> darkCentre(const XImage* row, int width) {
    double sum = 0;
    int n = 0;
    for (int x = 0; x < width; ++x)
        if (isDark(pixel(row, x, 0))) sum += x, ++n;
    if (n < 3) return std::nullopt;
    return sum / n;
}

struct Area {
    int x, y, w, h;
};

bool overlaps(const Area& a, const Area& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The phone's picture within `where` on the application's screen: from the first red pixel (its
// top-left quadrant, which the square may cross) to where red and dark give way.
std::optional<Area> findPicture(Display* d, Area where) {
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    const int x0 = std::max(where.x, 0), y0 = std::max(where.y, 0);
    const int W = std::min(where.x + where.w, a.width) - x0, H = std::min(where.y + where.h, a.height) - y0;
    if (W <= 0 || H <= 0) return std::nullopt;
    XImage* img = XGetImage(d, root, x0, y0, W, H, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    std::optional<Area> found;
    for (int y = 0; y < H && !found; ++y)
        for (int x = 0; x < W; ++x) {
            if (!isRed(pixel(img, x, y))) continue;
            int r = x, b = y;
            while (r + 1 < W && (isRed(pixel(img, r + 1, y)) || isDark(pixel(img, r + 1, y)))) ++r;
            while (b + 1 < H && (isRed(pixel(img, x, b + 1)) || isDark(pixel(img, x, b + 1)))) ++b;
            if (r - x > 20 && b - y > 20) found = Area{x0 + x, y0 + y, 2 * (r - x + 1), 2 * (b - y + 1)};
            break;
        }
    XDestroyImage(img);
    return found;
}

std::string windowTitle(Display* d, Window w) {
    static const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    static const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::string title;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == utf8 && format == 8) title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

struct Placed {
    Window w;
    Area area;  // on the root window
};

// The mapped top-level windows, bottom to top, with their titles (the bench's screen has no
// window manager, so they are the application's own).
void mappedWindows(Display* d, std::vector<Placed>& out, std::vector<std::string>& titles) {
    const Window root = DefaultRootWindow(d);
    Window r, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &r, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        out.push_back(
            {children[i], Area{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width}});
        titles.push_back(windowTitle(d, children[i]));
    }
    if (children) XFree(children);
}

bool titleNames(const std::string& title, const std::string& serial) {
    const std::string tail = "(" + serial + ")";
    return title == serial ||
           (title.size() >= tail.size() && title.compare(title.size() - tail.size(), tail.size(), tail) == 0);
}

// The phone window of `serial`: its picture, or why it cannot be read (yet). A window that
// stands over it (the application may put a later phone's window on the same place when the
// screen is full) is put beneath it: without a window manager the probe can raise it itself.
std::optional<Area> findPhoneWindowPicture(Display* d, const std::string& serial, std::string& why) {
    std::vector<Placed> windows;
    std::vector<std::string> titles;
    mappedWindows(d, windows, titles);
    int index = -1;
    for (size_t i = 0; i < windows.size(); ++i) {
        if (!titleNames(titles[i], serial)) continue;
        if (index >= 0) {
            why = "more than one window is titled for " + serial;
            return std::nullopt;
        }
        index = int(i);
    }
    if (index < 0) {
        why = "no window is titled for " + serial;
        return std::nullopt;
    }
    const Placed& phone = windows[size_t(index)];
    for (size_t i = size_t(index) + 1; i < windows.size(); ++i)
        if (overlaps(windows[i].area, phone.area)) {
            why = "the window of " + serial + " stays covered by the window \"" + titles[i] + "\"";
            XRaiseWindow(d, phone.w);
            XSync(d, False);
            return std::nullopt;
        }
    const auto picture = findPicture(d, phone.area);
    if (!picture) why = "the window of " + serial + " shows no phone picture";
    return picture;
}

struct Seen {
    double t;  // seconds since the start
    double x;  // square centre in phone pixels
};

// Times at which a screen first showed each new position of the square.
void noteChange(std::vector<Seen>& changes, double t, double x, double step) {
    if (changes.empty() || std::fabs(changes.back().x - x) >= step) changes.push_back({t, x});
}

}  // namespace

int main(int argc, char** argv) {
    std::string phoneName, appName, serial;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--phone")) phoneName = argv[i + 1];
        if (!std::strcmp(argv[i], "--app")) appName = argv[i + 1];
        if (!std::strcmp(argv[i], "--serial")) serial = argv[i + 1];
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    }
    Display* phone = XOpenDisplay(phoneName.c_str());
    Display* app = XOpenDisplay(appName.c_str());
    if (!phone || !app) {
        std::fprintf(stderr, "zv_bench_lag: cannot open the displays\n");
        return 2;
    }
    XWindowAttributes pa;
    XGetWindowAttributes(phone, DefaultRootWindow(phone), &pa);
    const int pw = pa.width, ph = pa.height;
    const int phoneRow = ph / 2 - 24;  // through the middle of the upper half of the 96-pixel square

    std::optional<Area> area;
    std::string why = "the phone's picture was not found on the application's screen";
    for (auto until = Clock::now() + std::chrono::seconds(20); !area && Clock::now() < until;) {
        area = serial.empty() ? findPicture(app, Area{0, 0, 1 << 15, 1 << 15})
                              : findPhoneWindowPicture(app, serial, why);
        if (!area) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!area) {
        std::printf("lag: %s\n", why.c_str());
        return 1;
    }
    const int appRow = area->y + int(std::lround(double(phoneRow) / ph * area->h));
    const double toPhone = double(pw) / area->w;

    std::vector<Seen> phoneChanges, appChanges;
    const auto start = Clock::now();
    auto now = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // A row is read as the server handles the request, some time within its round trip: each
    // reading counts at the middle of it. Busy servers show in the round trips printed.
    std::vector<double> phoneTrips, appTrips, periods;
    // `step`: the least move, in the row's own pixels, that counts as a new position (four phone pixels).
    auto readRow = [&](Display* d, int x, int y, int w, double step, std::vector<Seen>& changes,
                       std::vector<double>& trips) {
        const double before = now();
        XImage* row = XGetImage(d, DefaultRootWindow(d), x, y, w, 1, AllPlanes, ZPixmap);
        const double after = now();
        trips.push_back((after - before) * 1000);
        if (!row) return;
        if (auto c = darkCentre(row, w)) noteChange(changes, (before + after) / 2, *c, step);
        XDestroyImage(row);
    };
    for (double last = now(); now() < seconds;) {
        readRow(phone, 0, phoneRow, pw, 4, phoneChanges, phoneTrips);
        readRow(app, area->x, appRow, area->w, 4 / toPhone, appChanges, appTrips);
        const double t = now();
        periods.push_back((t - last) * 1000);
        last = t;
    }
    // Window pixels to phone pixels. The picture's edges found on the screen may be a pixel off,
    // which is several phone pixels (five at 1080x2340 in a 440-pixel window) and, for a square
    // that moves eight pixels a step, a step of lag or more: when the square has been at both
    // ends of its way on both screens, those ends tell the scale and the offset instead.
    const auto [phoneMin, phoneMax] = std::minmax_element(
        phoneChanges.begin(), phoneChanges.end(), [](const Seen& a, const Seen& b) { return a.x < b.x; });
    const auto [appMin, appMax] = std::minmax_element(appChanges.begin(), appChanges.end(),
                                                      [](const Seen& a, const Seen& b) { return a.x < b.x; });
    const bool bothEnds = !phoneChanges.empty() && !appChanges.empty() && phoneMin->x < 0.1 * pw &&
                          phoneMax->x > 0.9 * pw && appMin->x < 0.1 * area->w && appMax->x > 0.9 * area->w;
    const double scale = bothEnds ? (phoneMax->x - phoneMin->x) / (appMax->x - appMin->x) : toPhone;
    const double offset = bothEnds ? phoneMin->x - appMin->x * scale : 0;
    for (Seen& a : appChanges) a.x = a.x * scale + offset;
    // Each new position in the window against the time the phone's screen showed it: the
    // phone's position nearest to it within the half second before (the latest of equally near
    // ones). The window shows the phone smaller, so a position read there is only as exact as
    // one of its pixels is wide on the phone (five at 1080x2340 in a 440-pixel window): nearest,
    // not the first within a fixed distance, which could be the square's pass the other way.
    const double tolerance = std::max(5.0, 0.75 * scale);
    std::vector<double> lags;
    for (const Seen& a : appChanges) {
        const Seen* best = nullptr;
        for (auto p = phoneChanges.rbegin(); p != phoneChanges.rend(); ++p) {
            if (p->t > a.t) continue;
            if (a.t - p->t > 0.5) break;
            if (!best || std::fabs(p->x - a.x) < std::fabs(best->x - a.x)) best = &*p;
        }
        if (best && std::fabs(best->x - a.x) <= tolerance) lags.push_back((a.t - best->t) * 1000);
    }
    if (lags.size() < 10) {
        std::printf("lag: too few matches (%zu; phone changes %zu, window changes %zu)\n", lags.size(),
                    phoneChanges.size(), appChanges.size());
        return 1;
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto p90 = [](const std::vector<double>& v) { return v[v.size() * 9 / 10]; };
    const double lagMedian = median(lags), phoneMedian = median(phoneTrips), appMedian = median(appTrips),
                 periodMedian = median(periods);
    std::printf(
        "lag samples %zu median %.1f ms p90 %.1f ms; reads every %.2f ms (p90 %.2f), round trips "
        "phone screen %.2f ms (p90 %.2f) application screen %.2f ms (p90 %.2f); %.2f phone pixels a window "
        "pixel (%s)\n",
        lags.size(), lagMedian, p90(lags), periodMedian, p90(periods), phoneMedian, p90(phoneTrips),
        appMedian, p90(appTrips), scale, bothEnds ? "from the square's ends" : "from the picture's edges");
    return 0;
}
