// The adb runner and the agent start, against the real adb client talking to the fake adb server.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "android/RunAdbCommend.h"
#include "core/ExitFlag.h"
#include "core/LogManager.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zv::RunAdbCommend;
using Strings = std::vector<std::string>;

namespace {

const Strings kResources = {"kavtool.zrv",  "kavmod.zrv",   "kavmod16.zrv", "kavmod17.zrv",
                            "kavmod20.zrv", "kavmod23.zrv", "kavrid.zrv"};
const Strings kPhoneNames = {"pkill",       "kavrid.so",   "kavrid16.so", "kavrid17.so",
                             "kavrid20.so", "kavrid23.so", "kavrid"};

// Written through a descriptor that no child started meanwhile by another thread (the device
// watcher's adb runs) can inherit: a program file held open for writing cannot be started.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

// A resources folder: the adb program (a link to the real client, or a script) and agent files
// whose contents name themselves; the agent program is the stub agent.
std::string makeBundle(const std::string& folder, const std::string& adbTarget) {
    fs::create_directories(folder);
    if (!adbTarget.empty()) fs::create_symlink(adbTarget, folder + "/adb");
    for (const auto& name : kResources) writeFile(folder + "/" + name, name + " contents\n");
    fs::copy_file(ZV_STUB_AGENT, folder + "/kavrid.zrv", fs::copy_options::overwrite_existing);
    return folder;
}

// One fake server and one resources folder for the whole program; the shared runner outlives
// every test, so the adb clients it starts must always find a server that is not a real one.
struct Suite {
    zvtest::FakeAdb fake;
    std::string root;
    std::string bundle;
};

Suite& suite() {
    static Suite* s = [] {
        auto* s = new Suite;
        s->root = zvtest::makeTempDir("adb");
        setenv("XDG_STATE_HOME", (s->root + "/state").c_str(), 1);
        std::string error;
        if (!s->fake.start(s->root + "/phones", &error)) ADD_FAILURE() << error;
        s->bundle = makeBundle(s->root + "/bundle", "/usr/bin/adb");
        zv::Bundle::setResourcePathForTesting(s->bundle);
        return s;
    }();
    return *s;
}

// The requests a phone received, without the model queries of the device watcher's passes.
Strings phoneRequests(const std::string& serial) {
    Strings out;
    for (auto& r : suite().fake.requests(serial)) {
        if (r == "shell:getprop ro.product.model") continue;
        if (r.rfind("sync:SEND ", 0) == 0) r = r.substr(0, r.rfind(','));  // the mode is the local file's
        out.push_back(r);
    }
    return out;
}

size_t countOf(const Strings& list, const std::string& item) {
    return std::count(list.begin(), list.end(), item);
}

std::string readAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// What the agent behind the forwarded local port says first; "" when nothing answers.
std::string greetingOnPort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) got = readAll(fd);
    close(fd);
    return got;
}

// The first bytes the agent behind the local port sends on a new connection (fewer when it
// stops sending for ten seconds).
std::string firstBytesOnPort(int port, size_t count) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        char buf[4096];
        ssize_t n;
        while (got.size() < count && (n = read(fd, buf, std::min(sizeof buf, count - got.size()))) > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

int32_t int32At(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return static_cast<int32_t>(v);
}

// The pipe inode behind a process's standard output ("" when unknown).
std::string stdoutPipe(pid_t pid) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec);
    return ec ? std::string() : target.string();
}

bool thisProcessHolds(const std::string& pipeName) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == pipeName) return true;
    }
    return false;
}

class AdbRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_ = &suite().fake;
        ASSERT_GT(fake_->port(), 0);
        ASSERT_TRUE(fake_->reset());
        runner_ = RunAdbCommend::sharedAdbCommendManager();
    }
    void TearDown() override {
        zv::Bundle::setResourcePathForTesting(suite().bundle);
        fake_->reset();
    }
    void addPhone(const std::string& serial, int sdk = 23, const std::string& state = "device",
                  const std::string& model = "FakePhone") {
        zvtest::FakeAdb::Phone p;
        p.serial = serial;
        p.sdk = sdk;
        p.state = state;
        p.model = model;
        p.env = {{"STUB_SCREEN", ":42"}};
        ASSERT_TRUE(fake_->addPhone(p));
    }
    // Runs a whole agent start on this thread and says how it ended; *localPort gets the local
    // end of the agent's forward.
    std::string start(const std::string& serial, int port, int* localPort = nullptr) {
        std::string outcome = "none";
        std::thread::id handlerThread;
        runner_->adbStartPhoneService(
            serial, std::to_string(port), "1",
            [&](const std::string& s, int local) {
                outcome = "success " + s;
                handlerThread = std::this_thread::get_id();
                if (localPort) *localPort = local;
            },
            [&](const std::string& s, int code) {
                outcome = "failure " + s + " " + std::to_string(code);
                handlerThread = std::this_thread::get_id();
            });
        EXPECT_EQ(handlerThread, std::this_thread::get_id()) << "handlers run on the start's thread";
        return outcome;
    }

    zvtest::FakeAdb* fake_ = nullptr;
    RunAdbCommend* runner_ = nullptr;
};

