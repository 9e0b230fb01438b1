// The phone-shaped view: layout per orientation, skins, keys, and the mapping of pointer
// positions on the screen to the phone's pixels, checked against what the painter shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>
#include <vector>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "phone_window/ZorvelMainView.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/Window.h"

using namespace zv;

namespace {
// Drives a ZorvelMainView without a phone and checks where its parts lie, which pictures they show
// and what it reports. The delegate only records: named actions share one list, so their order can
// be compared, while points, wheel codes and tool-bar states have lists of their own. The fixture
// joins view and delegate before each test; a test then sets a size or orientation, sends mouse
// events and reads the lists. View rects and mouse points count y from the bottom, rendered images
// and phone pixels from the top, so several tests flip y.
struct Delegate : MainViewDelegate {
    std::vector<std::string> calls;
    std::vector<Point> downs, ups, drags;
    std::vector<double> wheels;
    std::vector<bool> toolHidden;
    void minimizeAct() override { calls.push_back("minimize"); }
    void toolActIsHidden(bool hidden) override { toolHidden.push_back(hidden); }
    void fullScreenAct() override { calls.push_back("fullScreen"); }
    void closeAct() override { calls.push_back("close"); }
    void reconnectZVMV() override { calls.push_back("reconnect"); }
    void menuLeftAct() override { calls.push_back("menu"); }
    void menuMidAct() override { calls.push_back("home"); }
    void menuRightAct() override { calls.push_back("back"); }
    void zorvelMouseDown(Point p) override { downs.push_back(p); }
    void zorvelMouseUp(Point p) override { ups.push_back(p); }
    void zorvelMouseDragged(Point p) override { drags.push_back(p); }
    void zorvelScrollWheel(double code) override { wheels.push_back(code); }
};

class MainViewTest : public ::testing::Test {
  protected:
    zvtest::ScopedImages images;
    // The expected numbers of most tests follow from this start size. It is held by a unique_ptr
    // so that a test can hand the view over to a window.
    std::unique_ptr<ZorvelMainView> view = std::make_unique<ZorvelMainView>(Rect(0, 0, 328, 660));
    Delegate delegate;
    void SetUp() override { view->delegate = &delegate; }
    // Turns the phone step by step to orientation o, as the window controller does: the view
    // gets the size of the turned phone, then is laid out for the orientation.
    void turnTo(int64_t o) {
        // A view that already stands at o skips the loop. From 3 to 1 the steps are 0 and 1: the
        // count wraps after 3 and no orientation in between is left out.
        for (int64_t step = view->screenOrientation(); step != o;) {
            step = (step + 1) % 4;
            // The frame comes first because rotateFrameNum lays the parts out from the size it
            // finds. Odd steps lie on their side, hence 660 x 328.
            view->setFrame(step % 2 ? Rect(0, 0, 660, 328) : Rect(0, 0, 328, 660));
            view->rotateFrameNum(step);
        }
        // When the view already stands at 0 the loop has done nothing and the view may still have
        // its initial layout, whose screen area is 576 high instead of the 574 that
        // rotateFrameNum(0) gives.
        if (o == 0) view->rotateFrameNum(0);
    }
};
}  // namespace

