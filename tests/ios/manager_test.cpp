// The device manager through the real libimobiledevice and the fake usbmuxd: attach and detach,
// trust, several devices, other events, a second subscription and a daemon that goes away.
#include <gtest/gtest.h>

#include <algorithm>

#include "ios/iKELDADeviceManager.h"
#include "tests/ios/IosTestSupport.h"

using namespace zv;
using namespace zvtest::ios;
using zvtest::waitUntil;

namespace {

class ManagerTest : public IosTest {
  protected:
    void SetUp() override {
        IosTest::SetUp();
        manager_ = iKELDADeviceManager::sharedManager();
    }
    void subscribe() {
        std::optional<iKELDAError> error = iKELDAError("x", 1);
        ASSERT_TRUE(manager_->subscribeForNotifications(&error));
        EXPECT_FALSE(error.has_value());
    }
    // Attached and paired before the manager hears of them: its checks then only open a session
    // (pairing makes keys, which takes a while on a busy machine).
    void attachPaired(const std::vector<std::string>& udids) {
        for (const auto& udid : udids) {
            ASSERT_TRUE(mux_.addDevice(device(udid)));
            ASSERT_TRUE(iKELDADevice::initWithUDID(udid)->checkConnectAbleSync());
        }
    }
    // Waits for n added notifications, then for the checks still running: an update that sees
    // a device whose first check has not completed checks a second object of it.
    bool waitForAdded(size_t n) {
        if (!waitUntil([&] { return notes_.named(kiKELDADeviceAddedNotification).size() >= n; }, 20))
            return false;
        if (!waitUntil([&] { return manager_->checksRunning() == 0; }, 20)) return false;
        return notes_.named(kiKELDADeviceAddedNotification).size() == n;
    }
    size_t listenCount() {
        auto host = mux_.hostRequests();
        return std::count(host.begin(), host.end(), "Listen");
    }

    iKELDADeviceManager* manager_ = nullptr;
    LogCapture log_;
    NotificationLog notes_{{kiKELDADeviceAddedNotification, kiKELDADeviceRemovedNotification,
                            kiKELDADeviceBecomeAbleNotification}};
};

}  // namespace

TEST_F(ManagerTest, AttachedTrustedDeviceIsListedAndAnnouncedAbleOnTheMainThread) {
    subscribe();
    ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
    ASSERT_TRUE(waitUntil([&] { return !notes_.named(kiKELDADeviceAddedNotification).empty(); }, 20));
    auto added = notes_.named(kiKELDADeviceAddedNotification);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added[0].onMainThread);
    EXPECT_EQ(added[0].note.stringFor(kiKELDADeviceNotificationKeyUDID), kPhoneA);
    EXPECT_TRUE(added[0].note.boolFor(kiKELDADeviceAbleKey));
    EXPECT_EQ(added[0].note.object, NotifValue(static_cast<const void*>(manager_)));
    ASSERT_NE(manager_->deviceWithUDID(kPhoneA), nullptr);
    EXPECT_TRUE(manager_->deviceWithUDID(kPhoneA)->able());
    EXPECT_EQ(manager_->devices().size(), 1u);
    EXPECT_EQ(log_.countContaining("iKELDADeviceManager.checkNewDeviceEvent: device added UDID: " + kPhoneA),
              1u);
}

TEST_F(ManagerTest, UntrustedDeviceIsListedUnableThenBecomesAbleOnceAfterTrust) {
    subscribe();
    auto d = device(kPhoneA);
    d.trust = "pending";
    ASSERT_TRUE(mux_.addDevice(d));
    // A second device that keeps the dialog open: each pass asks it again, so its requests tell
    // when passes have run.
    auto waiting = device(kPhoneB);
    waiting.trust = "pending";
    ASSERT_TRUE(mux_.addDevice(waiting));
    ASSERT_TRUE(waitUntil([&] { return notes_.named(kiKELDADeviceAddedNotification, kPhoneA).size() == 1; }, 20));
    EXPECT_FALSE(
        notes_.named(kiKELDADeviceAddedNotification, kPhoneA)[0].note.boolFor(kiKELDADeviceAbleKey, true));
    EXPECT_TRUE(manager_->deviceWithUDID(kPhoneA) && manager_->deviceWithUDID(kPhoneA)->awaitsTrust());
    ASSERT_NE(manager_->deviceWithUDID(kPhoneA), nullptr);
    EXPECT_FALSE(manager_->deviceWithUDID(kPhoneA)->able());

    ASSERT_TRUE(mux_.setTrust(kPhoneA, "trusted"));
    // One pass every five seconds, plus the pass itself.
    ASSERT_TRUE(waitUntil([&] { return !notes_.named(kiKELDADeviceBecomeAbleNotification).empty(); }, 15));
    auto able = notes_.named(kiKELDADeviceBecomeAbleNotification);
    EXPECT_TRUE(able[0].onMainThread);
    EXPECT_EQ(able[0].note.stringFor(kiKELDADeviceNotificationKeyUDID), kPhoneA);
    EXPECT_TRUE(manager_->deviceWithUDID(kPhoneA)->able());
    // Later passes (the waiting device is asked again twice) leave the usable device alone: no
    // second announcement of any kind.
    auto pairings = [&] {
        auto all = mux_.requests(kPhoneB);
        return std::count(all.begin(), all.end(), "usbmuxd Connect 62078 lockdown");
    };
    const auto asked = pairings();
    ASSERT_TRUE(waitUntil([&] { return pairings() >= asked + 2; }, 20)) << "no later passes";
    EXPECT_EQ(notes_.named(kiKELDADeviceBecomeAbleNotification, kPhoneA).size(), 1u);
    EXPECT_EQ(notes_.named(kiKELDADeviceAddedNotification, kPhoneA).size(), 1u);
}