TEST(AdbRunnerRules, CommandLinesSplitAtEverySpace) {
    struct Case {
        std::string line;
        Strings args;
    } cases[] = {
        {"devices", {"devices"}},
        {"-s S shell  getprop ro.build.version.sdk",
         {"-s", "S", "shell", "", "getprop", "ro.build.version.sdk"}},
        {"-s S shell /data/local/tmp/kavrid 18858 release 1 A1B2C3 ",
         {"-s", "S", "shell", "/data/local/tmp/kavrid", "18858", "release", "1", "A1B2C3", ""}},
        {"-s A;B C shell", {"-s", "A;B", "C", "shell"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RunAdbCommend::splitCommandLine(c.line), c.args) << c.line;
}

TEST(AdbRunnerRules, SdkLevelIsTheLeadingInteger) {
    struct Case {
        std::string text;
        int32_t value;
    } cases[] = {{"23\n", 23},
                 {"", 0},
                 {"\n", 0},
                 {"  \t19x", 19},
                 {"-7", -7},
                 {"+16\n", 16},
                 {"abc", 0},
                 {"2 3", 2},
                 {"99999999999", INT32_MAX},
                 {"-99999999999", INT32_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(RunAdbCommend::leadingIntValue(c.text), c.value) << "\"" << c.text << "\"";
}

TEST(AdbRunnerRules, ProcessIdOfAPsRow) {
    struct Case {
        std::string row, pid;
    } cases[] = {
        {"shell      1234  1 4321 876 ffffffff 00000000 S kavrid", "1234"},  // six spaces, then two
        {"root     512   1     1000   200   ffffffff 00000000 S monkey", "512"},
        {"u0_a5 77 1 S proxy", "77"},
        {"lonely", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RunAdbCommend::processIdFromPsRow(c.row), c.pid) << c.row;
}

TEST(AdbRunnerRules, StrictUtf8) {
    struct Case {
        std::string bytes;
        bool text;
    } cases[] = {
        {"", true},
        {"Pixel 3\n", true},
        {"本应用\n", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff\xfe", false},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"abc\xe6\x9c", false},
        {"\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(RunAdbCommend::isUTF8Text(c.bytes), c.text) << c.bytes;
}

// What adb's standard error says of its server, as adb 1.0.41 prints it.
TEST(AdbRunnerRules, WhatAdbSaysOfItsServer) {
    struct Case {
        const char* errors;
        bool noServer, started;
    } cases[] = {
        {"adb: failed to check server version: cannot connect to daemon at tcp:127.0.0.1:1: failed to "
         "connect to '127.0.0.1:1': Connection refused\n",
         true, false},
        {"* cannot start server on remote host\nerror: cannot connect to daemon at tcp:127.0.0.1:1\n", true, false},
        {"* daemon not running; starting now at tcp:5037\n* daemon started successfully\n", false, true},
        {"error: closed\n", false, false},
        {"error: device 'X' not found\n", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunAdbCommend::saysNoServer(c.errors), c.noServer) << c.errors;
        EXPECT_EQ(RunAdbCommend::saysServerStarted(c.errors), c.started) << c.errors;
    }
}

// A listing through the real client tells a server that lists, one that refuses the listing
// (it answers, so it is there) and none at all (nothing listens where adb is told to look).
TEST_F(AdbRunner, AListingTellsAGoneServerFromAFailedListing) {
    using Listing = RunAdbCommend::Listing;
    addPhone("GONE1");
    int closedPort = 0;
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        closedPort = ntohs(a.sin_port);
        close(s);
    }
    struct Case {
        const char* what;
        std::function<void(zvtest::ScopedEnv&)> arrange;
        Listing want;
        size_t phones;
    } cases[] = {
        {"a server that lists", [](zvtest::ScopedEnv&) {}, Listing::Listed, 1},
        {"a server that refuses the listing",
         [&](zvtest::ScopedEnv&) { ASSERT_TRUE(fake_->failCommands("host:devices", "closed")); }, Listing::Failed, 0},
        {"no server",
         [&](zvtest::ScopedEnv& env) {
             env.set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + std::to_string(closedPort));
         },
         Listing::NoServer, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::ScopedEnv env;
        c.arrange(env);
        std::vector<zv::BaseDeviceModelPtr> listed;
        EXPECT_EQ(runner_->adbListDevicesTelling(&listed), c.want);
        EXPECT_EQ(listed.size(), c.phones);
        fake_->command({{"cmd", "clear_rules"}});
    }
}

TEST_F(AdbRunner, ListingWithNoPhoneIsEmpty) {
    EXPECT_TRUE(runner_->adbAllDevice().empty());
    EXPECT_GE(countOf(fake_->hostRequests(), "host:devices"), 1u);
}

TEST_F(AdbRunner, ListsEveryPhoneInOrderWithItsStateAndName) {
    addPhone("R58M", 23, "device", "Galaxy S10");
    addPhone("9B1X", 25, "unauthorized");
    addPhone("emulator-5554", 29, "offline");
    addPhone("0123", 21, "device", "Pixel 3");
    auto devices = runner_->adbAllDevice();
    struct Want {
        std::string id, name;
        int32_t state;
    } want[] = {
        {"R58M", "Galaxy S10\n", 1}, {"9B1X", "", 0}, {"emulator-5554", "", 0}, {"0123", "Pixel 3\n", 1}};
    ASSERT_EQ(devices.size(), std::size(want));
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]->deviceId(), want[i].id);
        EXPECT_EQ(devices[i]->deviceName(), want[i].name) << want[i].id;
        EXPECT_EQ(devices[i]->deviceState(), want[i].state) << want[i].id;
        EXPECT_EQ(devices[i]->deviceType(), zv::DeviceTypeAndroid);
    }

    // The user allows debugging on one phone and pulls the cable of another.
    ASSERT_TRUE(fake_->setState("9B1X", "device"));
    ASSERT_TRUE(fake_->removePhone("R58M"));
    devices = runner_->adbAllDevice();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->deviceId(), "9B1X");
    EXPECT_EQ(devices[0]->deviceState(), 1);
    EXPECT_EQ(devices[0]->deviceName(), "FakePhone\n");
}

TEST_F(AdbRunner, StartUpNoiseYieldsNoRecord) {
    addPhone("R58M", 23, "device", "Galaxy S10");
    const std::string listing =
        "* daemon not running; starting now at tcp:5037\n"
        "* daemon started successfully\n"
        "* daemon not running. starting it now on port 5037 *\n"
        "adb I 12-17 04:00:00  1234  1234 adb_client.cpp:100] something\tmore\n"
        "List of devices attached\tx\n"
        "line without a tab\n"
        "\n"
        "R58M\tdevice\n"
        "\n";
    auto devices = runner_->findAllDevices(listing);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->deviceId(), "R58M");
    EXPECT_EQ(devices[0]->deviceName(), "Galaxy S10\n");
    EXPECT_EQ(devices[0]->deviceState(), 1);

    // The same through the real client, as an adb of old prints its server's start on its
    // standard output ahead of the listing.
    std::string folder = zvtest::makeTempDir("noisyadb");
    std::string script = folder + "/noisy-adb";
    writeFile(script,
              "#!/bin/sh\n[ \"$1\" = devices ] && printf '%s\\n' '* daemon not running. starting it now on "
              "port 5037 "
              "*' '* daemon started successfully *'\nexec /usr/bin/adb \"$@\"\n",
              0755);
    zv::Bundle::setResourcePathForTesting(makeBundle(folder, script));
    devices = runner_->adbAllDevice();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->deviceId(), "R58M");
    EXPECT_EQ(devices[0]->deviceName(), "Galaxy S10\n");
}

TEST_F(AdbRunner, PropertyQueriesKeepTheirLineEndAndTheSdkQueryItsEmptyArgument) {
    addPhone("P1", 23, "device", "Moto G");
    ASSERT_TRUE(fake_->setProperty("P1", "release", "6.0.1"));
    ASSERT_TRUE(fake_->setProperty("P1", "abi", "armeabi-v7a"));
    EXPECT_EQ(runner_->adbCheckAndroidVersion("P1"), 23);
    EXPECT_EQ(runner_->adbGetPhoneVersion("P1"), "6.0.1\n");
    EXPECT_EQ(runner_->adbGetPhoneCpuType("P1"), "armeabi-v7a\n");
    EXPECT_EQ(runner_->adbGetPhoneName("P1"), "Moto G\n");
    ASSERT_TRUE(fake_->setProperty("P1", "sdk", ""));
    EXPECT_EQ(runner_->adbCheckAndroidVersion("P1"), 0);
    EXPECT_EQ(phoneRequests("P1"),
              (Strings{"shell: getprop ro.build.version.sdk", "shell:getprop ro.build.version.release",
                       "shell:getprop ro.product.cpu.abi", "shell: getprop ro.build.version.sdk"}));
}

TEST_F(AdbRunner, RefusedOrUnknownPhonesGiveEmptyOutput) {
    addPhone("P1");
    ASSERT_TRUE(fake_->failCommands("ro.product.cpu.abi", "closed"));
    EXPECT_EQ(runner_->adbGetPhoneCpuType("P1"), "");
    EXPECT_EQ(runner_->adbGetPhoneName("NOSUCH"), "");
    EXPECT_EQ(runner_->adbCheckAndroidVersion("NOSUCH"), 0);
}

TEST_F(AdbRunner, OutputThatIsNotUtf8IsNoText) {
    addPhone("P1", 23, "device", "Moto G");
    ASSERT_TRUE(fake_->garbageFor("getprop"));
    zvtest::SystemLogCapture log;
    EXPECT_EQ(runner_->adbGetPhoneName("P1"), "");
    EXPECT_EQ(runner_->adbCheckAndroidVersion("P1"), 0);
    log.stop();
    EXPECT_TRUE(log.has("not UTF-8"));
}

TEST_F(AdbRunner, CommandsFromManyThreadsAtOnce) {
    const int n = 12;
    for (int i = 0; i < n; ++i)
        addPhone("T" + std::to_string(i), 20 + i, "device", "Model " + std::to_string(i));
    std::vector<std::string> names(n);
    std::vector<int32_t> sdks(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            names[i] = runner_->adbGetPhoneName("T" + std::to_string(i));
            sdks[i] = runner_->adbCheckAndroidVersion("T" + std::to_string(i));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(names[i], "Model " + std::to_string(i) + "\n");
        EXPECT_EQ(sdks[i], 20 + i);
    }
}

// Phones whose windows start streaming together start on threads of their own and share the
// runner: each gets its agent on its own port, and the runner keeps the last start's phone and task.
TEST_F(AdbRunner, PhonesStartingAtOnceEachGetTheirAgent) {
    const Strings serials = {"C1", "C2", "C3"};
    std::vector<int> ports;
    for (const auto& serial : serials) {
        addPhone(serial);
        zv::LogManager::sharedLogManager().creatLogWithDeviceId(serial);
        int port;
        do port = zvtest::pickFreeLocalPort();
        while (std::find(ports.begin(), ports.end(), port) != ports.end());
        ports.push_back(port);
    }
    Strings outcomes(serials.size());
    std::vector<int> localPorts(serials.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < serials.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = start(serials[i], ports[i], &localPorts[i]); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < serials.size(); ++i) {
        EXPECT_EQ(outcomes[i], "success " + serials[i]);
        EXPECT_EQ(greetingOnPort(localPorts[i]), "stub agent\n") << serials[i];
    }
    EXPECT_EQ(countOf(serials, runner_->deviceId()), 1u) << runner_->deviceId();
    ASSERT_TRUE(runner_->runKavridTask());
    EXPECT_TRUE(runner_->runKavridTask()->isRunning());
    runner_->interruptRunKavridTask();
}

// Phones working at once, each starting its agent while other threads query it: every line
// lands in the log of its own phone, every command line is followed by its own output, the
// start's commands keep their order and the agent's output is in its phone's log.
TEST_F(AdbRunner, PhonesWorkingAtOnceEachLogOnlyTheirOwnLines) {
    const Strings serials = {"G1", "G2", "G3", "G4"};
    const size_t n = serials.size();
    constexpr int kQueries = 4;
    std::vector<int> ports;
    for (size_t i = 0; i < n; ++i) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serials[i];
        phone.sdk = 20 + static_cast<int>(i);
        phone.model = "Model " + serials[i];
        phone.env = {{"STUB_SCREEN", serials[i]}};  // the agent's first line names its phone
        ASSERT_TRUE(fake_->addPhone(phone));
        zv::LogManager::sharedLogManager().creatLogWithDeviceId(serials[i]);
        int port;
        do port = zvtest::pickFreeLocalPort();
        while (std::find(ports.begin(), ports.end(), port) != ports.end());
        ports.push_back(port);
    }
    runner_->setMacAddress("A1B2C3");
    Strings outcomes(n);
    std::vector<int> localPorts(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] { outcomes[i] = start(serials[i], ports[i], &localPorts[i]); });
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, i] {
                for (int q = 0; q < kQueries; ++q) {
                    runner_->adbGetPhoneName(serials[i]);
                    runner_->adbCheckAndroidVersion(serials[i]);
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(outcomes[i], "success " + serials[i]);
        EXPECT_EQ(greetingOnPort(localPorts[i]), "stub agent\n") << serials[i];
    }
    const std::string bundle = suite().bundle;
    for (size_t i = 0; i < n; ++i) {
        const std::string& serial = serials[i];
        SCOPED_TRACE(serial);
        const std::string path = zv::LogManager::getPathFromDeviceId(serial);
        ASSERT_TRUE(zvtest::waitUntil(
            [&] { return zvtest::readFile(path).find("stub agent connection 1") != std::string::npos; }))
            << zvtest::readFile(path);
        const std::string text = zvtest::readFile(path);
        Strings lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        const std::string p = std::to_string(ports[i]);
        const std::string sdkLine = "./adb -s " + serial + " shell  getprop ro.build.version.sdk";
        const std::string modelLine = "./adb -s " + serial + " shell getprop ro.product.model";
        size_t sdkQueries = 0, modelQueries = 0;
        for (size_t j = 0; j < lines.size(); ++j) {
            const std::string& line = lines[j];
            for (size_t k = 0; k < n; ++k) {
                if (k == i) continue;
                for (const std::string& other :
                     {"-s " + serials[k] + " ", "Model " + serials[k], "display=" + serials[k] + " "})
                    EXPECT_EQ(line.find(other), std::string::npos) << "line " << j << ": " << line;
            }
            if (line.starts_with("./adb ")) {
                EXPECT_TRUE(line.starts_with("./adb -s " + serial + " ")) << line;
            }
            if (line.starts_with("stub agent on ")) {
                EXPECT_NE(line.find(" display=" + serial + " args=release 1 A1B2C3"), std::string::npos) << line;
            }
            if (line == sdkLine) {
                ++sdkQueries;
                ASSERT_LT(j + 1, lines.size());
                EXPECT_EQ(lines[j + 1], std::to_string(20 + i)) << "the output after line " << j;
            }
            if (line == modelLine) {
                ++modelQueries;
                ASSERT_LT(j + 1, lines.size());
                EXPECT_EQ(lines[j + 1], "Model " + serial) << "the output after line " << j;
            }
        }
        // Two queries of the start's own, the others' queries; the device watcher's passes add
        // model queries when the model changed.
        EXPECT_EQ(sdkQueries, 2u + 2 * kQueries);
        EXPECT_GE(modelQueries, 2u * kQueries);
        // The start's steps, in their order.
        const Strings steps = {
            "./adb -s " + serial + " shell ps /data/local/tmp/kavrid",
            sdkLine,
            "./adb -s " + serial + " push " + bundle + "/kavtool.zrv /data/local/tmp/pkill",
            "./adb -s " + serial + " push " + bundle + "/kavrid.zrv /data/local/tmp/kavrid",
            "./adb -s " + serial + " forward tcp:0 tcp:" + p,
            "./adb -s " + serial + " shell chmod 777 /data/local/tmp/kavrid",
            "./adb -s " + serial + " shell /data/local/tmp/pkill kavrid",
            "./adb -s " + serial + " shell /data/local/tmp/kavrid " + p + " release 1 A1B2C3 ",
        };
        auto at = lines.begin();
        for (const std::string& step : steps) {
            auto found = std::find(at, lines.end(), step);
            EXPECT_NE(found, lines.end()) << "missing or out of order: " << step << "\n" << text;
            if (found != lines.end()) at = found + 1;
        }
        EXPECT_EQ(zvtest::countOf(text, "stub agent on "), 1u);
        EXPECT_EQ(zvtest::countOf(text, " display=" + serial + " "), 1u);
    }
    runner_->endAgentSessions();
}