TEST_F(MainViewTest, InitialBuildMatchesTheLayoutTable) {
    const double W = 328, H = 660;
    EXPECT_EQ(view->phoneImageV->frame(), Rect(0, 0, W, H));
    EXPECT_EQ(view->winBtn->frame(), Rect(10, H - 26, 100, 20));
    // With y counted from the bottom, the area starts 45 up and is 576 high, so it ends at 621 and
    // leaves 39 for the top edge of the phone.
    EXPECT_EQ(view->screenView->frame(), Rect(0, 45, W, H - 84));
    EXPECT_EQ(view->imageBG->frame(), Rect(0, 0, W, H - 84));
    EXPECT_EQ(view->imageScreenView->frame(), view->imageBG->frame());
    EXPECT_EQ(view->unconnectView->frame(), view->screenView->frame());
    // The overlay is a child of the phone picture, not a sibling of the screen area. Hiding the
    // picture therefore hides the overlay too, which the full-screen test relies on.
    EXPECT_EQ(view->unconnectView->superview(), view->phoneImageV);
    EXPECT_EQ(view->toolBtn->frame(), Rect(W - 40, H - 30, 20, 20));
    EXPECT_EQ(view->menuLeftBtn->frame(), Rect(40, 5, 30, 30));
    EXPECT_EQ(view->menuMidBtniOS->frame(), Rect(155, 5, 40, 40));
    EXPECT_EQ(view->textF->frame(), Rect(W - 70, H - 30, 20, 20));
    EXPECT_EQ(view->textF->text(), "1");
    // The slot badge: white text on the platform's orange (1.0, 0.5, 0), centred, size 10.
    EXPECT_EQ(view->textF->backgroundColor().rgb(), QColor(255, 128, 0).rgb());
    EXPECT_TRUE(view->textF->drawsBackground());
    EXPECT_EQ(view->textF->textColor(), QColor(Qt::white));
    EXPECT_EQ(view->textF->alignment(), TextAlignment::Center);
    EXPECT_EQ(view->textF->fontSize(), 10);
    EXPECT_FALSE(view->textF->isEditable());
    EXPECT_EQ(view->phoneTypeV->image().name(), "Android_24");
    EXPECT_EQ(view->phoneHeadimageV->image().name(), "headphone");
    EXPECT_EQ(view->toolBtn->image().name(), "close007");
    EXPECT_EQ(view->skinName(), "bg_phone_up");
    EXPECT_EQ(view->menuLeftBtn->toolTipText(), "菜单键");
    EXPECT_EQ(view->menuRightBtn->toolTipText(), "返回键");
    EXPECT_FALSE(view->menuMidBtniOS->isEnabled());
    EXPECT_TRUE(view->toolBtnState());
    // Stacking from the bottom: frame, buttons, screen area, then keys and badges on top.
    const auto subs = view->subviews();
    // An ASSERT, because the indexing below would run past the end of a shorter list. The overlay
    // is not among the eleven, being a child of the phone picture.
    ASSERT_EQ(subs.size(), 11u);
    EXPECT_EQ(subs[0], view->phoneImageV);
    EXPECT_EQ(subs[2], view->screenView);
    EXPECT_EQ(subs[10], view->phoneHeadimageV);
}

// Laying out for orientation 0 is not a repeat of the initial build: the window buttons move from
// (10, 634) to (12, 633), the screen area loses 2 in height and the slot number's font drops from
// 10 to 9.
TEST_F(MainViewTest, UprightLayoutAtScaleOne) {
    view->rotateFrameNum(0);
    EXPECT_EQ(view->menuRightBtn->frame(), Rect(270, 12, 25, 25));
    EXPECT_EQ(view->winBtn->frame(), Rect(12, 660 - 27, 100, 20));
    EXPECT_EQ(view->screenView->frame(), Rect(0, 45, 328, 660 - 86));
    EXPECT_EQ(view->textF->fontSize(), 9);
}

