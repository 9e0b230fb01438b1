/*
 * Runs the phone list's disk-image download against a local HTTP stub and judges it by the
 * notifications posted, the log, the requests the stub received and what remains in the cache
 * folder. A typical test sets the stub's reply, starts the download, waits until a success or
 * failure notification has been recorded, and only then reads the results. The recorded
 * notifications are shared state behind a mutex. Tests that loop over several replies reuse one
 * fixture, so they clear the notifications and the log before each download, while the stub's
 * request count keeps growing across the loop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "ios/DiskImageNotifications.h"
#include "app/ZVListenerViewController.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/platform/HttpStub.h"
#include "tests/platform/ZipFixture.h"
#include "tests/support/TestSupport.h"

using zv::ZVListenerViewController;
using zvtest::HttpStub;

namespace {

namespace fs = std::filesystem;

TEST(DiskImageDownload, AddressAndVersionRules) {
    // A bare host gets port 80 written out, and a host with a numeric port keeps it. Anything that
    // is more than host and port (a path, a blank, a user, a query, a port that is no number)
    // yields an empty URL, as does an empty host.
    const std::pair<const char*, const char*> urls[] = {
        {"images.example.com", "http://images.example.com:80/mac_ios_diskImage/diskImage_9.3.zip"},
        {"127.0.0.1:8123", "http://127.0.0.1:8123/mac_ios_diskImage/diskImage_9.3.zip"},
        {"", ""},
        {"a/b", ""},
        {"host name", ""},
        {"user@host", ""},
        {"host?x=1", ""},
        {"host:port", ""},
    };
    for (const auto& [host, url] : urls)
        EXPECT_EQ(ZVListenerViewController::diskImageUrl(host, "9.3"), url) << host;

    for (const char* good : {"9.3", "10.3", "16.0"})
        EXPECT_TRUE(ZVListenerViewController::isDiskImageVersion(good));
    // Exactly two numbers with one dot between them pass. The version becomes part of a URL and of
    // file names, so path parts, blanks and a trailing newline must fail too, not only a wrong
    // count of numbers.
    for (const char* bad : {"", "9", "9.3.1", "../9.3", "9.3/..", "9.x", " 9.3", "9.3\n", ".3", "9.", "9..3"})
        EXPECT_FALSE(ZVListenerViewController::isDiskImageVersion(bad)) << bad;
}

// The phone list with a cache folder of its own and the disk-image host on a local stub.
class DiskImage : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home_).set("XDG_CACHE_HOME", home_ + "/cache");
        useHost("127.0.0.1:" + std::to_string(stub_.port()));
        cache_ = home_ + "/cache/com.zorvel.test";
        auto& center = zv::NotificationCenter::defaultCenter();
        // One handler records all three kinds in order of arrival. A notification without a
        // progress value is stored with -1, which cannot be mistaken for a real fraction.
        for (const char* name : {zv::kDiskImageProgressNotification, zv::kDiskImageDownloadedNotification,
                                 zv::kDiskImageFailureNotification}) {
            center.addObserver(this, name, [this](const zv::Notification& note) {
                EXPECT_TRUE(zv::dispatch::isMainThread());
                std::lock_guard lk(mutex_);
                seen_.push_back({note.name, note.stringFor(zv::kProductVersionKey),
                                 note.doubleFor(zv::kDownloadProgressKey, -1)});
            });
        }
    }
    void TearDown() override {
        log_.stop();
        // The handler captures this fixture, so it must be unregistered before the members it
        // writes to are destroyed.
        zv::NotificationCenter::defaultCenter().removeObserver(this);
    }
    void useHost(const std::string& host) {
        // Plain assignment would construct the new bundle while the old one still exists and
        // destroy the old one afterwards. The reset makes the old one end first, which matters
        // when a test calls this a second time after SetUp.
        bundle_.reset();
        bundle_ = std::make_unique<zvtest::ScopedBundle>(std::map<std::string, std::string>{
            {"CFBundleIdentifier", "com.zorvel.test"}, {zv::settings::kDiskImageHost, host}});
    }
    // Builds a real archive in a fresh folder outside the cache and serves its bytes from memory,
    // so the served file never shows up in cacheItems(). The defaults send the body in one piece.
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void serveArchive(const std::vector<zvtest::ZipEntry>& entries, int pieces = 1, int gapMs = 1) {
        std::string zip = zvtest::makeTempDir("served") + "/a.zip";
        ASSERT_TRUE(zvtest::makeZip(zip, entries));
        stub_.setReply({200, "application/zip", zvtest::readFile(zip), false, {}, pieces, gapMs});
    }
    struct Seen {
        std::string name;
        std::string version;
        double progress;
    };
    // Returns a copy, so callers can walk the list without the lock. The mutex is not recursive:
    // calling this, count() or ended() while holding mutex_ would deadlock.
    std::vector<Seen> seen() {
        std::lock_guard lk(mutex_);
        return seen_;
    }
    size_t count(const char* name) {
        auto all = seen();
        return std::count_if(all.begin(), all.end(), [&](const Seen& s) { return s.name == name; });
    }
    // True from the first success or failure on, and it stays true until seen_ is cleared. A
    // second download in the same test must clear it first, or the wait returns at once on the old
    // outcome.
    bool ended() {
        return count(zv::kDiskImageDownloadedNotification) + count(zv::kDiskImageFailureNotification) > 0;
    }
    // Compares whole lines, so the expected text must match a log line exactly, not just occur in
    // it.
    bool logged(const std::string& line) {
        const std::vector<std::string> lines = log_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<std::string> cacheItems() { return zvtest::listFolder(cache_); }

    // Members are destroyed in reverse order: the list goes before the bundle, the stub and the
    // environment settings it was used with.
    std::string home_ = zvtest::makeTempDir("diskimage-home");
    zvtest::ScopedEnv env_;
    HttpStub stub_;
    std::unique_ptr<zvtest::ScopedBundle> bundle_;
    std::string cache_;
    std::shared_ptr<ZVListenerViewController> list_ = std::make_shared<ZVListenerViewController>();
    std::mutex mutex_;
    std::vector<Seen> seen_;
    zvtest::SystemLogCapture log_;
};

TEST_F(DiskImage, DownloadUnpacksTheImageOnceForBothWindowsAndReportsEveryHundredthProgress) {
    // Random bytes hardly compress, so the archive stays near 400,000 bytes and 500 pieces are
    // about 800 bytes each. The fixed seed makes the image the same on every run.
    std::mt19937 random(7);
    std::string image(400000, '\0');
    for (char& c : image) c = static_cast<char>(random());
    // 500 pieces a little apart reach the client as well over 100 progress reports.
    serveArchive(zvtest::diskImageEntries("9.3", image), 500, 6);

    list_->downLoadDiskImageFile("9.3");
    // A second device of the same version while the first download runs: no second download.
    list_->downLoadDiskImageFile("9.3");
    EXPECT_EQ(list_->downloadList().size(), 1u);
    ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 30));
    EXPECT_EQ(stub_.requests().size(), 1u);
    EXPECT_EQ(stub_.requests()[0].path, "/mac_ios_diskImage/diskImage_9.3.zip");
    EXPECT_TRUE(list_->downloadList().empty());

    auto all = seen();
    ASSERT_GE(all.size(), 2u) << "the body came in too few pieces for a progress report";
    EXPECT_EQ(all.back().name, zv::kDiskImageDownloadedNotification);
    double last = 0;
    // The last entry is the success, so the loop stops before it. Starting from 0 with a strict
    // comparison, a repeated, falling or zero progress value fails the test.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(all[i].name, zv::kDiskImageProgressNotification);
        EXPECT_GT(all[i].progress, last);
        EXPECT_LE(all[i].progress, 1.0);
        last = all[i].progress;
    }
    for (const auto& s : all) EXPECT_EQ(s.version, "9.3");

    std::string folder = cache_ + "/diskImage_9.3/";
    EXPECT_EQ(zvtest::readFile(folder + "DeveloperDiskImage_9.3.dmg"), image);
    EXPECT_EQ(zvtest::readFile(folder + "DeveloperDiskImage_9.3.dmg.signature"), "SIGNATURE");
    EXPECT_EQ(cacheItems(), std::vector<std::string>{"diskImage_9.3"}) << "the archive is gone";
}

TEST_F(DiskImage, AShortDownloadPostsNoProgress) {
    serveArchive(zvtest::diskImageEntries("10.3"));
    list_->downLoadDiskImageFile("10.3");
    ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 30));
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].name, zv::kDiskImageDownloadedNotification);
    EXPECT_EQ(seen()[0].version, "10.3");
}

TEST_F(DiskImage, FailuresLeaveNoArchiveNoPartialFolderAndCanBeRetried) {
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::vector<std::string> left{};  // what stays in the cache folder
    };
    std::string outside = home_ + "/evil";
    const Case cases[] = {
        {"error page",
         [&] {
             stub_.setReply({404, "text/html", "<html>missing</html>"});
         }},
        {"parent entry",
         [&] {
             // Relative to the cache folder, "../evil" would land in home_/cache/evil, which is
             // why the checks below look there as well as at the outside path. The ordinary entry
             // comes first, so the archive is not bad from its start.
             serveArchive({zvtest::diskImageEntries("9.3")[1], {"../evil", "x"}});
         }},
        {"absolute entry",
         [&] {
             serveArchive({zvtest::diskImageEntries("9.3")[1], {outside, "x"}});
         }},
        // A whole image, only of the wrong version: it stays, and 9.3 counts as failed.
        {"archive of another version",
         [&] { serveArchive(zvtest::diskImageEntries("9.2")); },
         {"diskImage_9.2"}},
        {"not an archive",
         [&] {
             stub_.setReply({200, "application/zip", "PK but not a zip"});
         }},
        // The cached image would be a link to a file of this computer, uploaded to the device.
        {"link chain",
         [&] {
             auto good = zvtest::diskImageEntries("9.3");
             // The entry "s" links to its own folder, so "s/s/s/s" goes nowhere. Read as plain
             // text, the four ".." cancel the four "s" and the path seems to stay inside; followed
             // on disk, they climb four real levels. The image entry then links to "t", so both
             // links must be followed to see where it leads.
             serveArchive({good[0], {"s", ".", zvtest::ZipEntry::Link},
                           {"t", "s/s/s/s/../../../../" + outside, zvtest::ZipEntry::Link},
                           {"diskImage_9.3/DeveloperDiskImage_9.3.dmg", "../t", zvtest::ZipEntry::Link}, good[2]});
         }},
        {"ratio bomb",
         [&] { serveArchive(zvtest::diskImageEntries("9.3", std::string(8 << 20, '\0'))); }},
        {"too many entries",
         [&] {
             auto entries = zvtest::diskImageEntries("9.3");
             // The extra files hold one byte each, so the archive is out of bounds by its number
             // of entries and not by its size.
             for (int i = 0; i < 100; ++i) entries.push_back({"diskImage_9.3/x" + std::to_string(i), "x"});
             serveArchive(entries);
         }},
    };
    size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner block releases the lock before ended() and count() take it again below.
            std::lock_guard lk(mutex_);
            seen_.clear();
        }
        log_.clear();
        // With the cache folder gone, cacheItems() shows only what this case left behind.
        fs::remove_all(cache_);
        c.serve();
        list_->downLoadDiskImageFile("9.3");
        ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 30));
        EXPECT_EQ(stub_.requests().size(), ++requests) << "each failure can be retried";
        EXPECT_EQ(count(zv::kDiskImageFailureNotification), 1u);
        EXPECT_EQ(count(zv::kDiskImageDownloadedNotification), 0u);
        // The same line is expected for every case, the 404 page included, where no archive
        // arrived at all.
        EXPECT_TRUE(logged(cache_ + "/diskImage_9.3.zip 解压失败"));
        EXPECT_EQ(cacheItems(), c.left);
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(home_ + "/cache/evil"));
        EXPECT_TRUE(list_->downloadList().empty());
    }
}

// The host's redirects to a link-local address (where cloud metadata lives), or to another scheme
// than the configured one, are refused and logged: the download fails, nothing is fetched there.
TEST_F(DiskImage, RedirectsToALinkLocalAddressOrAnotherSchemeAreRefusedAndLogged) {
    const std::string port = std::to_string(stub_.port());
    // The last target keeps the stub's own host and port and changes only the scheme, so the
    // scheme alone must be enough for the refusal.
    const std::vector<std::string> targets = {
        "http://169.254.169.254/latest/meta-data/diskImage_9.3.zip",
        "http://[fe80::1]/diskImage_9.3.zip",
        "https://127.0.0.1:" + port + "/diskImage_9.3.zip",
    };
    size_t requests = 0;
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        {
            std::lock_guard lk(mutex_);
            seen_.clear();
            log_.clear();
        }
        stub_.setReply({302, "text/html", "", false, {{"Location", target}}});
        list_->downLoadDiskImageFile("9.3");
        ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 30));
        EXPECT_EQ(count(zv::kDiskImageFailureNotification), 1u);
        EXPECT_EQ(stub_.requests().size(), ++requests) << "the redirect was followed";
        const std::vector<std::string> lines = log_.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.rfind("refused the redirect", 0) == 0 &&
                                           l.find(target.substr(0, 20)) != std::string::npos;
                                }),
                  1)
            << "no refusal logged";
        EXPECT_TRUE(cacheItems().empty());
    }
}

// The unpack runs off the main thread: the caller goes on at once, the outcome comes later.
TEST_F(DiskImage, UnpackingLeavesTheMainThreadFree) {
    std::string zip = zvtest::makeTempDir("served") + "/diskImage_9.3.zip";
    ASSERT_TRUE(zvtest::makeZip(zip, zvtest::diskImageEntries("9.3")));
    ASSERT_TRUE(zv::dispatch::isMainThread());
    list_->upZip(zip, "9.3");
    // The handler expects to run on the main thread, which is this one, so anything recorded by
    // now would have been posted from inside upZip itself.
    EXPECT_TRUE(seen().empty()) << "the outcome came before the unpack could have run elsewhere";
    ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 30));
    EXPECT_EQ(count(zv::kDiskImageDownloadedNotification), 1u);
    EXPECT_FALSE(fs::exists(zip));
}

// What an unpack cut short by the end of the process left goes at the next start, before any
// new unpack; the images stay.
TEST_F(DiskImage, LeftoversOfAnInterruptedUnpackGoAtTheNextStart) {
    fs::create_directories(cache_ + "/.unzip-Ab12Cd/unpacked/diskImage_9.3");
    ASSERT_TRUE(zvtest::writeFile(cache_ + "/.unzip-Ab12Cd/unpacked/diskImage_9.3/DeveloperDiskImage_9.3.dmg",
                                  std::string(100000, 'h')));
    // Stands for an image unpacked earlier: a finished version folder next to the leftover one,
    // which the cleanup must not touch.
    fs::create_directories(cache_ + "/diskImage_9.2");
    list_->removeDiskImageLeftovers();
    serveArchive(zvtest::diskImageEntries("9.3"));
    list_->downLoadDiskImageFile("9.3");
    ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 30));
    EXPECT_EQ(cacheItems(), (std::vector<std::string>{"diskImage_9.2", "diskImage_9.3"}));
}

TEST_F(DiskImage, VersionsThatAreNotMajorMinorAreLoggedAndNotDownloaded) {
    for (const char* bad : {"../../x", "9.3.1", "", "9"}) {
        // The log is checked right after the call without waiting, so the refusal has to be logged
        // before the call returns.
        list_->downLoadDiskImageFile(bad);
        EXPECT_TRUE(logged(std::string("disk image version \"") + bad +
                           "\" is not major.minor; nothing is downloaded"));
    }
    // Well formed as major.minor, so it passes the version check and is turned down by a rule of
    // its own with a different log line.
    list_->downLoadDiskImageFile("17.0");
    EXPECT_TRUE(logged("iOS 17.0 and later have no developer disk image; nothing is downloaded"));
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());  // nothing handed on to be posted later
    EXPECT_TRUE(stub_.requests().empty());
    EXPECT_TRUE(seen().empty());
}

TEST_F(DiskImage, WithoutAHostNothingIsFetchedAndTheWindowsHearOfTheFailure) {
    // Replaces the host SetUp configured. Unlike a malformed version, which posts nothing, a
    // missing host does post a failure, so waiting for ended() works here.
    useHost("");
    list_->downLoadDiskImageFile("9.3");
    ASSERT_TRUE(zvtest::waitUntil([&] { return ended(); }, 10));
    EXPECT_EQ(count(zv::kDiskImageFailureNotification), 1u);
    EXPECT_TRUE(logged("No disk-image host is set; the disk image 9.3 is not downloaded"));
    EXPECT_TRUE(stub_.requests().empty());
    EXPECT_TRUE(list_->downloadList().empty());
}

}  // namespace