TEST_F(AdbRunner, KillStepKillsTheFirstRowOfEachListing) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> processes;  // name, ps row ("" = default row)
        Strings kills;
    } cases[] = {
        {"only headers", {}, {}},
        {"a stale agent, a proxy and a monkey",
         {{"kavrid", "shell      1234  1 4321 876 ffffffff 00000000 S kavrid"},
          {"proxy", "root      77  1 1 1 ffffffff 00000000 S proxy"},
          {"proxy", "root      78  1 1 1 ffffffff 00000000 S proxy"},
          {"monkey", ""}},
         {"shell:kill -9 1234", "shell:kill -9 77", "shell:kill -9 <monkey>"}},
        {"a row whose id is no number reaches no shell",
         {{"kavrid", "shell      1;reboot  1 4321 876 ffffffff 00000000 S kavrid"}, {"monkey", "lonely"}},
         {}},
    };
    for (const auto& c : cases) {
        fake_->reset();
        addPhone("K1");
        int monkeyPid = 0;
        for (auto& [name, row] : c.processes) {
            int pid = fake_->addProcess("K1", name, 0, row);
            if (name == "monkey") monkeyPid = pid;
        }
        EXPECT_TRUE(runner_->adbKillProcess("K1")) << c.what;
        Strings kills;
        for (auto& r : phoneRequests("K1")) {
            if (r.rfind("shell:kill", 0) == 0) kills.push_back(r);
        }
        Strings want = c.kills;
        for (auto& w : want) {
            if (w == "shell:kill -9 <monkey>") w = "shell:kill -9 " + std::to_string(monkeyPid);
        }
        EXPECT_EQ(kills, want) << c.what;
        EXPECT_EQ(countOf(phoneRequests("K1"), "shell:ps /data/local/tmp/proxy"), 1u) << c.what;
    }
}

