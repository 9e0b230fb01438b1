// Where the phone windows stand: slot by slot along the top row, the wrap to the second row and
// back, the line-up of the phone list, the tool bars folded away together, and windows that
// stay on the screen through zoom steps and quarter turns.
#include <gtest/gtest.h>

#include "phone_window/PhoneWindowNotifications.h"
#include "platform/NotificationCenter.h"
#include "tests/app/ControllerTestSupport.h"

using zv::Rect;
using zvtest::ControllerWindow;

namespace {

double dictValue(const zv::PhoneVCSizeDict& d, const char* key) { return std::stod(d->at(key)); }

class Placement : public ControllerWindow {
  protected:
    // Twelve windows of the creation size (410 x 660, W 330, a screen area 576 high), placed in
    // slot order as they open.
    void openTwelve() {
        for (int i = 2; i <= 12; ++i) addPhone("udid-" + std::to_string(i));
        for (const auto& c : phones_) c->setMainViewLocation(std::to_string(c->grade()));
    }
};

TEST_F(Placement, TwelveSlotsOnTwoScreens) {
    struct Slot {
        double x, rowY;  // the slot position of the placement dictionary
        double windowY;  // where the window stands: its top on the screen, its bottom too
    };
    struct ScreenCase {
        double w, h;
        std::vector<Slot> places;
    };
    // Each window stands right of the previous one and its tool bar: 330 + 80 = 410 apart.
    // 1440 x 900: rows of three at y = 900 − 576 = 324 and, wrapped, 900 − 2 × (576 + 95) = −442;
    // the seventh slot wraps from the second row back to the top one.
    const ScreenCase narrow{1440,
                            900,
                            {{0, 324, 240},
                             {410, 324, 240},
                             {820, 324, 240},
                             {0, -442, 0},
                             {410, -442, 0},
                             {820, -442, 0},
                             {0, 324, 240},
                             {410, 324, 240},
                             {820, 324, 240},
                             {0, -442, 0},
                             {410, -442, 0},
                             {820, -442, 0}}};
    // 1920 x 1080: rows of four at 504 and 1080 − 1342 = −262.
    const ScreenCase wide{1920,
                          1080,
                          {{0, 504, 420},
                           {410, 504, 420},
                           {820, 504, 420},
                           {1230, 504, 420},
                           {0, -262, 0},
                           {410, -262, 0},
                           {820, -262, 0},
                           {1230, -262, 0},
                           {0, 504, 420},
                           {410, 504, 420},
                           {820, 504, 420},
                           {1230, 504, 420}}};
    bool first = true;
    for (const ScreenCase* screen : {&narrow, &wide}) {
        SCOPED_TRACE(screen->w);
        zv::setMainScreenSizeForTesting(zv::Size{screen->w, screen->h});
        if (first) openTwelve();
        first = false;
        for (const auto& c : phones_) c->setMainViewLocation(std::to_string(c->grade()));
        ASSERT_EQ(phones_.size(), 12u);
        for (size_t i = 0; i < phones_.size(); ++i) {
            SCOPED_TRACE("slot " + std::to_string(i + 1));
            const auto& c = phones_[i];
            ASSERT_EQ(c->grade(), static_cast<int64_t>(i + 1));
            const Slot& s = screen->places[i];
            EXPECT_EQ(dictValue(c->phoneVCSizeDict(), "x"), s.x);
            EXPECT_EQ(dictValue(c->phoneVCSizeDict(), "y"), s.rowY);
            EXPECT_EQ(c->phoneVCSizeDict()->at("width"), "330.000000");
            expectWindow(s.x, s.windowY, 410, 660, c.get());
        }
    }
}

TEST_F(Placement, EdgeCasesOfTheSlotPositions) {
    zv::setMainScreenSizeForTesting(zv::Size{1440, 900});
    auto second = addPhone("udid-2");
    auto& dict1 = *c_->phoneVCSizeDict();
    auto& dict2 = *second->phoneVCSizeDict();

    // Slot 2 beside slot 1 and its tool bar, taking over its row unchanged.
    dict1 = {{"x", "0.000000"}, {"y", "240.000000"}, {"width", "253.000000"}, {"height", "450.000000"}};
    second->setMainViewLocation("2");
    EXPECT_EQ(dict2["x"], "333.000000");
    EXPECT_EQ(dict2["y"], "240.000000");
    expectWindow(333, 240, 410, 660, second.get());

    // Beside a phone on its side, whose window is its width and twice the tool bar's room.
    dict1 = {{"x", "0.000000"}, {"y", "240.000000"}, {"width", "450.000000"}, {"height", "253.000000"}};
    second->setMainViewLocation("2");
    EXPECT_EQ(dict2["x"], "610.000000");

    // The previous window not placed yet: its zeros put this one at the bottom-left corner.
    dict1 = {{"x", "0"}, {"y", "0"}, {"width", "0"}, {"height", "0"}};
    second->setMainViewLocation("2");
    EXPECT_EQ(dict2["x"], "0.000000");
    EXPECT_EQ(dict2["y"], "0.000000");

    // No lower slot has a dictionary: the top row, at x 0.
    list_->removeDicFromPhoneVCSizeDict("udid-1");
    second->setMainViewLocation("2");
    EXPECT_EQ(dict2["x"], "0.000000");
    EXPECT_EQ(dict2["y"], "324.000000");

    // A window that would not fit whole, its tool bar included, wraps to the second row: after a
    // window at 900, 253 wide, this one (380 wide) would end at 900 + 333 + 380 > 1440.
    list_->addDicToPhoneVCSizeDict("udid-1");
    *list_->getPhoneVCSizeDictWithDeviceId("udid-1") = {
        {"x", "900.000000"}, {"y", "324.000000"}, {"width", "253.000000"}, {"height", "450.000000"}};
    second->toolNarrowActMouseFollow(false);  // W 300, a window 380 wide
    second->setMainViewLocation("2");
    double sh = second->mainV()->screenView->frame().height();
    EXPECT_EQ(dictValue(second->phoneVCSizeDict(), "x"), 0);
    EXPECT_EQ(dictValue(second->phoneVCSizeDict(), "y"), 900 - 2 * sh - 190);
    EXPECT_GE(second->window()->frame().y(), 0) << "the window's bottom left the screen";

    // The grade label takes the small font from 10 on.
    double own = c_->mainV()->textF->fontSize();
    c_->setMainViewGrade("9");
    EXPECT_EQ(c_->mainV()->textF->fontSize(), own);
    c_->setMainViewGrade("10");
    EXPECT_EQ(c_->mainV()->textF->fontSize(), 6);
}

// The line-up: streaming phones go upright and to the smallest zoom of all, the master's steps are
// not repeated on the others, a phone that does not stream keeps its turn and size, and every
// window is placed again by its slot.
TEST_F(Placement, LineUpBringsStreamingPhonesUprightToOneSize) {
    zv::setMainScreenSizeForTesting(zv::Size{1920, 1080});
    auto b = addPhone("udid-2");
    auto idle = addPhone("udid-3");
    for (const auto& c : {c_, b}) c->mainV()->unconnectView->setHidden(true);  // streaming
    c_->toolV()->rotateActMouseFollow(false);
    b->toolV()->narrowActMouseFollow(false);
    b->toolV()->narrowActMouseFollow(false);
    b->toolV()->rotateActMouseFollow(false);
    b->toolV()->rotateActMouseFollow(false);
    b->toolV()->rotateActMouseFollow(false);
    idle->toolV()->rotateActMouseFollow(false);
    c_->setMainControl(true);
    std::vector<std::string> announced;
    auto watch = zv::NotificationCenter::defaultCenter().addObserver(
        this, zv::kDeviceControlRotateNotification,
        [&](const zv::Notification& n) { announced.push_back(n.objectString()); });

    list_->layout();
    zv::NotificationCenter::defaultCenter().removeObserver(watch);

    EXPECT_TRUE(announced.empty()) << "the master's line-up steps were announced";
    EXPECT_TRUE(c_->isMainControl());
    for (const auto& c : {c_, b}) {
        SCOPED_TRACE(c->deviceId());
        EXPECT_EQ(c->rotateTime(), 0);
        EXPECT_EQ(c->changeSizeTime(), -2);
        EXPECT_EQ(c->toolV()->rotateTime(), 0);
        EXPECT_EQ(c->toolV()->changeSizeTime(), 6);
        EXPECT_EQ(c->width(), 273);
        EXPECT_EQ(c->height(), 545);
    }
    EXPECT_EQ(idle->rotateTime(), 1);
    EXPECT_EQ(idle->changeSizeTime(), 0);
    // Placed by slot: slot 1 at x 0, then each beside the one before and its tool bar.
    EXPECT_EQ(dictValue(c_->phoneVCSizeDict(), "x"), 0);
    EXPECT_EQ(dictValue(b->phoneVCSizeDict(), "x"), 353);
    EXPECT_EQ(dictValue(idle->phoneVCSizeDict(), "x"), 706);
    double previousRight = 0;
    for (const auto& c : {c_, b, idle}) {
        Rect f = c->window()->frame();
        EXPECT_LE(f.maxY(), 1080) << c->deviceId();
        EXPECT_EQ(f.x(), dictValue(c->phoneVCSizeDict(), "x")) << c->deviceId();
        EXPECT_GE(f.x(), previousRight) << c->deviceId() << " lies over the window before it";
        previousRight = f.maxX();
    }
}

TEST_F(Placement, PackUpFoldsEveryToolBarAwayAndBack) {
    auto b = addPhone("udid-2");
    b->toolRotateActMouseFollow(false);  // on its side: 80 points of frame stay
    double upright = c_->width(), lying = b->width();
    // As the phone list's hide/show button posts it.
    zv::NotificationCenter::defaultCenter().post(zv::kPackUpNotification, zv::NotifValue{true});
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            return c_->window()->frame().width() == upright && b->window()->frame().width() == lying + 80;
        },
        3));
    zv::NotificationCenter::defaultCenter().post(zv::kPackUpNotification, zv::NotifValue{false});
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            return c_->window()->frame().width() == upright + 80 &&
                   b->window()->frame().width() == lying + 160;
        },
        3));
}

