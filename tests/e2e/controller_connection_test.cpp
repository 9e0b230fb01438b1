// A phone window's connection through the real adb client and the fake adb server, inside this
// test's process: the refusal of an old phone, a first start that fails, a phone that cannot
// capture its screen or whose agent cannot tell who connects, and an agent that listens only
// after the first connect.
#include <gtest/gtest.h>

#include "android/RunAdbCommend.h"
#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "core/LogManager.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelMainView.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/TextField.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace {

class ControllerConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(home_.setUp("connection-home"));
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;
        zv::Alert::setResponderForTesting([this](const zv::Alert& a) {
            alerts_.push_back(a.informativeText());
            return zv::Alert::kFirstButtonReturn;
        });
        failures_ = zv::NotificationCenter::defaultCenter().addObserver(
            this, zv::kDeviceConnSocketFailureNotification, [this](const zv::Notification& n) {
                if (n.stringFor(zv::kStreamDeviceIdKey) == kSerial) ++failureCount_;
            });
    }
    void TearDown() override {
        zv::NotificationCenter::defaultCenter().removeObserver(failures_);
        if (list_) {
            for (const auto& c : list_->controllers()) {
                c->cancelRegisterNotifications();
                if (c->window()) c->window()->orderOut();
            }
        }
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
        zv::Alert::setResponderForTesting(nullptr);
        adb_.stop();
    }
    // The fake phone (Android 11) with the given settings, its screen a 320x480 X display.
    void addPhoneOnScreen(const zvtest::XvfbSession& screen, const QJsonObject& settings) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = kSerial;
        phone.sdk = 30;
        phone.env["DISPLAY"] = screen.display();
        ASSERT_TRUE(adb_.addPhone(phone));
        QJsonObject all = settings;
        all["display"] = "320x480";
        ASSERT_TRUE(adb_.configure(kSerial, all));
    }
    // The phone list as its start-up builds it from adb's listing (without the USB monitor).
    void listPhones() {
        list_ = std::make_shared<zv::ZVListenerViewController>();
        zv::AppDelegate::shared().setZvListenerVC(list_);
        list_->addDevicesAtStart(zv::RunAdbCommend::sharedAdbCommendManager()->adbAllDevice());
    }
    int rowState() {
        auto row = list_ ? list_->getModelWithDeviceId(kSerial) : nullptr;
        return row ? row->deviceState() : -1;
    }
    std::string phoneLog() { return zvtest::readFile(zv::LogManager::getPathFromDeviceId(kSerial)); }
    // The window shows the failure with these causes and its reconnect button, the row is failed.
    bool showsFailure(zv::ZVUnConnectView* overlay, const std::string& causes) {
        return rowState() == zv::DeviceStateFailed && !overlay->isHidden() && !overlay->buttonConnect->isHidden() &&
               overlay->textViewLoading->isHidden() && overlay->textViewConnect->text() == causes;
    }

    static constexpr const char* kSerial = "CONN0001";
    zvtest::PhoneListHome home_;
    zvtest::FakeAdb adb_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    std::vector<std::string> alerts_;
    std::atomic<int> failureCount_{0};
    zv::NotificationCenter::Token failures_ = 0;
};

TEST_F(ControllerConnection, AnAndroidOlderThan41IsRefusedWithANotice) {
    zvtest::FakeAdb::Phone phone;
    phone.serial = kSerial;
    phone.sdk = 15;
    ASSERT_TRUE(adb_.addPhone(phone));
    listPhones();
    ASSERT_EQ(list_->controllers().size(), 1u);
    auto c = list_->controllers()[0];
    ASSERT_TRUE(zvtest::waitUntil([&] { return rowState() == zv::DeviceStateUnsupported; }, 30));
    EXPECT_EQ(alerts_, std::vector<std::string>({"本应用支持Android系统版本4.1以上"}));
    EXPECT_FALSE(c->window()->isVisible());
    EXPECT_TRUE(list_->getModelWithDeviceId(kSerial)->isStop());
    EXPECT_NE(phoneLog().find("========SHIBAI========="), std::string::npos);
    EXPECT_EQ(c->phoneInfoModel().sdkVersion, 15);
    EXPECT_EQ(c->phoneInfoModel().phoneModel, "FakePhone\n");
    EXPECT_EQ(failureCount_, 0);  // the stream client was never asked to connect
}

// A phone the agent cannot serve, and asking again brings the same answer: its screen nothing can
// capture (its recorder gives no picture: it fails at once, or writes nothing and never ends; and
// its screencap fails too), or it does not let the agent read its socket listings (the agent
// cannot tell the application's connection from another app's). The window shows the failure
// with that reason, not a connecting look, the row is failed, the window does not keep
// connecting, and the reconnect button asks the phone again.
struct StandingFailure {
    const char* name;
    QJsonObject settings;
    int32_t reason;  // of the agent's "999"
    const char* causes;
};

void PrintTo(const StandingFailure& failure, std::ostream* out) { *out << failure.name; }

class PhoneThatCannotBeServed : public ControllerConnection, public ::testing::WithParamInterface<StandingFailure> {};

