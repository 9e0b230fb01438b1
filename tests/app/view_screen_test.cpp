// The screen view's painter: frames taken from the list in order, kept while the size is
// unknown, short frames dropped, redraws from the last frame, and the screenshot image.
#include <gtest/gtest.h>

#include <QImage>
#include <functional>
#include <memory>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "phone_window/ZorvelAndroidScreenView.h"

using namespace zv;
using Frame = ZorvelAndroidScreenView::Frame;

namespace {
// A w x h frame of R, G, B, A bytes, each pixel coloured by `color(x, y)` (y counted from the top).
// The decoder writes 255 into the fourth byte; other producers may leave it 0.
Frame makeFrame(int w, int h, const std::function<QColor(int, int)>& color, uint8_t fourth = 255) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QColor c = color(x, y);
            uint8_t* p = bytes->data() + (size_t(y) * w + x) * 4;
            p[0] = uint8_t(c.red());
            p[1] = uint8_t(c.green());
            p[2] = uint8_t(c.blue());
            p[3] = fourth;  // not a transparency: the picture is opaque
        }
    return bytes;
}
Frame solid(int w, int h, QColor c) {
    return makeFrame(w, h, [c](int, int) { return c; });
}
// Top row red, bottom row blue; left columns brighter than right ones.
Frame rows(int w, int h, uint8_t fourth = 255) {
    return makeFrame(
        w, h,
        [w, h](int x, int y) {
            const int shade = x < w / 2 ? 255 : 128;
            return y < h / 2 ? QColor(shade, 0, 0) : QColor(0, 0, shade);
        },
        fourth);
}

class ScreenViewTest : public ::testing::Test {
  protected:
    std::unique_ptr<ZorvelAndroidScreenView> view =
        std::make_unique<ZorvelAndroidScreenView>(Rect(0, 0, 40, 20));
    QImage paint(const QRegion& region = QRegion()) { return zvtest::renderView(view.get(), region); }
};
}  // namespace

TEST_F(ScreenViewTest, FramesWaitWhileTheSizeIsUnknown) {
    view->putScreensData(solid(4, 2, Qt::red));
    view->putScreensData(solid(4, 2, Qt::green));
    paint();
    EXPECT_EQ(view->screensList()->count(), 2u);
    view->setWidth(4);  // height still 0
    const QImage img = paint();
    EXPECT_EQ(view->screensList()->count(), 2u);
    EXPECT_EQ(view->lastScreenData(), nullptr);
    EXPECT_EQ(zvtest::pixelAt(img, 20, 10).alpha(), 0);
}

TEST_F(ScreenViewTest, OnePassPaintsTheOldestFrameAndKeepsTheRest) {
    view->setWidth(4);
    view->setHeight(2);
    view->putScreensData(solid(4, 2, Qt::red));
    view->putScreensData(solid(4, 2, Qt::green));
    view->putScreensData(solid(4, 2, Qt::blue));
    const Frame oldest = view->screensList()->first();
    QImage img = paint();
    EXPECT_EQ(view->screensList()->count(), 2u);
    EXPECT_EQ(view->lastScreenData(), oldest);
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 20, 10), QColor(Qt::red)));
    img = paint();
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 20, 10), QColor(Qt::green)));
    EXPECT_EQ(view->screensList()->count(), 1u);
}

TEST_F(ScreenViewTest, ShortFrameIsDroppedUndrawnAndNeverBecomesTheLast) {
    view->setWidth(4);
    view->setHeight(2);
    view->putScreensData(solid(4, 1, Qt::red));  // half the bytes
    view->putScreensData(solid(4, 2, Qt::green));
    QImage img = paint();
    EXPECT_EQ(view->screensList()->count(), 1u);
    EXPECT_EQ(view->lastScreenData(), nullptr);
    EXPECT_EQ(zvtest::pixelAt(img, 20, 10).alpha(), 0);
    EXPECT_TRUE(view->lastScreensImage().isNull());
    img = paint();
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 20, 10), QColor(Qt::green)));
}