TEST_F(AdbRunner, KillStepStopsAtAnUnreadableListing) {
    addPhone("K2");
    ASSERT_TRUE(fake_->failCommands("shell:ps", "closed"));
    EXPECT_FALSE(runner_->adbKillProcess("K2"));
    EXPECT_EQ(phoneRequests("K2"), (Strings{"shell:ps /data/local/tmp/kavrid", "shell:ps kavrid"}));
}

TEST_F(AdbRunner, WholeStartInOrderWithTheAgentReachable) {
    addPhone("S1", 23, "device", "Pixel 3");
    int stale = fake_->addProcess("S1", "kavrid");
    std::string logPath = zv::LogManager::getPathFromDeviceId("S1");
    zv::LogManager::sharedLogManager().creatLogWithDeviceId("S1");
    runner_->setMacAddress("A1B2C3");
    int port = zvtest::pickFreeLocalPort();
    const std::string p = std::to_string(port);

    int local = 0;
    EXPECT_EQ(start("S1", port, &local), "success S1");
    EXPECT_EQ(runner_->deviceId(), "S1");
    EXPECT_GT(local, 0);

    Strings want = {"shell:ps /data/local/tmp/kavrid",
                    "shell:ps kavrid",
                    "shell:kill -9 " + std::to_string(stale),
                    "shell:ps /data/local/tmp/proxy",
                    "shell:ps proxy",
                    "shell:ps /data/local/tmp/monkey",
                    "shell:ps monkey",
                    "shell: getprop ro.build.version.sdk",
                    "shell: getprop ro.build.version.sdk"};
    for (const auto& name : kPhoneNames) {
        want.push_back("sync:");
        want.push_back("sync:SEND /data/local/tmp/" + name);
    }
    Strings tail = {"host:forward:tcp:0;tcp:" + p,
                    "shell:chmod 777 /data/local/tmp/pkill",
                    "shell:chmod 777 /data/local/tmp/kavrid",
                    "shell:/data/local/tmp/pkill monkey",
                    "shell:/data/local/tmp/pkill kavrid",
                    "shell:/data/local/tmp/kavrid " + p + " release 1 A1B2C3 "};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(phoneRequests("S1"), want);

    // Every resource landed under its phone name; the two programs are executable by all.
    for (size_t i = 0; i < kResources.size(); ++i) {
        std::string onPhone = fake_->phonePath("S1", "/data/local/tmp/" + kPhoneNames[i]);
        EXPECT_EQ(zvtest::readFile(onPhone), zvtest::readFile(suite().bundle + "/" + kResources[i]))
            << kPhoneNames[i];
    }
    for (const char* program : {"pkill", "kavrid"}) {
        struct stat st {};
        ASSERT_EQ(stat(fake_->phonePath("S1", std::string("/data/local/tmp/") + program).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0777u) << program;
    }

    // The agent runs on the phone with the phone's display and answers on the forwarded port.
    EXPECT_EQ(greetingOnPort(local), "stub agent\n");
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return zvtest::readFile(logPath).find("stub agent connection 1") != std::string::npos; }));
    std::string log = zvtest::readFile(logPath);
    EXPECT_NE(log.find("stub agent on "), std::string::npos);
    EXPECT_NE(log.find("display=:42 args=release 1 A1B2C3"), std::string::npos) << log;
    EXPECT_NE(log.find("./adb -s S1 shell  getprop ro.build.version.sdk\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n23\n"), std::string::npos) << log;
    EXPECT_NE(log.find("./adb -s S1 push " + suite().bundle + "/kavtool.zrv /data/local/tmp/pkill\n"),
              std::string::npos);
    EXPECT_NE(log.find("./adb -s S1 shell /data/local/tmp/kavrid " + p + " release 1 A1B2C3 \n"),
              std::string::npos);

    // A restart of the same phone ends the agent left from before and starts a new one.
    QJsonArray before = fake_->phone("S1").value("processes").toArray();
    ASSERT_EQ(before.size(), 1);
    fake_->clearLog();
    int again = 0;
    EXPECT_EQ(start("S1", port, &again), "success S1");
    QJsonArray after = fake_->phone("S1").value("processes").toArray();
    ASSERT_EQ(after.size(), 1);
    EXPECT_NE(after[0].toObject().value("pid"), before[0].toObject().value("pid"));
    EXPECT_EQ(greetingOnPort(again), "stub agent\n");
    // Its earlier forward is removed before the new one is made: one forward per phone.
    QJsonArray forwards = fake_->command({{"cmd", "forwards"}}).value("forwards").toArray();
    ASSERT_EQ(forwards.size(), 1);
    EXPECT_EQ(forwards[0].toObject().value("local").toInt(), again);
    runner_->interruptRunKavridTask();
}

