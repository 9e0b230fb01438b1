/*
 * Checks which USB device names the monitor lets through and which notifications it posts for
 * devices coming and going. A recorder stores each add or removed post with its device name and
 * the label of the queue it ran on, and the tests then query those records by device name. The
 * recorder has to exist and the present devices have to be registered before the monitor is
 * opened, because the first pass happens only then.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "android/ZorvelUsbMonitor.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/UsbHotplug.h"
#include "tests/support/TestSupport.h"

using zv::UsbHotplug;

namespace {

struct Posted {
    std::string name, device, queue;
    // Lets whole vectors be compared with EXPECT_EQ, so a wrong queue label fails a test just as a
    // wrong name does.
    bool operator==(const Posted&) const = default;
};

// Records "deviceAdd" and "deviceRemoved" posts for names that begin with "zv-test" or that a
// test lists, with the queue they were posted on.
class UsbPosts {
  public:
    UsbPosts() {
        for (const char* n : {zv::kDeviceAddNotification, zv::kDeviceRemovedNotification}) {
            zv::NotificationCenter::defaultCenter().addObserver(
                this, n, [this](const zv::Notification& note) {
                    // Posts arrive on the watchers' queues while the test thread reads, so both
                    // sides take this lock.
                    std::lock_guard lk(m_);
                    // The label is read inside the callback, since only there is the current queue
                    // the one that delivered the post.
                    posts_.push_back({note.name, note.stringFor(zv::kUsbDeviceNameKey),
                                      zv::dispatch::currentQueueLabel()});
                });
        }
    }
    ~UsbPosts() { zv::NotificationCenter::defaultCenter().removeObserver(this); }
    // Returns copies in order of recording, so the caller can inspect them without the lock while
    // more posts come in.
    std::vector<Posted> about(const std::vector<std::string>& devices) {
        std::lock_guard lk(m_);
        std::vector<Posted> out;
        for (const auto& p : posts_)
            if (std::find(devices.begin(), devices.end(), p.device) != devices.end()) out.push_back(p);
        return out;
    }
    bool waitFor(const std::string& device) {
        // Each check takes and releases the lock through about(), leaving the observer free to
        // record between checks.
        return zvtest::waitUntil([&] { return !about({device}).empty(); });
    }

  private:
    std::mutex m_;
    std::vector<Posted> posts_;
};

const std::string kAddQueue = "usbAdd.com.zorvel.monitor";
const std::string kRemoveQueue = "usbRemove.com.zorvel.monitor";

}  // namespace

TEST(ZorvelUsbMonitor, NameFilter) {
    for (const char* name :
         {"iPhone", "IPHONE Xs", "USB2.0 Hub", "usb receiver", "Bluetooth USB Host Controller", "BlueTooth",
          "IR Receiver", "irregular gadget", "BRCM20702 Hub", "brcm20702a0"})
        EXPECT_FALSE(zv::usbNameFilter(name)) << name;
    // Near misses that must pass: "my usb phone" has "usb" only in the middle, "BRCM2070" is one
    // digit short of the refused "brcm20702a0", and the empty name is let through.
    for (const char* name :
         {"Pixel 7", "SM-G9910", "Android", "MI 9", "my usb phone", "", "BRCM2070", "i Phone"})
        EXPECT_TRUE(zv::usbNameFilter(name)) << name;
}

// The monitor starts once per process, so one test covers its life: the first pass over present
// devices, then arrivals and removals, each posted on its watcher's queue.
TEST(ZorvelUsbMonitor, PostsArrivalsAndRemovalsOnTheirQueues) {
    UsbPosts posts;
    UsbHotplug::addPresentDeviceForTesting("zv-test present phone");
    UsbHotplug::addPresentDeviceForTesting("iPhone");

    zv::ZorvelUsbMonitor* monitors[4];
    std::vector<std::thread> threads;
    // Four threads race to open the monitor; each writes its own array slot, and the joins make
    // the slots safe to read.
    for (auto& m : monitors)
        threads.emplace_back([&m] { m = zv::ZorvelUsbMonitor::sharedInstanceOpenMonitor(); });
    for (auto& t : threads) t.join();
    for (auto* m : monitors) EXPECT_EQ(m, monitors[0]);
    // Four null pointers would also compare equal, so this is checked separately.
    ASSERT_NE(monitors[0], nullptr);

    ASSERT_TRUE(posts.waitFor("zv-test present phone"));
    // Filtered names and removals fed before a later event have all been handled when it arrives.
    for (const char* filtered : {"USB Keyboard", "Bluetooth Radio", "IR Remote", "brcm20702 hub"})
        UsbHotplug::injectForTesting(UsbHotplug::Action::Arrival, filtered);
    UsbHotplug::injectForTesting(UsbHotplug::Action::Arrival, "zv-test Pixel 7");
    UsbHotplug::injectForTesting(UsbHotplug::Action::Removal, "iPhone");
    UsbHotplug::injectForTesting(UsbHotplug::Action::Removal, "zv-test Pixel 7");
    ASSERT_TRUE(zvtest::waitUntil([&] { return posts.about({"zv-test Pixel 7"}).size() == 2; }));

    std::vector<Posted> expected{{zv::kDeviceAddNotification, "zv-test present phone", kAddQueue}};
    // One entry for six names shows both that the filtered ones stayed silent and that four open
    // calls reported the present phone once.
    EXPECT_EQ(posts.about({"zv-test present phone", "iPhone", "USB Keyboard", "Bluetooth Radio", "IR Remote",
                           "brcm20702 hub"}),
              expected);
    auto pixel = posts.about({"zv-test Pixel 7"});
    // The two posts come from different queues and may be recorded in either order, so they are
    // sorted by name before comparing.
    std::sort(pixel.begin(), pixel.end(), [](auto& a, auto& b) { return a.name < b.name; });
    expected = {{zv::kDeviceAddNotification, "zv-test Pixel 7", kAddQueue},
                {zv::kDeviceRemovedNotification, "zv-test Pixel 7", kRemoveQueue}};
    EXPECT_EQ(pixel, expected);
}
