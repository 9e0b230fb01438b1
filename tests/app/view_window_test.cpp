// The borderless phone window (moves by dragging, hands every key to its delegate) and its
// window-button group.
#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <vector>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "phone_window/CustomWindowButtonView.h"
#include "phone_window/ZorvelBaseWindow.h"
#include "phone_window/ZorvelMainView.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Desktop.h"

using namespace zv;

namespace {
struct KeyDelegate : ZorvelBaseWindowDelegate {
    std::vector<KeyEvent> keys;
    void zorvelKeyDown(const KeyEvent& e) override { keys.push_back(e); }
};

struct ButtonDelegate : WindowBtnDelegate {
    std::vector<std::string> calls;
    void minimizeAct() override { calls.push_back("minimize"); }
    void fullScreenAct() override { calls.push_back("fullScreen"); }
    void NarrowActReduct(bool toggle) override { calls.push_back(toggle ? "narrow YES" : "narrow NO"); }
    void closeAct() override { calls.push_back("close"); }
};

}  // namespace

TEST(PhoneWindow, AnyStyleComesOutBorderlessAndTransparent) {
    ZorvelBaseWindow w(Rect(100, 100, 400, 600), /*titled, closable, resizable*/ 1 | 2 | 8);
    EXPECT_TRUE(w.isBorderless());
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(w.isOpaque());
    EXPECT_EQ(w.backgroundColor().alpha(), 0);
    EXPECT_DOUBLE_EQ(w.alphaValue(), 1.0);
    EXPECT_TRUE(w.canMove);
    EXPECT_TRUE(w.canBecomeKeyWindow() && w.canBecomeMainWindow());
}

TEST(PhoneWindow, KeyPressReachesTheDelegateOnce) {
    KeyDelegate delegate;
    ZorvelBaseWindow w(Rect(100, 100, 200, 200));
    w.setDelegate(&delegate);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QTest::keyClick(&w, Qt::Key_A);
    QTest::keyClick(&w, Qt::Key_F5);
    ASSERT_EQ(delegate.keys.size(), 2u);
    EXPECT_EQ(delegate.keys[0].keyCode, 0);
    EXPECT_EQ(delegate.keys[0].characters, "a");
    EXPECT_EQ(delegate.keys[1].keyCode, 96);
}

TEST(PhoneWindow, DraggingThePhoneFrameMovesTheWindow) {
    zvtest::ScopedImages images;
    ZorvelBaseWindow w(Rect(100, 100, 328, 660));
    auto* phone = new ZorvelMainView(Rect(0, 0, 328, 660));
    w.contentView()->addSubview(phone);

    // A press on the frame (below the screen) goes up to the window; the drag moves it.
    phone->mouseDown(zvtest::mouseAt(10, 10));
    phone->mouseDragged(zvtest::mouseAt(40, 10));
    EXPECT_EQ(w.frame(), Rect(130, 100, 328, 660));
    // The next drag event comes in the moved window's coordinates: the grab point stays.
    phone->mouseDragged(zvtest::mouseAt(10, 25));
    EXPECT_EQ(w.frame(), Rect(130, 115, 328, 660));
    phone->mouseUp(zvtest::mouseAt(10, 25));

    // A press on the screen keeps its drags for the phone.
    phone->mouseDown(zvtest::mouseAt(100, 300));
    phone->mouseDragged(zvtest::mouseAt(150, 300));
    EXPECT_EQ(w.frame(), Rect(130, 115, 328, 660));
    phone->mouseUp(zvtest::mouseAt(150, 300));

    w.canMove = false;
    phone->mouseDown(zvtest::mouseAt(10, 10));
    phone->mouseDragged(zvtest::mouseAt(40, 10));
    EXPECT_EQ(w.frame(), Rect(130, 115, 328, 660));
}

