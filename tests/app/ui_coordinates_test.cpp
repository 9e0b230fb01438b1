// The bottom-left frames of views and windows against Qt's top-left geometry, the handing on
// of pointer events, and turned drawing coordinates.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPainter>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <memory>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

using namespace zv;

// The y axis is flipped inside the parent: Qt's top is parentHeight - y - height, so y 20 and
// height 40 in a parent of 100 give 40. Edges are rounded, not sizes: x 0.4 with width 10.2 runs
// from 0 to round(10.6) = 11, just where the next frame, starting at 10.6, begins.
TEST(UiCoordinates, FramesMapToQtGeometryAndBack) {
    struct Case {
        Rect frame;
        double parentHeight;
        QRect qt;
    } cases[] = {
        {Rect(0, 0, 100, 50), 200, QRect(0, 150, 100, 50)},
        {Rect(10, 20, 30, 40), 100, QRect(10, 40, 30, 40)},
        {Rect(0, 100, 80, 0), 100, QRect(0, 0, 80, 0)},
        {Rect(-5, -10, 20, 20), 100, QRect(-5, 90, 20, 20)},
        // fractional frames: edges are rounded, so neighbours still touch
        {Rect(0.4, 0.6, 10.2, 10.2), 100, QRect(0, 89, 11, 10)},
        {Rect(10.6, 0, 9.8, 5), 5, QRect(11, 0, 9, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.x() << "," << c.frame.y() << " in " << c.parentHeight);
        EXPECT_EQ(qtGeometryForFrame(c.frame, c.parentHeight), c.qt);
        // A fractional frame does not come back as it was, so the round trip is judged by the Qt
        // rectangle it leads to.
        const Rect back = frameForQtGeometry(c.qt, c.parentHeight);
        EXPECT_EQ(qtGeometryForFrame(back, c.parentHeight), c.qt);
    }
}

// The frame is what stays fixed and the Qt geometry is worked out again whenever a parent's height
// changes. With the root at 100 the child's top is 100 - 20 - 30 = 50; at 150 it is 100.
TEST(UiCoordinates, NestedViewsFollowTheirParentsHeight) {
    auto root = std::make_unique<View>(Rect(0, 0, 200, 100));
    auto* child = new View(Rect(10, 20, 50, 30));
    auto* grandChild = new View(Rect(5, 5, 10, 10));
    root->addSubview(child);
    child->addSubview(grandChild);
    EXPECT_EQ(child->geometry(), QRect(10, 50, 50, 30));
    EXPECT_EQ(grandChild->geometry(), QRect(5, 15, 10, 10));

    // The parent grows: the child keeps its distance from the bottom edge.
    root->setFrame(Rect(0, 0, 200, 150));
    EXPECT_EQ(child->geometry(), QRect(10, 100, 50, 30));
    EXPECT_EQ(grandChild->geometry(), QRect(5, 15, 10, 10));
    // The child grows: its own subview follows its height.
    child->setFrame(Rect(10, 20, 50, 60));
    EXPECT_EQ(child->geometry(), QRect(10, 70, 50, 60));
    // 60 - 5 - 10 = 45: the subview moves down in Qt terms although its own frame has not changed.
    EXPECT_EQ(grandChild->geometry(), QRect(5, 45, 10, 10));
    EXPECT_EQ(grandChild->frame(), Rect(5, 5, 10, 10));

    // Points convert through the chain.
    const Point inRoot = grandChild->convertPointToView(Point{1, 2}, root.get());
    // Each step adds the view's origin in its parent: 1 + 5 + 10 = 16 and 2 + 5 + 20 = 27.
    EXPECT_DOUBLE_EQ(inRoot.x, 16);
    EXPECT_DOUBLE_EQ(inRoot.y, 27);
    const Point back = grandChild->convertPointFromView(inRoot, root.get());
    EXPECT_DOUBLE_EQ(back.x, 1);
    EXPECT_DOUBLE_EQ(back.y, 2);
}

// Qt hides a widget when its parent changes, so addSubview has to carry the view's own hidden flag
// across the move.
TEST(UiCoordinates, HiddenStateSurvivesBeingMoved) {
    auto a = std::make_unique<View>(Rect(0, 0, 100, 100));
    auto b = std::make_unique<View>(Rect(0, 0, 100, 100));
    // Only a is shown. isVisible needs shown ancestors as well, so it is checked only after v is
    // back in a.
    a->show();
    auto* v = new View(Rect(0, 0, 10, 10));
    a->addSubview(v);
    EXPECT_FALSE(v->isHidden());
    v->setHidden(true);
    b->addSubview(v);
    EXPECT_TRUE(v->isHidden());
    v->setHidden(false);
    a->addSubview(v);
    EXPECT_FALSE(v->isHidden());
    EXPECT_TRUE(v->isVisible());
    v->removeFromSuperview();
    EXPECT_FALSE(v->isHidden());
    EXPECT_EQ(v->superview(), nullptr);
    // A view taken out of its parent has no owner left to delete it.
    delete v;
}

TEST(UiCoordinates, WindowFramesAreBottomLeftOfThePrimaryScreen) {
    const Rect screen = mainScreenFrame();
    ASSERT_GT(screen.height(), 0);
    Window w(Rect(100, 50, 300, 200), true);
    // The distance from the top of the screen is its height less y and the window's height: 50 +
    // 200 = 250.
    EXPECT_EQ(w.geometry().topLeft().y(), int(screen.height()) - 250);
    EXPECT_EQ(w.geometry().x(), 100);
    EXPECT_EQ(w.frame(), Rect(100, 50, 300, 200));
    EXPECT_EQ(w.contentView()->frame(), Rect(0, 0, 300, 200));
    w.setFrameOrigin(Point{130, 60});
    EXPECT_EQ(w.frame(), Rect(130, 60, 300, 200));
    // Growing the content keeps the top edge.
    w.setContentSize(Size{300, 260});
    // The top edge was at 60 + 200 = 260 and stays there, so a height of 260 brings the origin
    // down to 0.
    EXPECT_EQ(w.frame(), Rect(130, 0, 300, 260));
    EXPECT_EQ(w.contentView()->frame(), Rect(0, 0, 300, 260));
}

TEST(UiCoordinates, PointerMovesInTopLeftDisplayCoordinates) {
    movePointer(Point{120, 80});
    EXPECT_EQ(pointerLocation(), (Point{120, 80}));
}

namespace {
// Notes each pointer event in its own coordinates, then hands it to View's handler, which passes
// it up to the parent.
struct Recorder : View {
    using View::View;
    std::vector<std::pair<std::string, Point>> seen;
    // When true, the base handler is not called and the event ends at this view.
    bool keep = false;
    void mouseDown(const MouseEvent& e) override {
        seen.emplace_back("down", e.locationInView);
        if (!keep) View::mouseDown(e);
    }
    void mouseDragged(const MouseEvent& e) override {
        seen.emplace_back("drag", e.locationInView);
        if (!keep) View::mouseDragged(e);
    }
    void mouseUp(const MouseEvent& e) override {
        seen.emplace_back("up", e.locationInView);
        if (!keep) View::mouseUp(e);
    }
};

// The end of the chain: it records presses that no view kept and does not pass them on.
struct RecordingWindow : Window {
    using Window::Window;
    std::vector<Point> downs;
    void mouseDown(const MouseEvent& e) override { downs.push_back(e.locationInView); }
};
}  // namespace

TEST(UiCoordinates, PointerEventsTravelUpInEachViewsCoordinates) {
    RecordingWindow w(Rect(0, 0, 200, 100), true);
    auto* outer = new Recorder(Rect(20, 10, 100, 60));
    auto* inner = new Recorder(Rect(5, 5, 40, 20));
    w.contentView()->addSubview(outer);
    outer->addSubview(inner);
    w.show();
    // The presses below go to the native window handle, which needs the window on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // Qt point (35, 75) of the window = (35, 25) bottom-left; inner sits at (25, 15) in the window.
    QTest::mousePress(w.windowHandle(), Qt::LeftButton, {}, QPoint(35, 75));
    ASSERT_EQ(inner->seen.size(), 1u);
    EXPECT_EQ(inner->seen[0].second, (Point{10, 10}));
    ASSERT_EQ(outer->seen.size(), 1u);
    // Outer's origin in the window is (20, 10), so the window point (35, 25) becomes (15, 15).
    EXPECT_EQ(outer->seen[0].second, (Point{15, 15}));
    ASSERT_EQ(w.downs.size(), 1u);
    EXPECT_EQ(w.downs[0], (Point{35, 25}));
    // Ends the first press, so that the next one starts with no button held.
    QTest::mouseRelease(w.windowHandle(), Qt::LeftButton, {}, QPoint(35, 75));

    // A view that keeps the press stops it there.
    outer->seen.clear();
    inner->keep = true;
    QTest::mousePress(w.windowHandle(), Qt::LeftButton, {}, QPoint(35, 75));
    EXPECT_TRUE(outer->seen.empty());
    // Still the single press from the first round.
    EXPECT_EQ(w.downs.size(), 1u);
    QTest::mouseRelease(w.windowHandle(), Qt::LeftButton, {}, QPoint(35, 75));
}

namespace {
// Draws a red square at the top-left corner of its drawing coordinates.
struct Marker : View {
    using View::View;
    // Red is placed in the painter's own top-left coordinates and blue through rectInPainter from
    // a bottom-left rectangle, so the two mark opposite ends of the left edge.
    void drawRect(QPainter& p, const Rect&) override {
        p.fillRect(QRectF(0, 0, 10, 10), Qt::red);
        p.fillRect(rectInPainter(Rect(0, 0, 10, 10)), Qt::blue);  // bottom-left, same coordinates
    }
};
}  // namespace

TEST(UiCoordinates, TurnedBoundsTurnTheDrawingCounterClockwise) {
    // Where the top-left corner of the drawing lands, per quarter turn (bottom-left coordinates
    // of a 100 x 60 view): top-left, bottom-left, bottom-right, top-right.
    struct Case {
        int turns;
        // Centres of the 10 x 10 squares, 5 in from the edges, so that blurred borders cannot
        // affect the colour read.
        Point red, blue;
    } cases[] = {
        {0, {5, 55}, {5, 5}},
        {1, {5, 5}, {95, 5}},
        {2, {95, 5}, {95, 55}},
        {3, {95, 55}, {5, 55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turns);
        Marker m(Rect(0, 0, 100, 60));
        for (int i = 0; i < c.turns; ++i) m.rotateByAngle(90);
        // An odd number of quarter turns swaps the sides of the bounds, 100 x 60 to 60 x 100,
        // while the frame keeps its size.
        EXPECT_EQ(m.bounds(), c.turns % 2 ? Rect(0, 0, 60, 100) : Rect(0, 0, 100, 60));
        const QImage img = zvtest::renderView(&m);
        EXPECT_EQ(zvtest::pixelAt(img, int(c.red.x), int(c.red.y)), QColor(Qt::red));
        EXPECT_EQ(zvtest::pixelAt(img, int(c.blue.x), int(c.blue.y)), QColor(Qt::blue));
    }
}

namespace {
// Counts what the window reports and decides, through allowClose, whether a close request is
// granted.
struct Events : WindowDelegate {
    int moves = 0, resizes = 0, closes = 0;
    bool allowClose = true;
    void windowDidMove(Window*) override { ++moves; }
    void windowDidResize(Window*) override { ++resizes; }
    bool windowShouldClose(Window*) override { return allowClose; }
    void windowWillClose(Window*) override { ++closes; }
};
}  // namespace

TEST(UiWindow, OrderingLevelsAndTheUsersCloseRequest) {
    Events events;
    Window w(Rect(50, 50, 200, 100));
    w.setDelegate(&events);
    w.orderFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.setFrame(Rect(60, 70, 220, 120));
    // Lets pending move and resize events arrive before counting. Their number depends on the
    // platform, so only "more than none" is asked.
    QCoreApplication::processEvents();
    EXPECT_GT(events.moves, 0);
    EXPECT_GT(events.resizes, 0);
    w.setLevel(WindowLevel::Floating);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    // Changing window flags hides a Qt widget, so setLevel has to show the window again.
    EXPECT_TRUE(w.isVisible());
    w.setAlphaValue(0.5);
    // Qt keeps window opacity in steps of 1/255, so 0.5 comes back as roughly 0.498.
    EXPECT_NEAR(w.alphaValue(), 0.5, 0.01);

    // The user's close request (the window manager's, so spontaneous) asks the delegate; a plain
    // window then only orders out.
    auto userCloses = [&w] {
        QCloseEvent e;
        QSpontaneKeyEvent::setSpontaneous(&e);
        // QWidget makes event() protected; going through QObject, where it is public, still
        // reaches the window's override.
        static_cast<QObject&>(w).event(&e);
    };
    events.allowClose = false;
    userCloses();
    EXPECT_TRUE(w.isVisible());
    events.allowClose = true;
    userCloses();
    EXPECT_FALSE(w.isVisible());
    // Only the granted request counts: the refused one must not announce a close.
    EXPECT_EQ(events.closes, 1);
    // Closing only hid the window; the object is still alive and can be shown again.
    w.orderFront();
    EXPECT_TRUE(w.isVisible());
    w.orderOut();
    EXPECT_FALSE(w.isVisible());
}
