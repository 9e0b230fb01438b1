// Several phone windows at once, in this test's process, each streaming from our agent through
// the real adb client and the fake adb server: what the master phone does reaches every phone as
// the input packets their agents receive, the overlay's reconnect button starts a lost phone
// again, and the line-up places the streaming windows side by side.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <algorithm>
#include <csignal>
#include <functional>

#include "android/RunAdbCommend.h"
#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "platform/Localize.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/KeyCodes.h"
#include "platform/ui/TextField.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace {

using Packet = zvtest::FakeAdb::Packet;
using Controller = std::shared_ptr<zv::ZVMainViewController>;

const std::vector<std::string> kSerials = {"MULTI001", "MULTI002", "MULTI003"};

std::string describe(const std::vector<Packet>& packets) {
    std::string out;
    for (const Packet& p : packets)
        out += "(" + std::to_string(p.type) + "," + std::to_string(p.a) + "," + std::to_string(p.b) + ")";
    return out.empty() ? "nothing" : out;
}

class ThreePhones : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(home_.setUp("multi-home", 3, zv::Size{1920, 1080}));
        ASSERT_NO_FATAL_FAILURE(zvtest::startMovingPhoneScreen(phoneX_, screen_, home_.folder() + "/phonescreen.out"));
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;
        for (const std::string& serial : kSerials) {
            zvtest::FakeAdb::Phone phone;
            phone.serial = serial;
            phone.env["DISPLAY"] = phoneX_.display();  // the three agents show one screen
            ASSERT_TRUE(adb_.addPhone(phone));
        }
        zv::Alert::setResponderForTesting([](const zv::Alert&) { return zv::Alert::kFirstButtonReturn; });
        list_ = std::make_shared<zv::ZVListenerViewController>();
        zv::AppDelegate::shared().setZvListenerVC(list_);
        list_->addDevicesAtStart(zv::RunAdbCommend::sharedAdbCommendManager()->adbAllDevice());
        ASSERT_EQ(list_->controllers().size(), 3u);
        ASSERT_TRUE(zvtest::waitUntil([&] { return connectedCount() == 3; }, 90))
            << connectedCount() << " of 3 phones streamed";
        for (const std::string& serial : kSerials) phones_.push_back(controllerOf(serial));
    }
    void TearDown() override {
        for (const auto& c : list_ ? list_->controllers() : std::vector<Controller>{}) {
            c->cancelRegisterNotifications();
            c->finishRecording();
            if (c->window()) c->window()->orderOut();
        }
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
        zv::Alert::setResponderForTesting(nullptr);
        adb_.stop();
        screen_.stop();
    }
    int rowState(const std::string& serial) {
        auto row = list_->getModelWithDeviceId(serial);
        return row ? row->deviceState() : -1;
    }
    int connectedCount() {
        int n = 0;
        for (const std::string& s : kSerials) n += rowState(s) == zv::DeviceStateConnected;
        return n;
    }
    Controller controllerOf(const std::string& serial) {
        for (const auto& c : list_->controllers())
            if (c->deviceId() == serial) return c;
        return nullptr;
    }
    int rowIndexOf(const std::string& serial) {
        auto rows = list_->rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->deviceId() == serial) return static_cast<int>(i);
        return -1;
    }
    // The packets each phone's agent received until every phone has `expected` of them (or a
    // moment has passed when none are expected).
    std::vector<std::vector<Packet>> packetsOnEveryPhone(const std::vector<size_t>& expected) {
        std::vector<std::vector<Packet>> seen(kSerials.size());
        zvtest::waitUntil(
            [&] {
                bool all = true;
                for (size_t i = 0; i < kSerials.size(); ++i) {
                    seen[i] = adb_.inputPackets(kSerials[i]);
                    all = all && seen[i].size() >= expected[i];
                }
                return all;
            },
            10);
        zvtest::waitUntil([] { return false; }, 0.3);  // nothing more follows
        for (size_t i = 0; i < kSerials.size(); ++i) seen[i] = adb_.inputPackets(kSerials[i]);
        return seen;
    }

    zvtest::PhoneListHome home_;
    zvtest::XvfbSession phoneX_{720, 1280};
    zvtest::PeerProcess screen_;
    zvtest::FakeAdb adb_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    std::vector<Controller> phones_;
};

