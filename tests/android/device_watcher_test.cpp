/*
 * Checks AndroidDeviceWatcher at three depths: the bare comparison of an adb listing with the
 * phone list, passes and server bookkeeping driven by hand on the test's own thread, and the live
 * loop fed by a fake adb server. Results are seen as notifications from the default
 * NotificationCenter, which is shared by the whole process, as is the phone list provider.
 * Handlers and one provider refer to locals of the test, so a test has to remove its observer and
 * reset its provider before those locals go out of scope.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "android/AndroidDeviceWatcher.h"
#include "android/RunAdbCommend.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/peers/FakeAdb.h"
#include "tests/support/TestSupport.h"

using zv::AndroidDeviceWatcher;
using zv::BaseDeviceModelPtr;

namespace {

// Builds a row for either side of the comparison. In these tests state 0 is not ready, 1 is ready
// and higher values are further along; leaving adbState empty on both sides makes the hints equal,
// so only the state decides.
BaseDeviceModelPtr device(const std::string& id, int32_t state, const std::string& adbState = "") {
    auto d = std::make_shared<zv::BaseDeviceModel>();
    d->setDeviceId(id);
    d->setDeviceState(state);
    d->setAdbState(adbState);
    return d;
}

}  // namespace

// An id is expected when the list holds a row for it at state 0 and adb either shows it ready or
// gives another adbState. With adb at A offline, B unauthorized and both rows unauthorized, only
// A's hint differs, so the result is {"A"}.
TEST(AndroidDeviceWatcher, PassRules) {
    struct Case {
        const char* what;
        std::vector<BaseDeviceModelPtr> adb, phones;
        // Ids in the order of the adb listing, not of the phone list; an id with two matching rows
        // appears once, and null entries on either side are passed over.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no phone attached", {}, {device("A", 0)}, {}},
        {"phone list not registered yet", {device("A", 1)}, {}, {}},
        {"ready in adb, not ready in the list", {device("A", 1)}, {device("A", 0)}, {"A"}},
        {"still unauthorized in adb", {device("A", 0)}, {device("A", 0)}, {}},
        {"unauthorized, then offline: the row's hint follows",
         {device("A", 0, "offline"), device("B", 0, "unauthorized")},
         {device("A", 0, "unauthorized"), device("B", 0, "unauthorized")},
         {"A"}},
        {"a row past not ready keeps its state whatever adb says",
         {device("A", 0, "offline")},
         {device("A", 3, "device")},
         {}},
        {"already ready or further in the list",
         {device("A", 1), device("B", 1)},
         {device("A", 1), device("B", 3)},
         {}},
        {"not in the list", {device("C", 1)}, {device("A", 0)}, {}},
        {"an earlier row with another state does not end the search",
         {device("A", 1)},
         {device("A", 2), device("A", 0), device("A", 0)},
         {"A"}},
        {"listing order, ids compared whole",
         {device("B", 1), device("AB", 1), device("A", 1), nullptr},
         {device("A", 0), nullptr, device("B", 0), device("a", 0)},
         {"B", "A"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AndroidDeviceWatcher::readyChanges(c.adb, c.phones), c.expected) << c.what;
}

TEST(AndroidDeviceWatcher, PassPostsEachReadyPhoneOnTheCallingThread) {
    std::mutex m;
    std::vector<std::string> posted;
    // Only the address is used, as the key under which the observer is added and removed; the
    // value is never read.
    int owner;
    zv::NotificationCenter::defaultCenter().addObserver(&owner, zv::kDeviceStateChangeNotification,
                                                        [&](const zv::Notification& n) {
                                                            std::lock_guard lk(m);
                                                            // The serial travels as the notification's object
                                                            // string, so nothing is expected in userInfo.
                                                            EXPECT_TRUE(n.userInfo.empty());
                                                            posted.push_back(n.objectString());
                                                        });
    std::vector<BaseDeviceModelPtr> phones{device("emulator-5554", 0), device("R58M", 0)};
    // Captures phones by reference, so the state change made further down is visible to the next
    // pass without setting the provider again.
    AndroidDeviceWatcher::setPhoneListProvider([&] { return phones; });
    std::vector<BaseDeviceModelPtr> adb{device("R58M", 1), device("emulator-5554", 1)};
    AndroidDeviceWatcher::runPass(adb);
    // No state is kept between passes: a phone still not ready in the list is announced again.
    AndroidDeviceWatcher::runPass(adb);
    // phones[1] is R58M, so the third pass has only emulator-5554 left to announce.
    phones[1]->setDeviceState(1);
    AndroidDeviceWatcher::runPass(adb);
    // Without a provider there is no list to compare with, so the pass that follows must post
    // nothing.
    AndroidDeviceWatcher::setPhoneListProvider(nullptr);
    AndroidDeviceWatcher::runPass(adb);
    zv::NotificationCenter::defaultCenter().removeObserver(&owner);
    // Two posts from each of the first two passes, one from the third and none from the fourth
    // make five; R58M leads because adb lists it first.
    EXPECT_EQ(posted,
              (std::vector<std::string>{"R58M", "emulator-5554", "R58M", "emulator-5554", "emulator-5554"}));
}

// The watch loop itself, with the shared adb runner and the real adb client talking to the fake
// adb server: a phone that adb lists as ready while the phone list holds it at state 0 is
// announced from the watcher's own queue; an unauthorized one is not.
// The adb server's going and return are posted once each, whoever's listing found them; a
// phone that waits for the server is announced once, at the first listing after the return that
// shows it ready, and not at all once it no longer waits.
TEST(AndroidDeviceWatcher, FollowsTheAdbServerAndAnnouncesTheAwaitedPhonesOnceBack) {
    using Listing = zv::RunAdbCommend::Listing;
    std::mutex m;
    std::vector<std::string> posted;
    int owner;
    auto& center = zv::NotificationCenter::defaultCenter();
    for (const char* name : {zv::kAdbServerGoneNotification, zv::kAdbServerBackNotification,
                             zv::kAdbServerPhoneBackNotification}) {
        // name is captured by value because the loop variable changes with each round, while the
        // handler lives on until removeObserver.
        center.addObserver(&owner, name, [&, name](const zv::Notification& n) {
            std::lock_guard lk(m);
            // The server's notices carry no serial and are recorded as the bare name; a phone's
            // return is recorded as the name, a space and the serial.
            posted.push_back(std::string(name) + (n.objectString().empty() ? "" : " " + n.objectString()));
        });
    }
    using Strings = std::vector<std::string>;
    const auto phoneBack = [](const char* serial) {
        return std::string(zv::kAdbServerPhoneBackNotification) + " " + serial;
    };
    // The steps are one continuous story, not independent cases: the awaited serials and the gone
    // flag carry over, so reordering or removing a step changes what later ones expect. B, awaited
    // in the third step, is announced only in the last.
    struct Step {
        const char* what;
        Strings awaitNow, stopAwaiting;
        Listing outcome;
        std::vector<BaseDeviceModelPtr> listed;
        Strings want;
        bool goneAfter;
    } steps[] = {
        {"a server that lists", {}, {}, Listing::Listed, {device("A", 1)}, {}, false},
        {"the server is gone", {}, {}, Listing::NoServer, {}, {zv::kAdbServerGoneNotification}, true},
        {"still gone", {"A", "B", "D"}, {}, Listing::NoServer, {}, {}, true},
        {"a listing that failed says nothing of the server", {}, {}, Listing::Failed, {}, {}, true},
        {"back, A not ready yet, D no longer waits", {}, {"D"}, Listing::Listed,
         {device("A", 0, "offline"), device("D", 1)}, {zv::kAdbServerBackNotification}, false},
        {"A ready", {}, {}, Listing::Listed, {device("A", 1), device("C", 1)}, {phoneBack("A")}, false},
        {"A once only", {}, {}, Listing::Listed, {device("A", 1)}, {}, false},
        {"a server the listing started: gone and back at once", {}, {}, Listing::ListedByNewServer,
         {device("B", 1)}, {zv::kAdbServerGoneNotification, zv::kAdbServerBackNotification, phoneBack("B")},
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Waiting is changed before the outcome is fed in, so D, dropped in the very step that
        // lists it ready, is not announced.
        for (const auto& s : step.awaitNow) AndroidDeviceWatcher::awaitServer(s);
        for (const auto& s : step.stopAwaiting) AndroidDeviceWatcher::stopAwaiting(s);
        // The server's notices come before the phones': the last step wants gone, back and then
        // B's return, in that order.
        AndroidDeviceWatcher::noteServer(step.outcome);
        AndroidDeviceWatcher::takeListing(step.outcome, step.listed);
        // Locked only after both calls, since they post on this thread and the handler takes the
        // same non-recursive mutex.
        std::lock_guard lk(m);
        EXPECT_EQ(posted, step.want);
        EXPECT_EQ(AndroidDeviceWatcher::serverGone(), step.goneAfter);
        posted.clear();
    }
    // A stopped waiting by being announced, D by stopAwaiting.
    EXPECT_FALSE(AndroidDeviceWatcher::awaiting("A"));
    EXPECT_FALSE(AndroidDeviceWatcher::awaiting("D"));
    center.removeObserver(&owner);
}

TEST(AndroidDeviceWatcher, LoopAnnouncesFromItsQueue) {
    // The server lives as long as the process: the shared runner keeps listing devices.
    static zvtest::FakeAdb* fake = new zvtest::FakeAdb;
    std::string root = zvtest::makeTempDir("watcher");
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    std::string error;
    ASSERT_TRUE(fake->start(root + "/phones", &error)) << error;
    std::filesystem::create_directories(root + "/bundle");
    std::filesystem::create_symlink("/usr/bin/adb", root + "/bundle/adb");
    // Set before the runner is asked for below, so that its listings run the adb linked into this
    // folder.
    zv::Bundle::setResourcePathForTesting(root + "/bundle");
    for (auto [serial, state] : {std::pair{"WATCH-A", "unauthorized"}, {"WATCH-B", "device"}}) {
        zvtest::FakeAdb::Phone phone;
        phone.serial = serial;
        phone.state = state;
        ASSERT_TRUE(fake->addPhone(phone));
    }

    std::mutex m;
    std::vector<std::pair<std::string, std::string>> posted;  // serial, queue
    int owner;
    zv::NotificationCenter::defaultCenter().addObserver(
        &owner, zv::kDeviceStateChangeNotification, [&](const zv::Notification& n) {
            std::lock_guard lk(m);
            // The label is read inside the handler, as it names the queue the notification is
            // delivered on.
            posted.emplace_back(n.objectString(), zv::dispatch::currentQueueLabel());
        });
    // WATCH-A's row agrees with adb, while WATCH-B's is not ready although adb lists it as a
    // device. The rows are built afresh on each call and stay at state 0, so WATCH-B may be
    // announced by several passes.
    AndroidDeviceWatcher::setPhoneListProvider([] {
        return std::vector<BaseDeviceModelPtr>{device("WATCH-A", 0, "unauthorized"), device("WATCH-B", 0, "offline")};
    });
    // Called for its effect alone; the returned runner is not needed here.
    zv::RunAdbCommend::sharedAdbCommendManager();
    // WATCH-A comes first in the listing, so its turn has passed once WATCH-B is announced.
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            std::lock_guard lk(m);
            return !posted.empty();
        },
        30));
    // The loop goes on after this test, so it must be left with neither a phone list nor a handler
    // that writes to these locals.
    AndroidDeviceWatcher::setPhoneListProvider(nullptr);
    zv::NotificationCenter::defaultCenter().removeObserver(&owner);
    std::lock_guard lk(m);
    // Ends the test on an empty list, before posted[0] is read.
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted[0], std::make_pair(std::string("WATCH-B"), std::string("read.checkAndroidDevice.mac")));
    for (const auto& p : posted) EXPECT_EQ(p.first, "WATCH-B");
}
