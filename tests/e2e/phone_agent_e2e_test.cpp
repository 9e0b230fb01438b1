// The application with the phone agent as a phone runs it: the fake adb's phone records its
// screen (an X server with phonescreen) with its own screenrecord, or screencap before Android 5,
// takes touches in its touch device and keys through its input tool, turns its display, and
// runs ARM builds under qemu-user. The application is build/bin/zorvel on an X server of its own.
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <chrono>
#include <optional>
#include <sstream>

#include "platform/Dispatch.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/AppOnScreen.h"
#include "tests/e2e/ScreenPicture.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

// Last: Xlib's macros (None, Bool, Status) clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using zvtest::findWindow;
using zvtest::Geometry;
using zvtest::near;
using zvtest::Quadrants;
using zvtest::quadrantsIn;
using zvtest::run;

namespace {

// A phone of the fake adb with its own X server as its screen.
struct Phone {
    std::string serial;
    zvtest::XvfbSession x;
    zvtest::PeerProcess screen;
    std::string events;

    Phone(std::string s, int w, int h) : serial(std::move(s)), x(w, h) {}
    bool startScreen(const std::string& work, bool animate, std::string* error) {
        if (x.display().empty() && !x.start(error)) return false;
        events = work + "/" + serial + "-events.log";
        std::vector<std::string> argv = {zvtest::binFolder() + "/phonescreen", "--display", x.display(), "--events",
                                         events};
        if (animate) argv.push_back("--animate");
        if (!screen.start(argv, {}, work + "/" + serial + "-phonescreen.out", error)) return false;
        return zvtest::waitUntil([&] { return zvtest::readFile(events).find("ready") != std::string::npos; }, 20);
    }
    // The first "down X Y" phonescreen logged after `from` lines.
    std::optional<std::pair<int, int>> press(size_t from = 0) const {
        std::istringstream in(zvtest::readFile(events));
        size_t index = 0;
        for (std::string line; std::getline(in, line); ++index) {
            int x, y;
            if (index >= from && std::sscanf(line.c_str(), "down %d %d", &x, &y) == 2) return std::pair{x, y};
        }
        return std::nullopt;
    }
    size_t eventCount() const {
        std::string text = zvtest::readFile(events);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

// The part of the application's screen that a window covers, read straight from the X server
// (a screenshot through a separate program takes too long to follow a moving picture).
class WindowGrabber {
  public:
    explicit WindowGrabber(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~WindowGrabber() {
        if (display_) XCloseDisplay(display_);
    }
    QImage grab(const Geometry& g) {
        if (!display_) return {};
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), g.x, g.y, static_cast<unsigned>(g.w),
                                  static_cast<unsigned>(g.h), AllPlanes, ZPixmap);
        if (!image) return {};
        QImage out(g.w, g.h, QImage::Format_RGB32);
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x) out.setPixel(x, y, static_cast<QRgb>(XGetPixel(image, x, y)) | 0xff000000u);
        XDestroyImage(image);
        return out;
    }