zv::KeyEvent key(int code, const char* chars) {
    zv::KeyEvent e;
    e.keyCode = code;
    e.characters = chars;
    return e;
}

// The master's pointer, wheel, keys, frame keys and power reach all three phones with the same
// packet, once each; a phone whose overlay shows still gets the pointer, wheel and keys but not
// the frame keys and power.
TEST_F(ThreePhones, TheMastersInputReachesEveryPhoneAsItsAgentReceivesIt) {
    list_->onBtnControlPro(rowIndexOf(kSerials[0]));
    zv::ZVMainViewController& master = *phones_[0];
    ASSERT_TRUE(master.isMainControl());
    namespace vk = zv::vk;
    using M = zv::ZVMainViewController;
    struct Case {
        const char* what;
        std::function<void(M&)> act;
        std::vector<Packet> packets;  // what every streaming phone receives
        bool gatedByOverlay;
    };
    const std::vector<Case> cases = {
        {"press",
         [](M& m) {
             m.zorvelMouseDown({100.7, 200.2});
         },
         {{513, 100, 200}},
         false},
        {"drag",
         [](M& m) {
             m.zorvelMouseDragged({300.9, 1000.99});
         },
         {{512, 300, 1000}},
         false},
        {"release",
         [](M& m) {
             m.zorvelMouseUp({301.2, 1001.5});
         },
         {{514, 301, 1001}},
         false},
        {"wheel up", [](M& m) { m.zorvelScrollWheel(38); }, {{22, 38, 0}}, false},
        {"wheel down", [](M& m) { m.zorvelScrollWheel(40); }, {{22, 40, 0}}, false},
        {"letter a", [](M& m) { m.zorvelKeyDown(key(vk::A, "a")); }, {{21, 97, 0}}, false},
        {"return", [](M& m) { m.zorvelKeyDown(key(vk::Return, "\r")); }, {{22, 13, 0}}, false},
        {"F5", [](M& m) { m.zorvelKeyDown(key(vk::F5, "")); }, {}, false},
        {"menu key", [](M& m) { m.menuLeftAct(); }, {{3, 0, 0}}, true},
        {"home key", [](M& m) { m.menuMidAct(); }, {{1, 0, 0}}, true},
        {"back key", [](M& m) { m.menuRightAct(); }, {{2, 0, 0}}, true},
        {"power", [](M& m) { m.toolV()->powerBtn->performClick(); }, {{13, 0, 0}}, true},
    };
    for (bool overlayOnThird : {false, true}) {
        phones_[2]->mainV()->unconnectView->setHidden(!overlayOnThird);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (overlayOnThird ? ", overlay on the third" : ""));
            adb_.clearLog();
            c.act(master);
            std::vector<std::vector<Packet>> want(3, c.packets);
            if (overlayOnThird && c.gatedByOverlay) want[2].clear();
            auto seen = packetsOnEveryPhone({want[0].size(), want[1].size(), want[2].size()});
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(seen[i], want[i]) << kSerials[i] << " got " << describe(seen[i]);
        }
    }
    phones_[2]->mainV()->unconnectView->setHidden(true);

    // A phone that is not the master announces nothing.
    adb_.clearLog();
    phones_[1]->menuMidAct();
    auto seen = packetsOnEveryPhone({0, 1, 0});
    EXPECT_EQ(seen[0], std::vector<Packet>());
    EXPECT_EQ(seen[1], std::vector<Packet>({{1, 0, 0}}));
    EXPECT_EQ(seen[2], std::vector<Packet>());
}

