// The documented way to see the agent at work without a phone: tests/peers/watch-agent starts a
// phone screen with the agent on it and prints the commands that show or save the stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zvtest {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The first line of the printed text that matches, once the text is there.
std::string printedLine(const std::string& file, const std::string& pattern) {
    std::string line;
    waitUntil(
        [&] {
            std::smatch m;
            std::string text = readFile(file);
            if (!std::regex_search(text, m, std::regex("\n *(" + pattern + ")\n"))) return false;
            line = m[1].str();
            return true;
        },
        30);
    return line;
}

// Whether the display shows the phone screen's red and green somewhere.
bool showsRedAndGreen(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    int screen = DefaultScreen(display);
    XImage* image = XGetImage(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                              DisplayHeight(display, screen), AllPlanes, ZPixmap);
    bool red = false, green = false;
    for (int y = 0; image && y < image->height; y += 8) {
        for (int x = 0; x < image->width; x += 8) {
            unsigned long p = XGetPixel(image, x, y);
            int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            red = red || (r > 200 && g < 60 && b < 60);
            green = green || (g > 200 && r < 60 && b < 60);
        }
    }
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return red && green;
}

class WatchAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir("watch-agent");
        printed = dir + "/watch.txt";
        ASSERT_TRUE(watch.start({ZV_TEST_WATCH_AGENT, ZV_TEST_BUILD_DIR},
                                {"PORT=" + std::to_string(pickFreeLocalPort()), "SIZE=480x800"}, printed));
    }
    void TearDown() override {
        // The script ends its X server, screen and agent on SIGTERM.
        watch.stop();
    }
    std::string dir, printed;
    PeerProcess watch;
};

TEST_F(WatchAgent, PrintedWatchCommandShowsThePhoneScreen) {
    std::string command = printedLine(printed, "[^\\n]*stream2h264.py [0-9]+ \\| ffplay [^\\n]*");
    ASSERT_FALSE(command.empty()) << readFile(printed);
    XvfbSession viewer(800, 1000);
    std::string error;
    ASSERT_TRUE(viewer.start(&error)) << error;
    PeerProcess play;
    ASSERT_TRUE(play.start({"/bin/sh", "-c", command},
                           {"DISPLAY=" + viewer.display(), "SDL_AUDIODRIVER=dummy"}, dir + "/ffplay.txt"));
    EXPECT_TRUE(waitUntil([&] { return showsRedAndGreen(viewer.display()); }, 30))
        << readFile(dir + "/ffplay.txt");
    kill(-play.pid(), SIGTERM);  // the whole pipeline: it runs in a process group of its own
    play.stop();
}

TEST_F(WatchAgent, PrintedSaveCommandGivesAStreamThatProbesAndDecodes) {
    // ".../stream2h264.py --seconds 5 PORT > /tmp/screen.h264; ffprobe /tmp/screen.h264", run as
    // printed but with a private file. The five seconds count from the first picture, however
    // long the agent takes to its first one.
    std::string command = printedLine(printed, "[^\\n]*stream2h264.py --seconds [^\\n]*ffprobe [^\\n]*");
    ASSERT_FALSE(command.empty()) << readFile(printed);
    std::string file = dir + "/screen.h264";
    command = replaceAll(command, "/tmp/screen.h264", file);
    std::string probed = dir + "/probe.txt";
    PeerProcess save;
    ASSERT_TRUE(save.start({"/bin/sh", "-c", command}, {}, probed));
    int status = save.wait(60);
    EXPECT_EQ(status, 0) << readFile(probed);
    EXPECT_NE(readFile(probed).find("Video: h264"), std::string::npos) << readFile(probed);
    EXPECT_NE(readFile(probed).find("480x800"), std::string::npos) << readFile(probed);

    // Every access unit of the saved stream decodes.
    std::string counted = dir + "/count.txt";
    PeerProcess count;
    ASSERT_TRUE(count.start({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=nb_read_frames", "-of", "csv=p=0", file},
                            {}, counted));
    EXPECT_EQ(count.wait(60), 0);
    EXPECT_GT(std::atoi(readFile(counted).c_str()), 10) << readFile(counted);
}

}  // namespace
}  // namespace zvtest
