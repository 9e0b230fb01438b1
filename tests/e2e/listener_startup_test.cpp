// The phone list's start-up and device events against the fake adb server and the real adb
// client: the first listing, the no-device view, arrivals, removals and phones that become ready,
// also with adb servers and phones that are slow, hung or failing.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "android/AndroidDeviceWatcher.h"
#include "android/RunAdbCommend.h"
#include "android/ZorvelUsbMonitor.h"
#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "app/ZVPhoneListTableCellView.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class ListenerStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(home_.setUp("startup-home"));
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;
    }
    void TearDown() override {
        zvtest::endPhoneList(list_);
        adb_.stop();
    }
    void start() { list_ = zvtest::startPhoneList(); }
    // A phone of the fake adb server in the given adb state; its agent captures the X display
    // given (none: the phone's environment as it is).
    void addPhone(const std::string& serial, const std::string& state = "device",
                  const std::string& display = "") {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serial;
        phone.state = state;
        if (!display.empty()) phone.env["DISPLAY"] = display;
        ASSERT_TRUE(adb_.addPhone(phone));
    }
    zvtest::PhoneListHome home_;
    zvtest::FakeAdb adb_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
};

TEST_F(ListenerStartup, NoPhoneShowsTheNoDeviceView) {
    start();
    ASSERT_TRUE(zvtest::waitUntil([&] { return !list_->noDeviceConnect()->isHidden(); }, 10));
    EXPECT_EQ(list_->rowCount(), 0);
    EXPECT_FALSE(list_->noDeviceConnect()->isHidden());
    EXPECT_TRUE(list_->phoenListTableView()->isHidden());
    EXPECT_EQ(zv::AppDelegate::shared().zvListenerVC(), list_);
}

TEST_F(ListenerStartup, APhoneNotReadyGetsARowAndItsWindowOnceItIsReady) {
    ASSERT_NO_FATAL_FAILURE(addPhone("LATE0001", "unauthorized"));
    start();
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->phoenListTableView()->numberOfRows() == 1; }, 10));
    auto row = list_->getModelWithDeviceId("LATE0001");
    EXPECT_EQ(row->deviceState(), 0);
    EXPECT_EQ(row->deviceNum(), 1);
    EXPECT_TRUE(list_->controllers().empty());
    EXPECT_TRUE(list_->noDeviceConnect()->isHidden());
    EXPECT_EQ(list_->phoenListTableView()->numberOfRows(), 1);
    // The row names the phone by its serial and says what to do, in its text and its tooltip;
    // what it says follows adb's state.
    auto shown = [&] {
        auto* cell = dynamic_cast<zv::ZVPhoneListTableCellView*>(list_->phoenListTableView()->viewAtRow(0));
        if (!cell) return std::string();
        const std::string hint = cell->hintCellValue->isHidden() ? "" : cell->hintCellValue->text();
        return cell->nameCellValue->text() + "|" + hint + "|" + cell->toolTipText();
    };
    auto shows = [&](const std::string& words) {
        return zvtest::waitUntil([&] { return shown().find(words) != std::string::npos; }, 15);
    };
    ASSERT_TRUE(shows("LATE0001|未授权：请在手机上允许USB调试|LATE0001：手机尚未允许")) << shown();
    ASSERT_TRUE(adb_.setState("LATE0001", "offline"));
    ASSERT_TRUE(shows("LATE0001|离线：请重新插拔USB线|LATE0001：手机处于离线状态")) << shown();
    EXPECT_EQ(row->deviceState(), 0);

    // The device watcher's next pass sees it ready; the same row gets its window and is an
    // ordinary row.
    ASSERT_TRUE(adb_.setState("LATE0001", "device"));
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().size() == 1; }, 20));
    EXPECT_TRUE(zvtest::waitUntil([&] { return shown() == "FakePhone||"; }, 10)) << shown();
    EXPECT_EQ(list_->rowCount(), 1);
    EXPECT_EQ(list_->getModelWithDeviceId("LATE0001")->port(), 18858);
    EXPECT_TRUE(zvtest::waitUntil([&] { return row->deviceState() == zv::DeviceStateConnecting; }, 10));
}

