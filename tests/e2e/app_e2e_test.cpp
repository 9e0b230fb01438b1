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

#include "platform/Process.h"
#include "platform/ui/Image.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/ScreenPicture.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zvtest::expectSameLayout;
using zvtest::Geometry;
using zvtest::near;
using zvtest::Quadrants;
using zvtest::quadrantsIn;

namespace {

constexpr const char* kSerial = "E2E0001";
// The main window's content is 560 x 420, below the menu bar; the phone table fills it above a
// 52-point button bar, its first row 60 high at the top. Positions inside the content, from its
// top-left corner.
constexpr int kContentHeight = 420;
constexpr int kStateImageX = 84, kStateImageTop = 18, kStateImageSize = 24, kRowCentreY = 30;
constexpr int kStartStopX = 560 - 204 + 8 + 45;

std::string binFolder() { return fs::canonical("/proc/self/exe").parent_path().string(); }
std::string artifactFolder() {
    std::string dir = fs::path(binFolder()).parent_path().string() + "/test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// Runs a tool on the application's display and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
    zv::Process p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (!p.launch()) return {};
    std::string out = p.readToEnd();
    p.waitForExit();
    return out;
}

// The visible window whose name matches, as the X server places it.
std::optional<Geometry> findWindow(const std::string& name) {
    std::istringstream ids(run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}));
    std::string id;
    if (!(ids >> id)) return std::nullopt;
    std::istringstream shell(run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}));
    Geometry g;
    std::string line;
    while (std::getline(shell, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        int v = std::atoi(line.c_str() + eq + 1);
        std::string k = line.substr(0, eq);
        if (k == "X")
            g.x = v;
        else if (k == "Y")
            g.y = v;
        else if (k == "WIDTH")
            g.w = v;
        else if (k == "HEIGHT")
            g.h = v;
    }
    if (g.w <= 0 || g.h <= 0) return std::nullopt;
    return g;
}

// Where the main window's content begins on the screen, below its menu bar.
int contentTop(const Geometry& main) { return main.y + main.h - kContentHeight; }

QImage screenshot(const std::string& display, const std::string& saveAs) {
    run({"/usr/bin/import", "-display", display, "-window", "root", saveAs});
    return QImage(QString::fromStdString(saveAs)).convertToFormat(QImage::Format_RGB32);
}

// The colour that covers most of a picture of the application's resources (transparent and
// near-white pixels aside), as it is drawn at 24 x 24.
QRgb mainColour(const std::string& picture) {
    QImage img = zv::Image::named(picture).toQImage(24, 24).convertToFormat(QImage::Format_ARGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            QRgb c = img.pixel(x, y);
            if (qAlpha(c) < 250 || (qRed(c) > 230 && qGreen(c) > 230 && qBlue(c) > 230)) continue;
            counts[c | 0xff000000]++;
        }
    QRgb best = 0;
    int most = 0;
    for (auto [c, n] : counts)
        if (n > most) best = c, most = n;
    return best;
}

class ApplicationEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = zvtest::makeTempDir("e2e");
        ASSERT_TRUE(zvtest::waitForFreeAgentPort()) << "port 18858 stays taken";
        std::string error;
        ASSERT_TRUE(phoneX_.start(&error)) << error;
        ASSERT_TRUE(appX_.start(&error)) << error;
        events_ = work_ + "/phone-events.log";
        ASSERT_TRUE(phoneScreen_.start(
            {binFolder() + "/phonescreen", "--display", phoneX_.display(), "--events", events_}, {},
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

        // The tools of the test (xdotool) work on the application's display.
        setenv("DISPLAY", appX_.display().c_str(), 1);
        std::string home = work_ + "/home";
        fs::create_directories(home + "/runtime");
        chmod((home + "/runtime").c_str(), 0700);
        ASSERT_TRUE(app_.start({binFolder() + "/zorvel"},
                               {"DISPLAY=" + appX_.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + home,
                                "XDG_RUNTIME_DIR=" + home + "/runtime", "XDG_STATE_HOME=" + home + "/state",
                                "XDG_CACHE_HOME=" + home + "/cache", "XDG_CONFIG_HOME=" + home + "/config",
                                "ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adb_.port())},
                               work_ + "/zorvel.log", &error))
            << error;
    }
    void TearDown() override {
        app_.stop();
        adb_.stop();
        phoneScreen_.stop();
        if (HasFailure())
            std::cerr << "application log:\n" << zvtest::readFile(work_ + "/zorvel.log") << std::endl;
    }

    std::string shot(const std::string& name) { return artifactFolder() + "/e2e-" + name + ".png"; }
    QImage appScreen(const std::string& name) { return screenshot(appX_.display(), shot(name)); }
    // Whether the first row of the main window shows the state picture of that name: the
    // picture's own main colour covers part of the row's state picture area.
    bool rowStateIs(const std::string& picture) {
        auto main = findWindow("^Zorvel$");
        if (!main) return false;
        QRgb want = mainColour(picture);
        QImage img = screenshot(appX_.display(), work_ + "/row.png");
        int hits = 0;
        for (int y = 0; y < kStateImageSize; ++y)
            for (int x = 0; x < kStateImageSize; ++x) {
                int px = main->x + kStateImageX + x, py = contentTop(*main) + kStateImageTop + y;
                if (px < img.width() && py < img.height() &&
                    near(img.pixel(px, py), qRed(want), qGreen(want), qBlue(want), 24))
                    ++hits;
            }
        return hits >= 40;
    }
    void clickAt(int x, int y) {
        run({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        run({"/usr/bin/xdotool", "click", "1"});
    }
    void clickStartStop() {
        auto main = findWindow("^Zorvel$");
        ASSERT_TRUE(main);
        clickAt(main->x + kStartStopX, contentTop(*main) + kRowCentreY);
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
    zvtest::XvfbSession appX_{1280, 1024};
    zvtest::PeerProcess phoneScreen_;
    zvtest::PeerProcess app_;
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
