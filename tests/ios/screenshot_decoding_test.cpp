// Screenshots arrive as PNG, or as TIFF from older devices: both must become pictures, off the
// main thread and quietly; damaged ones and ones larger than any device's screen are refused.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "ios/ScreenshotPicture.h"
#include "tests/ios/IosTestSupport.h"

using zv::ScreenshotPicture;

namespace {

// Red is top left, green bottom left, blue top right and white bottom right. A mirrored, rotated
// or channel-swapped result therefore cannot equal the original.
QImage quadrants(int width = 64, int height = 96) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            image.setPixel(x, y,
                           x < width / 2 ? (y < height / 2 ? 0xffff0000 : 0xff00ff00)
                                         : (y < height / 2 ? 0xff0000ff : 0xffffffff));
    return image;
}

// The buffer has to be open before the writer uses it. EXPECT_TRUE only records a failure, so the
// caller still gets whatever bytes were written.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes;
}

}  // namespace

// Both formats are stored without loss here, so whole pictures can be compared for equality. The
// conversion to RGB32 comes first because a decoder may choose another pixel format for the same
// colours.
TEST(ScreenshotDecoding, PngAndTiffDecodeToTheSamePixels) {
    ASSERT_TRUE(QImageReader::supportedImageFormats().contains("tiff"))
        << "Qt's TIFF plugin is missing (Debian package qt6-image-formats-plugins)";
    const QImage picture = quadrants();
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        QImage decoded = QImage::fromData(encoded(picture, format));
        ASSERT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB32), picture);
        // A default QSize is invalid and sets no limit, so the shown picture keeps the full 64 x
        // 96.
        ScreenshotPicture::Decoded d = ScreenshotPicture::decode(encoded(picture, format), QSize());
        EXPECT_EQ(d.problem, "");
        EXPECT_EQ(d.picture.convertToFormat(QImage::Format_RGB32), picture);
        EXPECT_EQ(d.shown.size(), picture.size());
    }
}

// Height is the tighter limit: 450 * 750 / 1334 is 252.99, cut to 252, so the expected width is
// one less than the 253 offered. The pixels probed lie well inside the red and white quarters,
// away from edges that smoothing could blend.
TEST(ScreenshotDecoding, ThePictureShownFitsItsPlaceKeepingItsProportions) {
    const QImage picture = quadrants(750, 1334);
    ScreenshotPicture::Decoded d = ScreenshotPicture::decode(encoded(picture, "png"), QSize(253, 450));
    EXPECT_EQ(d.picture.size(), QSize(750, 1334));
    EXPECT_EQ(d.shown.size(), QSize(252, 450));
    EXPECT_EQ(d.shown.pixelColor(10, 10), QColor(255, 0, 0));
    EXPECT_EQ(d.shown.pixelColor(240, 440), QColor(255, 255, 255));
    // Never enlarged.
    EXPECT_EQ(ScreenshotPicture::decode(encoded(picture, "png"), QSize(2000, 2000)).shown.size(),
              QSize(750, 1334));
}

// Each refused with its reason, and not a word on the terminal (libpng and libtiff print their
// complaints there when Qt's decoders meet such data).
TEST(ScreenshotDecoding, DamagedAndOversizedPicturesAreRefusedQuietly) {
    const QByteArray png = encoded(quadrants(), "png");
    const QByteArray tiff = encoded(quadrants(), "tiff");
    // XOR with a value other than zero is sure to change the byte, whatever the encoder wrote
    // there. PNG keeps a checksum for each chunk, which is how such a change can be noticed.
    QByteArray flipped = png;
    flipped[60] = static_cast<char>(flipped[60] ^ 0x55);
    QByteArray farDirectory = tiff;
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. In either byte order
    // these three make it at least 0x7f7f7f, over eight million, far beyond the end of this small
    // file.
    farDirectory[4] = farDirectory[5] = farDirectory[6] = '\x7f';
    // At four bytes a pixel this would unpack to 64 MiB. The encoded data is small, so the refusal
    // has to come from the dimensions and not from the length of the data.
    QImage huge(4096, 4096, QImage::Format_RGB32);
    huge.fill(Qt::black);  // packs to a few tens of kilobytes
    struct Case {
        const char* what;
        QByteArray data;
        const char* problem;
    };
    // The header-only row passes its length, 11, because the text contains a zero byte at which a
    // plain C string would end. The last row's problem ends in a colon and a space, so it asks for
    // the form that goes on to give details.
    const Case cases[] = {
        {"4096 x 4096 PNG", encoded(huge, "png"), "larger than any device's screen"},
        {"4096 x 4096 TIFF", encoded(huge, "tiff"), "larger than any device's screen"},
        {"cut short", png.left(png.size() / 2), "damaged PNG"},
        {"bit flipped", flipped, "damaged PNG"},
        {"garbage", QByteArray("not a picture at all"), "neither PNG nor TIFF"},
        {"empty", QByteArray(), "no picture data"},
        {"TIFF header only", QByteArray("II*\0garbage", 11), "damaged TIFF"},
        {"TIFF directory far away", farDirectory, "damaged TIFF"},
        {"TIFF cut short", tiff.left(tiff.size() - 200), "damaged TIFF"},
        {"TIFF strip shorter than its rows", zvtest::ios::shortStripTiff(), "damaged TIFF: "},
    };
    // Created after the cases are encoded, so that only what decoding prints is captured.
    zvtest::CapturedOutput out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScreenshotPicture::Decoded d = ScreenshotPicture::decode(c.data, QSize(300, 500));
        EXPECT_TRUE(d.picture.isNull());
        EXPECT_TRUE(d.shown.isNull());
        // The expected text may stand anywhere in the problem, which leaves room for details
        // around it.
        EXPECT_NE(d.problem.find(c.problem), std::string::npos) << d.problem;
    }
    EXPECT_EQ(out.text(), "");
}