// Quarter turns and zoom steps keep the window on the screen, and turns that undo each other
// bring it back to the very same place.
TEST_F(Placement, WindowsStayOnTheScreenThroughTurnsAndZoom) {
    zv::setMainScreenSizeForTesting(zv::Size{1440, 900});
    c_->toolNarrowActMouseFollow(false);
    c_->toolNarrowActMouseFollow(false);
    c_->toolNarrowActMouseFollow(false);  // W 248: a half-point step on every turn
    c_->setMainViewLocation("1");
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    const Rect start = c_->window()->frame();
    EXPECT_EQ(start.x(), 0);
    EXPECT_LE(start.maxY(), 900);
    auto onScreen = [&](const char* what, int step) {
        EXPECT_TRUE(zvtest::waitForSettledWindows()) << what << " " << step;
        Rect f = c_->window()->frame();
        EXPECT_GE(f.x(), 0) << what << " " << step;
        EXPECT_GE(f.y(), 0) << what << " " << step;
        EXPECT_LE(f.maxX(), 1440) << what << " " << step;
        EXPECT_LE(f.maxY(), 900) << what << " " << step;
    };
    for (int turn = 1; turn <= 8; ++turn) {
        c_->toolRotateActMouseFollow(false);
        onScreen("turn", turn);
        if (turn % 4 == 0) {
            EXPECT_EQ(c_->window()->frame(), start) << "after " << turn << " turns";
        }
    }
    for (int i = 1; i <= 4; ++i) {
        c_->toolEnlargeActMouseFollow(false);
        onScreen("zoom in", i);
    }
    c_->toolRotateActMouseFollow(false);
    onScreen("turn while large", 1);
    for (int i = 1; i <= 4; ++i) {
        c_->toolNarrowActMouseFollow(false);
        onScreen("zoom out", i);
    }
    for (int turn = 1; turn <= 3; ++turn) {
        c_->toolRotateActMouseFollow(false);
        onScreen("turn back", turn);
    }

    // A window the user moved away turns from where it was put.
    c_->window()->setFrameOrigin(zv::Point{600, 100});
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    Rect moved = c_->window()->frame();
    for (int turn = 1; turn <= 4; ++turn) {
        c_->toolRotateActMouseFollow(false);
        ASSERT_TRUE(zvtest::waitForSettledWindows());
    }
    EXPECT_EQ(c_->window()->frame(), moved);
}

}  // namespace
