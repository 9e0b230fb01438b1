// Nine-part stretching of skins: corners keep their pixels, edges stretch along their side.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ViewTestSupport.h"
#include "phone_window/NSImage+Stretchable.h"

using namespace zv;

namespace {
// A 100 x 100 source: every corner 40 x 40 a pixel pattern of its own, the edges and the
// centre solid colours.
QImage source() {
    // Every colour set below is opaque, so the premultiplied format stores it without rounding and
    // the tests can compare pixels exactly.
    QImage img(100, 100, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            // The bounds 40 and 60 cut each axis into 40, 20 and 40 pixels, which matches the
            // insets of 40 used in the tests below.
            const bool left = x < 40, right = x >= 60, top = y < 40, bottom = y >= 60;
            QColor c;
            // The blue channel alone tells the four corners apart: 20 top-left, 90 bottom-left,
            // 160 top-right, 230 bottom-right. Red and green change from pixel to pixel, so a
            // corner that is shifted, mirrored or smoothed fails the comparison. Pixel (99, 99)
            // gets (144, 110, 230).
            if ((left || right) && (top || bottom))
                c = QColor((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256,
                           left ? (top ? 20 : 90) : (top ? 160 : 230));
            else if (top)
                c = Qt::red;
            else if (bottom)
                c = Qt::green;
            else if (left)
                c = Qt::blue;
            else if (right)
                c = Qt::yellow;
            else
                c = Qt::white;
            img.setPixelColor(x, y, c);
        }
    return img;
}
}  // namespace

// The pieces come row by row from the top, left to right within a row, while y grows upward. Index
// 0 is therefore the top-left piece at y = 400 - 40 = 360, and index 6 the bottom-left one at y =
// 0.
TEST(SkinStretch, NinePiecesOfTheTargetRectangle) {
    const auto r = ninePartRects(Rect(0, 0, 200, 400), EdgeInsets{40, 40, 40, 40});
    // The middle column keeps 200 - 40 - 40 = 120 of the width, the middle row 400 - 40 - 40 = 320
    // of the height.
    const Rect expected[9] = {Rect(0, 360, 40, 40), Rect(40, 360, 120, 40), Rect(160, 360, 40, 40),
                              Rect(0, 40, 40, 320), Rect(40, 40, 120, 320), Rect(160, 40, 40, 320),
                              Rect(0, 0, 40, 40),   Rect(40, 0, 120, 40),   Rect(160, 0, 40, 40)};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i], expected[i]) << i;
    // Unequal insets: top 1, left 2, bottom 3, right 4 of (10, 20, 30, 40).
    const auto s = ninePartRects(Rect(10, 20, 30, 40), EdgeInsets{1, 2, 3, 4});
    // Four different insets and an origin away from zero expose swapped sides. The top-left piece
    // is 2 wide and 1 high, and its y is 20 + 40 - 1 = 59.
    EXPECT_EQ(s[0], Rect(10, 59, 2, 1));
    // The centre starts at (10 + 2, 20 + 3) and measures 30 - 2 - 4 = 24 by 40 - 1 - 3 = 36.
    EXPECT_EQ(s[4], Rect(12, 23, 24, 36));
    EXPECT_EQ(s[8], Rect(36, 20, 4, 3));
}

