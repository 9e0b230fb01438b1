// The application from the outside: started as a user starts it, watched through its screen
// (screenshots of its X display) and driven by pointer clicks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QJsonArray>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/e2e/AgentPort.h"
#include "tests/e2e/AppOnScreen.h"
#include "tests/e2e/ScreenPicture.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zvtest::expectSameLayout;
using zvtest::findWindow;
using zvtest::Geometry;
using zvtest::near;
using zvtest::Quadrants;
using zvtest::quadrantsIn;
using zvtest::run;
using zvtest::screenshot;

namespace {

constexpr const char* kSerial = "E2E0001";

class ApplicationEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = zvtest::makeTempDir("e2e");
        ASSERT_TRUE(zvtest::waitForFreeAgentPort()) << "port 18858 stays taken";
        std::string error;
        ASSERT_TRUE(phoneX_.start(&error)) << error;
        events_ = work_ + "/phone-events.log";
        ASSERT_TRUE(phoneScreen_.start(
            {zvtest::binFolder() + "/phonescreen", "--display", phoneX_.display(), "--events", events_}, {},
            work_ + "/phonescreen.out", &error))
            << error;
        ASSERT_TRUE(zvtest::waitUntil(
            [&] { return zvtest::readFile(events_).find("ready") != std::string::npos; }, 20));

        ASSERT_TRUE(adb_.start(work_ + "/adb", &error)) << error;
        zvtest::FakeAdb::Phone phone;
        phone.serial = kSerial;
        phone.model = "E2E Phone";
        phone.env["DISPLAY"] = phoneX_.display();
        ASSERT_TRUE(adb_.addPhone(phone));