TEST_P(PhoneThatCannotBeServed, ShowsWhyAndIsFailed) {
    if (GetParam().settings.contains("proc_net") && !zvtest::FakeAdb::canHideProcNet())
        GTEST_SKIP() << "this machine lets no process have a /proc of its own";
    zvtest::XvfbSession screen(320, 480);
    std::string error;
    ASSERT_TRUE(screen.start(&error)) << error;
    addPhoneOnScreen(screen, GetParam().settings);
    if (HasFatalFailure()) return;
    listPhones();
    ASSERT_EQ(list_->controllers().size(), 1u);
    auto c = list_->controllers()[0];
    auto* overlay = c->mainV()->unconnectView;
    auto showsWhy = [&] { return showsFailure(overlay, GetParam().causes); };
    ASSERT_TRUE(zvtest::waitUntil([&] { return showsWhy() && zvtest::mainQueueCaughtUp(); }, 40))
        << "the row is in state " << rowState() << ", the overlay says \"" << overlay->textViewConnect->text()
        << "\"";
    EXPECT_FALSE(c->socket()->isReconnecting()) << "the window keeps connecting";
    EXPECT_EQ(c->socket()->standingError(), GetParam().reason);
    EXPECT_TRUE(showsWhy());
    EXPECT_TRUE(list_->getModelWithDeviceId(kSerial)->isStop());  // its button starts it again
    EXPECT_FALSE(list_->checkDeviceIdConnect(kSerial));

    // Another phone's stream coming up leaves this window as it is, apart from its log line.
    zv::NotificationCenter::defaultCenter().post(zv::kDeviceConnSocketSuccessNotification, {},
                                                 {{zv::kStreamDeviceIdKey, std::string("OTHER")}});
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());
    EXPECT_NE(phoneLog().find("进入到deviceConnSuccess的回调"), std::string::npos);
    EXPECT_TRUE(showsWhy());

    // The reconnect button asks the phone again, which answers the same.
    const size_t asked = adb_.calls(kSerial).size();
    const int failures = failureCount_;
    overlay->buttonConnect->performClick();
    ASSERT_TRUE(zvtest::waitUntil([&] { return rowState() == zv::DeviceStateConnecting; }, 10))
        << "the reconnect button did nothing";
    ASSERT_TRUE(zvtest::waitUntil([&] { return failureCount_ > failures && showsWhy(); }, 40))
        << "the row is in state " << rowState();
    EXPECT_GT(adb_.calls(kSerial).size(), asked);
    c->socket()->closeSocket();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, PhoneThatCannotBeServed,
    ::testing::Values(
        StandingFailure{"RecorderFails", {{"screenrecord_mode", "silent"}, {"screencap_mode", "fails"}},
                        zv::agent::kStreamErrorNoCapture,
                        "-手机无法提供画面（录屏和截屏都不可用），请重启手机后点击重新连接"},
        StandingFailure{"RecorderMute", {{"screenrecord_mode", "mute"}, {"screencap_mode", "fails"}},
                        zv::agent::kStreamErrorNoCapture,
                        "-手机无法提供画面（录屏和截屏都不可用），请重启手机后点击重新连接"},
        StandingFailure{"SocketListingUnreadable", {{"proc_net", "unreadable"}}, zv::agent::kStreamErrorCannotTellPeer,
                        "-手机不允许核实连接来自本软件（无法读取连接列表），为防止其他应用操控手机已拒绝连接，"
                        "可点击重新连接再试"}),
    [](const ::testing::TestParamInfo<StandingFailure>& info) { return std::string(info.param.name); });

TEST_F(ControllerConnection, AFirstStartThatFailsShowsTheFailureAndTheStartButton) {
    zvtest::FakeAdb::Phone phone;
    phone.serial = kSerial;
    ASSERT_TRUE(adb_.addPhone(phone));
    ASSERT_TRUE(adb_.failCommands("forward", "cannot bind listener", kSerial));
    listPhones();
    ASSERT_EQ(list_->controllers().size(), 1u);
    auto c = list_->controllers()[0];
    ASSERT_TRUE(zvtest::waitUntil([&] { return rowState() == zv::DeviceStateFailed; }, 30))
        << "the row stays in state " << rowState();
    EXPECT_TRUE(list_->getModelWithDeviceId(kSerial)->isStop());  // its button starts it again
    EXPECT_FALSE(list_->checkDeviceIdConnect(kSerial));
    EXPECT_TRUE(zvtest::waitUntil([&] { return !c->mainV()->unconnectView->buttonConnect->isHidden(); }, 5))
        << "the overlay keeps its connecting look";
    EXPECT_NE(phoneLog().find("========SHIBAI========="), std::string::npos);
}

// A loaded phone starts its agent late: the first connect comes before the agent listens, and
// the forward closes it at once. The window connects again until the agent answers, and the row
// never shows a failure.
TEST_F(ControllerConnection, AnAgentThatListensLateIsWaitedForAndNeverShownAsFailed) {
    zvtest::XvfbSession screen(320, 480);
    std::string error;
    ASSERT_TRUE(screen.start(&error)) << error;
    addPhoneOnScreen(screen, {});
    if (HasFatalFailure()) return;
    // The agent's shell starts it 3.5 s after the request: well after the start's 2 s.
    ASSERT_TRUE(adb_.delayFor("shell:/data/local/tmp/kavrid", 3.5, kSerial, 1));
    listPhones();
    ASSERT_EQ(list_->controllers().size(), 1u);
    auto c = list_->controllers()[0];
    bool failed = false;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            failed = failed || rowState() == zv::DeviceStateFailed;
            return rowState() == zv::DeviceStateConnected;
        },
        40))
        << "the row stays in state " << rowState();
    EXPECT_FALSE(failed) << "the row showed a failure while the agent started";
    EXPECT_TRUE(c->mainV()->unconnectView->isHidden());
    EXPECT_EQ(failureCount_, 0) << "a failure was posted for a connect the agent was not ready for";
}

}  // namespace
