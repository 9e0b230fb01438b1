// Developer-disk-image mounting before the screenshot service: the upload way by iOS version,
// the image named by major and minor number, and the roads where there is no image to mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>

#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "tests/ios/IosTestSupport.h"

using namespace zv;
using namespace zvtest::ios;
using zvtest::waitUntil;

namespace {

// What the process writes to its standard output and error while the object lives.
class OutputCapture {
  public:
    OutputCapture() {
        path_ = zvtest::makeTempDir("zv-ios-out") + "/out";
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        FILE* f = std::fopen(path_.c_str(), "w");
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~OutputCapture() { restore(); }
    std::string text() {
        restore();
        return zvtest::readFile(path_);
    }

  private:
    void restore() {
        if (savedOut_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    std::string path_;
    int savedOut_ = -1, savedErr_ = -1;
};

class MountingTest : public IosTest {
  protected:
    // Connects the screenshot client of a fresh device of that version; its error.
    std::optional<iKELDAError> connectScreenshots(const std::string& version) {
        EXPECT_TRUE(mux_.addDevice(device(kPhoneA, version)));
        phone_ = iKELDADevice::initWithUDID(kPhoneA);
        auto client = phone_->screenshotrClient();
        std::lock_guard lk(client->lock());
        std::optional<iKELDAError> error;
        client->connect(&error);
        connected_ = client->isConnected();
        client->disconnect(nullptr);
        return error;
    }
    bool requested(const std::string& request) {
        auto log = mux_.requests(kPhoneA);
        return std::find(log.begin(), log.end(), request) != log.end();
    }
    static bool isMissingImage(const std::optional<iKELDAError>& error) {
        return error && error->domain() == "vq.iOSMissVersionDiskImageErrorDomain" && error->code() == 0 &&
               error->userInfo().empty();
    }

    iKELDADevicePtr phone_;
    bool connected_ = false;
    NotificationLog notes_{{kiOSDeviceUnableNotification}};
};

}  // namespace

TEST_F(MountingTest, UploadWayByVersionThenTheScreenshotService) {
    struct Case {
        std::string version, imageVersion;
        bool uploadCommand;
    };
    const std::vector<Case> cases = {{"6.1.3", "6.1", false}, {"7.0", "7.0", true}, {"10.3.1", "10.3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(mux_.reset());
        const std::string image = "image of " + c.version + std::string(20000, 'i');
        installDiskImage(c.imageVersion, image, "sig " + c.version);
        OutputCapture out;
        auto error = connectScreenshots(c.version);
        std::string printed = out.text();
        EXPECT_FALSE(error.has_value()) << describe(error);
        EXPECT_TRUE(connected_);
        QJsonObject record = mux_.device(kPhoneA);
        QJsonArray uploads = record["uploads"].toArray();
        QJsonArray mounts = record["mounts"].toArray();
        ASSERT_EQ(mounts.size(), 1);
        EXPECT_EQ(mounts[0].toObject()["path"].toString(),
                  "/private/var/mobile/Media/PublicStaging/staging.dimage");
        EXPECT_EQ(mounts[0].toObject()["type"].toString(), "Developer");
        EXPECT_EQ(mounts[0].toObject()["signature"].toString(),
                  QString::fromLatin1(QByteArray::fromStdString("sig " + c.version).toHex()));
        if (c.uploadCommand) {
            ASSERT_EQ(uploads.size(), 1);
            EXPECT_EQ(uploads[0].toObject()["size"].toInt(), static_cast<int>(image.size()));
            EXPECT_EQ(uploads[0].toObject()["sha256"].toString(),
                      QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(image),
                                                                   QCryptographicHash::Sha256)
                                              .toHex()));
            EXPECT_NE(printed.find("Uploading "), std::string::npos);
        } else {
            EXPECT_EQ(uploads.size(), 0);
            EXPECT_EQ(zvtest::readFile(mux_.afcPath(kPhoneA, "PublicStaging/staging.dimage")), image);
            EXPECT_NE(printed.find("--> afc:///PublicStaging/staging.dimage"), std::string::npos);
        }
        EXPECT_NE(printed.find("done.\nMounting...\nDone.\n"), std::string::npos) << printed;
        EXPECT_TRUE(requested("lockdown StartService com.apple.mobile.screenshotr"));
        EXPECT_TRUE(notes_.entries().empty());
    }
}

TEST_F(MountingTest, PatchVersionsUseTheImageOfMajorAndMinor) {
    installDiskImage("9.3", "the 9.3 image", "sig");
    auto error = connectScreenshots("9.3.5");
    EXPECT_FALSE(error.has_value()) << describe(error);
    QJsonArray uploads = mux_.device(kPhoneA)["uploads"].toArray();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0].toObject()["size"].toInt(), 13);
}