// A red row's hint at the narrowest, the first and a wide window: the list takes the window's
// width, and the hint under the serial is shown whole where it fits, else it ends in "…" within
// its field (never cut off in the middle of a word by the field's edge).
TEST_F(ListenerStartup, ARedRowsHintIsWholeOrEndsInAnEllipsisAtEveryWidth) {
    ASSERT_NO_FATAL_FAILURE(
        addPhone("NOPERM01", "no permissions (user in plugdev group; are your udev rules wrong?)"));
    start();
    auto cell = [&] {
        return dynamic_cast<zv::ZVPhoneListTableCellView*>(list_->phoenListTableView()->viewAtRow(0));
    };
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return cell() && cell()->hintCellValue->text().find("无权限") != std::string::npos; }, 15));
    EXPECT_EQ(cell()->nameCellValue->text(), "NOPERM01");
    const std::string ellipsis = "…";
    // The list in a window of its own, which the user makes narrow and wide.
    auto window = std::make_unique<zv::Window>(zv::Rect(0, 0, 560, 420));
    window->setContentView(list_->view());
    window->orderFront();
    struct Case {
        double width;
        bool whole;
    };
    for (const Case& c : {Case{420, false}, Case{560, true}, Case{1600, true}}) {
        SCOPED_TRACE("window width " + std::to_string(c.width));
        window->setFrame(zv::Rect(0, 0, c.width, 420));
        ASSERT_TRUE(zvtest::waitUntil([&] { return window->frame().width() == c.width; }, 5));
        ASSERT_TRUE(zvtest::mainQueueCaughtUp());
        EXPECT_EQ(list_->phoenListTableView()->frame().width(), c.width);
        zv::TextField* name = cell()->hintCellValue;
        const std::string hint = name->text();
        EXPECT_FALSE(name->isHidden());
        EXPECT_EQ(cell()->frame().width(), c.width);
        // The buttons keep to the right edge, the hint under the serial reaches up to them.
        EXPECT_EQ(cell()->mainControlBtn->frame().maxX(), c.width - 8);
        EXPECT_LT(name->frame().maxX(), cell()->connStopBtn->frame().x());
        EXPECT_LT(name->frame().maxY(), cell()->nameCellValue->frame().y() + 1);
        const std::string shown = name->displayedText();
        const QFontMetricsF metrics(zv::systemFontOfSize(name->fontSize(), name->isBold()));
        EXPECT_LE(metrics.horizontalAdvance(QString::fromStdString(shown)), name->frame().width()) << shown;
        if (c.whole) {
            EXPECT_EQ(shown, hint);
        } else {
            ASSERT_GT(shown.size(), ellipsis.size()) << shown;
            EXPECT_EQ(shown.substr(shown.size() - ellipsis.size()), ellipsis) << shown;
            EXPECT_EQ(hint.rfind(shown.substr(0, shown.size() - ellipsis.size()), 0), 0u) << shown;
        }
    }
    // The list's view is the test's to delete, not the window's.
    list_->view()->setParent(nullptr);
}

}  // namespace

namespace {

TEST_F(ListenerStartup, UnpluggedPhonesLeaveVacatedRowsAndNewOnesTakeThem) {
    for (const char* serial : {"P1", "P2"}) ASSERT_NO_FATAL_FAILURE(addPhone(serial));
    std::vector<std::string> alerts;
    zv::Alert::setResponderForTesting([&](const zv::Alert& a) {
        alerts.push_back(a.informativeText());
        return zv::Alert::kFirstButtonReturn;
    });
    start();
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().size() == 2; }, 10));
    auto p1 = list_->controllers()[0];

    // The USB monitor's removal: P1 is gone from adb's listing.
    ASSERT_TRUE(adb_.removePhone("P1"));
    zv::NotificationCenter::defaultCenter().post(zv::kDeviceRemovedNotification, {},
                                                 {{zv::kUsbDeviceNameKey, std::string("Phone")}});
    // The controller goes first, then the row is vacated (on the device-event queue).
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            return list_->controllers().size() == 1 && list_->getModelWithDeviceId("P1")->deviceNum() == -1;
        },
        10));
    EXPECT_EQ(list_->getPhoneVCSizeDictWithDeviceId("P1"), nullptr);
    ASSERT_TRUE(zvtest::waitUntil([&] { return !p1->window()->isVisible(); }, 5));
    p1.reset();
    EXPECT_EQ(list_->heightOfRow(0), 0.1);
    EXPECT_TRUE(list_->noDeviceConnect()->isHidden());

    // An arrival: the new phone takes the vacated first slot and gets its window.
    ASSERT_NO_FATAL_FAILURE(addPhone("P3"));
    zv::NotificationCenter::defaultCenter().post(zv::kDeviceAddNotification, {},
                                                 {{zv::kUsbDeviceNameKey, std::string("Phone")}});
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().size() == 2; }, 10));
    auto p3 = list_->getModelWithDeviceId("P3");
    EXPECT_EQ(p3->deviceNum(), 1);
    EXPECT_EQ(p3->port(), 18858);
    EXPECT_EQ(list_->rowCount(), 2);

    // Everything unplugged: the no-device view comes back.
    ASSERT_TRUE(adb_.removePhone("P2"));
    ASSERT_TRUE(adb_.removePhone("P3"));
    zv::NotificationCenter::defaultCenter().post(zv::kDeviceRemovedNotification, {},
                                                 {{zv::kUsbDeviceNameKey, std::string("Phone")}});
    ASSERT_TRUE(zvtest::waitUntil([&] { return !list_->noDeviceConnect()->isHidden(); }, 5));
    EXPECT_TRUE(list_->phoenListTableView()->isHidden());
    EXPECT_TRUE(list_->controllers().empty());
    // A phone pulled while its agent started is not taken for an old one.
    zvtest::waitUntil([] { return false; }, 3);
    zv::Alert::setResponderForTesting(nullptr);
    EXPECT_TRUE(alerts.empty()) << alerts.front();
}

}  // namespace