  private:
    Display* display_;
};

// Where the phone's picture lies in a window: the box around its red, green and blue quadrants
// (every side of the picture has one of them; the phone's frame has white keys), left of the
// tool bar (which another window may stand over). The picture's outermost pixels blend with the
// phone's frame and may be left out: the box is at most a pixel short on each side.
std::optional<Geometry> pictureIn(const QImage& img, const Geometry& window) {
    constexpr int kToolBarWidth = 60;
    int minX = INT32_MAX, minY = INT32_MAX, maxX = -1, maxY = -1;
    for (int y = std::max(0, window.y); y < std::min(img.height(), window.y + window.h); ++y)
        for (int x = std::max(0, window.x); x < std::min(img.width(), window.x + window.w - kToolBarWidth); ++x) {
            QRgb c = img.pixel(x, y);
            if (near(c, 255, 0, 0) || near(c, 0, 255, 0) || near(c, 0, 0, 255)) {
                minX = std::min(minX, x), minY = std::min(minY, y);
                maxX = std::max(maxX, x), maxY = std::max(maxY, y);
            }
        }
    if (maxX < minX + 20 || maxY < minY + 20) return std::nullopt;
    return Geometry{minX, minY, maxX - minX + 1, maxY - minY + 1};
}

class PhoneAgentEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = zvtest::makeTempDir("e2e-agent");
        ASSERT_TRUE(zvtest::waitForFreeAgentPort()) << "port 18858 stays taken";
        std::string error;
        ASSERT_TRUE(adb_.start(work_ + "/adb", &error)) << error;
    }
    void TearDown() override {
        app_.stop(HasFailure());
        adb_.stop();
    }
    void addPhone(Phone& phone, zvtest::FakeAdb::Phone settings, bool animate, const QJsonObject& configured = {}) {
        std::string error;
        ASSERT_TRUE(phone.startScreen(work_, animate, &error)) << error;
        settings.serial = phone.serial;
        settings.env["DISPLAY"] = phone.x.display();
        ASSERT_TRUE(adb_.addPhone(settings));
        QJsonObject all = configured;
        all.insert("display", QString("%1x%2").arg(phone.x.width()).arg(phone.x.height()));
        ASSERT_TRUE(adb_.configure(phone.serial, all));
    }
    void startApp() {
        std::string error;
        ASSERT_TRUE(app_.start(work_, work_ + "/home",
                               {"ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adb_.port())}, &error))
            << error;
    }
    // Waits until the phone's window shows the four quadrants laid out as `expected` has them
    // (centroids relative to the picture); returns the window.
    std::optional<Geometry> waitForPicture(const std::string& serial, const std::string& name,
                                           const Quadrants* expected = nullptr) {
        std::optional<Geometry> g;
        bool ok = zvtest::waitUntil(
            [&] {
                g = findWindow(serial);
                if (!g) return false;
                Quadrants q = quadrantsIn(app_.screen(name), *g);
                return q.complete(300) && (!expected || zvtest::sameLayout(q, *expected));
            },
            90);
        return ok ? g : std::nullopt;
    }
    // Clicks the window at a point of the phone's picture (fractions of it) and returns where
    // the phone saw the press, with the point of the phone's screen the click aimed at.
    struct Aim {
        std::optional<std::pair<int, int>> seen;
        double x = 0, y = 0;
    };
    Aim clickPicture(Phone& phone, const Geometry& window, double fx, double fy, int phoneW, int phoneH) {
        Aim aim;
        auto picture = pictureIn(app_.screen("aim"), window);
        if (!picture) return aim;
        const int cx = picture->x + static_cast<int>(fx * picture->w), cy = picture->y + static_cast<int>(fy * picture->h);
        // The pixel's middle, as a share of the picture, on the phone's screen.
        aim.x = (cx - picture->x + 0.5) * phoneW / picture->w;
        aim.y = (cy - picture->y + 0.5) * phoneH / picture->h;
        const size_t before = phone.eventCount();
        app_.clickAt(cx, cy);
        zvtest::waitUntil([&] { return phone.press(before).has_value(); }, 20);
        aim.seen = phone.press(before);
        return aim;
    }

    std::string work_;
    zvtest::ApplicationOnScreen app_;
    zvtest::FakeAdb adb_;
};

TEST_F(PhoneAgentEndToEnd, AStillPhoneStaysMirroredTakesTouchesAndKeysAndTurnsItsWindow) {
    Phone phone("AGENT0001", 360, 640);
    zvtest::FakeAdb::Phone settings;
    settings.sdk = 30;
    addPhone(phone, settings, false);
    startApp();
    auto window = waitForPicture(phone.serial, "agent-mirrored");
    ASSERT_TRUE(window) << "no phone window with the phone's picture";
    ASSERT_TRUE(zvtest::waitUntil([&] { return app_.rowStateIs("div_connected"); }, 30));

    // A click lands within 3 pixels of the point of the phone's screen it aimed at.
    for (auto [fx, fy] : {std::pair{0.3, 0.6}, std::pair{0.8, 0.15}}) {
        Aim aim = clickPicture(phone, *window, fx, fy, 360, 640);
        ASSERT_TRUE(aim.seen) << "the phone saw no press";
        EXPECT_NEAR(aim.seen->first, aim.x, 3);
        EXPECT_NEAR(aim.seen->second, aim.y, 3);
    }
    // Keys and text typed over the window reach the phone.
    run({"/usr/bin/xdotool", "type", "Hi"});
    run({"/usr/bin/xdotool", "key", "Return"});
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            std::string ev = zvtest::readFile(phone.events);
            return ev.find("key H") != std::string::npos && ev.find("key i") != std::string::npos &&
                   ev.find("key Return") != std::string::npos;
        },
        30))
        << zvtest::readFile(phone.events);

    // A minute of a screen that does not change: the phone stays mirrored and connected. Every
    // end of a stream is in the application's log at once; the row, read from a screenshot, is
    // looked at every five seconds.
    const auto streamEnded = [&] {
        return zvtest::readFile(work_ + "/zorvel.log").find("链接关闭") != std::string::npos;
    };
    auto nextLook = std::chrono::steady_clock::now();
    bool rowLeft = false;
    EXPECT_FALSE(zvtest::waitUntil(
        [&] {
            if (streamEnded()) return true;
            if (std::chrono::steady_clock::now() < nextLook) return false;
            nextLook = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            rowLeft = !app_.rowStateIs("div_connected");
            return rowLeft;
        },
        60))
        << "the still phone's stream ended within the minute";
    ASSERT_FALSE(rowLeft) << "the still phone lost its connection";
    ASSERT_TRUE(app_.rowStateIs("div_connected")) << "the still phone lost its connection";
    EXPECT_TRUE(quadrantsIn(app_.screen("agent-still-minute"), *window).complete(300));
    EXPECT_EQ(zvtest::readFile(work_ + "/zorvel.log").find("链接关闭"), std::string::npos);

    // The phone turns on its side: the window follows with the turned picture, wider than high.
    ASSERT_TRUE(adb_.configure(phone.serial, {{"rotation", 1}}));
    // The display turned a quarter: what was the panel's right edge is on top.
    Quadrants turned;
    turned.green = {1, 0.25, 0.25};
    turned.white = {1, 0.75, 0.25};
    turned.red = {1, 0.25, 0.75};
    turned.blue = {1, 0.75, 0.75};
    window = waitForPicture(phone.serial, "agent-turned", &turned);
    ASSERT_TRUE(window) << "the window did not show the turned picture";
    auto picture = pictureIn(app_.screen("agent-turned-picture"), *window);
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->w, picture->h);
    EXPECT_TRUE(zvtest::waitUntil([&] { return app_.rowStateIs("div_connected"); }, 30));
    // And a click on the turned picture lands where the phone shows what was clicked: its red
    // quadrant, the natural screen's top left, is now at the bottom left.
    Aim aim = clickPicture(phone, *window, 0.25, 0.75, 640, 360);
    ASSERT_TRUE(aim.seen);
    EXPECT_LT(aim.seen->first, 180);
    EXPECT_LT(aim.seen->second, 320);
    // Mapped back through the turn: natural x = width - logical y, natural y = logical x.
    EXPECT_NEAR(aim.seen->first, 360 - aim.y, 3);
    EXPECT_NEAR(aim.seen->second, aim.x, 3);
}

