// Phones plugged and pulled at once, kept a few seconds each, through the real adb client and the
// fake adb server: some streaming from our agent, some pulled while their agent is still being
// started. Afterwards the application's child processes, threads and descriptors are back to
// where they began: nothing started for a phone outlives it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "android/ZorvelUsbMonitor.h"
#include "app/ZVListenerViewController.h"
#include "bench/ProcessFigures.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Coordinates.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace {

// The processes whose parent is this one.
int childProcesses() {
    int n = 0;
    const pid_t self = getpid();
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (name) state ppid ...: the name may hold spaces and parentheses.
            size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == self &&
                state != 'Z')
                ++n;
        }
        closedir(d);
    }
    return n;
}

struct Figures {
    int children = 0, threads = 0, descriptors = 0;
    std::string text() const {
        return "children " + std::to_string(children) + ", threads " + std::to_string(threads) +
               ", descriptors " + std::to_string(descriptors);
    }
};

// The figures now; looked at most ten times a second (reading /proc costs), the last look otherwise.
Figures figuresNow() {
    static Figures last;
    static std::chrono::steady_clock::time_point lastLook;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook >= std::chrono::milliseconds(100)) {
        last = {childProcesses(), zvbench::threadCount(), zvbench::descriptorCount()};
        lastLook = now;
    }
    return last;
}

class PlugStorm : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(home_.setUp("storm-home", kPhones, zv::Size{1920, 1080}));
        ASSERT_NO_FATAL_FAILURE(zvtest::startMovingPhoneScreen(phoneX_, screen_, home_.folder() + "/phonescreen.out"));
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;
        zv::Alert::setResponderForTesting([](const zv::Alert&) { return zv::Alert::kFirstButtonReturn; });
        list_ = zvtest::startPhoneList();
    }
    void TearDown() override {
        zvtest::endPhoneList(list_);
        zv::Alert::setResponderForTesting(nullptr);
        adb_.stop();
        screen_.stop();
    }

    static constexpr int kPhones = 5;

    std::string serialOf(int i) { return "STORM00" + std::to_string(i + 1); }
    zv::ListenDeviceModelPtr liveRow(const std::string& serial) {
        for (const auto& row : list_->rows())
            if (row->deviceId() == serial && row->deviceNum() > 0) return row;
        return nullptr;
    }
    int liveRows() {
        int n = 0;
        for (const auto& row : list_->rows()) n += row->deviceNum() > 0;
        return n;
    }
    bool streaming(const std::string& serial) {
        auto row = liveRow(serial);
        return row && row->deviceState() == zv::DeviceStateConnected;
    }
    bool agentAsked(const std::string& serial) {
        for (const std::string& r : adb_.requests(serial))
            if (r.find("shell:/data/local/tmp/kavrid ") == 0) return true;
        return false;
    }
    void post(const char* name) {
        zv::NotificationCenter::defaultCenter().post(name, {},
                                                     {{zv::kUsbDeviceNameKey, std::string("Phone")}});
    }
    // Plugs `streaming` phones that stream and `held` ones whose agent start the server holds
    // back, keeps them until each streams or is starting its agent, then pulls them all at once.
    void storm(int streamingPhones, int held) {
        adb_.clearLog();
        for (int i = 0; i < streamingPhones + held; ++i) {
            zvtest::FakeAdb::Phone phone;
            phone.serial = serialOf(i);
            phone.env["DISPLAY"] = phoneX_.display();
            ASSERT_TRUE(adb_.addPhone(phone));
            if (i >= streamingPhones) {
                ASSERT_TRUE(adb_.delayFor("kavrid 188", 8, phone.serial));
            }
        }
        post(zv::kDeviceAddNotification);
        for (int i = 0; i < streamingPhones + held; ++i) {
            const std::string serial = serialOf(i);
            if (i < streamingPhones) {
                ASSERT_TRUE(zvtest::waitUntil([&] { return streaming(serial); }, 60)) << serial << " never streamed";
            } else {
                ASSERT_TRUE(zvtest::waitUntil([&] { return agentAsked(serial); }, 60))
                    << serial << " never asked for its agent";
            }
        }
        for (int i = 0; i < streamingPhones + held; ++i) ASSERT_TRUE(adb_.removePhone(serialOf(i)));
        post(zv::kDeviceRemovedNotification);
        ASSERT_TRUE(zvtest::waitUntil([&] { return liveRows() == 0 && list_->controllers().empty(); }, 30))
            << liveRows() << " rows still live";
        ASSERT_TRUE(adb_.command({{"cmd", "clear_rules"}}).value("ok").toBool());
    }

    zvtest::PhoneListHome home_;
    zvtest::XvfbSession phoneX_{720, 1280};
    zvtest::PeerProcess screen_;
    zvtest::FakeAdb adb_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
};

// One warm-up round first, so that what the application makes once for good (its queues'
// threads, the codec) counts as where it began; then the storm: three phones that stream and two
// pulled while their agent starts. Every figure must come back
// down to where it began: threads of idle queues end after some seconds, so this waits for them.
TEST_F(PlugStorm, ChildProcessesThreadsAndDescriptorsComeBackWhereTheyBegan) {
    storm(1, 0);
    // Where it began: the lowest figures over the time an idle queue thread of the warm-up takes
    // to end (ten seconds after its last block) and a little more. What comes and goes meanwhile,
    // such as the device watcher's adb listing every few seconds, does not count.
    Figures begun = figuresNow();
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(14);
    zvtest::waitUntil(
        [&] {
            const Figures now = figuresNow();
            begun.children = std::min(begun.children, now.children);
            begun.threads = std::min(begun.threads, now.threads);
            begun.descriptors = std::min(begun.descriptors, now.descriptors);
            return std::chrono::steady_clock::now() > settled;
        },
        30);

    storm(3, 2);

    Figures now;
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            now = figuresNow();
            return now.children <= begun.children && now.threads <= begun.threads &&
                   now.descriptors <= begun.descriptors;
        },
        60))
        << "began with " << begun.text() << "; now " << now.text();
}

}  // namespace