TEST_F(ManagerTest, TwoDevicesThenOneDetachedLeavesTheOtherUntouched) {
    attachPaired({kPhoneA, kPhoneB});
    subscribe();
    ASSERT_TRUE(waitForAdded(2));
    iKELDADevicePtr a = manager_->deviceWithUDID(kPhoneA);
    iKELDADevicePtr b = manager_->deviceWithUDID(kPhoneB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(manager_->devices().size(), 2u);

    ASSERT_TRUE(mux_.detach(kPhoneA));
    ASSERT_TRUE(waitUntil([&] { return !notes_.named(kiKELDADeviceRemovedNotification).empty(); }, 20));
    waitUntil([] { return false; }, 0.5);
    auto removed = notes_.named(kiKELDADeviceRemovedNotification);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].note.stringFor(kiKELDADeviceNotificationKeyUDID), kPhoneA);
    EXPECT_TRUE(removed[0].onMainThread);
    EXPECT_TRUE(a->isVanished());
    EXPECT_EQ(manager_->deviceWithUDID(kPhoneA), nullptr);
    EXPECT_EQ(manager_->deviceWithUDID(kPhoneB), b);  // the same object
    EXPECT_FALSE(b->isVanished());
    EXPECT_EQ(notes_.named(kiKELDADeviceAddedNotification).size(), 2u);
    EXPECT_EQ(log_.countContaining("device removed UDID: " + kPhoneA), 1u);

    // Attached again: a new object for the same UDID.
    ASSERT_TRUE(mux_.attach(kPhoneA));
    ASSERT_TRUE(waitForAdded(3));
    EXPECT_NE(manager_->deviceWithUDID(kPhoneA), a);
}

// The last event wins: a device pulled out while its first check runs is not listed when the
// check ends (it would be listed as not usable, with a trust alert for a device that is gone),
// and plugged in again it is a new object, checked and announced once.
TEST_F(ManagerTest, ADevicePulledOutWhileItIsCheckedIsNotListedAndComesBackAsANewObject) {
    attachPaired({kPhoneA});
    ASSERT_TRUE(mux_.fail({.service = "lockdown", .request = "StartSession", .mode = "hang", .count = 1}));
    subscribe();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto log = mux_.requests(kPhoneA);
            return std::count(log.begin(), log.end(), "lockdown StartSession") >= 2;  // the pairing's, then the check's
        },
        20));
    ASSERT_TRUE(mux_.detach(kPhoneA, true));
    ASSERT_TRUE(waitUntil([&] { return log_.countContaining("device removed UDID: " + kPhoneA) == 1; }, 20));
    ASSERT_TRUE(waitUntil([&] { return log_.countContaining("went while it was checked") == 1; }, 20));
    EXPECT_TRUE(manager_->devices().empty());
    EXPECT_TRUE(notes_.named(kiKELDADeviceAddedNotification).empty());

    ASSERT_TRUE(mux_.attach(kPhoneA));
    ASSERT_TRUE(waitForAdded(1));
    auto added = notes_.named(kiKELDADeviceAddedNotification);
    EXPECT_TRUE(added[0].note.boolFor(kiKELDADeviceAbleKey)) << "announced as usable";
    ASSERT_NE(manager_->deviceWithUDID(kPhoneA), nullptr);
    EXPECT_FALSE(manager_->deviceWithUDID(kPhoneA)->isVanished());
    EXPECT_TRUE(notes_.named(kiKELDADeviceRemovedNotification).empty()) << "it was never listed";
}

TEST_F(ManagerTest, AnEventOfAnotherTypeRebuildsTheListWithoutALogLine) {
    subscribe();
    ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
    ASSERT_TRUE(waitUntil([&] { return !notes_.named(kiKELDADeviceAddedNotification).empty(); }, 20));
    mux_.clearLog();
    size_t eventLines = log_.countContaining("iKELDADeviceManager.checkNewDeviceEvent");
    ASSERT_TRUE(mux_.sendPaired(kPhoneA));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto host = mux_.hostRequests();
            return std::find(host.begin(), host.end(), "ListDevices") != host.end();
        },
        10));
    waitUntil([] { return false; }, 0.5);
    EXPECT_EQ(log_.countContaining("iKELDADeviceManager.checkNewDeviceEvent"), eventLines);
    EXPECT_EQ(notes_.entries().size(), 1u);  // nothing new: the device is still listed
}

TEST_F(ManagerTest, SubscribingTwiceAnswersYesWithoutTheLibrary) {
    subscribe();
    ASSERT_TRUE(waitUntil([&] { return listenCount() == 1; }, 10));
    std::optional<iKELDAError> error;
    EXPECT_TRUE(manager_->subscribeForNotifications(&error));
    EXPECT_TRUE(manager_->subscribeForNotifications(nullptr));
    EXPECT_TRUE(manager_->isSubscribedForNotifications());
    waitUntil([] { return false; }, 1);
    EXPECT_EQ(listenCount(), 1u);
}

TEST_F(ManagerTest, TheDaemonGoingAwayRemovesEveryDevice) {
    attachPaired({kPhoneA, kPhoneB});
    subscribe();
    ASSERT_TRUE(waitForAdded(2));
    ASSERT_TRUE(mux_.stopDaemon());
    ASSERT_TRUE(waitUntil([&] { return notes_.named(kiKELDADeviceRemovedNotification).size() == 2; }, 20));
    EXPECT_TRUE(manager_->devices().empty());
    EXPECT_EQ(notes_.named(kiKELDADeviceRemovedNotification, kPhoneA).size(), 1u);
    EXPECT_EQ(notes_.named(kiKELDADeviceRemovedNotification, kPhoneB).size(), 1u);
}
