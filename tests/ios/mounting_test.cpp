// Developer-disk-image mounting before the screenshot service: the upload way by iOS version,
// the image named by major and minor number, the roads where there is no image to mount, and
// the mounter's words in the phone's log (never on the terminal).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceManager.h"
#include "core/LogManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "tests/ios/IosTestSupport.h"

using namespace zv;
using namespace zvtest::ios;
using zvtest::waitUntil;

namespace {

class MountingTest : public IosTest {
  protected:
    void SetUp() override {
        IosTest::SetUp();
        // The phone's log has to exist before a client connects, since the mounter's words are
        // looked for there.
        LogManager::sharedLogManager().creatLogWithDeviceId(kPhoneA);
    }
    static std::string phoneLog() { return zvtest::readFile(LogManager::getPathFromDeviceId(kPhoneA)); }
    // Connects the screenshot client of a fresh device of that version; its error.
    std::optional<iKELDAError> connectScreenshots(const std::string& version) {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // A failure here is recorded and the connection is still tried.
        EXPECT_TRUE(mux_.addDevice(device(kPhoneA, version)));
        phone_ = iKELDADevice::initWithUDID(kPhoneA);
        auto client = phone_->screenshotrClient();
        // Held over connect, the state check and disconnect, and let go on return, so nobody else
        // who takes this lock can use the client in between.
        std::lock_guard lk(client->lock());
        std::optional<iKELDAError> error;
        client->connect(&error);
        // Read before the disconnect below, which would wipe out the answer the tests want.
        connected_ = client->isConnected();
        client->disconnect(nullptr);
        return error;
    }
    // Compares whole log entries, so the text must match exactly, including the service name.
    bool requested(const std::string& request) {
        auto log = mux_.requests(kPhoneA);
        return std::find(log.begin(), log.end(), request) != log.end();
    }
    // A missing image has its own domain and no user info. Code 0 stands for files that are absent
    // or unusable; the other reasons are passed in by name.
    static bool isMissingImage(const std::optional<iKELDAError>& error, int64_t code = 0) {
        return error && error->domain() == "vq.iOSMissVersionDiskImageErrorDomain" && error->code() == code &&
               error->userInfo().empty();
    }

    iKELDADevicePtr phone_;
    bool connected_ = false;
    // Listens to this one notification only, so the number of entries is the number of
    // announcements.
    NotificationLog notes_{{kiOSDeviceUnableNotification}};
};

}  // namespace

