// Installation batches and uninstallation through the real libimobiledevice: packages uploaded
// over AFC, requests, progress and statuses to the observer, and failures on either side.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <mutex>

#include "ios/ZVInstproxyClient.h"
#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceInstProxyDelegate.h"
#include "tests/ios/IosTestSupport.h"

using namespace zv;
using namespace zvtest::ios;
using zvtest::waitUntil;

namespace {

// Records what the device object reports while packages are installed on or removed from a fake
// phone. A test starts a batch or a removal on phone_, waits until this observer's lists have
// grown far enough, and compares them with the fake's own record of requests, installed apps and
// files. Reports can come from another thread than the test's, so one mutex guards the lists and
// the readers hand out copies.
class Observer : public iKELDADeviceInstProxyDelegate {
  public:
    struct Status {
        uint64_t status;
        std::optional<std::string> param;
        // Lets a test compare the whole list of statuses at once, order included.
        bool operator==(const Status&) const = default;
    };
    // In these tests status 0 is an installed package with the batch's progress as text, 1 a
    // removal with the bundle identifier, and 4 a failure reported by the device, without text.
    void instproxyStatus(uint64_t status, const std::optional<std::string>& param) override {
        std::lock_guard lk(mutex_);
        statuses_.push_back({status, param});
        if (status == 4) failureOnMainThread_ = zv::dispatch::isMainThread();
    }
    // Whether the last failure was reported on the main thread.
    bool failureOnMainThread() const {
        std::lock_guard lk(mutex_);
        return failureOnMainThread_;
    }
    // The command tells what the percentage belongs to: 2 for an installation, 3 for a removal.
    void instproxyProgressChanging(int32_t percent, uint64_t command) override {
        std::lock_guard lk(mutex_);
        progress_.push_back({percent, command});
    }
    // The package is named by its local path, just as it was passed to installApps().
    void instproxyPackageFailed(const std::string& package, const std::string& reason) override {
        std::lock_guard lk(mutex_);
        failures_.push_back({package, reason});
    }
    std::vector<std::pair<std::string, std::string>> failures() const {
        std::lock_guard lk(mutex_);
        return failures_;
    }
    // A copy made under the lock, so it can be compared while more statuses come in. Two calls in
    // a row may therefore give different lists.
    std::vector<Status> statuses() const {
        std::lock_guard lk(mutex_);
        return statuses_;
    }
    std::vector<std::pair<int32_t, uint64_t>> progress() const {
        std::lock_guard lk(mutex_);
        return progress_;
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Status> statuses_;
    std::vector<std::pair<int32_t, uint64_t>> progress_;
    std::vector<std::pair<std::string, std::string>> failures_;
    bool failureOnMainThread_ = false;
};

class InstallTest : public IosTest {
  protected:
    // The base class is set up first, since the next lines already use its mux_.
    void SetUp() override {
        IosTest::SetUp();
        ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
        // Two steps before "Complete", which adds a 100, so each package gives three progress
        // entries.
        ASSERT_TRUE(mux_.setInstall(kPhoneA, {40, 80}));
        phone_ = iKELDADevice::initWithUDID(kPhoneA);
        phone_->setInstproxyDelegate(observer_);
        folder_ = zvtest::makeTempDir("zv-ios-packages");
    }
    // The name decides both the file, name.ipa, and the bundle identifier, com.zorvel.name, and
    // the tests rely on that to predict paths on the device. The flags leave out
    // iTunesMetadata.plist or the .sinf file. The check is not fatal because a fatal one cannot
    // stand in a function that returns a value.
    std::string ipa(const std::string& name, bool metadata = true, bool sinf = true) {
        std::string path = folder_ + "/" + name + ".ipa";
        EXPECT_TRUE(makeIpa(path, "com.zorvel." + name, name, metadata, sinf));
        return path;
    }
    QJsonArray installs() { return mux_.device(kPhoneA)["installs"].toArray(); }
    // Whether anything at all lies in the device's AFC folder (the staging is tidied).
    bool afcEmpty() {
        // Hidden entries and folders count too, so a leftover dot file or an empty staging folder
        // is noticed.
        QDir root(mux_.device(kPhoneA)["dir"].toString());
        return root.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
    }
    // The connection may be changed from another thread, so it is read under the client's own
    // lock.
    bool clientReleased() {
        auto client = phone_->instproxyClient();
        std::lock_guard lk(client->lock());
        return !client->isConnected();
    }