// The application's own resources (adb and the real agent with its libraries) deployed to a phone
// whose screen is an X server: the agent answers on the forwarded port with an H.264 stream.
TEST_F(AdbRunner, RealAgentFromTheResourcesStreamsThePhoneScreen) {
    const std::string resources = ZV_RESOURCES_DIR;
    if (!fs::exists(resources + "/kavrid.zrv") || !fs::exists(resources + "/adb"))
        GTEST_SKIP() << "the agent is not built in " << resources;
    zvtest::XvfbSession screen(720, 1280);
    std::string error;
    ASSERT_TRUE(screen.start(&error)) << error;
    zv::Bundle::setResourcePathForTesting(resources);
    addPhone("REAL1", 23, "device", "X Phone");
    ASSERT_TRUE(fake_->setEnv("REAL1", "DISPLAY", screen.display()));
    zv::LogManager::sharedLogManager().creatLogWithDeviceId("REAL1");
    runner_->setMacAddress("A1B2C3");
    int port = zvtest::pickFreeLocalPort();

    int local = 0;
    EXPECT_EQ(start("REAL1", port, &local), "success REAL1");
    std::string stream = firstBytesOnPort(local, 15 + 5 + 4);
    ASSERT_EQ(stream.size(), 24u);
    EXPECT_EQ(stream.substr(0, 3), "264");
    EXPECT_EQ(int32At(stream, 3), 720);
    EXPECT_EQ(int32At(stream, 7), 1280);
    EXPECT_EQ(stream.substr(20, 4), std::string("\0\0\0\1", 4)) << "an Annex-B access unit follows";
    std::string logPath = zv::LogManager::getPathFromDeviceId("REAL1");
    EXPECT_TRUE(zvtest::waitUntil([&] {
        return zvtest::readFile(logPath).find("identity A1B2C3), built for x86_64") != std::string::npos;
    })) << zvtest::readFile(logPath);
    runner_->interruptRunKavridTask();
}

TEST_F(AdbRunner, SdkLevelGate) {
    struct Case {
        std::string sdk, outcome;
    } cases[] = {{"15", "failure G 0"}, {"", "failure G 0"}, {"16", "success G"}};
    for (const auto& c : cases) {
        fake_->reset();
        addPhone("G");
        ASSERT_TRUE(fake_->setProperty("G", "sdk", c.sdk));
        EXPECT_EQ(start("G", zvtest::pickFreeLocalPort()), c.outcome) << c.sdk;
        Strings requests = phoneRequests("G");
        EXPECT_EQ(countOf(requests, "shell:ps /data/local/tmp/monkey"), 1u) << "the kill step runs first";
        EXPECT_EQ(countOf(requests, "sync:") == 0, c.outcome != "success G") << "pushes only when accepted";
    }
    runner_->interruptRunKavridTask();
}

TEST_F(AdbRunner, StartWithoutSerialRunsNothing) {
    std::string outcome = "none";
    runner_->adbStartPhoneService(
        "", "18858", "1", [&](const std::string&, int) { outcome = "success"; },
        [&](const std::string& s, int code) { outcome = "failure [" + s + "] " + std::to_string(code); });
    EXPECT_EQ(outcome, "failure [] 3");
    runner_->adbStartPhoneService("", "18858", "1", nullptr, nullptr);
    for (const auto& r : fake_->hostRequests()) EXPECT_NE(r.rfind("host:tport", 0), 0u) << r;
}

TEST_F(AdbRunner, ExitFlagStopsTheOutputCopierWhichClosesItsPipe) {
    addPhone("E1");
    int port = zvtest::pickFreeLocalPort();
    int local = 0;
    ASSERT_EQ(start("E1", port, &local), "success E1");
    auto task = runner_->runKavridTask();
    ASSERT_TRUE(task);
    std::string pipe = stdoutPipe(task->pid());
    ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    EXPECT_TRUE(thisProcessHolds(pipe));

    zv::appExitFlag() = true;
    EXPECT_EQ(greetingOnPort(local), "stub agent\n");  // the agent prints: the copier's take returns
    EXPECT_TRUE(zvtest::waitUntil([&] { return !thisProcessHolds(pipe); }));
    zv::appExitFlag() = false;
    runner_->interruptRunKavridTask();
}