namespace {

// Device events with adb servers and phones that are slow, hung or failing.
class DeviceEvents : public ListenerStartup {
  protected:
    void SetUp() override {
        ListenerStartup::SetUp();
        zv::Alert::setResponderForTesting([](const zv::Alert&) { return zv::Alert::kFirstButtonReturn; });
    }
    void TearDown() override {
        for (auto& t : posting_)
            if (t.joinable()) t.join();
        systemLog_.stop();
        ListenerStartup::TearDown();
        zv::Alert::setResponderForTesting(nullptr);
        zv::RunAdbCommend::sharedAdbCommendManager()->setCommandTimeout(zv::RunAdbCommend::kCommandTimeout);
    }
    void addPhone(const std::string& serial, const std::string& state = "device") {
        ListenerStartup::addPhone(serial, state, ":1999");  // no screen: the agent starts but streams nothing
    }
    // The USB monitor's notifications, posted on a thread of their own as the monitor does; the
    // post returns when its observers did.
    // (joined by TearDown when the test does not join it).
    std::thread& postFromAnotherThread(const char* name) {
        return posting_.emplace_back([name] {
            zv::NotificationCenter::defaultCenter().post(name, {},
                                                         {{zv::kUsbDeviceNameKey, std::string("Phone")}});
        });
    }
    void postAndWait(const char* name) { postFromAnotherThread(name).join(); }
    size_t windowsOf(const std::string& serial) {
        size_t n = 0;
        for (const auto& c : list_->controllers()) n += c->deviceId() == serial;
        return n;
    }
    bool logged(const std::string& text) { return systemLog_.has(text); }
    // Whether the main thread runs a block handed to it now (it waits for the block).
    bool mainQueueAnswers() { return zvtest::mainQueueCaughtUp(30); }
    // Whether the phone list has handled the device events handed to it so far, and the main
    // queue has run what they gave it.
    bool deviceEventsHandled() {
        auto handled = std::make_shared<std::atomic<bool>>(false);
        list_->afterDeviceEvents([handled] { *handled = true; });
        return zvtest::waitUntil([&] { return handled->load(); }, 30) && mainQueueAnswers();
    }
    // Waits for a whole pass of the device watcher that begins after the call.
    bool watcherPassed() {
        const uint64_t begun = zv::AndroidDeviceWatcher::passesBegun();
        return zvtest::waitUntil([&] { return zv::AndroidDeviceWatcher::passesEnded() > begun; }, 15);
    }