    iKELDADevicePtr phone_;
    std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
    std::string folder_;
    LogCapture log_;
};

using S = Observer::Status;

}  // namespace

TEST_F(InstallTest, ABatchOfThreeReportsItsProgressPerInstalledPackage) {
    std::vector<std::string> batch = {ipa("one"), ipa("two"), ipa("three")};
    phone_->installApps(batch);
    // The last package's "Complete" ends in its progress of 100.
    ASSERT_TRUE(waitUntil([&] { return observer_->statuses().size() >= 3 && observer_->progress().size() >= 9; }, 60));
    // The shares are cut, not rounded: two of three packages are 66.67 percent and give "66".
    EXPECT_EQ(observer_->statuses(), (std::vector<S>{{0, "33"}, {0, "66"}, {0, "100"}}));
    // The queue has run empty, while the size of the batch is kept: the percentages are worked out
    // from that size and the number of packages left.
    EXPECT_TRUE(phone_->installAppPath().empty());
    EXPECT_EQ(phone_->installAppNum(), 3.0f);
    auto progress = observer_->progress();
    EXPECT_EQ(progress.size(), 9u);  // 40, 80 and 100 per package, all as installations
    for (auto [percent, command] : progress) EXPECT_EQ(command, 2u);
    EXPECT_EQ(progress.back().first, 100);

    QJsonArray sent = installs();
    ASSERT_EQ(sent.size(), 3);
    const std::vector<std::string> names = {"one", "two", "three"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        QJsonObject request = sent[i].toObject();
        // A package is staged under its local path followed by its bundle identifier.
        EXPECT_EQ(request["path"].toString().toStdString(), batch[i] + "/com.zorvel." + names[i]);
        EXPECT_TRUE(request["present"].toBool());
        QJsonObject options = request["options"].toObject();
        EXPECT_TRUE(options.contains("CFBundleIdentifier"));
        EXPECT_TRUE(options.contains("ApplicationSINF"));
        EXPECT_TRUE(options.contains("iTunesMetadata"));
    }
    // Each archive arrived whole, and left the staging once installed, with the folders made for it.
    for (int i = 0; i < 3; i++) {
        // The fake's record holds the archive's hash, so the content can still be compared after
        // the staging has been cleared.
        const std::string local = zvtest::readFile(batch[i]);
        EXPECT_EQ(sent[i].toObject()["sha256"].toString().toStdString(),
                  QCryptographicHash::hash(QByteArray::fromStdString(local), QCryptographicHash::Sha256)
                      .toHex()
                      .toStdString());
    }
    // Waited for, because the last package's files may still be there when its status arrives.
    EXPECT_TRUE(waitUntil([&] { return afcEmpty(); }, 10));
    EXPECT_FALSE(clientReleased());  // a finished batch leaves the client connected
    EXPECT_TRUE(observer_->failures().empty());
}

// Some iOS versions send a status holding only CFBundleIdentifier before "Complete": it is no
// failure. (The library we build with stops reading there: the device is asked whether the app
// is installed, and the next package goes over a new connection.)
TEST_F(InstallTest, AStatusWithNeitherNameNorErrorIsNoFailure) {
    // Keeps the percentages of SetUp and names no error; the last argument makes the fake send the
    // extra status.
    ASSERT_TRUE(mux_.setInstall(kPhoneA, {40, 80}, "", "", -1, true));
    std::vector<std::string> batch = {ipa("one"), ipa("two")};
    phone_->installApps(batch);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The last status, the last progress and the second log line need not arrive together,
            // so the wait covers all three before they are checked.
            return observer_->statuses().size() >= 2 && observer_->progress().back().first == 100 &&
                   log_.countContaining("a status with neither a name nor an error, passed over") >= 2;
        },
        60));
    // Two packages make steps of 50. The extra status adds no entry of its own.
    EXPECT_EQ(observer_->statuses(), (std::vector<S>{{0, "50"}, {0, "100"}}));
    EXPECT_EQ(installs().size(), 2);
    EXPECT_EQ(mux_.device(kPhoneA)["installed"].toArray(), (QJsonArray{"com.zorvel.one", "com.zorvel.two"}));
    EXPECT_EQ(log_.countContaining("a status with neither a name nor an error, passed over"), 2u);
    EXPECT_EQ(observer_->progress().back(), (std::pair<int32_t, uint64_t>{100, 2}));
}

