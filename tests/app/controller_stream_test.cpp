// An Android phone window whose stream client talks to a fake agent that misbehaves: what the
// row and the overlay show when the stream stalls, brings pictures the header does not describe,
// or the agent keeps answering "999". adb is missing from the bundle, so the agent start fails at
// once and the test connects the window's stream client itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "core/LogManager.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/TextField.h"
#include "tests/stream/stream_client_support.h"
#include "tests/support/TestSupport.h"

using zv::ZVMainViewController;
using zvtest::Bytes;
using zvtest::FakeAgent;
using namespace zvtest::stream;

namespace {

constexpr char kSerial[] = "STREAM0001";

class ControllerStream : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string home = zvtest::makeTempDir("controller-stream");
        env_.set("XDG_STATE_HOME", home + "/state").set("ADB_SERVER_SOCKET", "tcp:127.0.0.1:1");
        bundle_ = std::make_unique<zvtest::ScopedBundle>(std::map<std::string, std::string>{
            {"CFBundleExecutable", "Zorvel"}, {"CFBundleShortVersionString", "1.0.0"}});
        list_ = std::make_shared<zv::ZVListenerViewController>();
        zv::AppDelegate::shared().setZvListenerVC(list_);
        auto record = std::make_shared<zv::BaseDeviceModel>();
        record->setDeviceId(kSerial);
        record->setDeviceType(zv::DeviceTypeAndroid);
        record->setDeviceState(zv::DeviceStateNotReady);  // the list opens no window of its own
        list_->addDevicesAtStart({record});
        list_->addDicToPhoneVCSizeDict(kSerial);
        c_ = std::make_shared<ZVMainViewController>("ZVMainViewController", "", kSerial, list_);
        c_->view();
        // The agent start fails (no adb); its outcome must not cross the stream of the test.
        ASSERT_TRUE(zvtest::waitUntil([] {
            return zvtest::readFile(zv::LogManager::getPathFromDeviceId(kSerial))
                       .find("========SHIBAI=========") != std::string::npos;
        }));
        c_->socket()->setStallTimeoutForTesting(1);
    }
    void TearDown() override {
        c_->socket()->closeSocket();
        c_->cancelRegisterNotifications();
        c_->window()->orderOut();
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
    }
    void connect(const FakeAgent& agent) {
        ASSERT_TRUE(
            c_->socket()->socketConnectHost(kSerial, c_->mainV()->imageBG->screensList(), agent.port()));
    }
    zv::ListenDeviceModelPtr row() const { return list_->getModelWithDeviceId(kSerial); }
    bool overlayShowsError() const {
        auto* o = c_->mainV()->unconnectView;
        return !o->isHidden() && !o->buttonConnect->isHidden();
    }
    bool overlayShowsConnecting() const {
        auto* o = c_->mainV()->unconnectView;
        return !o->isHidden() && !o->textViewLoading->isHidden() && o->buttonConnect->isHidden();
    }
    // The stream client has ended its connection and holds no reconnect, and the main queue has
    // run what the end handed it.
    bool streamEnded() const {
        return zvtest::waitUntil(
                   [&] { return !c_->socket()->socket()->isConnected() && !c_->socket()->isReconnecting(); }, 10) &&
               zvtest::mainQueueCaughtUp();
    }

    zvtest::ScopedEnv env_;
    std::unique_ptr<zvtest::ScopedBundle> bundle_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    std::shared_ptr<ZVMainViewController> c_;
};

// The header, then pictures for a while, then a stream that ends without a goodbye.
struct Ending {
    const char* what;
    std::function<void(int fd)> after;  // what the agent does after its pictures
};