// Turns, zoom steps, screenshots and recordings of the master are repeated by the streaming
// phones, each applying its own tool bar's limits; a phone behind its overlay repeats none.
TEST_F(ThreePhones, TheMastersToolsAreRepeatedByTheStreamingPhones) {
    list_->onBtnControlPro(rowIndexOf(kSerials[0]));
    zv::ZVMainViewController& master = *phones_[0];
    phones_[2]->mainV()->unconnectView->setHidden(false);
    const int64_t thirdTurns = phones_[2]->rotateTime(), thirdSize = phones_[2]->changeSizeTime();

    master.toolV()->rotateBtn->performClick();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(phones_[i]->rotateTime(), 1) << kSerials[i];
    master.toolV()->narrowBtn->performClick();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(phones_[i]->changeSizeTime(), -3) << kSerials[i];  // two steps at connection
        EXPECT_EQ(phones_[i]->toolV()->changeSizeTime(), 7) << kSerials[i];
    }
    // The master's tool bar refuses the ninth level; so do the others'.
    master.toolV()->narrowBtn->performClick();
    master.toolV()->narrowBtn->performClick();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(phones_[i]->toolV()->changeSizeTime(), 8) << kSerials[i];
    EXPECT_EQ(phones_[2]->rotateTime(), thirdTurns);
    EXPECT_EQ(phones_[2]->changeSizeTime(), thirdSize);

    // A screenshot is the picture a window last painted: wait until the streaming ones have one.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                phones_[i]->mainV()->imageBG->update();
                return !phones_[i]->mainV()->imageBG->lastScreensImage().isNull();
            },
            20))
            << kSerials[i] << " painted no picture";
    master.toolV()->screenShotBtn->performClick();
    auto shotOf = [&](const std::string& serial) {
        auto shots = zvtest::listFolder(home_.pictures() + "/com.zorvel.Zorvel");
        return std::any_of(shots.begin(), shots.end(), [&](const std::string& f) {
            return f.find(serial) != std::string::npos && f.find(".jpg") != std::string::npos;
        });
    };
    EXPECT_TRUE(zvtest::waitUntil([&] { return shotOf(kSerials[0]) && shotOf(kSerials[1]); }, 10));
    EXPECT_FALSE(shotOf(kSerials[2]));

    master.toolV()->recordBtn->performClick();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(phones_[i]->bVideoFlag(), i < 2) << kSerials[i];
    master.toolV()->recordBtn->performClick();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(phones_[i]->bVideoFlag()) << kSerials[i];
}

// The agent of one phone dies: its window shows the overlay, and the overlay's reconnect button
// brings the stream back through the row's stop and start.
TEST_F(ThreePhones, TheOverlaysReconnectButtonStartsALostPhoneAgain) {
    const std::string lost = kSerials[1];
    auto c = phones_[1];
    int killed = 0;
    for (const auto& p : adb_.phone(lost).value("processes").toArray()) {
        QJsonObject o = p.toObject();
        if (o.value("name").toString().contains("kavrid") && o.contains("real_pid")) {
            kill(o.value("real_pid").toInt(), SIGKILL);
            ++killed;
        }
    }
    ASSERT_GT(killed, 0);
    ASSERT_TRUE(zvtest::waitUntil([&] { return rowState(lost) == zv::DeviceStateFailed; }, 30));
    ASSERT_TRUE(zvtest::waitUntil([&] { return !c->mainV()->unconnectView->isHidden(); }, 5));
    zv::Button* reconnect = c->mainV()->unconnectView->buttonConnect;
    ASSERT_FALSE(reconnect->isHidden());

    reconnect->performClick();
    EXPECT_TRUE(zvtest::waitUntil([&] { return rowState(lost) == zv::DeviceStateConnected; }, 60))
        << "the row says " << rowState(lost);
    EXPECT_TRUE(zvtest::waitUntil([&] { return c->mainV()->unconnectView->isHidden(); }, 5));
    EXPECT_TRUE(c->window()->isVisible());
    EXPECT_FALSE(list_->getModelWithDeviceId(lost)->isStop());
    EXPECT_EQ(connectedCount(), 3);

    // Input reaches the new agent.
    adb_.clearLog();
    c->menuMidAct();
    EXPECT_TRUE(zvtest::waitUntil([&] { return adb_.inputPackets(lost).size() == 1; }, 10));
}

