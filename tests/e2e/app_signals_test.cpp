// The application as a user starts it, ended by a signal: SIGTERM, SIGINT and SIGHUP take its
// normal quit path (it exits with status 0, not killed by the signal), and a normal run prints
// nothing on the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "platform/Dispatch.h"
#include "platform/Process.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

std::string binFolder() { return fs::canonical("/proc/self/exe").parent_path().string(); }

// On the display of DISPLAY.
bool mainWindowShown() {
    zv::Process search("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Zorvel$"});
    if (!search.launch()) return false;
    std::string out = search.readToEnd();
    search.waitForExit();
    return !out.empty();
}

class ApplicationSignal : public ::testing::TestWithParam<int> {};

TEST_P(ApplicationSignal, EndsThroughTheQuitPathAndPrintsNothing) {
    const std::string work = zvtest::makeTempDir("signal");
    zvtest::XvfbSession x(1024, 768);
    zvtest::FakeAdb adb;  // no phone
    std::string error;
    ASSERT_TRUE(x.start(&error)) << error;
    ASSERT_TRUE(adb.start(work + "/adb", &error)) << error;
    const std::string home = work + "/home";
    fs::create_directories(home + "/runtime");
    chmod((home + "/runtime").c_str(), 0700);
    zvtest::PeerProcess app;
    ASSERT_TRUE(app.start({binFolder() + "/zorvel"},
                          {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + home,
                           "XDG_RUNTIME_DIR=" + home + "/runtime", "XDG_STATE_HOME=" + home + "/state",
                           "XDG_CACHE_HOME=" + home + "/cache", "XDG_CONFIG_HOME=" + home + "/config",
                           "ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adb.port())},
                          work + "/zorvel.log", &error))
        << error;
    setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_TRUE(zvtest::waitUntil([&] { return mainWindowShown(); }, 60)) << "no main window";
    zv::dispatch::sleepFor(1.0);  // the start-up listing and the watcher's first pass

    ASSERT_EQ(kill(app.pid(), GetParam()), 0);
    int status = app.wait(20);
    ASSERT_NE(status, -1) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(zvtest::readFile(work + "/zorvel.log"), "") << "printed on the terminal";
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

}  // namespace
