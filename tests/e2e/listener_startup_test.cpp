// The phone list's start-up against the fake adb server: the first listing, the no-device view,
// and a phone that becomes ready after the start.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/ZVMainViewController.h"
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