// At every size down to the smallest zoom step (and a small screen's), in every orientation: the
// earpiece leaves the orange slot number free and the window buttons lie whole in their group,
// which lies whole in the phone.
TEST_F(MainViewTest, SmallSizesKeepTheSlotNumberAndTheWindowButtonsWhole) {
    // Shared edges count as inside, so a button may touch the border of its group but not cross
    // it.
    auto inside = [](const Rect& r, const Rect& outer) {
        return r.x() >= outer.x() && r.y() >= outer.y() && r.maxX() <= outer.maxX() && r.maxY() <= outer.maxY();
    };
    // Upright sizes of the phone view: the start (328 x 660), the smallest zoom step of a
    // 1080p screen's window (225 x 473) and of a 1366 x 768 screen's (121 x 342).
    const Size sizes[] = {{328, 660}, {225, 473}, {121, 342}};
    for (const Size& size : sizes) {
        for (int64_t o = 0; o < 4; ++o) {
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + ", orientation " +
                         std::to_string(o));
            // The table holds upright sizes; for orientations 1 and 3 the sides are swapped, so
            // 121 x 342 becomes 342 x 121. As in turnTo, the frame is set before the layout.
            view->setFrame(o % 2 ? Rect(0, 0, size.height, size.width) : Rect(0, 0, size.width, size.height));
            view->rotateFrameNum(o);
            const Rect badge = view->textF->frame();
            EXPECT_TRUE(inside(badge, view->bounds())) << "the slot number leaves the phone";
            EXPECT_FALSE(view->phoneHeadimageV->frame().intersects(badge)) << "the earpiece covers the slot number";
            EXPECT_FALSE(view->phoneTypeV->frame().intersects(badge)) << "the logo covers the slot number";
            EXPECT_FALSE(view->toolBtn->frame().intersects(badge)) << "the tool-bar button covers the slot number";
            // An earpiece shrunk to nothing would pass the overlap check above without being
            // visible, so at least one of its sides must be longer than zero.
            EXPECT_GT(std::max(view->phoneHeadimageV->frame().width(), view->phoneHeadimageV->frame().height()),
                      0);
            const Rect group = view->winBtn->frame();
            for (Button* b : {view->winBtn->closeButton, view->winBtn->minitButton, view->winBtn->zoomButton}) {
                const Rect r = b->frame();
                // Button frames are relative to their group, so this check uses a group rect that
                // starts at (0, 0). The next one adds the group's origin to compare with the
                // phone's bounds.
                EXPECT_TRUE(inside(r, Rect(0, 0, group.width(), group.height())))
                    << "a window button is cut off: " << r.x() << "," << r.y() << " in " << group.width() << " x "
                    << group.height();
                EXPECT_TRUE(inside(Rect(group.x() + r.x(), group.y() + r.y(), r.width(), r.height()), view->bounds()))
                    << "a window button leaves the phone";
            }
        }
    }
}

// The frame stays 328 x 660 throughout, so the sideways area is 328 - 84 = 244 wide although the
// phone would really be turned. Orientation 0 comes last so that the way back is tested as well:
// pictures and rotation must return from 270 degrees to 0.
TEST_F(MainViewTest, EachOrientationHasItsPicturesAndScreenArea) {
    struct Case {
        int64_t o;
        const char* skin;
        const char* earpiece;
        const char* menu;
        const char* back;
        Rect area;
        double turn;
    } cases[] = {
        {1, "bg_phone_left", "headphone1", "btn_menu_left", "btn_back_left", Rect(42, 0, 328 - 84, 660), 90},
        {2, "bg_phone_up", "headphone2", "btn_menu", "btn_back_down", Rect(0, 45, 328, 660 - 86), 180},
        {3, "bg_phone_left", "headphone3", "btn_menu_left", "btn_back_right", Rect(42, 0, 328 - 84, 660),
         270},
        {0, "bg_phone_up", "headphone", "btn_menu", "btn_back", Rect(0, 45, 328, 660 - 86), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.o);
        view->rotateFrameNum(c.o);
        EXPECT_EQ(view->skinName(), c.skin);
        EXPECT_EQ(view->phoneHeadimageV->image().name(), c.earpiece);
        EXPECT_EQ(view->menuLeftBtn->image().name(), c.menu);
        EXPECT_EQ(view->menuRightBtn->image().name(), c.back);
        EXPECT_EQ(view->menuMidBtn->image().name(), "btn_home");
        EXPECT_EQ(view->screenView->frame(), c.area);
        EXPECT_EQ(view->unconnectView->frame(), c.area);
        EXPECT_EQ(view->imageBG->boundsRotation(), c.turn);
        EXPECT_EQ(view->imageScreenView->boundsRotation(), c.turn);
    }
}

// The skin name is put together from orientation and master state, so the test starts from a
// turned phone: switching the state must change the skin and leave the 90 degrees of the picture
// as they were.
TEST_F(MainViewTest, MasterSkinChangesOnlyTheSkin) {
    view->rotateFrameNum(1);
    ASSERT_EQ(view->imageBG->boundsRotation(), 90);
    view->setMainViewControl(true);
    EXPECT_EQ(view->imageBG->boundsRotation(), 90);
    EXPECT_EQ(view->skinName(), "bg_phone_left_yellow");
    EXPECT_TRUE(view->isMainControl());
    view->setMainViewControl(false);
    EXPECT_EQ(view->skinName(), "bg_phone_left");
}

