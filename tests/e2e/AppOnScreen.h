#pragma once
// The application from the outside: build/bin/zorvel started as a user starts it on a private X
// server of its own, watched through screenshots of that display and driven with xdotool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "tests/e2e/ScreenPicture.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace zvtest {

inline std::string binFolder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }
inline std::string artifactFolder() {
    std::string dir = std::filesystem::path(binFolder()).parent_path().string() + "/test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

// The visible window whose name matches, as the X server places it.
inline std::optional<Geometry> findWindow(const std::string& name) {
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

inline QImage screenshot(const std::string& display, const std::string& saveAs) {
    run({"/usr/bin/import", "-display", display, "-window", "root", saveAs});
    return QImage(QString::fromStdString(saveAs)).convertToFormat(QImage::Format_RGB32);
}

// The colour that covers most of a picture of the application's resources (transparent and
// near-white pixels aside), as it is drawn at 24 x 24.
inline QRgb mainColour(const std::string& picture) {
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

// The application on its own X server, with a home of its own under the work folder.
class ApplicationOnScreen {
  public:
    // The main window's content is 560 x 420, below the menu bar; the phone table fills it above a
    // 52-point button bar, its rows 60 high from the top. Positions inside the content, from its
    // top-left corner.
    static constexpr int kContentHeight = 420, kRowHeight = 60;
    static constexpr int kStateImageX = 84, kStateImageTop = 18, kStateImageSize = 24, kRowCentreY = 30;
    static constexpr int kStartStopX = 560 - 204 + 8 + 45;

    // Starts the X server and the application with the environment entries given ("NAME=VALUE");
    // the test's own tools (xdotool) work on that display from here on.
    bool start(const std::string& work, const std::string& home, const std::vector<std::string>& env,
               std::string* error) {
        work_ = work;
        if (!x_.start(error)) return false;
        setenv("DISPLAY", x_.display().c_str(), 1);
        std::filesystem::create_directories(home + "/runtime");
        chmod((home + "/runtime").c_str(), 0700);
        std::vector<std::string> all = {"DISPLAY=" + x_.display(),
                                        "QT_QPA_PLATFORM=xcb",
                                        "HOME=" + home,
                                        "XDG_RUNTIME_DIR=" + home + "/runtime",
                                        "XDG_STATE_HOME=" + home + "/state",
                                        "XDG_CACHE_HOME=" + home + "/cache",
                                        "XDG_CONFIG_HOME=" + home + "/config"};
        all.insert(all.end(), env.begin(), env.end());
        return app_.start({binFolder() + "/zorvel"}, all, work_ + "/zorvel.log", error);
    }
    // Ends the application; its output goes to the test's log when asked.
    void stop(bool showLog) {
        app_.stop();
        if (showLog) std::cerr << "application log:\n" << readFile(work_ + "/zorvel.log") << std::endl;
    }
    const std::string display() const { return x_.display(); }

    // A screenshot of the whole display, kept as test-artifacts/e2e-<name>.png.
    QImage screen(const std::string& name) {
        return screenshot(x_.display(), artifactFolder() + "/e2e-" + name + ".png");
    }
    // Where the main window's content begins on the screen, below its menu bar.
    static int contentTop(const Geometry& main) { return main.y + main.h - kContentHeight; }
    // Whether a row of the main window shows the state picture of that name: the picture's own
    // main colour covers part of the row's state picture area.
    bool rowStateIs(const std::string& picture, int row = 0) {
        auto main = findWindow("^Zorvel$");
        if (!main) return false;
        QRgb want = mainColour(picture);
        QImage img = screenshot(x_.display(), work_ + "/row.png");
        int hits = 0;
        for (int y = 0; y < kStateImageSize; ++y)
            for (int x = 0; x < kStateImageSize; ++x) {
                int px = main->x + kStateImageX + x,
                    py = contentTop(*main) + row * kRowHeight + kStateImageTop + y;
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

  private:
    XvfbSession x_{1280, 1024};
    PeerProcess app_;
    std::string work_;
};

}  // namespace zvtest