// Two devices installing at once: each hears its own statuses.
TEST_F(InstallTest, StatusesReachTheDeviceWhoseInstallationTheyBelongTo) {
    ASSERT_TRUE(mux_.addDevice(device(kPhoneB)));
    for (const auto& udid : {kPhoneA, kPhoneB})
        ASSERT_TRUE(mux_.command({{"cmd", "set_install"},
                                  {"udid", QString::fromStdString(udid)},
                                  {"percents", QJsonArray{30, 60}},
                                  {"delay", 0.3}})["ok"]
                        .toBool());
    auto phoneB = iKELDADevice::initWithUDID(kPhoneB);
    // A separate observer for each phone, so a status that went to the wrong device would turn up
    // in the wrong list.
    auto observerB = std::make_shared<Observer>();
    phoneB->setInstproxyDelegate(observerB);
    // Both batches start before the first wait, and the delay of 0.3 set for each phone stretches
    // them, so that they run side by side.
    phone_->installApps({ipa("one")});
    phoneB->installApps({ipa("two")});
    ASSERT_TRUE(waitUntil(
        [&] {
            return !observer_->statuses().empty() && !observerB->statuses().empty() &&
                   observer_->progress().size() >= 3 && observerB->progress().size() >= 3;
        },
        60));
    for (const auto& o : {observer_, observerB}) {
        EXPECT_EQ(o->statuses(), (std::vector<S>{{0, "100"}}));
        // The lists are compared whole: a report sent to the wrong phone would leave one list too
        // long and the other too short.
        EXPECT_EQ(o->progress(), (std::vector<std::pair<int32_t, uint64_t>>{{30, 2}, {60, 2}, {100, 2}}));
    }
}

// Each package installs or fails on its own: a failed upload in the middle of a batch is reported
// with its reason, and the next package goes.
TEST_F(InstallTest, AFailedUploadInTheMiddleOfABatchIsReportedAndTheRestInstall) {
    zvtest::FakeUsbmuxd::Failure failure;
    failure.service = "afc";
    failure.request = "FileOpen";
    // Picks out the second package by its file name; the files of the other two open normally.
    failure.match = "two.ipa";
    ASSERT_TRUE(mux_.fail(failure));
    std::vector<std::string> batch = {ipa("one"), ipa("two"), ipa("three")};
    phone_->installApps(batch);
    ASSERT_TRUE(waitUntil([&] { return observer_->statuses().size() >= 2; }, 60));
    // The failed package counts as dealt with but sends no status. After the first package two are
    // left, which gives 33; after the third none is left, which gives 100, and 66 does not appear.
    EXPECT_EQ(observer_->statuses(), (std::vector<S>{{0, "33"}, {0, "100"}}));
    EXPECT_EQ(observer_->failures(),
              (std::vector<std::pair<std::string, std::string>>{{batch[1], "the upload to the device failed"}}));
    EXPECT_TRUE(phone_->installAppPath().empty());
    EXPECT_EQ(installs().size(), 2);
    EXPECT_EQ(mux_.device(kPhoneA)["installed"].toArray(), (QJsonArray{"com.zorvel.one", "com.zorvel.three"}));
    EXPECT_EQ(log_.countContaining("afc_file_open on '" + batch[1] + "/com.zorvel.two' failed!"), 1u);
    // The second package went up off the main thread: a device that stops answering holds up no
    // window.
    EXPECT_FALSE(observer_->failureOnMainThread());
    // The failed package leaves nothing behind either.
    EXPECT_TRUE(waitUntil([&] { return afcEmpty(); }, 10));
}

