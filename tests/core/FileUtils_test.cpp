/*
 * Checks FileUtils against a real file system: making folders, finding the disk image and picture
 * folders, saving images, and turning outside identifiers into file names. The fixture gives each
 * of its tests a new temporary root, points HOME and the XDG cache there, and sets a bundle
 * identifier that names the subfolders, so expected paths can be spelled out in full. Exact folder
 * listings are compared in several tests, so a stray file left behind fails them just as a missing
 * one does. The file name tests use no fixture, because they mostly compare strings.
 */
#include "core/FileUtils.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <filesystem>
#include <set>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace zv {
namespace {

class FileUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // root_ comes first because the environment values below are built from it.
        root_ = zvtest::makeTempDir("files");
        // With XDG_CONFIG_HOME unset, the configuration is looked up under home/.config, where the
        // pictures test writes its user-dirs.dirs. The two unset calls also keep values of the
        // running session out of the tests.
        env_.set("HOME", root_ + "/home")
            .set("XDG_CACHE_HOME", root_ + "/cache")
            .unset("XDG_CONFIG_HOME")
            .unset("XDG_PICTURES_DIR");
        // Only the home folder itself is made, so a Pictures folder found later was made by the
        // code under test. This folder is also the "home" entry in the listings of root_.
        fs::create_directories(root_ + "/home");
    }
    std::string root_;
    zvtest::ScopedEnv env_;
    zvtest::ScopedBundle bundle_{{{"CFBundleIdentifier", "com.example.Files"}}};
};

TEST_F(FileUtilsTest, CreateFilepath) {
    const std::string file = root_ + "/regular";
    ASSERT_TRUE(zvtest::writeFile(file, "keep"));
    EXPECT_TRUE(FileUtils::createFilepath(file));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(zvtest::readFile(file), "keep");

    EXPECT_TRUE(FileUtils::createFilepath(root_ + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
    // Asking again for a folder that already exists counts as success.
    EXPECT_TRUE(FileUtils::createFilepath(root_ + "/a/b/c"));

    // A regular file stands where a parent folder is needed; the failure must come back as false,
    // since an exception would end the test.
    EXPECT_FALSE(FileUtils::createFilepath(file + "/below-a-file"));
    EXPECT_FALSE(fs::exists(file + "/below-a-file"));
}

TEST_F(FileUtilsTest, DiskImageFolderIsMadeOnceAndKept) {
    const std::string expected = root_ + "/cache/com.example.Files";
    EXPECT_EQ(FileUtils::getDiskImagePath(), expected);
    ASSERT_TRUE(fs::is_directory(expected));
    // The planted file shows that the second call neither empties nor recreates the folder.
    ASSERT_TRUE(zvtest::writeFile(expected + "/diskImage_16.4.zip", "zip"));
    EXPECT_EQ(FileUtils::getDiskImagePath(), expected);
    EXPECT_EQ(zvtest::listFolder(expected), (std::vector<std::string>{"diskImage_16.4.zip"}));
    EXPECT_EQ(zvtest::listFolder(root_ + "/cache"), (std::vector<std::string>{"com.example.Files"}));
}

TEST_F(FileUtilsTest, PicturesFolder) {
    // No user-dirs.dirs exists yet, so the default Pictures folder under home applies.
    EXPECT_EQ(FileUtils::getPicturePath(), root_ + "/home/Pictures/com.example.Files");
    EXPECT_TRUE(fs::is_directory(root_ + "/home/Pictures/com.example.Files"));

    // The user switched the Pictures folder off: no folder, nothing created.
    fs::remove_all(root_ + "/home/Pictures");
    fs::create_directories(root_ + "/home/.config");
    // In user-dirs.dirs, an entry that is just the home folder means that this folder is disabled.
    ASSERT_TRUE(zvtest::writeFile(root_ + "/home/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/\"\n"));
    EXPECT_EQ(FileUtils::getPicturePath(), "");
    EXPECT_EQ(zvtest::listFolder(root_ + "/home"), (std::vector<std::string>{".config"}));
}

// The left half (x 0 to 31) is blue and the right half red: two flat areas whose middles survive
// lossy compression.
QImage testImage() {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 20));
    for (int x = 0; x < 32; x++)
        for (int y = 0; y < 48; y++) image.setPixelColor(x, y, QColor(20, 60, 220));
    return image;
}

TEST_F(FileUtilsTest, SavesAJpegThatReadsBack) {
    const std::string path = root_ + "/ZRV20260101120000emulator-5554.jpg";
    ASSERT_TRUE(FileUtils::saveImage(testImage(), BitmapJPEG, path));
    QImageReader reader(QString::fromStdString(path));
    EXPECT_EQ(reader.format(), "jpeg");
    QImage back = reader.read();
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.size(), QSize(64, 48));
    // Both samples lie 24 pixels from the seam at x = 32, away from the colour bleeding JPEG
    // causes there; the tolerance of 12 covers the remaining loss.
    QColor left = back.pixelColor(8, 24), right = back.pixelColor(56, 24);
    EXPECT_NEAR(left.blue(), 220, 12);
    EXPECT_NEAR(right.red(), 200, 12);
    // The exact listing also shows that no temporary file stays beside the picture.
    EXPECT_EQ(zvtest::listFolder(root_),
              (std::vector<std::string>{"ZRV20260101120000emulator-5554.jpg", "home"}));

    // PNG is lossless: the same pixels come back.
    const std::string png = root_ + "/shot.png";
    ASSERT_TRUE(FileUtils::saveImage(testImage(), BitmapPNG, png));
    // QImage compares unequal when the formats differ, so the loaded picture is converted to the
    // test image's format first.
    EXPECT_EQ(QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32), testImage());
}

