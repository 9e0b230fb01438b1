// The phone list's start-up against the fake adb server: the first listing, the no-device view,
// and a phone that becomes ready after the start.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ImageView.h"
#include "tests/e2e/AgentPort.h"
#include "tests/peers/FakeAdb.h"
#include "tests/support/TestSupport.h"

namespace {

class ListenerStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string home = zvtest::makeTempDir("startup-home");
        env_.set("HOME", home).set("XDG_STATE_HOME", home + "/state").set("XDG_CACHE_HOME", home + "/cache");
        ASSERT_TRUE(zvtest::waitForFreeAgentPort()) << "port 18858 stays taken";
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;
    }
    void TearDown() override {
        if (list_) {
            for (const auto& c : list_->controllers()) {
                c->cancelRegisterNotifications();
                if (c->window()) c->window()->orderOut();
            }
            delete list_->view();
        }
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
        adb_.stop();
    }
    void start() {
        list_ = std::make_shared<zv::ZVListenerViewController>();
        list_->view();
    }
    zvtest::ScopedEnv env_;
    zvtest::FakeAdb adb_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
};

TEST_F(ListenerStartup, NoPhoneShowsTheNoDeviceView) {
    start();
    EXPECT_EQ(list_->rowCount(), 0);
    EXPECT_FALSE(list_->noDeviceConnect()->isHidden());
    EXPECT_TRUE(list_->phoenListTableView()->isHidden());
    EXPECT_EQ(zv::AppDelegate::shared().zvListenerVC(), list_);
}

TEST_F(ListenerStartup, APhoneNotReadyGetsARowAndItsWindowOnceItIsReady) {
    zvtest::FakeAdb::Phone phone;
    phone.serial = "LATE0001";
    phone.state = "unauthorized";
    ASSERT_TRUE(adb_.addPhone(phone));
    start();
    ASSERT_EQ(list_->rowCount(), 1);
    auto row = list_->getModelWithDeviceId("LATE0001");
    EXPECT_EQ(row->deviceState(), 0);
    EXPECT_EQ(row->deviceNum(), 1);
    EXPECT_TRUE(list_->controllers().empty());
    EXPECT_TRUE(list_->noDeviceConnect()->isHidden());
    EXPECT_EQ(list_->phoenListTableView()->numberOfRows(), 1);

    // The device watcher's next pass sees it ready; the same row gets its window.
    ASSERT_TRUE(adb_.setState("LATE0001", "device"));
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().size() == 1; }, 20));
    EXPECT_EQ(list_->rowCount(), 1);
    EXPECT_EQ(list_->getModelWithDeviceId("LATE0001")->port(), 18858);
    EXPECT_TRUE(zvtest::waitUntil([&] { return row->deviceState() == zv::DeviceStateConnecting; }, 10));
}

}  // namespace

namespace {

TEST_F(ListenerStartup, UnpluggedPhonesLeaveVacatedRowsAndNewOnesTakeThem) {
    for (const char* serial : {"P1", "P2"}) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serial;
        ASSERT_TRUE(adb_.addPhone(phone));
    }
    std::vector<std::string> alerts;
    zv::Alert::setResponderForTesting([&](const zv::Alert& a) {
        alerts.push_back(a.informativeText());
        return zv::Alert::kFirstButtonReturn;
    });
    start();
    ASSERT_EQ(list_->controllers().size(), 2u);
    auto p1 = list_->controllers()[0];

    // The USB monitor's removal: P1 is gone from adb's listing.
    ASSERT_TRUE(adb_.removePhone("P1"));
    zv::NotificationCenter::defaultCenter().post("deviceRemoved", {}, {{"1", std::string("Phone")}});
    EXPECT_EQ(list_->getModelWithDeviceId("P1")->deviceNum(), -1);
    EXPECT_EQ(list_->controllers().size(), 1u);
    EXPECT_EQ(list_->getPhoneVCSizeDictWithDeviceId("P1"), nullptr);
    ASSERT_TRUE(zvtest::waitUntil([&] { return !p1->window()->isVisible(); }, 5));
    p1.reset();
    EXPECT_EQ(list_->heightOfRow(0), 0.1);
    EXPECT_TRUE(list_->noDeviceConnect()->isHidden());

    // An arrival: the new phone takes the vacated first slot and gets its window.
    zvtest::FakeAdb::Phone phone;
    phone.serial = "P3";
    ASSERT_TRUE(adb_.addPhone(phone));
    zv::NotificationCenter::defaultCenter().post("deviceAdd", {}, {{"1", std::string("Phone")}});
    ASSERT_TRUE(zvtest::waitUntil([&] { return list_->controllers().size() == 2; }, 10));
    auto p3 = list_->getModelWithDeviceId("P3");
    EXPECT_EQ(p3->deviceNum(), 1);
    EXPECT_EQ(p3->port(), 18858);
    EXPECT_EQ(list_->rowCount(), 2);

    // Everything unplugged: the no-device view comes back.
    ASSERT_TRUE(adb_.removePhone("P2"));
    ASSERT_TRUE(adb_.removePhone("P3"));
    zv::NotificationCenter::defaultCenter().post("deviceRemoved", {}, {{"1", std::string("Phone")}});
    ASSERT_TRUE(zvtest::waitUntil([&] { return !list_->noDeviceConnect()->isHidden(); }, 5));
    EXPECT_TRUE(list_->phoenListTableView()->isHidden());
    EXPECT_TRUE(list_->controllers().empty());
    // A phone pulled while its agent started is not taken for an old one.
    zvtest::waitUntil([] { return false; }, 3);
    zv::Alert::setResponderForTesting(nullptr);
    EXPECT_TRUE(alerts.empty()) << alerts.front();
}

}  // namespace
