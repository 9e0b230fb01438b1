// A long run of the phone list with N phones: each phone, on a thread of its own, goes through
// start/stop, agent-kill and unplug/replug cycles, one after the other, through the real adb
// client, the fake adb server and the real agent streaming a private X server. A cycle ends when
// the phone's row is connected again. Prints the process's threads, descriptors and resident
// memory every 100 cycles (all phones counted together); flat after warm-up is the bar. Exits 1
// when a phone did not come back within a minute. Run through bench/run-longrun-bench;
// `--phones N` (default 4) and `--cycles K` (default 1000) change the run.
#include <signal.h>

#include <QApplication>
#include <QJsonArray>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "android/ZorvelUsbMonitor.h"
#include "app/ZVListenerViewController.h"
#include "bench/ProcessFigures.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/XvfbSession.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls about every 20 ms on the calling thread. The condition is tested before the deadline, so
// one that already holds succeeds even with zero seconds.
bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        zv::dispatch::sleepFor(0.02);
    }
    return true;
}

// mkdtemp writes the chosen name over the XXXXXX, so it needs a writable, zero-terminated copy of
// the pattern. If no folder can be made, /tmp itself is used.
std::string tempFolder(const char* what) {
    std::string pattern = std::string("/tmp/zv-longrun-") + what + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string("/tmp");
}

// One object serves all the driver threads: the counters are atomic, and seen_ is guarded by its
// mutex. It only borrows the fake server, which must outlive it.
class LongRun {
  public:
    LongRun(zvtest::FakeAdb& adb, std::string display, int cycles)
        : adb_(adb), display_(std::move(display)), cycles_(cycles) {}

    // Used for the first plugging in and for each replug, so a phone returns with the same serial
    // and the same display.
    bool addPhone(const std::string& serial) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serial;
        phone.env = {{"DISPLAY", display_}};
        return adb_.addPhone(phone);
    }
    // list_ is null until this has run, so it must come before the driver threads start.
    void start() {
        list_ = std::make_shared<zv::ZVListenerViewController>();
        list_->view();
    }
    bool connected(const std::string& serial, double seconds) {
        return waitUntil(
            [&] {
                // The row is looked up afresh at each poll, so one that appears only after the
                // wait began still counts.
                auto row = liveRow(serial);
                return row && row->deviceState() == zv::DeviceStateConnected;
            },
            seconds);
    }
    // One phone's cycles, on its own thread.
    void drive(const std::string& serial) {
        for (;;) {
            // Cycle numbers come from one counter shared by all phones: 1000 cycles on 4 phones
            // means 1000 in total, and a quick phone takes more of them.
            int n = started_.fetch_add(1);
            if (n >= cycles_) return;
            bool ok = true;
            // The kind follows the shared number: 0 is stop/start, 1 agent kill, 2 unplug/replug,
            // 3 stop/start again. One phone therefore need not meet the kinds in turn.
            switch (n % 3) {
                case 0:
                    ok = stopAndStart(serial);
                    break;
                case 1:
                    // killAgent only waits for the connection to drop; the stop and start
                    // afterwards bring the phone back. If the kill fails, the restart is left to
                    // the retry below.
                    ok = killAgent(serial) && stopAndStart(serial);
                    break;
                default:
                    ok = unplugAndReplug(serial);
                    break;
            }
            if (!ok) {
                // Counted before the retry, so a phone that recovers there still makes the run
                // exit with 1.
                ++failures_;
                std::printf("cycle %d (%s) of %s did not come back\n", n, kinds[n % 3], serial.c_str());
                stopAndStart(serial);  // another try before the next cycle
            }
            // Each increment yields a different value, so exactly one thread reports each hundred.
            // Failed cycles count as done too.
            int done = ++done_;
            if (done % 100 == 0) report(done);
        }
    }
    // Phone window controllers ever made that still exist: those of pulled phones must go.
    int controllersAlive() {
        // Reports may come from several driver threads at once.
        std::lock_guard lk(seenMutex_);
        for (const auto& c : list_->controllers()) {
            bool known = false;
            for (const auto& w : seen_) known = known || w.lock() == c;
            // Held weakly, so that the count itself keeps no controller alive. A controller enters
            // the list only if it is present during a report.
            if (!known) seen_.push_back(c);
        }
        int alive = 0;
        for (const auto& w : seen_) alive += !w.expired();
        return alive;
    }
    void report(int done) {
        double seconds = std::chrono::duration<double>(Clock::now() - begun_).count();
        std::printf(
            "%6d cycles %7.0f s  threads %4d  descriptors %4d  resident %7ld KiB  controllers %d  not back "
            "%d\n",
            done, seconds, zvbench::threadCount(), zvbench::descriptorCount(), zvbench::residentKiB(),
            controllersAlive(), failures_.load());
        std::fflush(stdout);
    }
    int failures() const { return failures_; }

  private:
    static constexpr const char* kinds[] = {"stop/start", "agent kill", "unplug/replug"};

    // Rows whose deviceNum is not above zero are passed over, so null also means that the phone is
    // unplugged. The index is written only on success and is the row's place at the time of the
    // call.
    zv::ListenDeviceModelPtr liveRow(const std::string& serial, int* index = nullptr) {
        auto rows = list_->rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->deviceId() == serial && rows[i]->deviceNum() > 0) {
                if (index) *index = static_cast<int>(i);
                return rows[i];
            }
        }
        return nullptr;
    }
    // The row's start/stop button, pressed on the main thread.
    void press(int index) {
        zv::dispatch::mainQueue()->sync([&] { list_->onBtnStopPro(index); });
    }
    bool stopAndStart(const std::string& serial) {
        int index = -1;
        auto row = liveRow(serial, &index);
        if (!row) return false;
        // The same button stops and starts, so a row already stopped, perhaps by a failed cycle,
        // must skip the first press.
        if (!row->isStop()) {
            press(index);
            if (!waitUntil([&] { return row->isStop(); }, 10)) return false;
        }
        press(index);
        return connected(serial, 60);
    }
    bool killAgent(const std::string& serial) {
        bool killed = false;
        for (const auto& p : adb_.phone(serial).value("processes").toArray()) {
            auto process = p.toObject();
            if (process.value("name").toString().endsWith("kavrid") && process.contains("real_pid")) {
                // kill stands before the "or" so that every matching process gets the signal; one
                // success is enough.
                killed = ::kill(process.value("real_pid").toInt(), SIGKILL) == 0 || killed;
            }
        }
        auto row = liveRow(serial);
        // Waiting for the row to leave the connected state keeps a later check from taking the old
        // connection for a new one.
        return killed && row && waitUntil([&] { return row->deviceState() != zv::DeviceStateConnected; }, 30);
    }
    bool unplugAndReplug(const std::string& serial) {
        // The server drops the phone before the notification goes out, so whoever reacts to it
        // finds the phone gone.
        if (!adb_.removePhone(serial)) return false;
        zv::NotificationCenter::defaultCenter().post(zv::kDeviceRemovedNotification, {},
                                                     {{zv::kUsbDeviceNameKey, std::string("Phone")}});
        // The old row must go before the replug, or connected() could be satisfied by it.
        if (!waitUntil([&] { return !liveRow(serial); }, 30)) return false;
        if (!addPhone(serial)) return false;
        zv::NotificationCenter::defaultCenter().post(zv::kDeviceAddNotification, {},
                                                     {{zv::kUsbDeviceNameKey, std::string("Phone")}});
        return connected(serial, 60);
    }

    zvtest::FakeAdb& adb_;
    std::string display_;
    int cycles_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    std::atomic<int> started_{0};
    std::atomic<int> done_{0};
    std::atomic<int> failures_{0};
    Clock::time_point begun_ = Clock::now();
    std::mutex seenMutex_;
    std::vector<std::weak_ptr<zv::ZVMainViewController>> seen_;
};

}  // namespace