// The copier of an agent's output ends when that output ends (the agent stopped, the phone went
// away) and closes its pipe: starts and stops leave no descriptor and no thread behind.
TEST_F(AdbRunner, OutputCopierEndsAndClosesItsPipeWhenTheAgentEnds) {
    auto copiers = [] {
        int n = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            if (zvtest::readFile(task.path().string() + "/comm").rfind("read.adnroid", 0) == 0) ++n;
        return n;
    };
    addPhone("L1");
    zv::LogManager::sharedLogManager().creatLogWithDeviceId("L1");
    const std::string logPath = zv::LogManager::getPathFromDeviceId("L1");
    int port = zvtest::pickFreeLocalPort();
    ASSERT_EQ(start("L1", port), "success L1");  // warm-up: the first start opens lasting descriptors
    const auto before = zvtest::openDescriptors();
    Strings pipes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(start("L1", port), "success L1");  // ends the agent of the start before
        pipes.push_back(stdoutPipe(runner_->runKavridTask()->pid()));
    }
    // The phone goes away: the last agent's adb ends too.
    ASSERT_TRUE(fake_->removePhone("L1"));
    for (const auto& pipe : pipes) {
        ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
        EXPECT_TRUE(zvtest::waitUntil([&] { return !thisProcessHolds(pipe); }, 5)) << pipe;
    }
    EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::openDescriptors() <= before; }, 5))
        << zvtest::openDescriptors() << " descriptors, " << before << " before";
    // The phone's log says each agent's end, not only its last words.
    EXPECT_TRUE(zvtest::waitUntil(
        [&] { return zvtest::countOf(zvtest::readFile(logPath), "the agent's output ended") >= 4; }, 5))
        << zvtest::readFile(logPath);
    // An idle queue's thread ends ten seconds after its last block.
    EXPECT_TRUE(zvtest::waitUntil([&] { return copiers() == 0; }, 15)) << copiers() << " copiers left";
}

// The agent's output reaches its phone's log in whole lines: a line that arrives in pieces is
// written once its end comes (or the output ends), and the phone's commands logged meanwhile
// never cut it.
TEST_F(AdbRunner, AgentOutputIsLoggedInWholeLines) {
    const std::string folder = zvtest::makeTempDir("pieces") + "/bundle";
    zv::Bundle::setResourcePathForTesting(makeBundle(folder, "/usr/bin/adb"));
    writeFile(folder + "/kavrid.zrv",
              "#!/bin/sh\nprintf 'first half'\nsleep 3\nprintf ' second half\\nline two\\nline'\n"
              "sleep 1\nprintf ' three\\nno end'\n",
              0755);
    addPhone("P1");
    zv::LogManager::sharedLogManager().creatLogWithDeviceId("P1");
    const std::string path = zv::LogManager::getPathFromDeviceId("P1");
    ASSERT_EQ(start("P1", zvtest::pickFreeLocalPort()), "success P1");
    // The phone's commands while the agent's first line waits for its end.
    for (int i = 0; i < 3; ++i) runner_->adbGetPhoneName("P1");
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return zvtest::readFile(path).find("the agent's output ended") != std::string::npos; }, 15))
        << zvtest::readFile(path);
    Strings lines;
    std::istringstream in(zvtest::readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const Strings agent = {"first half second half", "line two", "line three", "no end"};
    auto at = lines.begin();
    for (const std::string& want : agent) {
        auto found = std::find(at, lines.end(), want);
        EXPECT_NE(found, lines.end()) << "missing or out of order: " << want << "\n" << zvtest::readFile(path);
        if (found != lines.end()) at = found + 1;
    }
    for (const std::string piece : {"first half", " second half", "line", " three"})
        EXPECT_EQ(countOf(lines, piece), 0u) << piece;
}

// A phone (or server) that never answers costs the asking thread one time-out, with a log line;
// the command is ended and its output counts as empty.
TEST_F(AdbRunner, CommandsThatNeverAnswerAreEndedAfterTheirTimeOut) {
    // Long enough for a fine phone's answer on a busy machine.
    runner_->setCommandTimeout(3);
    addPhone("H1", 23, "device", "Hung");
    addPhone("OK1", 23, "device", "Fine 1");
    addPhone("OK2", 23, "device", "Fine 2");
    ASSERT_TRUE(fake_->delayFor("getprop", 3600, "H1"));
    zvtest::SystemLogCapture log;
    using Clock = std::chrono::steady_clock;

    // The listing: the hung phone's model query costs one time-out, side by side with the others.
    auto begun = Clock::now();
    auto devices = runner_->adbAllDevice();
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(6000));
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->deviceName(), "");
    EXPECT_EQ(devices[1]->deviceName(), "Fine 1\n");
    EXPECT_EQ(devices[2]->deviceName(), "Fine 2\n");

    // The phone facts: each read is ended; the SDK level reads 0.
    begun = Clock::now();
    EXPECT_EQ(runner_->adbCheckAndroidVersion("H1"), 0);
    EXPECT_EQ(runner_->adbGetPhoneVersion("H1"), "");
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(9000));

    // An agent start whose ps never answers goes on without the kill step and ends.
    ASSERT_TRUE(fake_->delayFor("shell:ps", 3600, "OK1"));
    int local = 0;
    EXPECT_EQ(start("OK1", zvtest::pickFreeLocalPort(), &local), "success OK1");
    EXPECT_EQ(greetingOnPort(local), "stub agent\n");

    // A server that never answers the listing: the listing failed, which is not "no phones".
    ASSERT_TRUE(fake_->delayFor("host:devices", 3600));
    std::vector<zv::BaseDeviceModelPtr> listed{std::make_shared<zv::BaseDeviceModel>()};
    EXPECT_FALSE(runner_->adbListDevices(&listed));
    EXPECT_TRUE(listed.empty());
    log.stop();
    EXPECT_GE(log.count("gave no answer within 3 s"), 5u);
    runner_->setCommandTimeout(RunAdbCommend::kCommandTimeout);
    runner_->interruptRunKavridTask();
}

// The model queries of a listing run a few at a time, not one adb process per phone at once
// (ten phones whose answers each take 0.4 s: at most four side by side take three rounds), and
// each phone still gets its own model.
TEST_F(AdbRunner, ModelQueriesOfManyPhonesRunAFewAtATime) {
    constexpr int kPhones = 10;
    for (int i = 0; i < kPhones; ++i)
        addPhone("M" + std::to_string(i), 23, "device", "Model " + std::to_string(i));
    ASSERT_TRUE(fake_->delayFor("getprop", 0.4));
    const auto begun = std::chrono::steady_clock::now();
    auto devices = runner_->adbAllDevice();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(3 * 400));
    ASSERT_EQ(devices.size(), size_t(kPhones));
    for (int i = 0; i < kPhones; ++i) {
        EXPECT_EQ(devices[i]->deviceId(), "M" + std::to_string(i));
        EXPECT_EQ(devices[i]->deviceName(), "Model " + std::to_string(i) + "\n");
    }
}