        ASSERT_TRUE(app_.start(work_, work_ + "/home",
                               {"ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adb_.port())}, &error))
            << error;
    }
    void TearDown() override {
        app_.stop(HasFailure());
        adb_.stop();
        phoneScreen_.stop();
    }

    std::string shot(const std::string& name) { return zvtest::artifactFolder() + "/e2e-" + name + ".png"; }
    QImage appScreen(const std::string& name) { return app_.screen(name); }
    bool rowStateIs(const std::string& picture) { return app_.rowStateIs(picture); }
    void clickAt(int x, int y) { app_.clickAt(x, y); }
    void clickStartStop() {
        auto main = findWindow("^Zorvel$");
        ASSERT_TRUE(main);
        using Screen = zvtest::ApplicationOnScreen;
        clickAt(main->x + Screen::kStartStopX, Screen::contentTop(*main) + Screen::kRowCentreY);
    }
    // Waits until the phone window shows the phone's four quadrants; returns its geometry.
    std::optional<Geometry> waitForMirroredPhone(const std::string& name, Quadrants* seen) {
        std::optional<Geometry> g;
        bool ok = zvtest::waitUntil(
            [&] {
                g = findWindow(kSerial);
                if (!g) return false;
                QImage img = appScreen(name);
                *seen = quadrantsIn(img, *g);
                return seen->complete(500);
            },
            90);
        return ok ? g : std::nullopt;
    }

    std::string work_;
    std::string events_;
    zvtest::XvfbSession phoneX_{720, 1280};
    zvtest::PeerProcess phoneScreen_;
    zvtest::ApplicationOnScreen app_;
    zvtest::FakeAdb adb_;
};

TEST_F(ApplicationEndToEnd, MirrorsThePhoneClicksItStopsAndRestarts) {
    // Connected: the phone window shows what the phone's display shows, the row is green.
    Quadrants app;
    auto phoneWindow = waitForMirroredPhone("connected", &app);
    ASSERT_TRUE(phoneWindow) << "no phone window with the phone's picture";
    QImage phoneImg = screenshot(phoneX_.display(), shot("phone-display"));
    Quadrants phone = quadrantsIn(phoneImg, {0, 0, phoneImg.width(), phoneImg.height()});
    ASSERT_TRUE(phone.complete(1000));
    expectSameLayout(app, phone);
    EXPECT_TRUE(zvtest::waitUntil([&] { return rowStateIs("div_connected"); }, 30))
        << "row not shown connected";
    EXPECT_NE(
        zvtest::readFile(work_ + "/home/state/Logs/zorvel/" + kSerial).find("进入到deviceConnSuccess的回调"),
        std::string::npos);

    // Nothing composites this X server: beside the phone's outline the phone window shows what
    // lies behind it (the main window, moved there for the look), not black.
    auto main = findWindow("^Zorvel$");
    ASSERT_TRUE(main);
    auto moveMain = [&](int x, int y) {
        run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Zorvel$", "windowmove",
             std::to_string(x), std::to_string(y)});
    };
    moveMain(phoneWindow->x, phoneWindow->y);
    ASSERT_TRUE(zvtest::waitUntil([&] { return findWindow("^Zorvel$")->x == phoneWindow->x; }, 10));
    run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", kSerial, "windowraise"});
    QImage behind;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            behind = appScreen("shaped-window");
            return quadrantsIn(behind, *phoneWindow).complete(500);  // the phone window is on top
        },
        10));
    for (auto [x, y] :
         {std::pair{phoneWindow->x + 1, phoneWindow->y + 1},
          std::pair{phoneWindow->x + phoneWindow->w - 4, phoneWindow->y + phoneWindow->h / 2}}) {
        QRgb c = behind.pixel(x, y);
        EXPECT_GT(qRed(c) + qGreen(c) + qBlue(c), 300)
            << "black at " << x << "," << y << " outside the phone";
    }
    moveMain(main->x, main->y);
    ASSERT_TRUE(zvtest::waitUntil([&] { return findWindow("^Zorvel$")->x == main->x; }, 10));

    // A click on the green (top-right) quadrant reaches the phone as a press in its top right.
    QImage img = appScreen("before-click");
    Quadrants before = quadrantsIn(img, *phoneWindow);
    (void)before;
    int gx = 0, gy = 0;
    long n = 0;
    for (int y = phoneWindow->y; y < phoneWindow->y + phoneWindow->h; ++y)
        for (int x = phoneWindow->x; x < phoneWindow->x + phoneWindow->w; ++x)
            if (x >= 0 && y >= 0 && x < img.width() && y < img.height() && near(img.pixel(x, y), 0, 255, 0))
                gx += x, gy += y, ++n;
    ASSERT_GT(n, 0);
    clickAt(static_cast<int>(gx / n), static_cast<int>(gy / n));
    ASSERT_TRUE(
        zvtest::waitUntil([&] { return zvtest::readFile(events_).find("down ") != std::string::npos; }, 20))
        << "the phone saw no press";
    std::istringstream ev(zvtest::readFile(events_).substr(zvtest::readFile(events_).find("down ")));
    std::string word;
    int px = -1, py = -1;
    ev >> word >> px >> py;
    EXPECT_GT(px, 360);
    EXPECT_LT(py, 640);

    // A key typed over the phone window reaches the phone as that key.
    run({"/usr/bin/xdotool", "key", "a"});
    EXPECT_TRUE(
        zvtest::waitUntil([&] { return zvtest::readFile(events_).find("key a") != std::string::npos; }, 20))
        << "the phone saw no key: " << zvtest::readFile(events_);

    // Stopped: the window goes away and the row shows ready.
    clickStartStop();
    EXPECT_TRUE(zvtest::waitUntil([&] { return !findWindow(kSerial); }, 20)) << "phone window still shown";
    EXPECT_TRUE(zvtest::waitUntil([&] { return rowStateIs("div_ready"); }, 20)) << "row not shown ready";
    appScreen("stopped");

    // Started again: the window comes back with the phone's picture and the row is green again.
    clickStartStop();
    Quadrants again;
    EXPECT_TRUE(waitForMirroredPhone("restarted", &again)) << "no picture after the restart";
    EXPECT_TRUE(zvtest::waitUntil([&] { return rowStateIs("div_connected"); }, 30))
        << "row not connected again";
    expectSameLayout(again, phone);

    // The agent dies: the phone window shows its not-connected overlay and the row shows failed.
    QJsonArray processes = adb_.phone(kSerial).value("processes").toArray();
    int killed = 0;
    for (const auto& p : processes) {
        QJsonObject o = p.toObject();
        if (o.value("name").toString().contains("kavrid") && o.contains("real_pid")) {
            kill(o.value("real_pid").toInt(), SIGKILL);
            ++killed;
        }
    }
    ASSERT_GT(killed, 0) << "no agent ran on the phone";
    EXPECT_TRUE(zvtest::waitUntil([&] { return rowStateIs("div_defeat"); }, 30)) << "row not shown failed";
    auto stillThere = findWindow(kSerial);
    ASSERT_TRUE(stillThere) << "the phone window went away with its stream";
    Quadrants lost = quadrantsIn(appScreen("stream-lost"), *stillThere);
    EXPECT_LT(lost.red.count + lost.green.count + lost.blue.count, 500)
        << "the picture stayed after the stream ended";
}

}  // namespace