    zvtest::SystemLogCapture systemLog_;
    std::deque<std::thread> posting_;
};

// No adb run on the main thread: the main window is there at once while the start-up listing and
// the phone facts run elsewhere, and a phone whose property reads never answer holds up neither
// the interface nor the other phone's start. What is checked is the order of events, not how
// long they took: the start-up returns before the held-back listing could have reached the phone
// list, and the main thread answers while the hung read still waits for its time-out.
TEST_F(DeviceEvents, AHungPhoneHoldsUpNeitherTheMainThreadNorTheOtherPhones) {
    zv::RunAdbCommend::sharedAdbCommendManager()->setCommandTimeout(4);
    addPhone("HUNG0001");
    addPhone("FINE0002");
    ASSERT_TRUE(adb_.delayFor("getprop ro.build.version.release", 3600, "HUNG0001"));
    ASSERT_TRUE(adb_.delayFor("host:devices", 1.5, "", 1));  // a slow first listing
    start();
    // The main thread did not wait for the listing: no row yet (rows come on the main thread).
    EXPECT_EQ(list_->rowCount(), 0) << "start-up waited for adb";
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().size() == 2; }, 15));

    // While the hung read waits for its time-out, the interface answers and the other phone's
    // agent starts.
    const std::string timedOut =
        "./adb -s HUNG0001 shell getprop ro.build.version.release gave no answer within 4 s";
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            for (const auto& r : adb_.requests("HUNG0001"))
                if (r.find("getprop ro.build.version.release") != std::string::npos) return true;
            return false;
        },
        15))
        << "the hung read was never asked";
    bool answeredWhileHung = false;
    bool fineStarted = zvtest::waitUntil(
        [&] {
            if (mainQueueAnswers() && !logged(timedOut)) answeredWhileHung = true;
            for (const auto& r : adb_.requests("FINE0002"))
                if (r.find("shell:/data/local/tmp/kavrid ") == 0) return true;
            return false;
        },
        15);
    EXPECT_TRUE(fineStarted);
    EXPECT_TRUE(answeredWhileHung) << "the main thread was held up";
    // The hung read was ended: that phone's start goes on too.
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            for (const auto& r : adb_.requests("HUNG0001"))
                if (r.find("shell:/data/local/tmp/kavrid ") == 0) return true;
            return false;
        },
        20));
    EXPECT_TRUE(logged(timedOut));
    for (const auto& c : list_->controllers()) {
        if (c->deviceId() == "HUNG0001") {
            EXPECT_EQ(c->phoneInfoModel().phoneVersion, "");
        }
    }
}

// The adb server is started once, before the start-up listing and the device watcher's first
// listing run, so two clients never race to start it; a start-up listing that fails is tried
// again, so a phone plugged in before the start still gets its row and window.
TEST_F(DeviceEvents, TheServerStartsOnceAndAFailedStartUpListingIsTriedAgain) {
    // adb as a script that notes when each run begins and ends.
    std::string resources = zv::Bundle::mainBundle().resourcePath();
    std::string folder = zvtest::makeTempDir("adb-record");
    std::string record = folder + ".record";
    for (const auto& entry : fs::directory_iterator(resources))
        if (entry.path().filename() != "adb")
            fs::create_symlink(entry.path(), folder + "/" + entry.path().filename().string());
    {
        std::ofstream script(folder + "/adb");
        script << "#!/bin/sh\necho \"begin $1\" >> '" << record
               << "'\n/usr/bin/adb \"$@\"\nrc=$?\necho \"end $1\" >> '" << record << "'\nexit $rc\n";
    }
    fs::permissions(folder + "/adb", fs::perms::owner_all);
    zv::Bundle::setResourcePathForTesting(folder);

    addPhone("EARLY001");
    ASSERT_TRUE(adb_.failCommands("host:devices", "cannot connect to daemon"));
    start();
    ASSERT_TRUE(
        zvtest::waitUntil([&] { return logged("the device listing for the start-up event failed"); }, 10));
    EXPECT_EQ(list_->rowCount(), 0);
    ASSERT_TRUE(adb_.command({{"cmd", "clear_rules"}}).value("ok").toBool());
    EXPECT_TRUE(zvtest::waitUntil([&] { return windowsOf("EARLY001") == 1; }, 15));
    EXPECT_EQ(list_->rowCount(), 1);
    EXPECT_TRUE(list_->noDeviceConnect()->isHidden());

    // Under ctest every test runs in a process of its own, so this one saw the runner's first runs.
    std::vector<std::string> runs;
    std::string all = zvtest::readFile(record);
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        runs.push_back(all.substr(at, end - at));
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0], "begin start-server");
    auto ended = std::find(runs.begin(), runs.end(), "end start-server");
    auto firstListing = std::find(runs.begin(), runs.end(), "begin devices");
    EXPECT_LT(ended - runs.begin(), firstListing - runs.begin()) << "a listing ran before the server was up";
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "begin start-server"), 1);
    zv::Bundle::setResourcePathForTesting(resources);
}

