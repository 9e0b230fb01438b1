/*
 * Checks how the standard folders follow from environment variables, the user-dirs.dirs file and
 * the home folder. The fixture gives each test a fresh home and clears the XDG variables that the
 * session may have set, so lookups start from their defaults. The tests then change a variable or
 * write the file and ask the same static getters again, which must show the change at once and not
 * an answer kept from an earlier call.
 */
#include "platform/StandardPaths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace zv {
namespace {

class StandardPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = zvtest::makeTempDir("home");
        env_.set("HOME", home_)
            .unset("XDG_STATE_HOME")
            .unset("XDG_CACHE_HOME")
            .unset("XDG_CONFIG_HOME")
            .unset("XDG_PICTURES_DIR");
    }
    void writeUserDirs(const std::string& line) {
        // The fresh home has no .config folder. Creating it again on a later call is not an error,
        // so a loop of cases can call this repeatedly.
        std::filesystem::create_directories(home_ + "/.config");
        // The comment and the desktop entry ahead of the tested line make the reader skip what it
        // does not look for. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE(
            zvtest::writeFile(home_ + "/.config/user-dirs.dirs",
                              "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + line + "\n"));
    }
    std::string home_;
    zvtest::ScopedEnv env_;
};

TEST_F(StandardPathsTest, FoldersFollowTheXdgVariablesElseTheHomeFolder) {
    EXPECT_EQ(StandardPaths::homeFolder(), home_);
    EXPECT_EQ(StandardPaths::libraryFolder(), home_ + "/.local/state");
    EXPECT_EQ(StandardPaths::cachesFolder(), home_ + "/.cache");
    EXPECT_EQ(StandardPaths::picturesFolder(), home_ + "/Pictures");

    zvtest::ScopedEnv more;
    more.set("XDG_STATE_HOME", "/srv/state")
        .set("XDG_CACHE_HOME", "/srv/cache")
        .set("XDG_PICTURES_DIR", "/srv/pics");
    EXPECT_EQ(StandardPaths::libraryFolder(), "/srv/state");
    EXPECT_EQ(StandardPaths::cachesFolder(), "/srv/cache");
    EXPECT_EQ(StandardPaths::picturesFolder(), "/srv/pics");

    // Relative values are not valid XDG folders and are ignored.
    more.set("XDG_STATE_HOME", "rel/state").set("XDG_CACHE_HOME", "rel/cache").set("XDG_PICTURES_DIR", "rel");
    EXPECT_EQ(StandardPaths::libraryFolder(), home_ + "/.local/state");
    EXPECT_EQ(StandardPaths::cachesFolder(), home_ + "/.cache");
    EXPECT_EQ(StandardPaths::picturesFolder(), home_ + "/Pictures");
}

TEST_F(StandardPathsTest, PicturesFolderFromUserDirs) {
    struct Case {
        std::string line, expected;
    };
    // A value that is just the home folder gives an empty path, while a relative value or a
    // missing key falls back to Pictures.
    const std::vector<Case> cases = {
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"", home_ + "/Bilder"},
        {"XDG_PICTURES_DIR=\"/data/Fotos\"", "/data/Fotos"},
        {"XDG_PICTURES_DIR=\"$HOME/\"", ""},  // switched off
        {"XDG_PICTURES_DIR=\"$HOME\"", ""},
        {"XDG_PICTURES_DIR=\"relative\"", home_ + "/Pictures"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"", home_ + "/Pictures"},
    };
    for (auto& c : cases) {
        writeUserDirs(c.line);
        EXPECT_EQ(StandardPaths::picturesFolder(), c.expected) << c.line;
    }
    // XDG_CONFIG_HOME names where user-dirs.dirs lives.
    std::string config = zvtest::makeTempDir("config");
    ASSERT_TRUE(zvtest::writeFile(config + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Elsewhere\"\n"));
    env_.set("XDG_CONFIG_HOME", config);
    // $HOME still expands to home_, not to the config folder. The file left in home_/.config has
    // only a music line, which would give Pictures, so this answer must come from the new file.
    EXPECT_EQ(StandardPaths::picturesFolder(), home_ + "/Elsewhere");
}

TEST_F(StandardPathsTest, TemporaryFolderAndProcessName) {
    env_.set("TMPDIR", "/var/tmp");
    // The result ends in a slash even though the variable does not.
    EXPECT_EQ(StandardPaths::temporaryFolder(), "/var/tmp/");
    env_.unset("TMPDIR");
    EXPECT_EQ(StandardPaths::temporaryFolder(), "/tmp/");
    EXPECT_EQ(StandardPaths::processName(), "test_platform");
}

}  // namespace
}  // namespace zv