// Each round follows the image from the cache to the device, then checks the mount request, the
// phone's log and the start of the screenshot service.
TEST_F(MountingTest, UploadWayByVersionThenTheScreenshotService) {
    struct Case {
        std::string version, imageVersion;
        bool uploadCommand;
    };
    // Version, folder of the image, and whether the mounter's upload command is used. The line
    // runs between 6.1 and 7.0: below it the image is copied over AFC.
    const std::vector<Case> cases = {{"6.1.3", "6.1", false}, {"7.0", "7.0", true}, {"10.3.1", "10.3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Every round adds the same UDID again, so the device and the records of the round before
        // must go first.
        ASSERT_TRUE(mux_.reset());
        // The text differs by version, so an image from another round would be noticed. For 6.1.3
        // it is 14 + 20000 = 20014 bytes long.
        const std::string image = "image of " + c.version + std::string(20000, 'i');
        installDiskImage(c.imageVersion, image, "sig " + c.version);
        std::filesystem::remove(LogManager::getPathFromDeviceId(kPhoneA));  // each case's own log
        LogManager::sharedLogManager().creatLogWithDeviceId(kPhoneA);
        zvtest::CapturedOutput out;
        auto error = connectScreenshots(c.version);
        EXPECT_EQ(out.text(), "") << "the terminal stays quiet";
        std::string printed = phoneLog();
        EXPECT_FALSE(error.has_value()) << describe(error);
        EXPECT_TRUE(connected_);
        QJsonObject record = mux_.device(kPhoneA);
        QJsonArray uploads = record["uploads"].toArray();
        QJsonArray mounts = record["mounts"].toArray();
        ASSERT_EQ(mounts.size(), 1);
        EXPECT_EQ(mounts[0].toObject()["path"].toString(),
                  "/private/var/mobile/Media/PublicStaging/staging.dimage");
        EXPECT_EQ(mounts[0].toObject()["type"].toString(), "Developer");
        // The fake records the signature as lowercase hex: "sig 7.0" becomes 73696720372e30.
        EXPECT_EQ(mounts[0].toObject()["signature"].toString(),
                  QString::fromLatin1(QByteArray::fromStdString("sig " + c.version).toHex()));
        if (c.uploadCommand) {
            ASSERT_EQ(uploads.size(), 1);
            EXPECT_EQ(uploads[0].toObject()["size"].toInt(), static_cast<int>(image.size()));
            // The size alone would not notice damaged or reordered blocks; the hash covers the
            // content.
            EXPECT_EQ(uploads[0].toObject()["sha256"].toString(),
                      QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(image),
                                                                   QCryptographicHash::Sha256)
                                              .toHex()));
            EXPECT_NE(printed.find("Uploading "), std::string::npos);
        } else {
            EXPECT_EQ(uploads.size(), 0);
            // Without the upload command the file itself is the evidence. AFC paths start at the
            // Media folder, so this is the same file the mount request names by its full path.
            EXPECT_EQ(zvtest::readFile(mux_.afcPath(kPhoneA, "PublicStaging/staging.dimage")), image);
            EXPECT_NE(printed.find("--> afc:///PublicStaging/staging.dimage"), std::string::npos);
        }
        // Searched as one piece, so the three messages must follow each other with nothing in
        // between: the copy ends before the mount begins.
        EXPECT_NE(printed.find("done.\nMounting...\nDone.\n"), std::string::npos) << printed;
        EXPECT_TRUE(requested("lockdown StartService com.apple.mobile.screenshotr"));
        EXPECT_TRUE(notes_.entries().empty());
    }
}

// The patch number is dropped when the image is chosen: 9.3.5 looks in the folder for 9.3.
TEST_F(MountingTest, PatchVersionsUseTheImageOfMajorAndMinor) {
    installDiskImage("9.3", "the 9.3 image", "sig");
    auto error = connectScreenshots("9.3.5");
    EXPECT_FALSE(error.has_value()) << describe(error);
    QJsonArray uploads = mux_.device(kPhoneA)["uploads"].toArray();
    ASSERT_EQ(uploads.size(), 1);
    // The length of "the 9.3 image", which shows that this very file was sent.
    EXPECT_EQ(uploads[0].toObject()["size"].toInt(), 13);
}

TEST_F(MountingTest, AMissingSignatureAnnouncesTheVersionAndFailsTheConnection) {
    installDiskImage("9.3");
    // Only the signature goes; the image stays in place. Half a pair has to count as no image at
    // all.
    ASSERT_EQ(
        unlink(
            (FileUtils::getDiskImagePath() + "/diskImage_9.3/DeveloperDiskImage_9.3.dmg.signature").c_str()),
        0);
    auto error = connectScreenshots("9.3.5");
    EXPECT_TRUE(isMissingImage(error)) << describe(error);
    EXPECT_FALSE(connected_);
    // The note is delivered on the main thread and may come after connect has returned, so it is
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return !notes_.entries().empty(); }, 10));
    auto note = notes_.entries()[0];
    EXPECT_TRUE(note.onMainThread);
    EXPECT_EQ(note.note.stringFor(kiKELDADeviceNotificationKeyUDID), kPhoneA);
    // The note names the version of the image to fetch, 9.3, and not the 9.3.5 of the device.
    EXPECT_EQ(note.note.stringFor(kiOSDeviceNotificationKeyProductVersion), "9.3");
    EXPECT_EQ(note.note.object, NotifValue(static_cast<const void*>(iKELDADeviceManager::sharedManager())));
    EXPECT_TRUE(mux_.device(kPhoneA)["uploads"].toArray().isEmpty());
    // The files are checked before the device is involved: its mounter service is not even
    // started.
    EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.mobile_image_mounter"));
}

