// The screen view's painter: the newest frame painted and the older ones dropped, frames kept
// while the size is unknown, short frames dropped, redraws from the last frame, the screenshot
// image, pictures scaled by the stream painted as they are, and the marks from the stream.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "stream/VideoUtil.h"

using namespace zv;
using Frame = ZorvelAndroidScreenView::Frame;

namespace {
// A w x h frame of R, G, B, A bytes, each pixel coloured by `color(x, y)` (y counted from the top).
// The decoder writes 255 into the fourth byte; other producers may leave it 0.
Frame makeFrame(int w, int h, const std::function<QColor(int, int)>& color, uint8_t fourth = 255) {
    std::vector<uint8_t> bytes(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QColor c = color(x, y);
            uint8_t* p = bytes.data() + (size_t(y) * w + x) * 4;
            p[0] = uint8_t(c.red());
            p[1] = uint8_t(c.green());
            p[2] = uint8_t(c.blue());
            p[3] = fourth;  // not a transparency: the picture is opaque
        }
    return ScreenFrame::fromPacked(std::move(bytes));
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

TEST_F(ScreenViewTest, OnePassPaintsTheNewestFrameAndDropsTheOlder) {
    // Frames between the oldest and the newest are never read: the list lets their pictures go.
    EXPECT_TRUE(view->screensList()->painterTakesNewest());
    view->setWidth(4);
    view->setHeight(2);
    view->putScreensData(solid(4, 2, Qt::red));
    view->putScreensData(solid(4, 2, Qt::green));
    view->putScreensData(solid(4, 2, Qt::blue));
    const Frame newest = view->screensList()->takeNewest();
    view->putScreensData(solid(4, 2, Qt::red));
    view->putScreensData(newest);
    QImage img = paint();
    EXPECT_EQ(view->screensList()->count(), 0u);
    EXPECT_EQ(view->lastScreenData(), newest);
    EXPECT_TRUE(zvtest::near(zvtest::pixelAt(img, 20, 10), QColor(Qt::blue)));
    const ScreensList::Counts c = view->screensList()->counts();
    EXPECT_EQ(c.painted, 1u);
    EXPECT_EQ(c.dropped, 1u);
}

TEST_F(ScreenViewTest, ShortFrameIsDroppedUndrawnAndNeverBecomesTheLast) {
    view->setWidth(4);
    view->setHeight(2);
    view->putScreensData(solid(4, 2, Qt::green));
    view->putScreensData(solid(4, 1, Qt::red));  // half the bytes
    QImage img = paint();
    EXPECT_EQ(view->screensList()->count(), 0u);
    EXPECT_EQ(view->lastScreenData(), nullptr);
    EXPECT_EQ(zvtest::pixelAt(img, 20, 10).alpha(), 0);
    EXPECT_TRUE(view->lastScreensImage().isNull());
    view->putScreensData(solid(4, 2, Qt::green));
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

TEST_F(ScreenViewTest, ADecodedFrameMadeForTheViewsSizeIsPaintedPixelForPixel) {
    // The stream scales to the size the view publishes; the painter then only copies.
    const auto [pw, ph] = view->screensList()->paintSize();
    ASSERT_EQ(QSize(pw, ph), view->paintPixelSize());
    ASSERT_EQ(QSize(pw, ph), QSize(40, 20));
    const int w = 64, h = 32;
    std::vector<uint8_t> picture(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &picture[(size_t(y) * w + x) * 4];
            p[0] = y < h / 2 ? 230 : 20, p[1] = x < w / 2 ? 200 : 40, p[2] = 90, p[3] = 255;
        }
    VideoUtil enc;
    enc.EncodeInitWidth(w, h);
    std::vector<uint8_t> packet(picture.size());
    const int n = enc.EncodeRgb(picture.data(), int(picture.size()), packet.data(), packet.size());
    ASSERT_GT(n, 0);
    VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    const Frame frame = dec.DecodeFrame(packet.data(), n, pw, ph);
    ASSERT_TRUE(frame && frame->scaled());

    view->setWidth(w);
    view->setHeight(h);
    view->putScreensData(frame);
    const QImage img = paint();
    const ScreenFrame::Scaled& s = frame->scaled();
    int differing = 0;
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const uint8_t* p = s.pixels->data() + (size_t(y) * pw + x) * 4;  // B, G, R, 255
            if (img.pixelColor(x, y) != QColor(p[2], p[1], p[0])) ++differing;
        }
    EXPECT_EQ(differing, 0);
    // The screenshot still has the stream's size.
    EXPECT_EQ(view->lastScreensImage().size(), QSize(w, h));

    // A new size is published for the pictures that follow.
    view->setFrame(Rect(0, 0, 30, 50));
    paint();
    EXPECT_EQ(view->screensList()->paintSize(), (std::pair<int, int>{30, 50}));
}

TEST_F(ScreenViewTest, AnAppendMarksAShownViewThatPaintsTheNewest) {
    view->setWidth(4);
    view->setHeight(2);
    view->show();
    view->putScreensData(solid(4, 2, Qt::red));
    view->putScreensData(solid(4, 2, Qt::blue));
    EXPECT_TRUE(zvtest::waitUntil([&] { return view->screensList()->count() == 0; }));
    ASSERT_NE(view->lastScreenData(), nullptr);
    EXPECT_EQ(view->lastScreensImage().pixelColor(0, 0), QColor(Qt::blue));
}

TEST_F(ScreenViewTest, AHiddenViewLeavesTheMainThreadAloneAndCatchesUpWhenShown) {
    view->setWidth(4);
    view->setHeight(2);
    view->show();
    ASSERT_TRUE(zvtest::waitUntil([&] { return view->isVisible(); }));
    view->hide();
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());  // the hide's own events are behind us
    // Everything the main thread is handed while a stream feeds the hidden view.
    struct Counter : QObject {
        int events = 0;
        bool eventFilter(QObject*, QEvent*) override {
            ++events;
            return false;
        }
    } counter;
    qApp->installEventFilter(&counter);
    std::atomic<bool> done{false};
    std::thread stream([&, list = view->screensList()] {
        for (int i = 0; i < 60; ++i) {
            list->putScreensData(solid(4, 2, i < 59 ? Qt::red : Qt::blue));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a phone's pace, not a burst
        }
        done = true;
    });
    zvtest::waitUntil([&] { return done.load(); });
    stream.join();
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());  // whatever the stream handed the main thread has run
    qApp->removeEventFilter(&counter);
    EXPECT_LT(counter.events, 10);  // at most the first append's mark: not one hop per picture
    EXPECT_EQ(view->lastScreenData(), nullptr);
    EXPECT_LE(view->screensList()->count(), ScreensList::kMaxFrames);