// Packages whose names would put files outside their staging folder on the device are refused
// before anything is sent, with the reason; the good package of the batch installs.
TEST_F(InstallTest, PackagesThatWouldWriteOutsideTheirStagingAreRefusedAndTheGoodOneInstalls) {
    // Builds a small archive around an Info.plist written by the test, which ipa() does not allow.
    auto ipaWithInfo = [&](const std::string& name, const std::string& info) {
        const std::string path = folder_ + "/" + name + ".ipa";
        EXPECT_TRUE(zvtest::ios::makeArchive(path, {{"Payload/", ""},
                                                     {"Payload/x.app/Info.plist", info},
                                                     {"Payload/x.app/x", "binary"}}));
        return path;
    };
    // The executable is x, matching Payload/x.app/x, so the bundle identifier is the only thing
    // wrong with the package.
    auto info = [](const std::string& bundleId) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>x</string><key>CFBundleIdentifier</key><string>" +
               bundleId + "</string></dict></plist>\n";
    };
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                       "<string>x</string><key>Deep</key>";
    // As many arrays are closed as were opened, so this is well-formed XML and is refused for its
    // depth alone.
    for (int i = 0; i < 400000; i++) deep += "<array>";
    for (int i = 0; i < 400000; i++) deep += "</array>";
    deep += "</dict></plist>";
    struct Case {
        std::string path;
        std::string reason;
    };
    // Each reason is only a part of the message to expect; the comparison below searches for it.
    const std::vector<Case> refused = {
        {ipaWithInfo("climbs", info("../../../../../../x")), "CFBundleIdentifier \"../../../../../../x\" is a path"},
        {ipaWithInfo("absolute", info("/x")), "CFBundleIdentifier \"/x\" is a path"},
        {ipaWithInfo("deep", deep), "Info.plist cannot be read (it is broken or nested too deeply)"},
    };
    // In these archives it is the entry names that lead outside. The first also holds a harmless
    // ok.txt, which shows that one bad entry is enough to refuse the whole archive.
    std::vector<Case> carrier = {{folder_ + "/climbs.ipcc", "the entry \"../../x\""},
                                 {folder_ + "/absolute.ipcc", "the entry \"/x\""}};
    ASSERT_TRUE(zvtest::ios::makeArchive(carrier[0].path, {{"ok.txt", "a"}, {"../../x", "b"}}));
    ASSERT_TRUE(zvtest::ios::makeArchive(carrier[1].path, {{"/x", "b"}}));
    std::vector<std::string> batch;
    for (const auto& c : refused) batch.push_back(c.path);
    for (const auto& c : carrier) batch.push_back(c.path);
    // The good package goes last, so the batch has to get past all five refusals to reach it.
    batch.push_back(ipa("good"));
    phone_->installApps(batch);
    // Refused packages send no status, so the first one to arrive is the good package's, and by
    // then the five before it have been dealt with.
    ASSERT_TRUE(waitUntil([&] { return !observer_->statuses().empty(); }, 60));
    EXPECT_EQ(observer_->statuses(), (std::vector<S>{{0, "100"}}));
    auto failures = observer_->failures();
    ASSERT_EQ(failures.size(), 5u);
    std::vector<Case> all = refused;
    all.insert(all.end(), carrier.begin(), carrier.end());
    // Failures are reported in the order of the batch, which is also the order in which this list
    // was put together.
    for (size_t i = 0; i < all.size(); i++) {
        SCOPED_TRACE(all[i].path);
        EXPECT_EQ(failures[i].first, all[i].path);
        EXPECT_NE(failures[i].second.find(all[i].reason), std::string::npos) << failures[i].second;
    }
    // Only the good package reached the device, and nothing is left of it there.
    ASSERT_EQ(installs().size(), 1);
    EXPECT_EQ(installs()[0].toObject()["path"].toString().toStdString(), batch.back() + "/com.zorvel.good");
    // Looks for a file opened on the device for some other package than the good one, which would
    // mean that an upload had begun before the refusal.
    for (const std::string& request : mux_.requests(kPhoneA))
        EXPECT_FALSE(request.find("FileOpen") != std::string::npos && request.find("good") == std::string::npos)
            << request;
    EXPECT_TRUE(waitUntil([&] { return afcEmpty(); }, 10));
}