// Each listing line is read on its own: a line that is not UTF-8, or whose serial is empty or
// holds spaces or control characters, is skipped with a log line, and the others stay phones.
TEST_F(AdbRunner, ListingLinesAreReadOneByOne) {
    struct Case {
        std::string line;
        bool phone;
    } cases[] = {
        {"GOOD1\tdevice", true},
        {"emulator-5554\tdevice", true},
        {"192.168.1.20:5555\tunauthorized", true},
        {"\xe6\x89\x8b\xe6\x9c\xba-01\tdevice", true},  // printable text beyond ASCII
        {"\tdevice", false},
        {" \tdevice", false},
        {"A B\tdevice", false},
        {"A\x1b[31mB\tdevice", false},
        {"A\x7f\tdevice", false},
        {"A\rB\tdevice", false},
        {"A\xc2\x85\tdevice", false},      // NEL, a control character
        {"A\xe2\x80\xae\tdevice", false},  // right-to-left override
        {"A\xc2\240B\tdevice", false},     // no-break space (C2 A0; octal, as a hex escape runs on)
        {"\xff\xfe BAD\tdevice", false},
        {"BAD\xc0\xaf\tdevice", false},
    };
    std::string listing = "List of devices attached\n";
    for (const auto& c : cases) listing += c.line + "\n";
    listing += "\n";
    zvtest::SystemLogCapture log(
        [](const std::string& l) { return l.find("skipped a listing line") != std::string::npos; });
    auto direct = runner_->findAllDevices(listing);
    size_t loggedDirect = log.lines().size();
    // The same bytes through the real client: one bad line costs only that line.
    ASSERT_TRUE(fake_->listingOutput(listing.substr(listing.find('\n') + 1)));
    std::vector<zv::BaseDeviceModelPtr> viaAdb;
    EXPECT_TRUE(runner_->adbListDevices(&viaAdb));
    log.stop();
    const std::vector<std::string> logged = log.lines();
    for (const auto* devices : {&direct, &viaAdb}) {
        Strings got, want;
        for (const auto& d : *devices) got.push_back(d->deviceId());
        for (const auto& c : cases)
            if (c.phone) want.push_back(c.line.substr(0, c.line.find('\t')));
        EXPECT_EQ(got, want);
    }
    size_t bad = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.phone; });
    EXPECT_EQ(loggedDirect, bad);
    EXPECT_GE(logged.size(), 2 * bad);  // the device watcher's passes meet the same listing
    for (const auto& l : logged) {
        for (unsigned char ch : l)
            EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << "a control character reached the log: " << l;
        EXPECT_TRUE(RunAdbCommend::isUTF8Text(l)) << l;
    }
}