TEST(SkinStretch, CornersKeepTheirPixelsAndEdgesStretch) {
    const QImage src = source();
    const Image out =
        stretchableImageWithSize(Image::fromQImage(src), Size{200, 400}, EdgeInsets{40, 40, 40, 40});
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.size(), (Size{200, 400}));
    // From here y counts from the top row down, unlike in the rectangles of the test above.
    const QImage img = out.toQImage();
    ASSERT_EQ(img.size(), QSize(200, 400));
    // Corners: pixel for pixel (source top-left at target top-left, and so on).
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            // Each corner hangs on its own edges of the target: right columns start at 200 - 40 =
            // 160 against 100 - 40 = 60 in the source, bottom rows at 400 - 40 = 360 against 60.
            ASSERT_EQ(img.pixelColor(x, y), src.pixelColor(x, y)) << x << "," << y;
            ASSERT_EQ(img.pixelColor(160 + x, y), src.pixelColor(60 + x, y));
            ASSERT_EQ(img.pixelColor(x, 360 + y), src.pixelColor(x, 60 + y));
            ASSERT_EQ(img.pixelColor(160 + x, 360 + y), src.pixelColor(60 + x, 60 + y));
        }
    // Edges and centre fill their stretched pieces with their own colour, up to the corners.
    struct Probe {
        // The points are mostly the first and last pixels of a stretched piece, such as columns 40
        // and 159 of the 120 wide middle. Colour bleeding in from a neighbouring piece would show
        // there first.
        int x, y;
        QColor c;
    } probes[] = {{40, 0, Qt::red},    {159, 39, Qt::red},    {40, 360, Qt::green},  {159, 399, Qt::green},
                  {0, 40, Qt::blue},   {39, 359, Qt::blue},   {160, 40, Qt::yellow}, {199, 359, Qt::yellow},
                  {40, 40, Qt::white}, {100, 200, Qt::white}, {159, 359, Qt::white}};
    for (const Probe& p : probes) EXPECT_EQ(img.pixelColor(p.x, p.y), p.c) << p.x << "," << p.y;
}

TEST(SkinStretch, OwnSizeGivesTheSourceAndNoRoomGivesItScaled) {
    const QImage src = source();
    const Image same =
        stretchableImageWithSize(Image::fromQImage(src), Size{100, 100}, EdgeInsets{40, 40, 40, 40});
    // Images in different formats don't compare equal, so the result is brought to the source's
    // format first.
    EXPECT_EQ(same.toQImage().convertToFormat(src.format()), src);

    // Insets of 40 + 40 need 80 in each direction, and 50 x 60 has neither. The result must still
    // be an image of the size asked for.
    const Image small =
        stretchableImageWithSize(Image::fromQImage(src), Size{50, 60}, EdgeInsets{40, 40, 40, 40});
    ASSERT_FALSE(small.isNull());
    EXPECT_EQ(small.toQImage().size(), QSize(50, 60));
    // One zero side is enough for a null result, even with no insets.
    EXPECT_TRUE(stretchableImageWithSize(Image::fromQImage(src), Size{0, 10}, EdgeInsets{}).isNull());
    EXPECT_TRUE(stretchableImageWithSize(Image(), Size{10, 10}, EdgeInsets{}).isNull());
}

TEST(SkinStretch, PhoneSkinsKeepTheirRoundedCornersAtAnySize) {
    zvtest::ScopedImages images;
    for (const char* name : {"bg_phone_up", "bg_phone_left", "bg_phone_up_yellow", "bg_phone_left_yellow"}) {
        SCOPED_TRACE(name);
        const Image skin = Image::named(name);
        ASSERT_FALSE(skin.isNull());
        const QImage natural = skin.toQImage();
        // The first two sizes are one shape upright and on its side, the third has an odd width.
        // All sides exceed 80, so a stretched centre always remains.
        for (Size size : {Size{328, 660}, Size{660, 328}, Size{209, 452}}) {
            const QImage img = stretchableImageWithSize(skin, size, EdgeInsets{40, 40, 40, 40}).toQImage();
            ASSERT_EQ(img.size(), QSize(int(size.width), int(size.height)));
            // The bottom-right 40 x 40 corner is the source's, pixel for pixel.
            const int w = img.width(), h = img.height(), sw = natural.width(), sh = natural.height();
            // Counting back from the right and bottom edges lines the corners up whatever the two
            // sizes are: at width 328, target column 288 + x is compared with source column sw -
            // 40 + x.
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 40; ++x)
                    ASSERT_EQ(img.pixel(w - 40 + x, h - 40 + y), natural.pixel(sw - 40 + x, sh - 40 + y));
            EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);                       // outside the rounded corner
            EXPECT_EQ(qAlpha(img.pixel(w / 2, h / 2)), 255);             // the screen
            EXPECT_LT(QColor(img.pixel(w / 2, h / 2)).lightness(), 40);  // dark, switched off
        }
    }
}
