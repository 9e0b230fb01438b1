// The names that the iOS code derives from what a device reports or a package holds: the disk
// image's version and upload way, the package kind and the app folder of an archive.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ios/ZVInstproxyClient.h"
#include "ios/iKELDAScreenshotrClient.h"

using namespace zv;

// A version needs digits on both sides of its first dot, and whatever follows the second number is
// dropped, so "7.0.4" gives "7.0". Since "9.3/../../etc" and "1.2\n3" must give none, no slash or
// line break reaches the folder name built from the version.
TEST(DiskImageNaming, VersionUploadWayAndPaths) {
    struct Case {
        std::string productVersion;
        std::optional<std::string> version;  // none: no image at all
        bool uploadCommand;
    };
    const std::vector<Case> cases = {
        {"6.1.3", "6.1", false},
        {"7.0", "7.0", true},
        {"7.0.4", "7.0", true},
        {"9.3.5", "9.3", true},
        {"10.3.1", "10.3", true},
        {"12", std::nullopt, false},
        {"", std::nullopt, false},
        {"abc", std::nullopt, false},
        {"9.", std::nullopt, true},
        {".3", std::nullopt, false},
        {"9.x", std::nullopt, false},
        {"../../x.y", std::nullopt, false},
        {"9.3/../../etc", std::nullopt, true},
        {"1.2\n3", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.productVersion);
        // Compares the optionals themselves, so an expected none fails if a string comes back,
        // even an empty one.
        EXPECT_EQ(iKELDAScreenshotrClient::diskImageVersion(c.productVersion), c.version);
        if (c.version) {
            // Only rows with a version are compared; the flag in the other rows has no effect.
            // "6.1.3" and "7.0" hold the two sides of the switch.
            EXPECT_EQ(iKELDAScreenshotrClient::usesUploadCommand(c.productVersion), c.uploadCommand);
        }
    }
    EXPECT_EQ(iKELDAScreenshotrClient::diskImagePath("/c", "9.3"),
              "/c/diskImage_9.3/DeveloperDiskImage_9.3.dmg");
    EXPECT_EQ(iKELDAScreenshotrClient::signaturePath("/c", "9.3"),
              "/c/diskImage_9.3/DeveloperDiskImage_9.3.dmg.signature");
}

// The ending is looked at before the folder flag: "/t/a.ipcc" is a carrier bundle with either
// flag. The match is case-sensitive, so "/t/a.IPCC" falls through to AppArchive, the kind of a
// plain file with no special ending.
TEST(PackageNaming, KindByPathAndFolder) {
    struct Case {
        std::string path;
        bool folder;
        ZVInstproxyClient::PackageKind kind;
    };
    const std::vector<Case> cases = {
        {"/t/a.ipcc", false, ZVInstproxyClient::CarrierBundle},
        {"/t/a.ipcc", true, ZVInstproxyClient::CarrierBundle},
        {"x.ipcc", false, ZVInstproxyClient::CarrierBundle},  // six characters
        {".ipcc", false, ZVInstproxyClient::AppArchive},      // five never qualify
        {"/t/App.app", true, ZVInstproxyClient::DeveloperApp},
        {"/t/a.ipa", false, ZVInstproxyClient::AppArchive},
        {"/t/a.IPCC", false, ZVInstproxyClient::AppArchive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ZVInstproxyClient::packageKind(c.path, c.folder), c.kind);
    }
}

TEST(PackageNaming, AppFolderOfArchiveEntries) {
    struct Case {
        std::string entry;
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases = {
        {"Payload/Demo.app/Info.plist", "Payload/Demo.app/"},
        {"Payload/Demo.app/", "Payload/Demo.app/"},
        {"Payload/.DS_Store", std::nullopt},
        {"Payload/", std::nullopt},
        {"Payload/x", std::nullopt},
        {"iTunesMetadata.plist", std::nullopt},
        {"Other/Demo.app/Info.plist", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(ZVInstproxyClient::appFolderOfEntry(c.entry), c.folder);
    }
}