TEST_F(PhoneAgentEndToEnd, ARecorderThatStopsEveryTenSecondsLeavesNoGapLongerThanASecond) {
    Phone phone("AGENT0002", 360, 640);
    zvtest::FakeAdb::Phone settings;
    settings.sdk = 30;
    addPhone(phone, settings, true, {{"screenrecord_limit", 10}});
    startApp();
    auto window = waitForPicture(phone.serial, "agent-moving");
    ASSERT_TRUE(window);
    WindowGrabber grabber(app_.display());
    using Clock = std::chrono::steady_clock;
    QImage last = grabber.grab(*window);
    Clock::time_point changed = Clock::now(), lastGrab = changed;
    double longestGap = 0;
    const auto until = Clock::now() + std::chrono::seconds(25);
    int grabs = 0;
    while (Clock::now() < until) {
        QImage now = grabber.grab(*window);
        const Clock::time_point at = Clock::now();
        ++grabs;
        if (at - lastGrab > std::chrono::milliseconds(250)) {
            // This test itself was held up: what happened meanwhile was not seen.
            changed = at;
        } else if (now != last) {
            longestGap = std::max(longestGap, std::chrono::duration<double>(at - changed).count());
            changed = at;
        }
        last = now;
        lastGrab = at;
        zv::dispatch::sleepFor(0.03);  // about thirty looks a second
    }
    EXPECT_GT(grabs, 100);
    EXPECT_LE(longestGap, 1.0) << "the picture stood still that long";
    size_t runs = 0;
    for (const std::string& call : adb_.calls(phone.serial)) runs += call.rfind("screenrecord", 0) == 0;
    EXPECT_GE(runs, 3u) << "the phone's recorder did not stop and start again";
    EXPECT_TRUE(app_.rowStateIs("div_connected"));
    EXPECT_EQ(zvtest::readFile(work_ + "/zorvel.log").find("链接关闭"), std::string::npos);
}