    view->show();
    EXPECT_TRUE(zvtest::waitUntil([&] { return view->screensList()->count() == 0; }));
    EXPECT_EQ(view->lastScreensImage().pixelColor(0, 0), QColor(Qt::blue));
    // Marks flow again after the paint.
    view->putScreensData(solid(4, 2, Qt::green));
    EXPECT_TRUE(zvtest::waitUntil([&] { return view->screensList()->count() == 0; }));
    EXPECT_EQ(view->lastScreensImage().pixelColor(0, 0), QColor(Qt::green));
}

// Frames of many phones that arrive while the main thread is busy wake it once, not once each.
TEST_F(ScreenViewTest, FramesOfManyPhonesShareOneHopToTheMainThread) {
    std::vector<std::unique_ptr<ZorvelAndroidScreenView>> views;
    for (int i = 0; i < 6; ++i) {
        views.push_back(std::make_unique<ZorvelAndroidScreenView>(Rect(0, 0, 40, 20)));
        views.back()->setWidth(4);
        views.back()->setHeight(2);
        views.back()->show();
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return views.back()->isVisible(); }));
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());  // the shows' own events are behind us
    struct Hops : QObject {
        int count = 0;
        bool eventFilter(QObject* to, QEvent* e) override {
            if (to == qApp && e->type() == QEvent::MetaCall) ++count;
            return false;
        }
    } hops;
    qApp->installEventFilter(&hops);
    std::thread([&] {
        for (auto& v : views) v->screensList()->putScreensData(solid(4, 2, Qt::red));
    }).join();  // the main thread is busy with this test meanwhile
    EXPECT_TRUE(zvtest::waitUntil([&] {
        for (auto& v : views)
            if (v->screensList()->count() != 0) return false;
        return true;
    }));
    qApp->removeEventFilter(&hops);
    EXPECT_EQ(hops.count, 1);
}

// What lies beneath the screen view (the phone's skin) is painted again only while the view
// shows no picture: once a frame covers the view, further frames leave it alone.
TEST_F(ScreenViewTest, WhatLiesBeneathIsPaintedOnlyWhileNoPictureCoversTheView) {
    struct Beneath : View {
        using View::View;
        int paints = 0;
        void drawRect(QPainter& painter, const Rect&) override {
            ++paints;
            painter.fillRect(rect(), Qt::green);
        }
    } beneath(Rect(0, 0, 40, 20));
    auto* screen = new ZorvelAndroidScreenView(Rect(0, 0, 40, 20));
    beneath.addSubview(screen);
    beneath.show();
    ASSERT_TRUE(zvtest::waitUntil([&] { return beneath.isVisible() && beneath.paints > 0; }));
    const auto shown = [&] { return beneath.grab().toImage().pixelColor(20, 10); };
    EXPECT_EQ(shown(), QColor(Qt::green));  // no size yet: the view is see-through

    screen->setWidth(4);
    screen->setHeight(2);
    screen->putScreensData(solid(4, 2, Qt::red));
    ASSERT_TRUE(zvtest::waitUntil([&] { return screen->lastScreenData() != nullptr; }));
    beneath.paints = 0;
    for (QColor c : {Qt::blue, Qt::red, Qt::blue}) {
        screen->putScreensData(solid(4, 2, c));
        screen->repaint();
    }
    EXPECT_EQ(beneath.paints, 0);
    EXPECT_TRUE(zvtest::near(shown(), QColor(Qt::blue)));

    // A new stream of another size: nothing to show until its first frame, so the view is
    // see-through again.
    beneath.paints = 0;
    screen->setWidth(8);
    screen->setHeight(4);
    screen->repaint();
    EXPECT_TRUE(zvtest::waitUntil([&] { return beneath.paints > 0; }));
    EXPECT_EQ(shown(), QColor(Qt::green));
}

TEST_F(ScreenViewTest, ViewGoesAwayWhileItsStreamGoesOn) {
    view->setWidth(4);
    view->setHeight(2);
    view->show();
    auto list = view->screensList();
    for (int i = 0; i < 5; ++i) view->putScreensData(solid(4, 2, Qt::red));
    view.reset();  // a mark is on its way to the main thread
    // Nothing reaches the view any more; the list stays usable by whoever still holds it.
    list->putScreensData(solid(4, 2, Qt::red));
    ASSERT_TRUE(zvtest::mainQueueCaughtUp());  // the mark has arrived
    EXPECT_EQ(list->count(), 6u);
}