TEST_F(FileUtilsTest, AFailedSaveLeavesNoFileAndKeepsAnEarlierOne) {
    const std::string earlier = root_ + "/earlier.jpg";
    ASSERT_TRUE(zvtest::writeFile(earlier, "earlier bytes"));

    // Unknown type, empty image: nothing is written over the earlier file.
    EXPECT_FALSE(FileUtils::saveImage(testImage(), 99, earlier));
    EXPECT_FALSE(FileUtils::saveImage(QImage(), BitmapJPEG, earlier));
    EXPECT_EQ(zvtest::readFile(earlier), "earlier bytes");

    // A folder that does not exist, and a folder where the file should go.
    EXPECT_FALSE(FileUtils::saveImage(testImage(), BitmapJPEG, root_ + "/missing/shot.jpg"));
    fs::create_directories(root_ + "/taken.jpg");
    EXPECT_FALSE(FileUtils::saveImage(testImage(), BitmapJPEG, root_ + "/taken.jpg"));
    EXPECT_TRUE(fs::is_directory(root_ + "/taken.jpg"));
    // A failed save must not leave a partial or temporary file, neither here nor inside the folder
    // that took the file's place.
    EXPECT_EQ(zvtest::listFolder(root_), (std::vector<std::string>{"earlier.jpg", "home", "taken.jpg"}));
    EXPECT_TRUE(zvtest::listFolder(root_ + "/taken.jpg").empty());

    // A successful save replaces the earlier file whole.
    ASSERT_TRUE(FileUtils::saveImage(testImage(), BitmapJPEG, earlier));
    // The earlier bytes were plain text and no image, so a picture that loads proves they were
    // replaced.
    EXPECT_FALSE(QImage(QString::fromStdString(earlier)).isNull());
}

TEST(FileUtilsSafeNameTest, MakesOutsideIdentifiersSafeFileNamesOnePerIdentifier) {
    // "%" is escaped too, which keeps names apart: "a/b" gives "a%2Fb", while a literal "a%2Fb"
    // gives "a%252Fb". A dot is escaped only at the start. Empty input gives a lone "%", which no
    // escape can equal because escapes carry two hex digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emulator-5554", "emulator-5554"},
        {"00008030-001A2D3E0C12802E", "00008030-001A2D3E0C12802E"},
        {"192.168.1.5:5555", "192.168.1.5:5555"},
        {"a_b", "a_b"},
        {"a.b", "a.b"},
        {"中文", "中文"},
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"a%2Fb", "a%252Fb"},
        {".hidden", "%2Ehidden"},
        {".", "%2E"},
        {"..", "%2E."},
        {"", "%"},
        {std::string("\0", 1), "%00"},
        {"x\ny\tz\x7f", "x%0Ay%09z%7F"},
    };
    std::set<std::string> names;
    for (auto& [in, out] : cases) {
        EXPECT_EQ(FileUtils::safeFileName(in), out) << in;
        names.insert(FileUtils::safeFileName(in));
    }
    // Two identifiers never share a name (a log file, a screenshot).
    EXPECT_EQ(names.size(), cases.size());
}

TEST(FileUtilsSafeNameTest, OverlongIdentifiersGiveShortDistinctNames) {
    // A name must leave room for the prefixes and extensions callers add (file names end at
    // 255 bytes); two long identifiers that differ only at the end keep different names.
    const std::string a = std::string(300, 'a') + "1", b = std::string(300, 'a') + "2";
    // 110 + 8 × 3 = 134 bytes, so a cut after byte 110 can fall inside a three-byte character.
    const std::string wide = std::string(110, 'x') + "中文中文中文中文";  // not cut inside a character
    for (const std::string& id : {a, b, wide}) {
        const std::string name = FileUtils::safeFileName(id);
        EXPECT_LE(name.size(), FileUtils::kMaxSafeNameLength) << id;
        EXPECT_EQ(name.substr(0, 100), id.substr(0, 100));
        EXPECT_EQ(FileUtils::safeFileName(id), name);
        // QString replaces invalid UTF-8 when decoding, so half a character would not survive the
        // round trip.
        EXPECT_TRUE(QString::fromStdString(name).toStdString() == name) << name;  // whole UTF-8 characters
    }
    // The first 300 bytes are equal, so the digest has to cover the whole identifier and not just
    // the part that is kept.
    EXPECT_NE(FileUtils::safeFileName(a), FileUtils::safeFileName(b));
    // Cut names end in "%-" and a digest, which no name of full length holds; escapes stay whole.
    EXPECT_NE(FileUtils::safeFileName(a).find("%-"), std::string::npos);
    // Twenty slashes become 60 bytes of "%2F". Moving their start one byte at a time puts the cut
    // at each of the three positions within an escape.
    for (size_t pad = 100; pad < 115; ++pad) {
        const std::string name = FileUtils::safeFileName(std::string(pad, 'q') + std::string(20, '/'));
        EXPECT_LE(name.size(), FileUtils::kMaxSafeNameLength);
        const std::string body = name.substr(0, name.rfind("%-"));
        for (size_t at = body.find('%'); at != std::string::npos; at = body.find('%', at + 1))
            EXPECT_EQ(body.substr(at, 3), "%2F") << name;
    }
    // A name exactly at the limit is kept as it is, without a digest.
    const std::string longest(FileUtils::kMaxSafeNameLength, 'z');
    EXPECT_EQ(FileUtils::safeFileName(longest), longest);

    const std::string dir = zvtest::makeTempDir("names");
    // The prefix and extension add 21 bytes; writing the file lets the file system itself judge
    // the length.
    const std::string path = dir + "/ZRV20260101120000" + FileUtils::safeFileName(a) + ".jpg";
    EXPECT_TRUE(zvtest::writeFile(path, "x"));
}

}  // namespace
}  // namespace zv