TEST_F(InstallTest, AnArchiveWithoutMetadataAndSinfInstallsWithTwoWarnings) {
    phone_->installApps({ipa("bare", false, false)});
    ASSERT_TRUE(waitUntil([&] { return !observer_->statuses().empty(); }, 30));
    EXPECT_EQ(observer_->statuses()[0], (S{0, "100"}));
    QJsonArray sent = installs();
    ASSERT_EQ(sent.size(), 1);
    QJsonObject options = sent[0].toObject()["options"].toObject();
    // Options whose files are missing from the archive are left out of the request, not sent
    // empty.
    EXPECT_EQ(options.keys(), QStringList{"CFBundleIdentifier"});
    EXPECT_EQ(options["CFBundleIdentifier"].toString(), "com.zorvel.bare");
    EXPECT_EQ(log_.countContaining("WARNING: could not locate iTunesMetadata.plist in archive!"), 1u);
    EXPECT_EQ(
        log_.countContaining("WARNING: could not locate Payload/bare.app/SC_Info/bare.sinf in archive!"), 1u);
}

TEST_F(InstallTest, UninstallReportsStatus1WithTheBundleIdentifier) {
    // True does not yet mean that the app is gone; the outcome comes later, as status 1.
    EXPECT_TRUE(phone_->uninstallAppsFromeDevice("com.zorvel.gone"));
    EXPECT_EQ(phone_->lastOperateBundleId(), "com.zorvel.gone");
    ASSERT_TRUE(waitUntil([&] { return !observer_->statuses().empty(); }, 30));
    EXPECT_EQ(observer_->statuses()[0], (S{1, "com.zorvel.gone"}));
    // "Complete" gives status 1 and then 100 as an uninstallation.
    ASSERT_TRUE(waitUntil([&] { return observer_->progress().back().first == 100; }, 10));
    EXPECT_EQ(observer_->progress().back(), (std::pair<int32_t, uint64_t>{100, 3}));
    EXPECT_EQ(mux_.device(kPhoneA)["uninstalls"].toArray(), QJsonArray{"com.zorvel.gone"});
    // The client is released after the status callback has returned, never from inside it.
    EXPECT_TRUE(waitUntil([&] { return clientReleased(); }, 10));
}

TEST_F(InstallTest, AFailureReportedByTheDeviceReleasesTheClientAndTheNextRequestWorks) {
    ASSERT_TRUE(mux_.setInstall(kPhoneA, {20}, "APIInternalError", "it broke", 1));
    phone_->installApps({ipa("one")});
    ASSERT_TRUE(waitUntil([&] { return !observer_->statuses().empty(); }, 30));
    // A failure on the device arrives as status 4 without text, and its name goes to the log. The
    // failed upload in the middle of a batch gave no status and was reported as a failed package.
    EXPECT_EQ(observer_->statuses()[0], (S{4, std::nullopt}));
    EXPECT_EQ(log_.countContaining("ERROR: Install failed. Got error \"APIInternalError\" with code 0x"), 1u);
    // Waited for, as the release may come after the status; the next request then has to make a
    // new connection.
    ASSERT_TRUE(waitUntil([&] { return clientReleased(); }, 10));

    // Set again without an error name, which takes the failure away for the second package.
    ASSERT_TRUE(mux_.setInstall(kPhoneA, {50}));
    phone_->installApps({ipa("two")});
    ASSERT_TRUE(waitUntil([&] { return observer_->statuses().size() >= 2; }, 30));
    // The second call is a batch of its own, one package of one, so it gives 100 whatever became
    // of the first.
    EXPECT_EQ(observer_->statuses()[1], (S{0, "100"}));
}