// An Android 4.4 phone (screencap pictures through the agent's own encoder) and an arm64 phone
// (the arm64 build under qemu-user) side by side: both mirrored, both take clicks.
TEST_F(PhoneAgentEndToEnd, OldAndArmPhonesAreMirroredAndTakeClicks) {
    Phone old("AGENT0019", 360, 640), arm("AGENT0064", 360, 640);
    zvtest::FakeAdb::Phone oldSettings, armSettings;
    oldSettings.sdk = 19;
    armSettings.sdk = 29;
    armSettings.abi = "arm64-v8a";
    addPhone(old, oldSettings, false);
    addPhone(arm, armSettings, false);
    startApp();
    // Both mirrored first: a window that connects later may be placed over the other's picture.
    for (Phone* phone : {&old, &arm})
        ASSERT_TRUE(waitForPicture(phone->serial, "agent-" + phone->serial)) << phone->serial << ": no picture";
    for (Phone* phone : {&old, &arm}) {
        SCOPED_TRACE(phone->serial);
        run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", phone->serial, "windowraise"});
        auto window = waitForPicture(phone->serial, "agent-raised-" + phone->serial);
        ASSERT_TRUE(window) << "no picture once raised";
        Aim aim = clickPicture(*phone, *window, 0.7, 0.3, phone->x.width(), phone->x.height());
        ASSERT_TRUE(aim.seen) << "the phone saw no press";
        EXPECT_NEAR(aim.seen->first, aim.x, 3);
        EXPECT_NEAR(aim.seen->second, aim.y, 3);
    }
    size_t screencaps = 0;
    for (const std::string& call : adb_.calls(old.serial)) screencaps += call.rfind("screencap", 0) == 0;
    EXPECT_GT(screencaps, 0u);
    const QJsonArray processes = adb_.phone(arm.serial).value("processes").toArray();
    bool emulated = false;
    for (const QJsonValue& p : processes) {
        const int pid = p.toObject().value("real_pid").toInt();
        if (pid > 0) emulated = emulated || zvtest::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("qemu-aarch64") != std::string::npos;
    }
    EXPECT_TRUE(emulated) << "the arm64 phone's agent did not run under qemu-aarch64";
}

}  // namespace