TEST_F(ScreenViewTest, RedrawWithAnEmptyListRepaintsTheMatchingPartOfTheLastFrame) {
    view->setWidth(4);
    view->setHeight(2);
    EXPECT_EQ(zvtest::pixelAt(paint(), 20, 10).alpha(), 0);  // nothing painted yet: nothing drawn
    view->putScreensData(rows(4, 2));
    paint();
    ASSERT_EQ(view->screensList()->count(), 0u);

    // Only the top half of the view (Qt's top rows) is redrawn: it shows the picture's top row.
    QImage img = paint(QRegion(0, 0, 40, 10));
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 5, 15), QColor(255, 0, 0)));
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 35, 15), QColor(128, 0, 0)));
    EXPECT_EQ(zvtest::pixelAt(img, 5, 5).alpha(), 0);
    // Only the bottom-right quarter: the picture's bottom-right pixels.
    img = paint(QRegion(20, 10, 20, 10));
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 35, 5), QColor(0, 0, 128)));
    EXPECT_EQ(zvtest::pixelAt(img, 5, 5).alpha(), 0);
    EXPECT_EQ(zvtest::pixelAt(img, 35, 15).alpha(), 0);
    // The whole view: the whole picture.
    img = paint();
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 5, 2), QColor(0, 0, 255)));
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 35, 17), QColor(128, 0, 0)));
}

class ScreenViewFourthByte : public ScreenViewTest, public ::testing::WithParamInterface<int> {};

TEST_P(ScreenViewFourthByte, LastScreensImageIsExactAndOutlivesLaterFrames) {
    EXPECT_TRUE(view->lastScreensImage().isNull());
    view->setWidth(4);
    view->setHeight(2);
    EXPECT_TRUE(view->lastScreensImage().isNull());
    view->putScreensData(rows(4, 2, uint8_t(GetParam())));
    const QImage drawn = paint();
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(drawn, 5, 15), QColor(255, 0, 0)));
    const QImage shot = view->lastScreensImage();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(4, 2));
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(3, 1), QColor(0, 0, 128));

    view->putScreensData(solid(4, 2, Qt::green));
    paint();  // the first frame is released by the view and the list
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(3, 1), QColor(0, 0, 128));
    EXPECT_EQ(view->lastScreensImage().pixelColor(0, 0), QColor(0, 255, 0));
}
INSTANTIATE_TEST_SUITE_P(DecoderAndOtherProducers, ScreenViewFourthByte, ::testing::Values(255, 0));

TEST_F(ScreenViewTest, AfterTheSizeGrowsNothingIsDrawnUntilANewFrame) {
    view->setWidth(4);
    view->setHeight(2);
    view->putScreensData(solid(4, 2, Qt::red));
    paint();
    view->setWidth(8);
    view->setHeight(4);
    EXPECT_EQ(zvtest::pixelAt(paint(), 20, 10).alpha(), 0);
    EXPECT_TRUE(view->lastScreensImage().isNull());
}

TEST_F(ScreenViewTest, TurnedViewShowsThePictureTurned) {
    view->setFrame(Rect(0, 0, 20, 40));
    view->rotateByAngle(90);  // one quarter turn: the picture's top-left at the view's bottom-left
    view->setWidth(4);
    view->setHeight(2);
    view->putScreensData(rows(4, 2));
    const QImage img = paint();
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 2, 2), QColor(255, 0, 0)));    // top-left pixel
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 17, 37), QColor(0, 0, 128)));  // bottom-right pixel
    // Redraw from the last frame in the turned coordinates gives the same picture.
    const QImage again = paint();
    EXPECT_EQ(again, img);
}

TEST_F(ScreenViewTest, RefreshLoopPaintsQueuedFramesOfAShownView) {
    view->setWidth(4);
    view->setHeight(2);
    view->show();
    view->putScreensData(solid(4, 2, Qt::red));
    view->putScreensData(solid(4, 2, Qt::blue));
    EXPECT_TRUE(zvtest::waitUntil([&] { return view->screensList()->count() == 0; }));
    ASSERT_NE(view->lastScreenData(), nullptr);
    EXPECT_EQ(view->lastScreensImage().pixelColor(0, 0), QColor(Qt::blue));
}

TEST_F(ScreenViewTest, ViewGoesAwayWhileItsLoopRuns) {
    view->setWidth(4);
    view->setHeight(2);
    view->show();
    auto list = view->screensList();
    for (int i = 0; i < 5; ++i) view->putScreensData(solid(4, 2, Qt::red));
    view.reset();
    // The loop stops with the view; the list stays usable by whoever still holds it.
    zvtest::waitUntil([] { return false; }, 0.1);
    EXPECT_EQ(list->count(), 5u);
}
