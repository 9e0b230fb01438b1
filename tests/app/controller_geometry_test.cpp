/*
 * Checks the phone window controller's geometry, key translation and window actions against worked
 * numbers. The first two tests call static functions and need no window. The others drive the
 * fixture's controller c_ and read the results back from its getters, its views and the window
 * frame, with list_ giving the state of device udid-1. GoogleTest builds a new fixture for each
 * test, so one test's zoom or rotation does not carry into the next. Screen coordinates grow
 * upwards, so a kept top edge means a constant maxY.
 */
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/KeyCodes.h"
#include "tests/app/ControllerTestSupport.h"
#include "tests/platform/HttpStub.h"
#include "tests/support/TestSupport.h"

using zv::Rect;
using zv::ZVMainViewController;

namespace {

TEST(ControllerGeometry, SizeAtConnectionKeepsTheScreensProportionAtHalfTheScreenHeight) {
    struct Case {
        int vw, vh;
        double sh, sw, w, h;
    };
    // The height is half of sh and the width follows the proportion, rounded: 1080 / 1920 * 450 =
    // 253.125 gives 253. A 2560 x 2 stream is held to 4:1, so 1800 wide, then to 1440 - 80 = 1360
    // on the narrower screen. At 1:4 the width is 112.5, rounded up to 113; 1 x 1 lands there too,
    // while 8192 x 8192 stays square.
    for (Case c : {Case{1080, 1920, 900, 1440, 253, 450}, Case{721, 1280, 900, 1440, 253, 450},
                   Case{720, 1280, 1024, 1280, 288, 512}, Case{1280, 720, 900, 1440, 800, 450},
                   // Proportions no phone has stay between 1:4 and 4:1, and the screen bounds the width.
                   Case{2560, 2, 900, 1440, 1360, 450}, Case{2560, 2, 900, 4000, 1800, 450},
                   Case{2, 2560, 900, 1440, 113, 450}, Case{1, 1, 900, 1440, 113, 450},
                   Case{8192, 8192, 1080, 1920, 540, 540}, Case{720, 1280, 0, 0, 0, 0}}) {
        zv::Size s = ZVMainViewController::sizeAtConnection(c.vw, c.vh, c.sh, c.sw);
        EXPECT_EQ(s.width, c.w) << c.vw << "x" << c.vh << " on " << c.sw << "x" << c.sh;
        EXPECT_EQ(s.height, c.h) << c.vw << "x" << c.vh << " on " << c.sw << "x" << c.sh;
    }
    // getWidth itself does not round; the whole numbers above come from sizeAtConnection.
    EXPECT_DOUBLE_EQ(ZVMainViewController::getWidth(360, 640, 450), 253.125);
    EXPECT_DOUBLE_EQ(ZVMainViewController::getWidth(240, 400, 450), 270);
    EXPECT_EQ(ZVMainViewController::getWidth(1, 0, 450), 0);  // a stream without height gives no width
}

TEST(ControllerInput, KeysTranslateByTheTable) {
    struct Case {
        int keyCode;
        const char* chars;
        bool sends;
        int type, code;
    };
    namespace vk = zv::vk;
    // The key code is looked at before the text: keypad Enter sends 13 although its character is
    // 3, and F1 sends nothing although it carries "x". Other keys send type 21 with the Unicode
    // code point, so the three UTF-8 bytes of "中" become the single code 0x4e2d, and an empty text
    // sends nothing.
    for (Case c :
         {Case{vk::Return, "\r", true, 22, 13}, Case{vk::KeypadEnter, "\x03", true, 22, 13},
          Case{vk::Space, " ", true, 22, 32}, Case{vk::Delete, "\x7f", true, 22, 8},
          Case{vk::ForwardDelete, "", true, 22, 46}, Case{vk::LeftArrow, "", true, 22, 37},
          Case{vk::RightArrow, "", true, 22, 39}, Case{vk::DownArrow, "", true, 22, 40},
          Case{vk::UpArrow, "", true, 22, 38}, Case{vk::F5, "", false, 0, 0}, Case{vk::F1, "x", false, 0, 0},
          Case{vk::A, "a", true, 21, 97}, Case{vk::A, "A", true, 21, 65},
          Case{vk::Key1, "中", true, 21, 0x4e2d}, Case{vk::A, "", false, 0, 0}}) {
        zv::KeyEvent e;
        e.keyCode = c.keyCode;
        e.characters = c.chars;
        int32_t type = 0, code = 0;
        EXPECT_EQ(ZVMainViewController::translateKey(e, type, code), c.sends) << c.keyCode;
        // For a key that sends nothing only the return value counts; type and code are not
        // compared.
        if (!c.sends) continue;
        EXPECT_EQ(type, c.type) << c.keyCode;
        EXPECT_EQ(code, c.code) << c.keyCode;
    }
}

using zvtest::ControllerWindow;

TEST_F(ControllerWindow, CreationReportsConnectingAndStartsWithTheNominalSize) {
    EXPECT_EQ(list_->getModelWithDeviceId("udid-1")->deviceState(), zv::DeviceStateConnecting);
    EXPECT_EQ(c_->width(), 330);
    EXPECT_EQ(c_->height(), 660);
    EXPECT_EQ(c_->toolHigh(), 525);
    EXPECT_EQ(c_->y(), 320);
    EXPECT_EQ(c_->mainV()->frame(), Rect(0, 0, 330, 660));
    EXPECT_EQ(c_->toolV()->frame(), Rect(330, 105, 60, 525));
    EXPECT_FALSE(c_->toolV()->powerBtn->isEnabled());
    EXPECT_EQ(c_->mainV()->textF->text(), "1");
    EXPECT_EQ(c_->phoneVCSizeDict(), list_->getPhoneVCSizeDictWithDeviceId("udid-1"));
}

TEST_F(ControllerWindow, ZoomOutStepsFollowTheTableAndKeepTheTopLeftCorner) {
    struct Step {
        double w, h, th, y;
    };
    // Each step divides the previous rounded width, height and y by 1.1 and rounds again: 330
    // gives 300, then 272.7 gives 273, then 248. Dividing the first size by a power of 1.1 would
    // drift from this table. The tool height instead drops by 6 a step.
    const Step steps[] = {{300, 600, 519, 291}, {273, 545, 513, 265}, {248, 495, 507, 241},
                          {225, 450, 501, 219}, {205, 409, 495, 199}, {186, 372, 489, 181},
                          {169, 338, 483, 165}, {154, 307, 477, 150}};
    int i = 0;
    for (const Step& s : steps) {
        // Read anew at each step, since the corner must hold against the step before.
        Rect before = c_->window()->frame();
        c_->toolNarrowActMouseFollow(false);
        ++i;
        EXPECT_EQ(c_->width(), s.w) << "step " << i;
        EXPECT_EQ(c_->height(), s.h) << "step " << i;
        EXPECT_EQ(c_->toolHigh(), s.th) << "step " << i;
        EXPECT_EQ(c_->y(), s.y) << "step " << i;
        EXPECT_EQ(c_->changeSizeTime(), -i);
        // The window is 80 points larger than the phone both ways but never lower than 525, which
        // leaves room for the tool bar.
        double h = std::max(525.0, s.h + 80);
        expectWindow(before.x(), before.maxY() - h, s.w + 80, h);
        // True from the fifth step on, where 409 + 80 = 489. The phone view then starts at 525 -
        // 489 = 36, and the tool view's frame stays 525 high although toolHigh() goes on
        // shrinking.
        if (s.h + 80 < 525) {
            EXPECT_EQ(c_->mainV()->frame(), Rect(0, 525 - (s.h + 80), s.w, s.h + 80)) << "step " << i;
            EXPECT_EQ(c_->toolV()->frame(), Rect(s.w, -10, 60, 525)) << "step " << i;
        }
    }
    EXPECT_EQ(c_->mainV()->frame().y(), 525 - (307 + 80));
    auto dict = c_->phoneVCSizeDict();
    // Sizes are kept as text with six decimals, so a changed number format would fail here.
    EXPECT_EQ((*dict)["width"], "154.000000");
    EXPECT_EQ((*dict)["height"], "307.000000");
}

// changeSizeTime counts steps out as negative and steps in as positive, so one of each must end at
// 0 with the starting size.
TEST_F(ControllerWindow, ZoomInUndoesZoomOut) {
    c_->toolNarrowActMouseFollow(false);
    c_->toolEnlargeActMouseFollow(false);
    EXPECT_EQ(c_->width(), 330);
    EXPECT_EQ(c_->height(), 660);
    EXPECT_EQ(c_->toolHigh(), 525);
    EXPECT_EQ(c_->y(), 320);
    EXPECT_EQ(c_->changeSizeTime(), 0);
}

TEST_F(ControllerWindow, RotationLaysThePhoneOnItsSide) {
    // Turning moves the window 150 points left, half of the 600 - 300 difference in width;
    // starting at x = 300 keeps its left edge at 150.
    c_->window()->setFrameOrigin(zv::Point{300, 50});
    c_->toolNarrowActMouseFollow(false);
    Rect f = c_->window()->frame();
    ASSERT_NEAR(f.width(), 380, 1);
    ASSERT_NEAR(f.height(), 680, 1);
    c_->toolRotateActMouseFollow(false);
    EXPECT_EQ(c_->rotateTime(), 1);
    EXPECT_EQ(c_->width(), 600);
    EXPECT_EQ(c_->height(), 300);
    // The phone view is 600 + 80 wide and sits 525 - 300 = 225 from the window's other edge.
    EXPECT_EQ(c_->mainV()->frame(), Rect(0, 225, 680, 300));
    expectWindow(f.x() - 150, f.y() - 25.5, 760, 525);
}

TEST_F(ControllerWindow, HidingTheToolBarNarrowsTheWindow) {
    c_->toolNarrowActMouseFollow(false);
    c_->toolActIsHidden(true);
    // The width does not have to change at once, so the test polls; the wait's result is ignored
    // because the check below reports the width reached.
    zvtest::waitUntil([&] { return std::abs(c_->window()->frame().width() - 300) < 1; }, 3);
    EXPECT_NEAR(c_->window()->frame().width(), 300, 1);
    c_->toolActIsHidden(false);
    zvtest::waitUntil([&] { return std::abs(c_->window()->frame().width() - 380) < 1; }, 3);
    EXPECT_NEAR(c_->window()->frame().width(), 380, 1);
}

TEST_F(ControllerWindow, PackUpHidesAndShowsTheToolBar) {
    // The value true means packed up, the opposite of toolBtnState, which is true while the tool
    // bar shows.
    zv::NotificationCenter::defaultCenter().post(zv::kPackUpNotification, zv::NotifValue{true});
    EXPECT_FALSE(c_->mainV()->toolBtnState());
    zv::NotificationCenter::defaultCenter().post(zv::kPackUpNotification, zv::NotifValue{false});
    EXPECT_TRUE(c_->mainV()->toolBtnState());
}

TEST_F(ControllerWindow, CloseHidesTheWindowAndPostsCloseWindow) {
    std::vector<std::string> closed;
    auto token = zv::NotificationCenter::defaultCenter().addObserver(this, zv::kCloseWindowNotification,
                                                                     [&](const zv::Notification& n) {
                                                                         closed.push_back(n.objectString());
                                                                         // The observer hands the notification on to the
                                                                         // list, after which the row is expected to be Ready.
                                                                         list_->closeWindow(n);
                                                                     });
    c_->closeAct();
    // The observer refers to the local vector, so it has to go before the test returns.
    zv::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_FALSE(c_->window()->isVisible());
    EXPECT_EQ(closed, std::vector<std::string>({"udid-1"}));
    EXPECT_EQ(list_->getModelWithDeviceId("udid-1")->deviceState(), zv::DeviceStateReady);
    EXPECT_FALSE(c_->disconnectStyle());
}

TEST_F(ControllerWindow, BlinkShowsTheMasterLookFourTimesThenTheTrueLook) {
    std::vector<bool> looks;
    c_->beSelected();
    looks.push_back(c_->mainV()->isMainControl());
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            // Only changes are recorded, so the polling rate does not alter the sequence as long
            // as each look outlasts one poll.
            if (looks.size() < 5 && looks.back() != c_->mainV()->isMainControl())
                looks.push_back(c_->mainV()->isMainControl());
            return looks.size() == 4;
        },
        5));
    EXPECT_EQ(looks, std::vector<bool>({true, false, true, false}));
    // A condition that is never true makes this a plain wait of 0.8 seconds, time for a surplus
    // blink to end before the final look is checked.
    zvtest::waitUntil([] { return false; }, 0.8);
    EXPECT_FALSE(c_->mainV()->isMainControl());
}

}  // namespace
