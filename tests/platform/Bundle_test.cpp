/*
 * Checks how the main bundle settles on its folder, reads keys from Info.plist and turns resource
 * names into full paths. The object under test is reached through the static mainBundle(), so each
 * test first fixes which folder it points at, through a ScopedBundle, setResourcePathForTesting()
 * or both. Whatever can't be found is expected back as empty text rather than as an error.
 */
#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace zv {
namespace {

TEST(BundleTest, ReadsTheInfoFileAndResourcesOfAnAssembledBundle) {
    zvtest::ScopedBundle bundle({{"CFBundleIdentifier", "com.example.Test"},
                                 {"CFBundleShortVersionString", "2.3.4"},
                                 {"CFBundleExecutable", "zorvel"},
                                 {"NSHumanReadableCopyright", "© 2026 测试"},
                                 {settings::kReportHost, ""}});
    const std::string dir = bundle.folder();
    ASSERT_TRUE(zvtest::writeFile(dir + "/back.png", "png"));
    ASSERT_TRUE(zvtest::writeFile(dir + "/kavrid.zrv", "agent"));
    ASSERT_TRUE(zvtest::writeFile(dir + "/plain", "x"));

    Bundle& b = Bundle::mainBundle();
    EXPECT_EQ(b.resourcePath(), dir);
    EXPECT_EQ(b.bundleIdentifier(), "com.example.Test");
    EXPECT_EQ(b.shortVersion(), "2.3.4");
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleExecutable"), "zorvel");
    EXPECT_EQ(b.objectForInfoDictionaryKey("NSHumanReadableCopyright"), "© 2026 测试");
    EXPECT_EQ(b.objectForInfoDictionaryKey(settings::kReportHost), "");
    EXPECT_EQ(b.objectForInfoDictionaryKey("NoSuchKey"), "");

    struct Case {
        std::string name, type, expected;
    };
    // A name may carry its own extension or get it from the type, so "back" with "png" and
    // "back.png" alone both give back.png. The path that climbs out with ".." and returns by the
    // folder's own name leads to the existing file plain, yet must give nothing: the form of the
    // name decides, not just whether a file is there.
    const std::vector<Case> cases = {
        {"back", "png", dir + "/back.png"},
        {"back.png", "", dir + "/back.png"},
        {"kavrid.zrv", "", dir + "/kavrid.zrv"},
        {"kavrid", "zrv", dir + "/kavrid.zrv"},
        {"plain", "", dir + "/plain"},
        {"missing", "png", ""},
        {"back", "jpg", ""},
        {"", "", ""},
        {"", "png", ""},
        {".", "", ""},
        {"..", "", ""},
        {"../" + std::filesystem::path(dir).filename().string() + "/plain", "", ""},
        {"sub/back", "png", ""},
        {"/etc/passwd", "", ""},
        {"back", "png/../plain", ""},
    };
    for (auto& c : cases) EXPECT_EQ(b.pathForResource(c.name, c.type), c.expected) << c.name << " " << c.type;
}

TEST(BundleTest, AMissingOrBrokenInfoFileGivesEmptyKeys) {
    {
        zvtest::ScopedBundle bundle(std::map<std::string, std::string>{{"CFBundleIdentifier", "x"}});
        std::filesystem::remove(bundle.folder() + "/Info.plist");
        // Set after the file is gone, so that the lookups below can't answer from keys read
        // earlier. The folder itself must still be reported.
        Bundle::setResourcePathForTesting(bundle.folder());
        EXPECT_EQ(Bundle::mainBundle().bundleIdentifier(), "");
        EXPECT_EQ(Bundle::mainBundle().resourcePath(), bundle.folder());
    }
    // Covers text that is no plist and a well-formed plist whose root is an array, which has no
    // keys to look up.
    for (std::string contents :
         {std::string("not a plist at all"), std::string("<plist><array/></plist>"), std::string("")}) {
        zvtest::ScopedBundle bundle(std::map<std::string, std::string>{});
        ASSERT_TRUE(zvtest::writeFile(bundle.folder() + "/Info.plist", contents));
        Bundle::setResourcePathForTesting(bundle.folder());
        EXPECT_EQ(Bundle::mainBundle().bundleIdentifier(), "") << contents;
    }
}

TEST(BundleTest, TheBuildsBundleSitsBesideTheExecutable) {
    Bundle::setResourcePathForTesting("");
    Bundle& b = Bundle::mainBundle();
    std::filesystem::path exe = b.executablePath();
    ASSERT_FALSE(exe.empty());
    // Taking the parent twice strips the file name and then its folder, so an executable /a/bin/t
    // expects /a/share/zorvel.
    EXPECT_EQ(b.resourcePath(), (exe.parent_path().parent_path() / "share" / "zorvel").string());
    EXPECT_EQ(b.bundleIdentifier(), "com.zorvel.Zorvel");
    EXPECT_FALSE(b.shortVersion().empty());
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleExecutable"), "zorvel");
}

}  // namespace
}  // namespace zv