// adb chooses the local end of each agent forward, so a program already listening on the
// slot's port never gets the phone's stream or input; a start without a forward fails.
TEST_F(AdbRunner, AgentForwardTakesAFreeLocalPortAndAFailedForwardFailsTheStart) {
    addPhone("F1");
    // Another program listens on the slot's port.
    // It takes a port the system hands out, so no other test can take it first.
    int squatter = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(squatter, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(squatter, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    int local = 0;
    EXPECT_EQ(start("F1", port, &local), "success F1");
    EXPECT_NE(local, port);
    EXPECT_EQ(greetingOnPort(local), "stub agent\n");
    Strings requests = phoneRequests("F1");
    EXPECT_EQ(countOf(requests, "host:forward:tcp:0;tcp:" + std::to_string(port)), 1u);
    EXPECT_EQ(countOf(requests, "shell:/data/local/tmp/kavrid " + std::to_string(port) + " release 1 " +
                                    runner_->macAddress() + " "),
              1u)
        << "the phone-side port stays the slot's";
    pollfd p{squatter, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing connected to the other program";
    close(squatter);

    // adb makes no forward: the start fails before the agent is started.
    fake_->clearLog();
    ASSERT_TRUE(fake_->failCommands("host:forward:", "cannot bind listener: Address already in use", "F1"));
    EXPECT_EQ(start("F1", port), "failure F1 " + std::to_string(RunAdbCommend::kFailureForward));
    for (const auto& r : phoneRequests("F1"))
        EXPECT_EQ(r.find("kavrid " + std::to_string(port)), std::string::npos) << r;
    runner_->interruptRunKavridTask();
}

// A device watcher pass logs the listing and the model queries only when their output changed;
// an output logged is cut at a sane length. A phone's queries go to its log, the listing (no
// phone's command) to the system log.
TEST_F(AdbRunner, RepeatedListingsLogOnlyChangesAndLongOutputsAreCut) {
    addPhone("W1", 23, "device", std::string(20000, 'M'));
    zv::LogManager::sharedLogManager().creatLogWithDeviceId("W1");
    std::string path = zv::LogManager::getPathFromDeviceId("W1");
    auto count = [&](const std::string& what) { return zvtest::countOf(zvtest::readFile(path), what); };
    zvtest::SystemLogCapture listings([](const std::string& l) { return l.starts_with("adb: ./adb devices\n"); });
    std::vector<zv::BaseDeviceModelPtr> listed;
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE(runner_->adbListDevices(&listed, RunAdbCommend::LogPolicy::Changes));
    EXPECT_EQ(listed[0]->deviceName().size(), 20001u) << "the value itself is whole";
    // The watcher's own passes run beside this test and log under the same policy.
    EXPECT_LE(listings.count("./adb devices\n"), 1u);
    EXPECT_LE(count("./adb -s W1 shell getprop ro.product.model\n"), 1u);
    EXPECT_EQ(count(std::string(4097, 'M')), 0u);
    EXPECT_EQ(count("(15905 more bytes)"), count("./adb -s W1 shell getprop ro.product.model\n"));
    EXPECT_EQ(count("./adb devices"), 0u) << "the listing is no phone's line";

    addPhone("W2");
    ASSERT_TRUE(runner_->adbListDevices(&listed, RunAdbCommend::LogPolicy::Changes));
    EXPECT_TRUE(listings.has("W2\tdevice")) << "a change is logged";
    size_t before = listings.count("./adb devices\n");
    runner_->adbAllDevice();
    runner_->adbAllDevice();
    EXPECT_GE(listings.count("./adb devices\n"), before + 2) << "other callers log every run";
    EXPECT_EQ(count("./adb devices"), 0u);
}

// The runner's adb is a script that records the arguments it receives, one run per line.
class AdbRunnerArguments : public AdbRunner {
  protected:
    void SetUp() override {
        AdbRunner::SetUp();
        // A folder name with a space: resource paths must stay whole arguments.
        std::string folder = zvtest::makeTempDir("adbargs") + "/my resources";
        record_ = folder + ".record";
        fs::create_directories(folder);
        std::string script = folder + "/record-adb";
        // One run's line is written whole under a lock: the device watcher runs adb meanwhile.
        writeFile(
            script,
            "#!/bin/sh\nexec 9>>'" + record_ + "'\nflock 9\n{ printf '%s\\0' \"$@\"; printf '\\n'; } >&9\n",
            0755);
        bundle_ = makeBundle(folder, script);
        zv::Bundle::setResourcePathForTesting(bundle_);
    }
    // Every recorded run except the device watcher's server start and listings.
    std::vector<Strings> runs() {
        std::vector<Strings> out;
        std::string all = zvtest::readFile(record_);
        size_t start = 0, end;
        while ((end = all.find('\n', start)) != std::string::npos) {
            std::string line = all.substr(start, end - start);
            start = end + 1;
            Strings args;
            size_t a = 0, z;
            while ((z = line.find('\0', a)) != std::string::npos) {
                args.push_back(line.substr(a, z - a));
                a = z + 1;
            }
            if (args != Strings{"devices"} && args != Strings{"start-server"}) out.push_back(args);
        }
        return out;
    }
    std::string bundle_, record_;
};

TEST_F(AdbRunnerArguments, SerialsStayOneArgumentAndNeverReachAShell) {
    std::string marker = zvtest::makeTempDir("inject") + "/injected";
    runner_->adbGetPhoneName("A B;touch " + marker);
    runner_->adbCheckAndroidVersion("$(touch " + marker + ")");
    std::vector<Strings> want = {
        {"-s", "A B;touch " + marker, "shell", "getprop", "ro.product.model"},
        {"-s", "$(touch " + marker + ")", "shell", "", "getprop", "ro.build.version.sdk"},
    };
    EXPECT_EQ(runs(), want);
    EXPECT_FALSE(fs::exists(marker));

    // Every command of every step names the phone by its whole serial, so no piece of it can
    // become an adb command of its own.
    const std::string serial = "X uninstall com.example";
    runner_->adbGetPhoneVersion(serial);
    runner_->adbGetPhoneCpuType(serial);
    runner_->adbKillProcess(serial);
    runner_->adbPushKavridFiles(serial);
    runner_->adbForwardLocalTcpPortDeviceId(serial, "18858", "18858");
    runner_->adbChmodPkillAndKavrid(serial);
    runner_->adbpkillCommendDeviceId(serial);
    runner_->adbExceuteKavrid(serial, "18858", "1", "A1B2C3");
    const size_t expected = want.size() + 2 + 2 + 1 + kResources.size() + 1 + 2 + 2 + 1;
    ASSERT_TRUE(zvtest::waitUntil([&] { return runs().size() == expected; })) << runs().size();
    std::vector<Strings> all = runs();
    for (const auto& run : std::vector<Strings>(all.begin() + 2, all.end())) {
        ASSERT_GE(run.size(), 3u);
        EXPECT_EQ(run[0], "-s");
        EXPECT_EQ(run[1], serial);
        EXPECT_NE(run[2], "uninstall");
    }
}

TEST_F(AdbRunnerArguments, AgentAndPushArguments) {
    runner_->adbExceuteKavrid("S", "18858", "1", "A1B2C3");
    ASSERT_TRUE(zvtest::waitUntil([&] { return !runs().empty(); }));
    EXPECT_EQ(runs()[0],
              (Strings{"-s", "S", "shell", "/data/local/tmp/kavrid", "18858", "release", "1", "A1B2C3", ""}));

    EXPECT_TRUE(runner_->adbPushKavridFiles("S"));
    auto all = runs();
    ASSERT_EQ(all.size(), 1u + 1u + kResources.size());
    EXPECT_EQ(all[1], (Strings{"-s", "S", "shell", "", "getprop", "ro.build.version.sdk"}));
    for (size_t i = 0; i < kResources.size(); ++i) {
        EXPECT_EQ(all[2 + i], (Strings{"-s", "S", "push", bundle_ + "/" + kResources[i],
                                       "/data/local/tmp/" + kPhoneNames[i]}));
    }
}

TEST_F(AdbRunner, MissingOrBrokenAdbGivesEmptyOutputAndOneLogLine) {
    struct Case {
        std::string what, adbTarget, logged;
    } cases[] = {{"missing", "", "is missing"}, {"not a program", "/etc/hostname", "cannot start"}};
    for (const auto& c : cases) {
        std::string folder = zvtest::makeTempDir("noadb");
        makeBundle(folder, c.adbTarget);
        zv::Bundle::setResourcePathForTesting(folder);
        zvtest::SystemLogCapture log([](const std::string& l) {
            return l.find("./adb -s X shell getprop ro.product.model") != std::string::npos;
        });
        EXPECT_EQ(runner_->adbGetPhoneName("X"), "") << c.what;
        log.stop();
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        runner_->runCommandNewThreadNoBlock("-s X shell true");
    }
}

}  // namespace

namespace {
// The adb clients of this process that run a phone's agent in their shell.
int agentShells() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (zvtest::readFile((e.path() / "comm").string()) != "adb\n") continue;
        if (zvtest::readFile((e.path() / "cmdline").string()).find("/data/local/tmp/kavrid") ==
            std::string::npos)
            continue;
        const std::string stat = zvtest::readFile((e.path() / "stat").string());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        n += ppid == getpid() && state != "Z";
    }
    return n;
}
}  // namespace

// The end of the application's agent sessions: every phone's agent ends through the pushed pkill,
// and every agent shell is ended, also the one of a phone that does not answer, which holds the
// caller up for no longer than the bound.
TEST_F(AdbRunner, EndingTheAgentSessionsEndsEveryAgentAndWaitsOnAHungPhoneOnlyBriefly) {
    const Strings serials = {"Q1", "Q2", "QHUNG"};
    for (const std::string& serial : serials) {
        addPhone(serial);
        zv::LogManager::sharedLogManager().creatLogWithDeviceId(serial);
        ASSERT_EQ(start(serial, zvtest::pickFreeLocalPort()), "success " + serial);
    }
    auto agents = [&](const std::string& serial) {
        return fake_->phone(serial).value("processes").toArray().size();
    };
    ASSERT_TRUE(zvtest::waitUntil([&] { return agentShells() == 3; }));
    ASSERT_TRUE(fake_->delayFor("pkill kavrid", 3600, "QHUNG"));

    const auto before = std::chrono::steady_clock::now();
    runner_->endAgentSessions(2);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(agents("Q1"), 0);
    EXPECT_EQ(agents("Q2"), 0);
    EXPECT_TRUE(zvtest::waitUntil([&] { return agentShells() == 0; }, 1))
        << agentShells() << " agent shells left";
    // Ended sessions are not ended twice.
    fake_->clearLog();
    runner_->endAgentSessions(2);
    for (const std::string& serial : serials)
        EXPECT_EQ(countOf(phoneRequests(serial), "shell:/data/local/tmp/pkill kavrid"), 0u) << serial;
}