TEST_F(ControllerStream, AStreamThatStallsOrBringsForeignPicturesEndsFailedUnderTheOverlay) {
    const auto& moving = knownStream().moving;
    const auto small = zvtest::encodePictures(64, 64, {zvtest::solidPicture(64, 64, kRed)});
    const std::vector<Ending> endings = {
        {"falls silent", [](int fd) { zvtest::recvUntilClosed(fd); }},
        {"sends a picture of another size",
         [&](int fd) {
             zvtest::sendAll(fd, zvtest::framed(small.at(0)));
             zvtest::recvUntilClosed(fd);
         }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        // The header waits on a long stall time-out (under load the fake agent may send it late);
        // the short one is set before the pictures go, and it ends the silent stream.
        std::promise<void> shortStall;
        std::shared_future<void> stallIsShort = shortStall.get_future().share();
        FakeAgent agent([&, stallIsShort](int fd, int) {
            zvtest::sendAll(fd, zvtest::streamHeader("264", W, H));
            while (stallIsShort.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
                if (agent.stopping()) return;  // the test ended early
            for (int i = 0; i < 5; ++i) zvtest::sendAll(fd, zvtest::framed(moving[static_cast<size_t>(i)]));
            zv::dispatch::sleepFor(0.2);
            e.after(fd);
        });
        agent.start();
        Notes notes(kSerial);
        c_->socket()->setStallTimeoutForTesting(30);
        connect(agent);
        list_->getConnectStateWithDeviceId(kSerial, zv::DeviceStateConnecting);  // as a restart leaves it
        ASSERT_TRUE(zvtest::waitUntil([&] { return notes.success() == 1; }, 30));
        c_->socket()->setStallTimeoutForTesting(1);
        shortStall.set_value();
        ASSERT_TRUE(zvtest::waitUntil([&] { return row()->deviceState() == zv::DeviceStateFailed; }, 30));
        EXPECT_TRUE(list_->checkDeviceIdConnect(kSerial));
        ASSERT_TRUE(streamEnded());
        EXPECT_EQ(row()->deviceState(), zv::DeviceStateFailed);
        EXPECT_TRUE(row()->isStop());
        EXPECT_TRUE(overlayShowsError());
        EXPECT_TRUE(c_->mainV()->imageBG->isHidden());
        EXPECT_FALSE(c_->toolV()->powerBtn->isEnabled());
    }
}

// The header comes and the very first picture is of another size: the window, which had no
// time to show the stream, must not end up connected over nothing.
TEST_F(ControllerStream, AForeignFirstPictureNeverLeavesTheWindowConnected) {
    const auto small = zvtest::encodePictures(64, 64, {zvtest::solidPicture(64, 64, kRed)});
    FakeAgent agent([&](int fd, int) {
        zvtest::sendAll(fd, zvtest::cat({zvtest::streamHeader("264", W, H), zvtest::framed(small.at(0))}));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    connect(agent);
    ASSERT_TRUE(zvtest::waitUntil([&] { return row()->deviceState() == zv::DeviceStateFailed; }, 5));
    ASSERT_TRUE(streamEnded());
    EXPECT_EQ(row()->deviceState(), zv::DeviceStateFailed);
    EXPECT_TRUE(overlayShowsError());
}

// A phone that streamed is started again and its agent answers "999" to every connection: the
// client connects again by itself, so the row stays running (its button stops the phone) under
// the connecting look; stopping the phone ends the retries.
TEST_F(ControllerStream, AnAgentErrorStormKeepsTheRowRunningUntilTheStop) {
    const auto& moving = knownStream().moving;
    FakeAgent agent([&](int fd, int index) {
        if (index > 0) {
            zvtest::sendAll(fd, zvtest::streamHeader("999", 0, 0));
            zvtest::recvUntilClosed(fd);
            return;
        }
        // First a live stream, until the client goes.
        if (!zvtest::sendAll(fd, zvtest::streamHeader("264", W, H))) return;
        for (size_t i = 0; zvtest::sendAll(fd, zvtest::framed(moving[i % moving.size()])); ++i)
            zv::dispatch::sleepFor(0.05);
    });
    agent.start();
    // The fake agent serves one connection at a time: under load the "999" can wait on the end of
    // the live stream longer than a short stall time-out, which would end that connect as one that
    // got no header.
    c_->socket()->setStallTimeoutForTesting(30);
    Notes notes(kSerial);
    LogLines log;
    connect(agent);
    ASSERT_TRUE(zvtest::waitUntil([&] { return row()->deviceState() == zv::DeviceStateConnected; }));
    c_->socket()->closeSocket();
    connect(agent);
    // The close, then two "999"s, each posted and handled on the main queue.
    ASSERT_TRUE(zvtest::waitUntil([&] { return notes.failure() >= 3; }, 15));
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());
    EXPECT_EQ(row()->deviceState(), zv::DeviceStateConnecting);
    EXPECT_FALSE(row()->isStop());
    EXPECT_TRUE(overlayShowsConnecting());

    c_->setIsStop(true);
    ASSERT_TRUE(zvtest::waitUntil([&] { return row()->deviceState() == zv::DeviceStateReady; }, 5));
    const int atStop = agent.connections();
    // Longer than the pause the client had in store: a reconnect it still held would have come.
    ASSERT_FALSE(log.pausesOf(kSerial).empty());
    zvtest::waitUntil([] { return false; }, log.pausesOf(kSerial).back() + 0.5);
    EXPECT_EQ(agent.connections(), atStop);
    EXPECT_TRUE(row()->isStop());
    EXPECT_TRUE(overlayShowsError());
}

// A stream of 2560 x 2 pixels: the window keeps a phone's proportions within the screen
// instead of growing hundreds of thousands of points wide.
TEST_F(ControllerStream, AStreamOfNoPhonesProportionsGetsAWindowWithinTheScreen) {
    FakeAgent agent([&](int fd, int) {
        zvtest::sendAll(fd, zvtest::streamHeader("264", 2560, 2));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    c_->socket()->setStallTimeoutForTesting(30);
    connect(agent);
    ASSERT_TRUE(zvtest::waitUntil([&] { return row()->deviceState() == zv::DeviceStateConnected; }));
    const zv::Rect screen = zv::mainScreenFrame();
    ASSERT_GT(screen.width(), 0);
    EXPECT_LE(c_->width(), screen.width());
    EXPECT_LE(c_->window()->frame().width(), screen.width());
    EXPECT_GE(c_->width(), c_->height() / 4 - 1);
}

}  // namespace