// The adb server dies while three phones stream, and a new one listens on the same port once
// the windows say the server is gone (a real server started again knows no phone until they
// come back to it): every phone comes back by itself, as after a replug (forward and agent
// again), and shows pictures again.
TEST_F(ThreePhones, PhonesComeBackByThemselvesWhenTheAdbServerIsBack) {
    std::vector<qint64> pictures;
    for (const auto& c : phones_) {
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                c->mainV()->imageBG->update();
                return !c->mainV()->imageBG->lastScreensImage().isNull();
            },
            20))
            << c->deviceId() << " painted no picture";
        pictures.push_back(c->mainV()->imageBG->lastScreensImage().cacheKey());
    }
    const int port = adb_.port();
    adb_.kill();

    // Meanwhile every window says why it shows no picture.
    const std::string gone = zv::L(zv::ZVUnConnectView::kCauseAdbServerGone);
    for (const auto& c : phones_) {
        SCOPED_TRACE(c->deviceId());
        EXPECT_TRUE(zvtest::waitUntil(
            [&] {
                return !c->mainV()->unconnectView->isHidden() &&
                       c->mainV()->unconnectView->textViewConnect->text() == gone;
            },
            30))
            << "the cause line says " << c->mainV()->unconnectView->textViewConnect->text();
        EXPECT_EQ(rowState(c->deviceId()), zv::DeviceStateFailed);
    }

    std::string error;
    ASSERT_TRUE(adb_.start("", &error, port)) << error;
    for (const std::string& serial : kSerials) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serial;
        phone.env["DISPLAY"] = phoneX_.display();
        ASSERT_TRUE(adb_.addPhone(phone));
    }
    EXPECT_TRUE(zvtest::waitUntil([&] { return connectedCount() == 3; }, 60))
        << connectedCount() << " of 3 phones came back";
    for (size_t i = 0; i < phones_.size(); ++i) {
        const auto& c = phones_[i];
        SCOPED_TRACE(c->deviceId());
        EXPECT_TRUE(zvtest::waitUntil(
            [&] {
                c->mainV()->imageBG->update();
                return c->mainV()->unconnectView->isHidden() &&
                       c->mainV()->imageBG->lastScreensImage().cacheKey() != pictures[i];
            },
            20));
        // Through the new server: the agent pushed and started again, a new forward.
        std::vector<std::string> requests = adb_.requests(c->deviceId());
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [](const std::string& r) { return r.find("host:forward:") == 0; }));
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
            return r.find("shell:/data/local/tmp/kavrid ") == 0;
        }));
    }
}

// The line-up with three streaming windows turned and zoomed differently: all upright at the
// smallest zoom, side by side from the top-left corner (each right of the one before and its
// tool bar, none over another), every one on the screen.
TEST_F(ThreePhones, TheLineUpPlacesTheStreamingWindowsSideBySide) {
    phones_[0]->toolV()->rotateActMouseFollow(false);
    phones_[1]->toolV()->narrowActMouseFollow(false);
    phones_[2]->toolV()->enlargeActMouseFollow(false);
    phones_[2]->toolV()->rotateActMouseFollow(false);
    phones_[2]->toolV()->rotateActMouseFollow(false);
    list_->layout();
    double x = 0;
    for (const auto& c : phones_) {
        SCOPED_TRACE(c->deviceId());
        EXPECT_EQ(c->rotateTime(), 0);
        EXPECT_EQ(c->changeSizeTime(), -3);
        zv::Rect f = c->window()->frame();
        EXPECT_EQ(f.x(), x);
        EXPECT_EQ(f.maxY(), 1080);
        EXPECT_GE(f.y(), 0);
        EXPECT_EQ(f.width(), c->width() + 80);  // the phone and its tool bar
        x += f.width();
    }
}

}  // namespace
