// A phone window in and out of full screen: the phone's frame inside the screen, zoom and
// rotation in full screen, the size it comes back with, the black surround, the menu bar, and
// the pointer that follows a pressed tool button outside full screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <optional>

#include "phone_window/PhoneWindowNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "tests/app/ControllerTestSupport.h"
#include "tests/app/ViewTestSupport.h"

using zv::Rect;
using zvtest::ControllerWindow;

namespace {

class FullScreen : public ControllerWindow {
  protected:
    void SetUp() override {
        ControllerWindow::SetUp();
        zv::NotificationCenter::defaultCenter().addObserver(
            this, zv::kWindowDidExitFullScreenNotification,
            [this](const zv::Notification&) { ++exitCount_; });
        c_->window()->setFrame(Rect(200, 100, 410, 740));
        c_->toolNarrowActMouseFollow(false);  // W 300, H 600: the numbers of the examples
        ASSERT_TRUE(zvtest::waitForSettledWindows());
        before_ = c_->window()->frame();
        ASSERT_NEAR(before_.width(), 380, 1);
        ASSERT_NEAR(before_.height(), 680, 1);
    }
    void TearDown() override {
        // Every observer a test added, also those of a test that ended early.
        zv::NotificationCenter::defaultCenter().removeObserver(this);
        ControllerWindow::TearDown();
    }
    void enter() {
        c_->fullScreenAct();
        ASSERT_TRUE(c_->fullState());
        ASSERT_TRUE(zvtest::waitForSettledWindows()) << "the window did not fill the screen";
    }
    // Leaves as the window-button group's zoom button does, and waits for the end of full screen,
    // which is announced later, and for the window manager to have given the window its size.
    void leave() {
        int before = exitCount_;
        c_->winBtnV()->zoomButton->performClick();
        ASSERT_FALSE(c_->fullState());
        ASSERT_TRUE(zvtest::waitUntil([&] { return exitCount_ > before; }, 5)) << "the end was not announced";
        ASSERT_TRUE(zvtest::waitForSettledWindows()) << "the window manager left the window elsewhere";
    }
    Rect before_;
    int exitCount_ = 0;
};

TEST_F(FullScreen, ThePhoneFillsTheScreenAndShrinksAboutItsCentre) {
    c_->setMainControl(true);
    enter();
    EXPECT_TRUE(c_->window()->isFullScreen());
    EXPECT_FALSE(c_->isMainControl());
    EXPECT_FALSE(zv::Application::shared().menuBarVisible());
    EXPECT_EQ(c_->window()->contentView()->frame(), Rect(0, 0, 1440, 900));
    EXPECT_EQ(c_->toolV()->frame(), Rect(1380, 390, 60, 525));
    EXPECT_FALSE(c_->winBtnV()->isHidden());
    EXPECT_EQ(c_->winBtnV()->frame(), Rect(20, 860, 300, 60));
    EXPECT_FALSE(c_->winBtnV()->fullScreenBtnState());
    EXPECT_TRUE(c_->winBtnV()->zoomButton->isEnabled());

    struct Step {
        void (zv::ZVMainViewController::*act)(bool);
        Rect phone;
    };
    using C = zv::ZVMainViewController;
    const Step steps[] = {
        {nullptr, Rect(490, 10, 440, 880)},
        {&C::toolEnlargeActMouseFollow, Rect(490, 10, 440, 880)},  // already at full size
        {&C::toolNarrowActMouseFollow, Rect(510, 50, 400, 800)},
        {&C::toolNarrowActMouseFollow,
         Rect((1420 - 440 / 1.21) / 2, (900 - 880 / 1.21) / 2, 440 / 1.21, 880 / 1.21)},
        {&C::toolEnlargeActMouseFollow, Rect(510, 50, 400, 800)},
        {&C::toolEnlargeActMouseFollow, Rect(490, 10, 440, 880)},
        {&C::toolRotateActMouseFollow, Rect(240, 210, 960, 480)},
    };
    int i = 0;
    for (const Step& s : steps) {
        if (s.act) (c_.get()->*s.act)(false);
        Rect f = c_->mainV()->frame();
        EXPECT_NEAR(f.x(), s.phone.x(), 1) << "step " << i;
        EXPECT_NEAR(f.y(), s.phone.y(), 1) << "step " << i;
        EXPECT_NEAR(f.width(), s.phone.width(), 1) << "step " << i;
        EXPECT_NEAR(f.height(), s.phone.height(), 1) << "step " << i;
        ++i;
    }
    // Nothing outside the phone view changed meanwhile.
    EXPECT_EQ(c_->changeSizeTime(), -1);
    EXPECT_EQ(c_->toolHigh(), 519);
    EXPECT_EQ(c_->toolV()->frame(), Rect(1380, 390, 60, 525));
}

TEST_F(FullScreen, LeavingGivesBackTheWindowAsItWas) {
    c_->setMainControl(true);
    c_->toolV()->narrowActMouseFollow(false);  // tool bar level 5
    c_->toolEnlargeActMouseFollow(false);
    before_ = c_->window()->frame();
    enter();
    c_->toolNarrowActMouseFollow(false);
    c_->toolNarrowActMouseFollow(false);
    leave();
    EXPECT_FALSE(c_->window()->isFullScreen());
    EXPECT_TRUE(c_->window()->isVisible());
    EXPECT_TRUE(zv::Application::shared().menuBarVisible());
    EXPECT_TRUE(c_->isMainControl());
    EXPECT_TRUE(c_->winBtnV()->isHidden());
    EXPECT_TRUE(c_->winBtnV()->fullScreenBtnState());
    EXPECT_EQ(c_->toolV()->changeSizeTime(), 5);
    EXPECT_EQ(c_->rotateTime(), 0);
    EXPECT_EQ(c_->width(), 300);
    EXPECT_EQ(c_->height(), 600);
    EXPECT_EQ(c_->mainV()->frame(), Rect(0, 0, 300, 680));
    expectWindow(c_->window()->frame().x(), c_->window()->frame().y(), 380, 680);
}

// A quarter turn made in full screen is there after leaving it, with the size the same turn
// gives outside full screen.
TEST_F(FullScreen, ARotationMadeInFullScreenStaysWithTheRotatedSize) {
    enter();
    c_->toolRotateActMouseFollow(false);
    leave();
    EXPECT_EQ(c_->rotateTime(), 1);
    EXPECT_EQ(c_->width(), 600);
    EXPECT_EQ(c_->height(), 300);
    Rect afterFullScreen = c_->window()->frame();
    Rect phone = c_->mainV()->frame();

    auto other = addPhone("udid-2");
    other->window()->setFrame(Rect(200, 100, 410, 740));
    other->toolNarrowActMouseFollow(false);
    other->toolRotateActMouseFollow(false);
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    EXPECT_EQ(afterFullScreen.size, other->window()->frame().size);
    EXPECT_EQ(phone, other->mainV()->frame());
    EXPECT_NEAR(afterFullScreen.width(), 760, 1);
    EXPECT_NEAR(afterFullScreen.height(), 525, 1);
}

TEST_F(FullScreen, TheSurroundIsBlackOnlyInFullScreen) {
    enter();
    QImage shot = zvtest::renderView(c_->window());
    EXPECT_EQ(zvtest::pixelAt(shot, 100, 300), QColor(Qt::black));
    EXPECT_EQ(zvtest::pixelAt(shot, 20, 500), QColor(Qt::black));
    leave();
    shot = zvtest::renderView(c_->window());
    EXPECT_EQ(zvtest::pixelAt(shot, shot.width() - 2, 2).alpha(), 0) << "outside the phone is see-through";
}

// Closing in full screen leaves it and hides the window for good; a window closed outside full
// screen and shown again comes back after a full screen of its own. A window manager that gets to
// the request to leave full screen only after the close (a busy desktop) answers the hidden window
// late; the window shown again still comes back out of full screen, with its size, and fills the
// screen again.
TEST_F(FullScreen, AWindowShownAgainAfterACloseStaysAfterFullScreen) {
    auto closed = zv::NotificationCenter::defaultCenter().addObserver(
        this, zv::kCloseWindowNotification, [&](const zv::Notification& n) { list_->closeWindow(n); });
    struct Case {
        const char* what;
        bool busyWhileClosing;
        bool busyWhileShowingAgain;
        bool markLeftOnTheHiddenWindow;
    };
    const Case cases[] = {
        {"a busy desktop while the window closes", true, false, false},
        {"a busy desktop while the window closes and shows again", true, true, false},
        {"a manager that left the full-screen mark on the hidden window", false, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        enter();
        const int exits = exitCount_;
        {
            std::optional<zvtest::HeldUpWindowManager> busy;
            if (k.busyWhileClosing) busy.emplace();
            c_->closeAct();
            EXPECT_FALSE(c_->fullState());
            EXPECT_TRUE(zvtest::waitUntil([&] { return exitCount_ == exits + 1; }, 5));
            EXPECT_TRUE(zvtest::waitUntil([&] { return !c_->window()->isVisible(); }, 5));
            if (!k.busyWhileShowingAgain) {
                busy.reset();
                ASSERT_TRUE(zvtest::waitForSettledWindows());  // the manager has answered all
            }
            if (k.markLeftOnTheHiddenWindow) zvtest::markFullScreenAsTheManagerDoes(c_->window());
            c_->closeAct();
            EXPECT_FALSE(c_->window()->isVisible());
            c_->setIsStop(false);
            EXPECT_TRUE(c_->window()->isVisible());
        }
        ASSERT_TRUE(zvtest::waitForSettledWindows()) << "the window did not come back as it was";
        EXPECT_EQ(c_->window()->frame().size, before_.size);
        enter();
        leave();
        EXPECT_TRUE(c_->window()->isVisible()) << "the window went away after full screen";
    }
    zv::NotificationCenter::defaultCenter().removeObserver(closed);
}

TEST_F(FullScreen, ThePointerFollowsThePressedButtonOutsideFullScreen) {
    struct Case {
        void (zv::ZVMainViewController::*act)(bool);
        double offsetBelowTop;  // from the window's new top edge, with the new TH
    };
    using C = zv::ZVMainViewController;
    // Upright: zoom out TH − 360, zoom in TH − 395, a turn back upright TH − 425; on its side
    // zoom in 110 and a turn 65.
    const Case upright[] = {{&C::toolNarrowActMouseFollow, -360}, {&C::toolEnlargeActMouseFollow, -395}};
    for (const Case& k : upright) {
        (c_.get()->*k.act)(true);
        ASSERT_TRUE(zvtest::waitForSettledWindows());
        Rect f = c_->window()->frame();
        zv::Point p = zv::pointerLocation();
        EXPECT_NEAR(p.x, f.x() + c_->toolV()->frame().x() + 30, 1);
        EXPECT_NEAR(p.y, 900 - f.maxY() + c_->toolHigh() + k.offsetBelowTop, 1);
    }
    c_->toolRotateActMouseFollow(true);
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    Rect f = c_->window()->frame();
    EXPECT_NEAR(zv::pointerLocation().y, 900 - f.maxY() + 65, 1);
    c_->toolEnlargeActMouseFollow(true);
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    f = c_->window()->frame();
    EXPECT_NEAR(zv::pointerLocation().y, 900 - f.maxY() + 110, 1);
    EXPECT_NEAR(zv::pointerLocation().x, f.x() + c_->toolV()->frame().x() + 30, 1);

    // In full screen the steps move nothing.
    enter();
    zv::Point still = zv::pointerLocation();
    c_->toolNarrowActMouseFollow(true);
    c_->toolRotateActMouseFollow(true);
    EXPECT_EQ(zv::pointerLocation().x, still.x);
    EXPECT_EQ(zv::pointerLocation().y, still.y);
}

}  // namespace
