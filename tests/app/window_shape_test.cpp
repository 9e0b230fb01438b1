// A phone window on a screen without a compositing manager takes the shape of the phone it draws.
// The shape must follow every change of the window's layout (turns, zoom steps, the tool bar
// folded away and back, views moved inside it, full screen in and out), and on a bare X server
// without a window manager full screen must cover the screen and come back shaped. These tests
// run offscreen and once more on such an X server (CTest NoWindowManager.PhoneWindowShape).
#include <gtest/gtest.h>

#include <QRegion>
#include <filesystem>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/Image.h"
#include "tests/app/ControllerTestSupport.h"

using zv::Rect;

namespace {

// The phone's skins and the tool bar's pictures: what the window draws makes its shape.
class WindowShape : public zvtest::ControllerWindowWithPictures {
  protected:
    void SetUp() override {
        zv::desktop::setCompositorRunningForTesting(false);
        ControllerWindow::SetUp();
    }
    void TearDown() override {
        ControllerWindow::TearDown();
        zv::desktop::setCompositorRunningForTesting(std::nullopt);
        zv::Image::clearCache();
    }
    // Points well inside the phone view (near each of its four sides) and the middle of the tool
    // bar, in the window's pixels.
    std::vector<QPoint> mustBeInside(bool toolBar) const {
        zv::ZorvelBaseWindow* w = c_->window();
        std::vector<QPoint> points;
        const QRect phone(c_->mainV()->mapTo(w, QPoint()), c_->mainV()->size());
        const int inset = 50;
        points.push_back(QPoint(phone.center().x(), phone.top() + inset));
        points.push_back(QPoint(phone.center().x(), phone.bottom() - inset));
        points.push_back(QPoint(phone.left() + inset, phone.center().y()));
        points.push_back(QPoint(phone.right() - inset, phone.center().y()));
        if (toolBar) {
            const QRect tools(c_->toolV()->mapTo(w, QPoint()), c_->toolV()->size());
            points.push_back(tools.center());
        }
        return points;
    }
    // Waits until the window's shape holds every one of these points, and is the very shape the
    // layout now in force gives (an earlier, larger one would hold them too); tells which it misses.
    void expectShapeHolds(const std::vector<QPoint>& points, const std::string& step) {
        zv::ZorvelBaseWindow* w = c_->window();
        auto holds = [&] {
            if (w->mask().isEmpty()) return false;
            for (const QPoint& p : points)
                if (!w->mask().contains(p)) return false;
            return true;
        };
        // The window takes its new shape on the main queue, after the step: what the step queued
        // there runs first.
        auto queued = std::make_shared<bool>(false);
        zv::dispatch::mainQueue()->async([queued] { *queued = true; });
        ASSERT_TRUE(zvtest::waitUntil([&] { return *queued; })) << step;
        if (zvtest::waitUntil(holds, 3)) {
            const QRegion inForce = w->mask();
            w->updateShape();
            EXPECT_EQ(w->mask(), inForce) << step << ": the shape in force is not the one of the layout";
            return;
        }
        const QRect box = w->mask().boundingRect();
        for (const QPoint& p : points)
            EXPECT_TRUE(w->mask().contains(p))
                << step << ": (" << p.x() << ", " << p.y() << ") of a " << w->width() << "x" << w->height()
                << " window lies outside its shape " << box.width() << "x" << box.height() << "+" << box.x()
                << "+" << box.y();
    }
};

// Every layout step, one after the other: each one's shape must hold the whole phone and, while
// it is shown, the tool bar.
TEST_F(WindowShape, FollowsEveryChangeOfTheLayout) {
    using C = zv::ZVMainViewController;
    struct Step {
        const char* name;
        void (*act)(C&);
        bool toolBar;
    };
    const Step steps[] = {
        {"as created", [](C&) {}, true},
        {"zoom out", [](C& c) { c.toolNarrowActMouseFollow(false); }, true},
        {"quarter turn", [](C& c) { c.toolRotateActMouseFollow(false); }, true},
        {"zoom in while on its side", [](C& c) { c.toolEnlargeActMouseFollow(false); }, true},
        {"zoom in", [](C& c) { c.toolEnlargeActMouseFollow(false); }, true},
        {"second turn", [](C& c) { c.toolRotateActMouseFollow(false); }, true},
        {"tool bar folded away", [](C& c) { c.toolActIsHidden(true); }, false},
        {"tool bar shown again", [](C& c) { c.toolActIsHidden(false); }, true},
        {"tool bar moved inside the window",
         [](C& c) {
             Rect f = c.toolV()->frame();
             c.toolV()->setFrame(Rect(f.x(), f.y() - 20, f.width(), f.height()));
         },
         true},
        {"third and fourth turn",
         [](C& c) {
             c.toolRotateActMouseFollow(false);
             c.toolRotateActMouseFollow(false);
         },
         true},
    };
    for (const Step& s : steps) {
        s.act(*c_);
        ASSERT_TRUE(zvtest::waitForSettledWindows()) << s.name;
        expectShapeHolds(mustBeInside(s.toolBar), s.name);
    }
}

// Full screen has the whole screen; the window comes back from it with its shape, so nothing of
// it shows black.
TEST_F(WindowShape, FullScreenCoversTheScreenAndTheShapeComesBack) {
    c_->fullScreenAct();
    ASSERT_TRUE(zvtest::waitForSettledWindows()) << "the window did not cover the screen";
    EXPECT_EQ(c_->window()->frame(), Rect(0, 0, 1440, 900));
    EXPECT_TRUE(c_->window()->mask().isEmpty());
    // The phone stands in the middle of the window, the tool bar at its right edge.
    const QRect phone(c_->mainV()->mapTo(c_->window(), QPoint()), c_->mainV()->size());
    EXPECT_TRUE(c_->window()->rect().contains(phone))
        << phone.x() << "," << phone.y() << " " << phone.width() << "x" << phone.height() << " in "
        << c_->window()->width() << "x" << c_->window()->height();
    EXPECT_GT(phone.height(), 800);
    c_->winBtnV()->zoomButton->performClick();
    ASSERT_FALSE(c_->fullState());
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    EXPECT_LT(c_->window()->frame().width(), 1440);
    expectShapeHolds(mustBeInside(true), "after full screen");
    EXPECT_FALSE(c_->window()->mask().contains(QPoint(c_->window()->width() - 2, 2)))
        << "the corner beside the tool bar should be cut away";
}

}  // namespace