TEST_F(MountingTest, AMissingSignatureAnnouncesTheVersionAndFailsTheConnection) {
    installDiskImage("9.3");
    ASSERT_EQ(
        unlink(
            (FileUtils::getDiskImagePath() + "/diskImage_9.3/DeveloperDiskImage_9.3.dmg.signature").c_str()),
        0);
    auto error = connectScreenshots("9.3.5");
    EXPECT_TRUE(isMissingImage(error)) << describe(error);
    EXPECT_FALSE(connected_);
    ASSERT_TRUE(waitUntil([&] { return !notes_.entries().empty(); }, 10));
    auto note = notes_.entries()[0];
    EXPECT_TRUE(note.onMainThread);
    EXPECT_EQ(note.note.stringFor(kiKELDADeviceNotificationKeyUDID), kPhoneA);
    EXPECT_EQ(note.note.stringFor(kiOSDeviceNotificationKeyProductVersion), "9.3");
    EXPECT_EQ(note.note.object, NotifValue(static_cast<const void*>(iKELDADeviceManager::sharedManager())));
    EXPECT_TRUE(mux_.device(kPhoneA)["uploads"].toArray().isEmpty());
    EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.mobile_image_mounter"));
}

TEST_F(MountingTest, AnEmptySignatureFailsWithoutAnnouncement) {
    installDiskImage("9.3", "image", "");
    OutputCapture out;
    auto error = connectScreenshots("9.3.5");
    std::string printed = out.text();
    EXPECT_TRUE(isMissingImage(error)) << describe(error);
    EXPECT_NE(printed.find("Could not read signature from file '" + FileUtils::getDiskImagePath() +
                           "/diskImage_9.3/DeveloperDiskImage_9.3.dmg.signature'\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(mux_.device(kPhoneA)["uploads"].toArray().isEmpty());
    waitUntil([] { return false; }, 0.3);
    EXPECT_TRUE(notes_.entries().empty());
}

TEST_F(MountingTest, AVersionWithoutMinorNumberOrNoVersionAtAllMeansNoImage) {
    for (const std::string version : {"12", "twelve", "../..", "9.3/../.."}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(mux_.reset());
        LogCapture log;
        auto error = connectScreenshots(version);
        EXPECT_TRUE(isMissingImage(error)) << describe(error);
        EXPECT_EQ(log.countContaining("no disk image for ProductVersion"), 1u);
        EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.mobile_image_mounter"));
    }
    waitUntil([] { return false; }, 0.3);
    EXPECT_TRUE(notes_.entries().empty());
}

TEST_F(MountingTest, AMountErrorIsPrintedAndTheConnectionGoesOn) {
    installDiskImage("12.4");
    ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
    ASSERT_TRUE(mux_.setMounter(kPhoneA, false, "ImageMountFailed"));
    phone_ = iKELDADevice::initWithUDID(kPhoneA);
    auto client = phone_->screenshotrClient();
    OutputCapture out;
    EXPECT_TRUE(client->pushDiskImage());
    std::string printed = out.text();
    EXPECT_NE(printed.find("Error: ImageMountFailed\n"), std::string::npos) << printed;
}