TEST(PhoneWindow, RealDragOnTheFrameMovesTheShownWindowButNotInFullScreen) {
    zvtest::ScopedImages images;
    ZorvelBaseWindow w(Rect(100, 100, 328, 660));
    auto* phone = new ZorvelMainView(Rect(0, 0, 328, 660));
    w.contentView()->addSubview(phone);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const Rect before = w.frame();
    QTest::mousePress(w.windowHandle(), Qt::LeftButton, {}, QPoint(200, 650));
    QTest::mouseMove(w.windowHandle(), QPoint(230, 650));
    // The window moved under the pointer: the release is at the same spot of the window again.
    QTest::mouseRelease(w.windowHandle(), Qt::LeftButton, {}, QPoint(200, 650));
    EXPECT_EQ(w.frame().x(), before.x() + 30);
    EXPECT_EQ(w.frame().y(), before.y());

    // In full screen the window keeps filling the screen; a drag around the phone moves nothing.
    const Rect moved = w.frame();
    w.toggleFullScreen();
    ASSERT_TRUE(zvtest::waitUntil([&] { return w.frame() != moved; }));
    const Rect full = w.frame();
    QTest::mousePress(w.windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(w.windowHandle(), QPoint(65, 35));
    QTest::mouseRelease(w.windowHandle(), Qt::LeftButton, {}, QPoint(65, 35));
    EXPECT_EQ(w.frame(), full);
}

TEST(WindowButtons, ButtonsSendTheirOperationsByState) {
    CustomWindowButtonView group;
    ButtonDelegate delegate;
    group.delegate = &delegate;
    EXPECT_TRUE(group.fullScreenBtnState());
    EXPECT_FALSE(group.zoomButton->isEnabled());
    group.zoomButton->performClick();  // disabled: nothing
    group.customWVfullScreenBtnHide(true);
    EXPECT_TRUE(group.zoomButton->isEnabled());

    group.closeButton->performClick();
    group.minitButton->performClick();
    group.zoomButton->performClick();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"close", "minimize", "fullScreen"}));

    delegate.calls.clear();
    group.setFullScreenBtnState(false);
    group.minitButton->performClick();  // nothing in full screen
    group.zoomButton->performClick();   // leaves full screen
    EXPECT_TRUE(group.fullScreenBtnState());
    group.zoomButton->performClick();
    group.closeButton->performClick();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"narrow YES", "fullScreen", "close"}));
    EXPECT_EQ(group.closeButton->toolTipText(), "关闭");
    EXPECT_EQ(group.minitButton->toolTipText(), "最小化");
    EXPECT_EQ(group.zoomButton->toolTipText(), "最大化");
}