TEST_F(MainViewTest, PhoneStyleAndFullScreenHiding) {
    view->setPhoneStyle(1);
    EXPECT_EQ(view->phoneTypeV->image().name(), "apple_24");
    // Style 1 swaps the three separate keys for the single iOS key, and style 0 swaps them back.
    // Both groups are checked, since showing one without hiding the other would leave keys on top
    // of each other.
    EXPECT_FALSE(view->menuMidBtniOS->isHidden());
    EXPECT_TRUE(view->menuLeftBtn->isHidden() && view->menuMidBtn->isHidden() &&
                view->menuRightBtn->isHidden());
    view->setPhoneStyle(2);  // changes nothing
    EXPECT_EQ(view->phoneTypeV->image().name(), "apple_24");
    view->setPhoneStyle(0);
    EXPECT_TRUE(view->menuMidBtniOS->isHidden());
    EXPECT_FALSE(view->menuLeftBtn->isHidden());

    // Style 0 is in force here, so the iOS key is hidden already and must stay so, while the other
    // three keys go and come back with full screen.
    view->fullScreenHide(true, 0);
    EXPECT_TRUE(view->menuLeftBtn->isHidden() && view->menuMidBtn->isHidden() &&
                view->menuRightBtn->isHidden());
    EXPECT_TRUE(view->menuMidBtniOS->isHidden());  // as it was
    // The casts give the list one element type; without them the differing pointer types could not
    // be deduced.
    for (View* v : {(View*)view->phoneTypeV, (View*)view->phoneImageV, (View*)view->textF,
                    (View*)view->toolBtn, (View*)view->phoneHeadimageV, (View*)view->winBtn})
        EXPECT_TRUE(v->isHidden());
    // Asks for hidden ancestors because the overlay disappears through its parent, the phone
    // picture. The screen area is a sibling of that picture and stays visible, as full screen
    // needs.
    EXPECT_TRUE(view->unconnectView->isHiddenOrHasHiddenAncestor());
    EXPECT_FALSE(view->screenView->isHidden());
    view->fullScreenHide(false, 0);
    EXPECT_FALSE(view->phoneImageV->isHidden());
    EXPECT_FALSE(view->menuLeftBtn->isHidden());
}

TEST_F(MainViewTest, ToolBarToggleAndKeysReportToTheDelegate) {
    view->toolBtn->performClick();
    EXPECT_EQ(view->toolBtn->image().name(), "close008");
    view->toolBtn->performClick();
    EXPECT_EQ(view->toolBtn->image().name(), "close007");
    // The reported value is whether the tool bar is now hidden: the first click hides it and sends
    // true, the second shows it again and sends false.
    EXPECT_EQ(delegate.toolHidden, (std::vector<bool>{true, false}));

    view->menuLeftBtn->performClick();
    view->menuMidBtn->performClick();
    view->menuRightBtn->performClick();
    view->menuMidBtniOS->performClick();  // disabled: nothing
    view->winBtn->closeButton->performClick();
    view->winBtn->minitButton->performClick();
    view->zvMVfullScreenBtnHide(true);
    view->winBtn->zoomButton->performClick();
    // State 1 makes the overlay ask for a reconnect, which the main view passes on to its own
    // delegate. This is how the last entry of the list below comes about.
    view->unconnectView->changeState(1);
    // Comparing the whole list also checks what must not happen: an entry from the disabled iOS
    // key, or a second report of one click, would make it differ.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"menu", "home", "back", "close", "minimize",
                                                        "fullScreen", "reconnect"}));
}