// The signature file exists but has no bytes. The caller gets the same error as for a missing
// file, but the reason is only written to the phone's log.
TEST_F(MountingTest, AnEmptySignatureFailsWithoutAnnouncement) {
    installDiskImage("9.3", "image", "");
    zvtest::CapturedOutput out;
    auto error = connectScreenshots("9.3.5");
    EXPECT_EQ(out.text(), "");
    std::string printed = phoneLog();
    EXPECT_TRUE(isMissingImage(error)) << describe(error);
    EXPECT_NE(printed.find("Could not read signature from file '" + FileUtils::getDiskImagePath() +
                           "/diskImage_9.3/DeveloperDiskImage_9.3.dmg.signature'\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(mux_.device(kPhoneA)["uploads"].toArray().isEmpty());
    // The condition is never true, so this waits the full time and gives a late announcement the
    // chance to show up before the list is checked.
    waitUntil([] { return false; }, 0.3);
    EXPECT_TRUE(notes_.entries().empty());
}

TEST_F(MountingTest, AVersionWithoutMinorNumberOrNoVersionAtAllMeansNoImage) {
    // The version becomes part of a path, so the whole text has to be a proper number pair.
    // "9.3/../.." starts like a good version and must still be refused.
    for (const std::string version : {"12", "twelve", "../..", "9.3/../..", "../../x", "1e9", ""}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(mux_.reset());
        // A new capture for each version, so exactly one line is expected every time and not a
        // growing total.
        LogCapture log;
        auto error = connectScreenshots(version);
        EXPECT_TRUE(isMissingImage(error, iKELDAScreenshotrClient::kNoImageForVersion)) << describe(error);
        EXPECT_EQ(log.countContaining("no disk image for ProductVersion"), 1u);
        EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.mobile_image_mounter"));
    }
    // One wait after the loop is enough, as no version in it may announce anything.
    waitUntil([] { return false; }, 0.3);
    EXPECT_TRUE(notes_.entries().empty());
}

// Calls the mounting step on its own. It answers true although the mounter refused, and the reason
// is kept in mountProblem() for whoever reports a later failure.
TEST_F(MountingTest, AMountErrorIsLoggedAndTheConnectionGoesOn) {
    installDiskImage("12.4");
    ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
    ASSERT_TRUE(mux_.setMounter(kPhoneA, false, "ImageMountFailed"));
    phone_ = iKELDADevice::initWithUDID(kPhoneA);
    auto client = phone_->screenshotrClient();
    zvtest::CapturedOutput out;
    EXPECT_TRUE(client->pushDiskImage());
    EXPECT_EQ(out.text(), "");
    std::string printed = phoneLog();
    EXPECT_NE(printed.find("Error: ImageMountFailed\n"), std::string::npos) << printed;
    EXPECT_EQ(client->mountProblem(), "ImageMountFailed");
}

// A locked device refuses the image, so its screenshot service does not start: the connection
// fails with the device's reason at hand, and succeeds once the device is unlocked.
TEST_F(MountingTest, ALockedDeviceMountsOnceUnlocked) {
    installDiskImage("12.4");
    auto d = device(kPhoneA);
    d.locked = true;
    ASSERT_TRUE(mux_.addDevice(d));
    phone_ = iKELDADevice::initWithUDID(kPhoneA);
    auto client = phone_->screenshotrClient();
    // Held for the whole test, over both attempts and the disconnect between them.
    std::lock_guard lk(client->lock());
    std::optional<iKELDAError> error;
    client->connect(&error);
    ASSERT_TRUE(error.has_value());
    // The domain keeps the two causes apart: a locked phone must not look like a missing image,
    // which would call for a download.
    EXPECT_NE(error->domain(), "vq.iOSMissVersionDiskImageErrorDomain") << "the image was there";
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->mountProblem(), "DeviceLocked");
    EXPECT_NE(phoneLog().find("Error: DeviceLocked\n"), std::string::npos) << phoneLog();
    client->disconnect(nullptr);

    ASSERT_TRUE(mux_.setLocked(kPhoneA, false));
    // Still holds the failure of the first attempt; emptied so that the check below speaks of the
    // second one alone.
    error.reset();
    client->connect(&error);
    EXPECT_FALSE(error.has_value()) << describe(error);
    EXPECT_TRUE(client->isConnected());
    // A successful mount clears the old reason, so a stale DeviceLocked is not reported later.
    EXPECT_EQ(client->mountProblem(), "");
    client->disconnect(nullptr);
}

// From iOS 17 on there is no developer disk image: nothing is announced or downloaded, nothing
// reaches the device's mounter, and the logs say why.
TEST_F(MountingTest, IosSeventeenAndLaterHaveNoDiskImage) {
    // The first version without an image, one with a patch number and a later major version.
    for (const std::string version : {"17.0", "17.4.1", "18.1"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(mux_.reset());
        std::filesystem::remove(LogManager::getPathFromDeviceId(kPhoneA));  // each case's own log
        LogManager::sharedLogManager().creatLogWithDeviceId(kPhoneA);
        LogCapture log;
        auto error = connectScreenshots(version);
        EXPECT_TRUE(isMissingImage(error, iKELDAScreenshotrClient::kNoImageFromIos17)) << describe(error);
        EXPECT_EQ(log.countContaining("is listed but not mirrored"), 1u);
        // The phone's log names the full version, 17.4.1 for example, not the shortened one.
        EXPECT_NE(phoneLog().find("iOS " + version + " has no developer disk image"), std::string::npos);
        EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.mobile_image_mounter"));
    }
    // The same rule asked without a device, on both sides of the limit.
    EXPECT_TRUE(iKELDAScreenshotrClient::hasDeveloperDiskImage("16.7.2"));
    EXPECT_FALSE(iKELDAScreenshotrClient::hasDeveloperDiskImage("17.0"));
    waitUntil([] { return false; }, 0.3);
    EXPECT_TRUE(notes_.entries().empty());
}

// The cached image and its signature are read only as plain files of the version's folder: a
// link there, or a folder that is a link, is no image, whatever it points at.
TEST_F(MountingTest, LinksInTheCacheAreNoImage) {
    const std::string cache = FileUtils::getDiskImagePath();
    // Lies outside the cache, so a link to it leads to a file that has no business on the phone.
    const std::string secret = zvtest::makeTempDir("zv-secret") + "/secret";
    ASSERT_TRUE(zvtest::writeFile(secret, "a file of this computer"));
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"image is a link",
         [&] {
             // A complete, sound image is installed first and one file is then swapped for a link,
             // so the link is the only thing wrong.
             installDiskImage("9.3");
             std::string image = cache + "/diskImage_9.3/DeveloperDiskImage_9.3.dmg";
             ASSERT_EQ(unlink(image.c_str()), 0);
             ASSERT_EQ(symlink(secret.c_str(), image.c_str()), 0);
         }},
        {"signature is a link",
         [&] {
             installDiskImage("9.3");
             std::string signature = cache + "/diskImage_9.3/DeveloperDiskImage_9.3.dmg.signature";
             ASSERT_EQ(unlink(signature.c_str()), 0);
             ASSERT_EQ(symlink(secret.c_str(), signature.c_str()), 0);
         }},
        {"folder is a link",
         [&] {
             // Here the files are plain and only the folder is a link: diskImage_9.3 leads to the
             // real folder of 9.2.
             installDiskImage("9.2");
             ASSERT_EQ(symlink((cache + "/diskImage_9.2").c_str(), (cache + "/diskImage_9.3").c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mux_.reset());
        // Clears what the last case left, since symlink() fails when the name is taken. remove_all
        // deletes a link itself and does not follow it, so the file outside survives.
        std::filesystem::remove_all(cache);
        // A fatal assertion inside the lambda leaves only the lambda. This wrapper ends the test
        // as well, so no case runs on a half-made cache.
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        LogCapture log;
        // The notification log lives through all three cases, unlike the capture above, so each
        // round counts from where the last one ended.
        size_t announced = notes_.entries().size();
        auto error = connectScreenshots("9.3.5");
        EXPECT_TRUE(isMissingImage(error)) << describe(error);
        EXPECT_TRUE(mux_.device(kPhoneA)["uploads"].toArray().isEmpty());
        EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.mobile_image_mounter"));
        EXPECT_EQ(log.countContaining("is not a plain file"), 1u);
        // Announced as missing: a download puts a sound image in its place.
        EXPECT_TRUE(waitUntil([&] { return notes_.entries().size() == announced + 1; }, 10));
    }
}
