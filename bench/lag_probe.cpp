// Lag from a phone's screen to its window, for bench/run-scale-bench.
//
//   zv_bench_lag --phone DISPLAY --app DISPLAY [--seconds S]
//
// The phone's screen is phonescreen --animate: four colour quadrants with a black square sliding
// across the middle. The probe finds the window that shows it on the application's screen (the
// top-left one when there are several), then reads one pixel row through the square on both
// screens, over and over, and notes when each screen first shows each position of the square.
// A position seen in the window is matched with the latest time the phone's screen showed it;
// the difference is the lag. Prints "lag samples N median M ms p90 P ms".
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

// The phone's picture on the application's screen: from the first red pixel (its top-left
// quadrant, which the square may cross) to where red and dark give way.
std::optional<Area> findPicture(Display* d) {
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    const int W = std::min(a.width, 3000), H = std::min(a.height, 2000);
    XImage* img = XGetImage(d, root, 0, 0, W, H, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    std::optional<Area> found;
    for (int y = 0; y < H && !found; ++y)
        for (int x = 0; x < W; ++x) {
            if (!isRed(pixel(img, x, y))) continue;
            int r = x, b = y;
            while (r + 1 < W && (isRed(pixel(img, r + 1, y)) || isDark(pixel(img, r + 1, y)))) ++r;
            while (b + 1 < H && (isRed(pixel(img, x, b + 1)) || isDark(pixel(img, x, b + 1)))) ++b;
            if (r - x > 20 && b - y > 20) found = Area{x, y, 2 * (r - x + 1), 2 * (b - y + 1)};
            break;
        }
    XDestroyImage(img);
    return found;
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
    std::string phoneName, appName;
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--phone")) phoneName = argv[i + 1];
        if (!std::strcmp(argv[i], "--app")) appName = argv[i + 1];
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
    const int phoneRow = ph / 2 - ph * 20 / 1280;  // through the upper half of the 96-pixel square

    std::optional<Area> area;
    for (auto until = Clock::now() + std::chrono::seconds(20); !area && Clock::now() < until;) {
        area = findPicture(app);
        if (!area) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!area) {
        std::printf("lag: the phone's picture was not found on the application's screen\n");
        return 1;
    }
    const int appRow = area->y + int(std::lround(double(phoneRow) / ph * area->h));
    const double toPhone = double(pw) / area->w;

    std::vector<Seen> phoneChanges, appChanges;
    const auto start = Clock::now();
    auto now = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    while (now() < seconds) {
        if (XImage* row =
                XGetImage(phone, DefaultRootWindow(phone), 0, phoneRow, pw, 1, AllPlanes, ZPixmap)) {
            if (auto c = darkCentre(row, pw)) noteChange(phoneChanges, now(), *c, 4);
            XDestroyImage(row);
        }
        if (XImage* row =
                XGetImage(app, DefaultRootWindow(app), area->x, appRow, area->w, 1, AllPlanes, ZPixmap)) {
            if (auto c = darkCentre(row, area->w)) noteChange(appChanges, now(), *c * toPhone, 4);
            XDestroyImage(row);
        }
    }
    // Each new position in the window against the latest time the phone's screen showed it.
    std::vector<double> lags;
    for (const Seen& a : appChanges) {
        for (auto p = phoneChanges.rbegin(); p != phoneChanges.rend(); ++p) {
            if (p->t > a.t) continue;
            if (a.t - p->t > 1.0) break;
            if (std::fabs(p->x - a.x) <= 5) {
                lags.push_back((a.t - p->t) * 1000);
                break;
            }
        }
    }
    if (lags.size() < 10) {
        std::printf("lag: too few matches (%zu; phone changes %zu, window changes %zu)\n", lags.size(),
                    phoneChanges.size(), appChanges.size());
        return 1;
    }
    std::sort(lags.begin(), lags.end());
    std::printf("lag samples %zu median %.1f ms p90 %.1f ms\n", lags.size(), lags[lags.size() / 2],
                lags[lags.size() * 9 / 10]);
    return 0;
}