// Phone pixels start at the top left of the upright picture, so the bottom-left corner of the area
// is (0, 1920) when upright. After one quarter turn the picture's top left lies there, giving (0,
// 0), and each further turn moves on by one corner. The centre stays at (540, 960), which catches
// an error in scale that a corner alone would miss.
TEST_F(MainViewTest, CornersAndCentreOfTheScreenMapToPhonePixels) {
    view->imageBG->setWidth(1080);
    view->imageBG->setHeight(1920);
    const double Ws = 1080, Hs = 1920;
    struct Case {
        int64_t o;
        Point bottomLeft;
    } cases[] = {{0, {0, Hs}}, {1, {0, 0}}, {2, {Ws, 0}}, {3, {Ws, Hs}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.o);
        turnTo(c.o);
        const Rect area = view->screenView->frame();
        // The point is relative to the area's own bottom-left corner, whereas mouseDown below
        // takes a position in the whole phone view. That is why the press adds area.x() and
        // area.y().
        EXPECT_EQ(view->screenPoint2PhonePoint(Point{0, 0}, area), c.bottomLeft);
        EXPECT_EQ(view->screenPoint2PhonePoint(Point{area.width() / 2, area.height() / 2}, area),
                  (Point{Ws / 2, Hs / 2}));
        // The same through a press at the screen area's bottom-left corner.
        delegate.downs.clear();
        view->mouseDown(zvtest::mouseAt(area.x(), area.y()));
        ASSERT_EQ(delegate.downs.size(), 1u);
        EXPECT_EQ(delegate.downs[0], c.bottomLeft);
        // Ends the press, so that the next orientation does not begin with the button still down.
        view->mouseUp(zvtest::mouseAt(area.x(), area.y()));
    }
    // Before the stream's size is known every point maps to (0, 0).
    view->imageBG->setWidth(0);
    view->imageBG->setHeight(0);
    EXPECT_EQ(view->screenPoint2PhonePoint(Point{10, 10}, view->screenView->frame()), (Point{0, 0}));
}

TEST_F(MainViewTest, MappingAgreesWithThePaintedPicture) {
    // A 8 x 16 picture whose top-left pixel is red: where the painter shows it, a press must
    // map to that pixel, in every orientation.
    const int Ws = 8, Hs = 16;
    std::vector<uint8_t> bytes(size_t(Ws) * Hs * 4, 0);
    // Sets the fourth byte of each pixel, leaving an opaque black picture. The next line then
    // raises the red byte of the first pixel, which is the top-left one.
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
    bytes[0] = 255;
    view->setPhoneStyle(0);
    view->imageBG->setWidth(Ws);
    view->imageBG->setHeight(Hs);
    // The overlay and the still picture share the screen area with the frame; hidden, they cannot
    // cover or tint the red pixel that is searched for.
    view->unconnectView->setHidden(true);
    view->imageScreenView->setHidden(true);
    // The frame is handed over once. The first pass paints it, and the later orientations are
    // redrawn from the view's last frame.
    view->imageBG->putScreensData(zv::ScreenFrame::fromPacked(std::move(bytes)));
    for (int64_t o : {0, 1, 2, 3}) {
        SCOPED_TRACE(o);
        turnTo(o);
        const QImage img = zvtest::renderView(view.get());
        // Sums up the positions of the red screen pixels to find the middle of the enlarged
        // picture pixel. The 0.5 takes each pixel at its centre, and the colour limits keep out
        // the orange slot badge, whose green is 128.
        double sx = 0, sy = 0, n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 40 && c.blue() < 40) sx += x + 0.5, sy += y + 0.5, n += 1;
            }
        ASSERT_GT(n, 0);
        delegate.downs.clear();
        // The image counts y from its top and the view from its bottom, so y is turned over before
        // the press.
        view->mouseDown(zvtest::mouseAt(sx / n, img.height() - sy / n));
        view->mouseUp(zvtest::mouseAt(sx / n, img.height() - sy / n));
        ASSERT_EQ(delegate.downs.size(), 1u);
        // The middle of pixel (0, 0) is (0.5, 0.5). Upright, one picture pixel is 41 view pixels
        // wide (328 / 8), so the tolerance of 0.25 allows for about 10 of them and still tells
        // neighbouring pixels apart.
        EXPECT_NEAR(delegate.downs[0].x, 0.5, 0.25);
        EXPECT_NEAR(delegate.downs[0].y, 0.5, 0.25);
        zvtest::saveScreenshot(view.get(), "phone_orientation_" + std::to_string(o));
    }
}

TEST_F(MainViewTest, PressOutsideTheScreenBelongsToTheWindow) {
    // With a stream size set, the empty lists below can be put down to where the press began.
    view->imageBG->setWidth(100);
    view->imageBG->setHeight(200);
    view->mouseDown(zvtest::mouseAt(5, 5));  // on the frame, below the screen
    EXPECT_FALSE(view->mouseDownInImageBG());
    // This point lies inside the screen area, yet nothing may be sent: the place of the press
    // decides for the whole gesture, not where the pointer is now.
    view->mouseDragged(zvtest::mouseAt(50, 50));
    view->mouseUp(zvtest::mouseAt(50, 300));
    EXPECT_TRUE(delegate.downs.empty() && delegate.drags.empty() && delegate.ups.empty());
}

