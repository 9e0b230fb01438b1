// The application as a user starts it, ended by a signal: SIGTERM, SIGINT and SIGHUP take its
// normal quit path (it exits with status 0, not killed by the signal), the quit ends the agents
// it started on every phone, and a normal run prints nothing on the terminal, not even what its
// children (adb) say on their standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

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

// How many adb clients the process has running now.
int adbChildren(pid_t parent) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = zvtest::readFile((e.path() / "stat").string());
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(adb)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) ++n;
    }
    return n;
}

// Ids of the adb clients on this machine that talk to the adb server on that port (whoever their
// parent is now).
std::vector<pid_t> adbClientsOf(int serverPort) {
    const std::string mark = "ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(serverPort);
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (zvtest::readFile((e.path() / "comm").string()) != "adb\n") continue;
        std::string environ = zvtest::readFile((e.path() / "environ").string());
        for (size_t at = 0, end; at < environ.size(); at = end + 1) {
            end = environ.find('\0', at);
            if (end == std::string::npos) end = environ.size();
            if (environ.compare(at, end - at, mark) == 0) found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Starts the application as a user would, on that display, with a home under the work folder and
// its adb client pointed at an adb server on that port; what it prints goes to work/zorvel.log.
bool startApplication(zvtest::PeerProcess& app, const std::string& work, const std::string& display,
                      int adbPort, std::string* error) {
    const std::string home = work + "/home";
    fs::create_directories(home + "/runtime");
    chmod((home + "/runtime").c_str(), 0700);
    return app.start(
        {binFolder() + "/zorvel"},
        {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/runtime",
         "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache",
         "XDG_CONFIG_HOME=" + home + "/config", "ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adbPort)},
        work + "/zorvel.log", error);
}

class ApplicationSignal : public ::testing::TestWithParam<int> {};

TEST_P(ApplicationSignal, EndsThroughTheQuitPathAndPrintsNothing) {
    const std::string work = zvtest::makeTempDir("signal");
    zvtest::XvfbSession x(1024, 768);
    zvtest::FakeAdb adb;  // no phone
    std::string error;
    ASSERT_TRUE(x.start(&error)) << error;
    ASSERT_TRUE(adb.start(work + "/adb", &error)) << error;
    zvtest::PeerProcess app;
    ASSERT_TRUE(startApplication(app, work, x.display(), adb.port(), &error)) << error;
    setenv("DISPLAY", x.display().c_str(), 1);
    ASSERT_TRUE(zvtest::waitUntil([&] { return mainWindowShown(); }, 60)) << "no main window";
    // The start-up listing and the watcher's first pass were asked for, and their clients ended.
    auto listings = [&] {
        const std::vector<std::string> asked = adb.hostRequests();
        return std::count(asked.begin(), asked.end(), "host:devices");
    };
    ASSERT_TRUE(zvtest::waitUntil([&] { return listings() >= 2 && adbChildren(app.pid()) == 0; }, 30));

    ASSERT_EQ(kill(app.pid(), GetParam()), 0);
    int status = app.wait(20);
    ASSERT_NE(status, -1) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(zvtest::readFile(work + "/zorvel.log"), "") << "printed on the terminal";
}

// The application's children print nothing on the terminal either: with no adb server to reach,
// the real adb client says so on its standard error at every command ("error: cannot connect to
// daemon", and on a first start "* daemon not running; starting now ..."), which goes to the
// system log.
TEST(ApplicationQuiet, AdbThatCannotReachItsServerPrintsNothingOnTheTerminal) {
    const std::string work = zvtest::makeTempDir("quiet");
    zvtest::XvfbSession x(1024, 768);
    std::string error;
    ASSERT_TRUE(x.start(&error)) << error;
    // A server that takes every connection and hangs up at once: each adb command fails.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::atomic<int> refused{0};
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            s->abort();
            s->deleteLater();
            ++refused;
        }
    });
    zvtest::PeerProcess app;
    ASSERT_TRUE(startApplication(app, work, x.display(), server.serverPort(), &error)) << error;
    // The start of the adb server and the start-up listing both failed, and their clients ended.
    ASSERT_TRUE(zvtest::waitUntil([&] { return refused >= 2 && adbChildren(app.pid()) == 0; }, 60))
        << "adb was not run";
    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    ASSERT_NE(app.wait(20), -1) << "the application did not end";
    EXPECT_EQ(zvtest::readFile(work + "/zorvel.log"), "") << "printed on the terminal";
}

// Quitting ends what the application started on every phone, not only on the one started last:
// each phone's agent is ended and no adb shell client is left running, within the quit's time.
TEST(ApplicationQuit, EndsTheAgentOfEveryPhoneAndLeavesNoAdbClient) {
    const std::string work = zvtest::makeTempDir("quit");
    zvtest::XvfbSession x(1024, 768);
    zvtest::FakeAdb adb;
    std::string error;
    ASSERT_TRUE(x.start(&error)) << error;
    ASSERT_TRUE(adb.start(work + "/adb", &error)) << error;
    const std::vector<std::string> serials = {"QUIT0001", "QUIT0002", "QUIT0003"};
    for (const std::string& serial : serials) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serial;
        phone.sdk = 30;
        phone.env["DISPLAY"] = x.display();  // the phones show the application's own screen
        ASSERT_TRUE(adb.addPhone(phone));
        ASSERT_TRUE(adb.configure(serial, {{"display", "240x320"}}));
    }
    auto agents = [&](const std::string& serial) {
        return adb.phone(serial).value("processes").toArray().size();
    };
    zvtest::PeerProcess app;
    ASSERT_TRUE(startApplication(app, work, x.display(), adb.port(), &error)) << error;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            for (const std::string& serial : serials)
                if (agents(serial) != 1) return false;
            return adbChildren(app.pid()) == static_cast<int>(serials.size());
        },
        90))
        << "the three agents did not start";

    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    const int status = app.wait(20);
    ASSERT_NE(status, -1) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Ended with the application, not left to end some time later.
    for (const std::string& serial : serials)
        EXPECT_EQ(agents(serial), 0) << serial << ": its agent still runs";
    EXPECT_TRUE(zvtest::waitUntil([&] { return adbClientsOf(adb.port()).empty(); }, 1))
        << adbClientsOf(adb.port()).size() << " adb clients left running";
    EXPECT_EQ(zvtest::readFile(work + "/zorvel.log"), "") << "printed on the terminal";
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

}  // namespace