int main(int argc, char** argv) {
    int phones = 4;
    int cycles = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        // Text that is not a number reads as 0 and is raised to 1.
        if (!std::strcmp(argv[i], "--phones")) phones = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--cycles")) cycles = std::max(1, std::atoi(argv[i + 1]));
    }
    zv::dispatch::setMainThread();
    // The environment must be set before QApplication is constructed, since Qt picks its platform
    // plugin there.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string home = tempFolder("home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    if (!getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", tempFolder("runtime").c_str(), 1);
    zv::Bundle::setResourcePathForTesting(ZV_BENCH_RESOURCES_DIR);
    QApplication app(argc, argv);

    zvtest::XvfbSession screen(360, 640);
    std::string error;
    if (!screen.start(&error)) {
        std::fprintf(stderr, "no X server for the phones: %s\n", error.c_str());
        return 2;
    }
    zvtest::FakeAdb adb;
    if (!adb.start("", &error)) {
        std::fprintf(stderr, "no fake adb server: %s\n", error.c_str());
        return 2;
    }
    LongRun run(adb, screen.display(), cycles);
    std::vector<std::string> serials;
    for (int i = 0; i < phones; ++i) {
        serials.push_back("LONGRUN" + std::to_string(i + 1));
        run.addPhone(serials.back());
    }
    std::printf("%d phones, %d cycles (stop/start, agent kill, unplug/replug in turn)\n", phones, cycles);
    run.start();

    // The driving needs its own thread because the main one runs the event loop, where the button
    // presses are carried out.
    std::thread drivers([&] {
        bool up = true;
        // connected() stands before "up", so every phone is waited for even after one has failed.
        for (const auto& serial : serials) up = run.connected(serial, 60) && up;
        if (!up) std::printf("not every phone connected at the start\n");
        run.report(0);
        std::vector<std::thread> each;
        for (const auto& serial : serials) each.emplace_back([&run, serial] { run.drive(serial); });
        for (auto& t : each) t.join();
        zv::dispatch::mainQueue()->async([] { QCoreApplication::quit(); });
    });
    app.exec();
    // Joined before the failures are read, so the count is final.
    drivers.join();
    int status = run.failures() == 0 ? 0 : 1;
    std::printf("%s\n", status == 0 ? "every phone came back after every cycle" : "some cycles failed");
    adb.stop();
    screen.stop();
    // _exit neither flushes stdio nor runs destructors, hence this flush and the explicit stops
    // above.
    std::fflush(stdout);
    // Background loops (device watcher, refresh loops) run for the life of the process.
    _exit(status);
}