// A quick unplug and replug: the removal's listing is slow and stale, the arrival's is fresh. The
// events take effect in the order of their listings, so the phone ends with a row and a window.
TEST_F(DeviceEvents, ArrivalAndRemovalTakeEffectInTheOrderAdbReportsThem) {
    addPhone("QUICK001");
    start();
    ASSERT_TRUE(zvtest::waitUntil([&] { return windowsOf("QUICK001") == 1; }, 15));

    auto first = list_->controllers()[0];
    auto listings = [&] {
        size_t n = 0;
        for (const auto& r : adb_.hostRequests()) n += r == "host:devices";
        return n;
    };
    // Right after a watcher pass, so that the removal's listing is the one held back.
    size_t passes = listings();
    ASSERT_TRUE(zvtest::waitUntil([&] { return listings() > passes; }, 10));
    ASSERT_TRUE(adb_.delayFor("host:devices", 1.5, "", 1));
    ASSERT_TRUE(adb_.removePhone("QUICK001"));
    passes = listings();
    std::thread& removal = postFromAnotherThread(zv::kDeviceRemovedNotification);
    // The removal's listing has been taken, without the phone, and is held back.
    ASSERT_TRUE(zvtest::waitUntil([&] { return listings() > passes; }, 10));
    addPhone("QUICK001");
    std::thread& arrival = postFromAnotherThread(zv::kDeviceAddNotification);

    // The removal took the old window away; the arrival gave the phone a new one.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            auto row = list_->getModelWithDeviceId("QUICK001");
            auto now = list_->controllers();
            return row && row->deviceNum() > 0 && now.size() == 1 && now[0] != first;
        },
        15))
        << "the phone was left without a window";
    removal.join();
    arrival.join();
    ASSERT_TRUE(deviceEventsHandled());
    EXPECT_EQ(windowsOf("QUICK001"), 1u);
    EXPECT_EQ(list_->getModelWithDeviceId("QUICK001")->deviceNum(), 1);
}

// Phone A in row 1, phone X not authorised in row 2; both unplugged; X comes back authorised and
// takes row 1. Its old vacated row is not announced again, and an announcement for a phone with a
// live window opens no second one.
TEST_F(DeviceEvents, APhoneBackInAnotherRowGetsNoSecondWindow) {
    addPhone("AAAA0001");
    addPhone("XXXX0002", "unauthorized");
    start();
    ASSERT_TRUE(zvtest::waitUntil([&] { return windowsOf("AAAA0001") == 1 && list_->rowCount() == 2; }, 15));
    std::weak_ptr<zv::ZVMainViewController> dropped = list_->controllers()[0];
    ASSERT_TRUE(adb_.removePhone("AAAA0001"));
    ASSERT_TRUE(adb_.removePhone("XXXX0002"));
    postAndWait(zv::kDeviceRemovedNotification);
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().empty(); }, 10));
    // The controller of a pulled phone goes, with its window and views.
    EXPECT_TRUE(zvtest::waitUntil([&] { return dropped.expired(); }, 10))
        << dropped.use_count() << " holders left";
    addPhone("XXXX0002");
    postAndWait(zv::kDeviceAddNotification);
    ASSERT_TRUE(zvtest::waitUntil([&] { return windowsOf("XXXX0002") == 1; }, 10));
    auto rows = list_->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->deviceId(), "XXXX0002");
    EXPECT_EQ(rows[0]->deviceNum(), 1);
    EXPECT_EQ(rows[1]->deviceNum(), -1);

    std::atomic<int> announced{0};
    auto token = zv::NotificationCenter::defaultCenter().addObserver(
        this, zv::kDeviceStateChangeNotification, [&](const zv::Notification&) { ++announced; });
    ASSERT_TRUE(watcherPassed());
    zv::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(announced, 0) << "the watcher announced a phone that has its window";

    zv::NotificationCenter::defaultCenter().post(zv::kDeviceStateChangeNotification, std::string("XXXX0002"));
    ASSERT_TRUE(deviceEventsHandled());
    EXPECT_EQ(windowsOf("XXXX0002"), 1u);
    EXPECT_EQ(list_->rows()[0]->deviceNum(), 1);
}

// A stream header that arrives just after the cable was pulled finds a controller the list has
// dropped: it marks no row connected and shows no stream.
TEST_F(DeviceEvents, AStreamHeaderAfterTheCableWasPulledMarksNoRow) {
    addPhone("PULL0001");
    start();
    ASSERT_TRUE(zvtest::waitUntil([&] { return windowsOf("PULL0001") == 1; }, 15));
    auto c = list_->controllers()[0];
    ASSERT_TRUE(adb_.removePhone("PULL0001"));
    postAndWait(zv::kDeviceRemovedNotification);
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().empty(); }, 10));
    auto row = list_->getModelWithDeviceId("PULL0001");
    int before = row->deviceState();

    // The notification was on its way when the observers went.
    c->deviceConnSuccess(zv::Notification{
        zv::kDeviceConnSocketSuccessNotification, {}, {{zv::kStreamDeviceIdKey, std::string("PULL0001")}}});
    ASSERT_TRUE(mainQueueAnswers());  // what it handed the main queue has run
    EXPECT_NE(row->deviceState(), zv::DeviceStateConnected);
    EXPECT_EQ(row->deviceState(), before);
    EXPECT_FALSE(list_->checkDeviceIdConnect("PULL0001"));
    EXPECT_FALSE(c->window()->isVisible());
}

}  // namespace
