#include <gtest/gtest.h>

#include <mutex>

#include "android/AndroidDeviceWatcher.h"
#include "platform/NotificationCenter.h"

using zv::AndroidDeviceWatcher;
using zv::BaseDeviceModelPtr;

namespace {

BaseDeviceModelPtr device(const std::string& id, int32_t state) {
    auto d = std::make_shared<zv::BaseDeviceModel>();
    d->setDeviceId(id);
    d->setDeviceState(state);
    return d;
}

}  // namespace

TEST(AndroidDeviceWatcher, PassRules) {
    struct Case {
        const char* what;
        std::vector<BaseDeviceModelPtr> adb, phones;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no phone attached", {}, {device("A", 0)}, {}},
        {"phone list not registered yet", {device("A", 1)}, {}, {}},
        {"ready in adb, not ready in the list", {device("A", 1)}, {device("A", 0)}, {"A"}},
        {"still unauthorized in adb", {device("A", 0)}, {device("A", 0)}, {}},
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
    int owner;
    zv::NotificationCenter::defaultCenter().addObserver(&owner, "deviceStateChange",
                                                        [&](const zv::Notification& n) {
                                                            std::lock_guard lk(m);
                                                            EXPECT_TRUE(n.userInfo.empty());
                                                            posted.push_back(n.objectString());
                                                        });
    std::vector<BaseDeviceModelPtr> phones{device("emulator-5554", 0), device("R58M", 0)};
    AndroidDeviceWatcher::setPhoneListProvider([&] { return phones; });
    std::vector<BaseDeviceModelPtr> adb{device("R58M", 1), device("emulator-5554", 1)};
    AndroidDeviceWatcher::runPass(adb);
    // No state is kept between passes: a phone still not ready in the list is announced again.
    AndroidDeviceWatcher::runPass(adb);
    phones[1]->setDeviceState(1);
    AndroidDeviceWatcher::runPass(adb);
    AndroidDeviceWatcher::setPhoneListProvider(nullptr);
    AndroidDeviceWatcher::runPass(adb);
    zv::NotificationCenter::defaultCenter().removeObserver(&owner);
    EXPECT_EQ(posted,
              (std::vector<std::string>{"R58M", "emulator-5554", "R58M", "emulator-5554", "emulator-5554"}));
}
