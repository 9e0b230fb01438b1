/*
 * Checks that unpacking either delivers a whole archive or fails and leaves nothing of it behind.
 * The ZipUnpack fixture gives each test its own work folder with an archive and a destination
 * below it. The tests write the archive with makeZip or as raw bytes, unpack it, and compare what
 * is on disk afterwards. The tables of refused archives clear the destination before each row, so
 * that remains of one row cannot pass for the result of the next.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ZipArchive.h"
#include "tests/platform/ZipFixture.h"
#include "tests/support/TestSupport.h"

using zv::ZipArchive;
using zvtest::ZipEntry;

namespace {

namespace fs = std::filesystem;

TEST(ZipArchive, EntryNamesBecomeRelativePathsOrNothing) {
    // An empty result means that no usable path is left. Any .. part is refused and not resolved,
    // so a/../b is turned down although it would stay inside. Only a part that is exactly two dots
    // counts: "..." and "a..b" are ordinary names.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"./a//b/", "a/b"},
        {"a/./b", "a/b"},
        {"..", ""},
        {"../evil", ""},
        {"a/../../evil", ""},
        {"a/../b", ""},
        {"/etc/passwd", ""},
        {"\\evil", ""},
        {"", ""},
        {"./", ""},
        {"a..b/c", "a..b/c"},
        {"...", "..."},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(ZipArchive::safeEntryPath(name), path) << name;
}

class ZipUnpack : public ::testing::Test {
  protected:
    // The two paths below are built from dir_, and members are initialised in the order of their
    // declaration, so dir_ must stay first.
    std::string dir_ = zvtest::makeTempDir("zip");
    std::string dest_ = dir_ + "/cache";
    std::string archive_ = dir_ + "/a.zip";
    // Everything below the work folder except the archive, as relative paths.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        // The walk starts above the destination, so a file that escaped from it is listed too.
        // Links to folders are listed but not entered, which is the iterator's default.
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.path() != archive_) out.push_back(fs::relative(e.path(), dir_).string());
        // The iterator promises no order, and the tests compare whole vectors.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ZipUnpack, DiskImageArchiveUnpacksWholeAndReplacesAnOldCopy) {
    ASSERT_TRUE(zvtest::makeZip(archive_, zvtest::diskImageEntries("9.3")));
    std::string error;
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error)) << error;
    std::string folder = dest_ + "/diskImage_9.3/";
    EXPECT_EQ(zvtest::readFile(folder + "DeveloperDiskImage_9.3.dmg"), "IMAGE");
    EXPECT_EQ(zvtest::readFile(folder + "DeveloperDiskImage_9.3.dmg.signature"), "SIGNATURE");
    EXPECT_EQ(zvtest::listFolder(dest_), std::vector<std::string>{"diskImage_9.3"});

    // A second archive of the same version replaces the folder; a stale file in it goes too.
    ASSERT_TRUE(zvtest::writeFile(folder + "stale", "x"));
    ASSERT_TRUE(zvtest::makeZip(archive_, zvtest::diskImageEntries("9.3", "NEW")));
    ASSERT_TRUE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error)) << error;
    EXPECT_EQ(zvtest::readFile(folder + "DeveloperDiskImage_9.3.dmg"), "NEW");
    EXPECT_FALSE(fs::exists(folder + "stale"));
    EXPECT_EQ(zvtest::listFolder(dest_), std::vector<std::string>{"diskImage_9.3"});

    // Without overwriting, an existing item fails the unpack and stays as it was.
    EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive_, dest_, false, &error));
    EXPECT_EQ(zvtest::readFile(folder + "DeveloperDiskImage_9.3.dmg"), "NEW");
}

// One archive that must not unpack. A row that leaves out the limits runs with the default ones.
struct Refused {
    const char* what;
    std::vector<ZipEntry> entries;
    ZipArchive::Limits limits{};
};

TEST_F(ZipUnpack, AnEntryOutsideTheFolderFailsTheWholeUnpackAndLeavesNothing) {
    const std::vector<ZipEntry> good = zvtest::diskImageEntries("9.3");
    // Puts the bad entries after the good ones, so sound files come first in the archive and the
    // failure has to undo them. The row "parent first" covers the opposite order.
    auto with = [&](std::vector<ZipEntry> extra) {
        std::vector<ZipEntry> all = good;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The escaping rows aim at evil directly in dir_, where tree() would find it:
    // diskImage_9.3/../../evil climbs one level out of the folder and one out of the destination.
    // Staying inside is not enough for links: writing to l/f is refused although l points to a
    // folder of the archive, and so is an image that is a link to its neighbour.
    const Refused cases[] = {
        {"parent", with({{"../evil", "x"}})},
        {"nested parent", with({{"diskImage_9.3/../../evil", "x"}})},
        {"absolute", with({{dir_ + "/evil", "x"}})},
        {"absolute link", with({{"l", "/tmp", ZipEntry::Link}})},
        {"link climbing out", with({{"diskImage_9.3/l", "../../evil", ZipEntry::Link}})},
        {"write through a link", with({{"l", "diskImage_9.3", ZipEntry::Link}, {"l/f", "x"}})},
        {"parent first", {{"../evil", "x"}, good[0], good[1], good[2]}},
        // Each link of a chain reads as staying inside; together they reach any file.
        {"link chain",
         {good[0], {"s", ".", ZipEntry::Link}, {"t", "s/s/s/../../../etc/passwd", ZipEntry::Link},
          {"diskImage_9.3/DeveloperDiskImage_9.3.dmg", "../t", ZipEntry::Link}, good[2]}},
        {"the image as a link inside", {good[0], {"diskImage_9.3/real", "IMAGE"},
                                        {"diskImage_9.3/DeveloperDiskImage_9.3.dmg", "real", ZipEntry::Link},
                                        good[2]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest_);
        ASSERT_TRUE(zvtest::makeZip(archive_, c.entries));
        std::string error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error));
        EXPECT_FALSE(error.empty());
        // The destination itself may remain, but it must be empty and have nothing new beside it.
        EXPECT_EQ(tree(), std::vector<std::string>{"cache"});
    }
}

TEST_F(ZipUnpack, AnArchiveBeyondItsLimitsFailsAsItUnpacksAndLeavesNothing) {
    const std::string zeros(4 << 20, '\0');  // packs to a few kilobytes
    std::vector<ZipEntry> many = zvtest::diskImageEntries("9.3");
    for (int i = 0; i < 30; ++i) many.push_back({"diskImage_9.3/f" + std::to_string(i), "x"});
    std::string noise(300000, '\0');
    // Multiplying and shifting gives bytes that hardly compress, so the rows using them run into
    // the size limits and not into the check on the compression ratio.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The second row has 3 + 30 = 33 entries against 20 allowed. In the last row each file of
    // 300000 bytes fits by itself, and so do two, but the third brings the sum to 900000 against
    // 800000, so sizes have to be added up across entries.
    const Refused cases[] = {
        {"ratio bomb", {{"diskImage_9.3/DeveloperDiskImage_9.3.dmg", zeros}}},
        {"too many entries", many, {.maxEntries = 20}},
        {"too large in all", zvtest::diskImageEntries("9.3", noise), {.maxTotalBytes = 200000}},
        {"too large over entries",
         {{"a", noise}, {"b", noise}, {"c", noise}}, {.maxTotalBytes = 800000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest_);
        ASSERT_TRUE(zvtest::makeZip(archive_, c.entries));
        std::string error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error, c.limits));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(tree(), std::vector<std::string>{"cache"});
    }
    // Within the same limits the sound archives unpack.
    ASSERT_TRUE(zvtest::makeZip(archive_, zvtest::diskImageEntries("9.3", noise)));
    std::string error;
    EXPECT_TRUE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error, {.maxTotalBytes = 400000}))
        << error;
    fs::remove_all(dest_);
    // One mebibyte of zeros packs about as tightly as the four refused above and yet must unpack,
    // so a high ratio alone is no ground for refusal.
    ASSERT_TRUE(zvtest::makeZip(archive_, {{"small zeros", std::string(1 << 20, '\0')}}));
    EXPECT_TRUE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error)) << error;
}

TEST_F(ZipUnpack, FoldersOfAnInterruptedUnpackAreRemovedAndNothingElse) {
    auto put = [](const std::string& path, const std::string& contents) {
        fs::create_directories(fs::path(path).parent_path());
        return zvtest::writeFile(path, contents);
    };
    const std::string outside = dir_ + "/outside";
    ASSERT_TRUE(put(outside + "/keep", "kept"));
    ASSERT_TRUE(put(dest_ + "/.unzip-a1B2c3/unpacked/diskImage_9.3/x", "half"));
    ASSERT_TRUE(put(dest_ + "/.unzip-Zz9Yy8/parked/y", "half"));
    // The link bears the name of a leftover but points to a folder with a file to keep, so removal
    // must delete the link without following it. The destination has to exist by now, which the
    // calls above see to.
    fs::create_directory_symlink(outside, dest_ + "/.unzip-link");
    ASSERT_TRUE(put(dest_ + "/diskImage_9.3/DeveloperDiskImage_9.3.dmg", "IMAGE"));
    ASSERT_TRUE(put(dest_ + "/unzip-not-ours", "x"));
    // The two folders and the link make 3. The name unzip-not-ours lacks the leading dot and is
    // left alone.
    EXPECT_EQ(ZipArchive::removeLeftovers(dest_), 3);
    EXPECT_EQ(zvtest::listFolder(dest_), (std::vector<std::string>{"diskImage_9.3", "unzip-not-ours"}));
    EXPECT_EQ(zvtest::readFile(outside + "/keep"), "kept");
    // A folder that does not exist counts as having no leftovers and is not an error.
    EXPECT_EQ(ZipArchive::removeLeftovers(dir_ + "/missing"), 0);
}

TEST_F(ZipUnpack, WhatIsNoSoundArchiveFailsAndLeavesNothing) {
    std::string image(50000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
    ASSERT_TRUE(zvtest::makeZip(archive_, zvtest::diskImageEntries("9.3", image)));
    std::string bytes = zvtest::readFile(archive_);
    std::string flipped = bytes;
    // The image hardly compresses and fills most of the archive, so a third of the way in lies
    // within its data. The XOR is sure to change the byte, while the directory at the end of the
    // archive stays whole, so the damage shows only once the data is read.
    flipped[bytes.size() / 3] ^= 0x55;  // inside the image's compressed data
    const std::pair<const char*, std::string> cases[] = {
        {"error page", "<html>404 Not Found</html>"},
        {"empty file", ""},
        {"cut short", bytes.substr(0, bytes.size() / 2)},
        {"damaged data", flipped},
    };
    for (const auto& [what, contents] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(dest_);
        ASSERT_TRUE(zvtest::writeFile(archive_, contents));
        std::string error;
        EXPECT_FALSE(ZipArchive::unzipFileAtPath(archive_, dest_, true, &error));
        EXPECT_FALSE(error.empty());
        auto left = tree();
        // Some archives may fail before the destination is created and others after, so both
        // states are accepted as long as it holds nothing.
        EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"cache"});
    }
    // These calls leave out the overwrite flag and the error string, so failing must also work
    // when there is nowhere to put a reason.
    EXPECT_FALSE(ZipArchive::unzipFileAtPath(dir_ + "/missing.zip", dest_));
    EXPECT_FALSE(ZipArchive::unzipFileAtPath("", dest_));
}

}  // namespace