TEST_F(MainViewTest, DragsInsideTheScreenReachThePhoneEveryThirdTime) {
    view->imageBG->setWidth(100);
    view->imageBG->setHeight(200);
    view->mouseDown(zvtest::mouseAt(100, 300));
    ASSERT_TRUE(view->mouseDownInImageBG());
    // The count is static, shared by all views and carried over from earlier tests, so the
    // expectation is worked out from its present value instead of from zero.
    const int32_t before = ZorvelMainView::dragCount();
    int expected = 0;
    for (int i = 1; i <= 6; ++i) {
        view->mouseDragged(zvtest::mouseAt(100 + i, 300));
        // A drag is sent when the running count is a multiple of three. Starting from 4, these are
        // i = 2 (count 6) and i = 5 (count 9). Six drags in a row hold two such counts whatever
        // the start.
        if ((before + i) % 3 == 0) ++expected;
    }
    EXPECT_EQ(int(delegate.drags.size()), expected);
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(ZorvelMainView::dragCount(), before + 6);
    // A drag that leaves the screen keeps sending; the release outside is sent too.
    for (int i = 0; i < 3; ++i) view->mouseDragged(zvtest::mouseAt(-20, 700));
    ASSERT_EQ(delegate.drags.size(), 3u);
    // Positions outside are not clamped: x = -20 in a 328 wide area with a 100 wide stream gives
    // about -6.
    EXPECT_LT(delegate.drags.back().x, 0);
    view->mouseUp(zvtest::mouseAt(-20, 700));
    ASSERT_EQ(delegate.ups.size(), 1u);
    // The area ends at y = 621, so a release at 700 lies above it and gives a negative phone y,
    // since phone pixels count down from the top.
    EXPECT_LT(delegate.ups[0].y, 0);
}

// The sign of the turn picks the code, 38 for positive and 40 for negative. Turns of 0.1 or less
// either way send nothing, the limit itself included, and a larger turn sends one code however far
// it goes: 0.2 and 0.5 give the same.
TEST_F(MainViewTest, WheelTurnsBecomeArrowKeys) {
    struct Case {
        double delta;
        std::vector<double> sent;
    } cases[] = {{0.05, {}}, {0.1, {}}, {-0.1, {}}, {0.2, {38.0}}, {0.5, {38.0}}, {-0.5, {40.0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta);
        delegate.wheels.clear();
        view->scrollWheel(zvtest::mouseAt(100, 300, c.delta));
        EXPECT_EQ(delegate.wheels, c.sent);
    }
}

TEST_F(MainViewTest, ReconnectButtonOfTheOverlayTakesRealClicks) {
    // The screen area lies above the overlay; the pointer must still reach its button.
    Window window(Rect(0, 0, 328, 660), true);
    // From here on the fixture's pointer is null and the view belongs to the window's tree, so the
    // rest of the test uses v.
    auto* v = view.release();
    window.contentView()->addSubview(v);
    // State 2 offers the reconnect button without asking for a reconnect itself, so the single
    // entry expected below must come from the click.
    v->unconnectView->changeState(2);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Button* b = v->unconnectView->buttonConnect;
    const QPoint centre = b->mapTo(&window, QPoint(b->width() / 2, b->height() / 2));
    // Sent to the window and not to the button, so that the usual search for the widget under the
    // pointer takes place. performClick would skip the very step under test.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, centre);
    EXPECT_FALSE(v->unconnectView->textViewLoading->isHidden());
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"reconnect"}));
    // A click on the screen area elsewhere still reaches the phone.
    v->imageBG->setWidth(100);
    v->imageBG->setHeight(200);
    // Qt counts from the top here: 200 down is 460 up in the phone view, within the screen area
    // (45 to 621) and well away from the button.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(164, 200));
    EXPECT_EQ(delegate.downs.size(), 1u);
    zvtest::saveScreenshot(&window, "phone_window_connecting");
}

