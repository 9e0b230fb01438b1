// Screenshots arrive as PNG, or as TIFF from older devices: both must become pictures.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

namespace {

QImage quadrants() {
    QImage image(64, 96, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++)
            image.setPixel(x, y,
                           x < 32 ? (y < 48 ? 0xffff0000 : 0xff00ff00) : (y < 48 ? 0xff0000ff : 0xffffffff));
    return image;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return bytes;
}

}  // namespace

TEST(ScreenshotDecoding, PngAndTiffDecodeToTheSamePixels) {
    ASSERT_TRUE(QImageReader::supportedImageFormats().contains("tiff"))
        << "Qt's TIFF plugin is missing (Debian package qt6-image-formats-plugins)";
    const QImage picture = quadrants();
    for (const char* format : {"png", "tiff"}) {
        SCOPED_TRACE(format);
        QImage decoded = QImage::fromData(encoded(picture, format));
        ASSERT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB32), picture);
    }
}