TEST(WindowButtons, OrientationsArrangeTheButtons) {
    CustomWindowButtonView group(Rect(0, 0, 100, 100));
    struct Case {
        int64_t o;
        Point close, minimise, zoom;
    } cases[] = {{1, {0, 0}, {0, 20}, {0, 40}},
                 {2, {40, 0}, {20, 0}, {0, 0}},
                 {3, {0, 40}, {0, 20}, {0, 0}},
                 {0, {0, 0}, {20, 0}, {40, 0}},
                 {5, {0, 0}, {20, 0}, {40, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.o);
        group.minitButton->setEnabled(false);
        group.rotatNum(c.o);
        EXPECT_EQ(group.closeButton->frame(), Rect(c.close.x, c.close.y, 15, 15));
        EXPECT_EQ(group.minitButton->frame(), Rect(c.minimise.x, c.minimise.y, 15, 15));
        EXPECT_EQ(group.zoomButton->frame(), Rect(c.zoom.x, c.zoom.y, 15, 15));
        EXPECT_TRUE(group.minitButton->isEnabled());
    }
}

TEST(WindowButtons, HoverShowsAllGlyphsUntilTheApplicationChanges) {
    zvtest::ScopedImages images;
    CustomWindowButtonView group(Rect(0, 0, 60, 20));
    EXPECT_EQ(group.closeButton->image().name(), "window_close");
    group.mouseEntered(zvtest::mouseAt(20, 5));
    EXPECT_TRUE(group.mouseInside());
    EXPECT_EQ(group.closeButton->image().name(), "window_close_hover");
    EXPECT_EQ(group.minitButton->image().name(), "window_minimize_hover");
    EXPECT_EQ(group.zoomButton->image().name(), "window_zoom_hover");
    EXPECT_EQ(group.zoomButton->currentImage().name(), "window_button_disabled");
    NotificationCenter::defaultCenter().post(kApplicationDidResignActiveNotification);
    EXPECT_FALSE(group.mouseInside());
    EXPECT_EQ(group.minitButton->image().name(), "window_minimize");
    group.mouseEntered(zvtest::mouseAt(20, 5));
    group.mouseExited(zvtest::mouseAt(80, 5));
    EXPECT_FALSE(group.mouseInside());

    // After cancelling, the notifications leave the group alone.
    group.mouseEntered(zvtest::mouseAt(20, 5));
    group.customWBVCancelRegisterNotifications();
    NotificationCenter::defaultCenter().post(kApplicationWillBecomeActiveNotification);
    EXPECT_TRUE(group.mouseInside());
}

TEST(PhoneWindow, FullScreenIsBlackAroundThePhoneAndItsEndIsAnnouncedAfterwards) {
    ZorvelBaseWindow w(Rect(100, 100, 200, 300));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    int exits = 0;
    NotificationCenter::defaultCenter().addObserver(&exits, kWindowDidExitFullScreenNotification,
                                                    NotifValue(static_cast<const void*>(&w)),
                                                    [&](const Notification&) { ++exits; });
    w.toggleFullScreen();
    EXPECT_TRUE(w.isFullScreen());
    const QImage full = w.grab().toImage();
    EXPECT_EQ(full.pixelColor(1, 1), QColor(Qt::black));
    w.toggleFullScreen();
    EXPECT_FALSE(w.isFullScreen());
    EXPECT_EQ(exits, 0);  // announced once the change is through, not from inside the call
    EXPECT_TRUE(zvtest::waitUntil([&] { return exits == 1; }));
    NotificationCenter::defaultCenter().removeObserver(&exits);
}

// Without a compositing manager a phone window takes the shape of the phone it draws, so what
// lies outside the phone's outline shows what is behind the window instead of black; with one,
// and in full screen, the window keeps its rectangle.
TEST(PhoneWindow, WithoutACompositorTheWindowTakesThePhonesShape) {
    zvtest::ScopedImages images;
    struct Case {
        bool compositor;
        bool shaped;
    };
    for (Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.compositor ? "compositor" : "no compositor");
        desktop::setCompositorRunningForTesting(c.compositor);
        ZorvelBaseWindow w(Rect(100, 100, 410, 740));
        auto* phone = new ZorvelMainView(Rect(0, 0, 330, 740));
        w.contentView()->addSubview(phone);
        phone->rotateFrameNum(0);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        zvtest::waitUntil([] { return false; }, 0.1);
        const QRegion shape = w.mask();
        EXPECT_EQ(!shape.isEmpty(), c.shaped);
        if (c.shaped) {
            // The phone's middle is in, the rounded corner and the space beside the phone out.
            EXPECT_TRUE(shape.contains(QPoint(165, 370)));
            EXPECT_FALSE(shape.contains(QPoint(1, 1)));
            EXPECT_FALSE(shape.contains(QPoint(380, 100)));
            // It follows a change of size, and full screen has the whole screen.
            w.setFrame(Rect(100, 100, 330, 740));
            EXPECT_TRUE(zvtest::waitUntil([&] { return w.mask().boundingRect().width() <= 330; }, 2));
            w.toggleFullScreen();
            EXPECT_TRUE(w.mask().isEmpty());
            w.toggleFullScreen();
            EXPECT_TRUE(zvtest::waitUntil([&] { return !w.mask().isEmpty(); }, 2));
        }
    }
    desktop::setCompositorRunningForTesting(std::nullopt);
}

// A view that paints its whole area itself keeps its place in the shape even when the rendering
// the shape is taken from caught it with nothing drawn (a picture view between two streams).
TEST(PhoneWindow, AnOpaqueViewThatDrewNothingIsNoHoleInTheShape) {
    desktop::setCompositorRunningForTesting(false);
    struct Blank : View {
        using View::View;
        void drawRect(QPainter&, const Rect&) override {}
    };
    ZorvelBaseWindow w(Rect(100, 100, 200, 300));
    auto* covering = new Blank(Rect(20, 20, 100, 100));
    auto* hidden = new Blank(Rect(20, 180, 100, 100));
    w.contentView()->addSubview(covering);
    w.contentView()->addSubview(hidden);
    covering->setAttribute(Qt::WA_OpaquePaintEvent);
    hidden->setAttribute(Qt::WA_OpaquePaintEvent);
    hidden->setHidden(true);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Frames count from the bottom left: the covering view is the lower square.
    EXPECT_TRUE(zvtest::waitUntil([&] { return w.mask().contains(QPoint(70, 210)); }, 2));
    EXPECT_FALSE(w.mask().contains(QPoint(70, 70)));  // hidden: nothing drawn there
    EXPECT_FALSE(w.mask().contains(QPoint(160, 210)));
    desktop::setCompositorRunningForTesting(std::nullopt);
}