// Leaving the phone gives the focus back to the application only when no other application has
// taken it meanwhile.
TEST_F(MainViewTest, LeavingThePhoneTakesNoFocusFromAnotherApplication) {
    struct Case {
        bool otherActive;
        bool phoneWindowActive;
    };
    for (Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.otherActive);
        Window phone(Rect(0, 0, 408, 660), true);
        auto* v = new ZorvelMainView(Rect(0, 0, 328, 660));
        v->delegate = &delegate;
        phone.contentView()->addSubview(v);
        phone.orderFront();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&phone));
        // Entering the phone activates its window. The wait makes sure this has happened, as the
        // test is about giving that focus back.
        v->mouseEntered(zvtest::mouseAt(10, 10));
        ASSERT_TRUE(zvtest::waitUntil([&] { return QApplication::activeWindow() == &phone; }, 2));
        // The focus goes away from the application: a window takes it and goes, leaving none.
        {
            QWidget stranger;
            stranger.show();
            stranger.activateWindow();
            ASSERT_TRUE(zvtest::waitUntil([&] { return QApplication::activeWindow() == &stranger; }, 2));
        }
        // Neither window may be active before the pointer leaves, otherwise the final check could
        // pass on focus left over from earlier.
        ASSERT_TRUE(zvtest::waitUntil([&] { return QApplication::activeWindow() == nullptr; }, 2));
        // Sets the answer to whether another application is active, which a test cannot arrange
        // for real. It is reset right after the exit, so that it does not reach into the next
        // case.
        desktop::setOtherApplicationActiveForTesting(c.otherActive);
        v->mouseExited(zvtest::mouseAt(-5, 10));
        desktop::setOtherApplicationActiveForTesting(std::nullopt);
        // The condition is never true, so this simply lets events run for the given time. Without
        // it, an activation that arrives late would go unnoticed in the case that expects none.
        zvtest::waitUntil([] { return false; }, 0.1);
        EXPECT_EQ(QApplication::activeWindow() == &phone, c.phoneWindowActive);
    }
}

namespace {

// The three window buttons stand out from the phone's frame on every skin and in every
// orientation: the darkest ring of each button is clearly darker than the frame around it (the
// yellow minimise button once vanished into the yellow master skin).
TEST(MainViewWindowButtons, StandOutOnEverySkin) {
    zvtest::ScopedImages images;
    // Weighted brightness from 0 for black to 255 for white. Pure yellow comes to about 226, so on
    // such a frame a button needs a ring darker than about 146.
    auto luminance = [](QRgb c) { return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c); };
    for (bool master : {false, true}) {
        for (int orientation = 0; orientation < 4; ++orientation) {
            SCOPED_TRACE(std::string(master ? "master" : "normal") + " skin, orientation " +
                         std::to_string(orientation));
            bool odd = orientation % 2;
            zv::ZorvelMainView view(zv::Rect(0, 0, odd ? 580 : 300, odd ? 300 : 580));
            // Turns one step at a time up to the wanted orientation. For 0 the loop does not run
            // and the initial layout is tested.
            for (int i = 0; i < orientation; ++i) view.rotateFrameNum(i + 1);
            view.setMainViewControl(master);
            const QImage img = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
            for (zv::Button* b :
                 {view.winBtn->closeButton, view.winBtn->minitButton, view.winBtn->zoomButton}) {
                // mapTo gives widget coordinates, counted from the top like the grabbed image, so
                // no turning over of y is needed here.
                const QRect r(b->mapTo(&view, QPoint()), b->size());
                double darkest = 255;
                for (int y = r.top(); y <= r.bottom(); ++y)
                    for (int x = r.left(); x <= r.right(); ++x)
                        darkest = std::min(darkest, luminance(img.pixel(x, y)));
                // The frame beside the button, away from the other buttons: above or beside it.
                const QPoint around =
                    odd ? QPoint(r.center().x(), r.top() - 1) : QPoint(r.center().x(), r.top() - 2);
                const double frame = luminance(img.pixel(around));
                // Without this, a frame darker than 80 would ask for a brightness below zero,
                // which no pixel has.
                if (frame < 80) continue;  // a dark frame: the lights stand out by their colour
                EXPECT_LT(darkest, frame - 80) << "button at " << r.x() << "," << r.y() << " frame " << frame;
            }
        }
    }
}

}  // namespace
