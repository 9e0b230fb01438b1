// Phone windows side by side, as a user works them: the pointer that passes over a window makes it
// key without bringing it in front of the window the user was working in, and a window that grows
// by a turn or a zoom step makes room beside its neighbours instead of covering them.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QToolTip>
#include <QRegion>

#include "phone_window/ZorvelToolMenuView.h"
#include "platform/ui/Button.h"
#include "tests/app/ControllerTestSupport.h"

// Xlib comes last: its macros would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using zv::Rect;
using zvtest::ControllerWindow;
using zvtest::ControllerWindowWithPictures;

namespace {

Display* qtDisplay() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// The window manager's stacking order of the application's windows, bottom first.
std::vector<unsigned long> stacking(Display* d) {
    std::vector<unsigned long> out;
    Atom prop = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", True);
    if (prop == 0) return out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32)
        for (unsigned long i = 0; i < count; ++i) out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
    if (data) XFree(data);
    return out;
}

long stackIndex(const std::vector<unsigned long>& order, const zv::Window* w) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == static_cast<unsigned long>(w->winId())) return static_cast<long>(i);
    return -1;
}

// The pointer to a point of the screen (top-left coordinates), as the user moves it.
void movePointerTo(Display* d, int x, int y) {
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XFlush(d);
}

// The pointer passes over the phone of a window that lies behind another: the window under the
// pointer takes the keys, and the window in front stays in front (under a window manager, which
// raises every window it is asked to activate).
TEST_F(ControllerWindowWithPictures, HoverMakesAWindowKeyWithoutRaisingIt) {
    Display* d = qtDisplay();
    if (!d || stacking(d).empty()) GTEST_SKIP() << "needs X11 and a window manager (ctest -L wm)";
    auto front = addPhone("udid-2");
    // Slot 1 from x 100 to 510; the window in front covers its right part, tool bar included.
    c_->window()->setFrame(Rect(100, 50, 410, 660));
    front->window()->setFrame(Rect(300, 50, 410, 660));
    front->window()->makeKeyAndOrderFront();
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    movePointerTo(d, 1400, 10);
    ASSERT_TRUE(zvtest::waitUntil([&] { return front->window()->isKeyWindow(); }, 5));
    ASSERT_GT(stackIndex(stacking(d), front->window()), stackIndex(stacking(d), c_->window()));

    // Over slot 1's phone, left of the window in front: the middle of what the window shows (it
    // takes the shape of what it draws where no compositor runs).
    const QPoint over = c_->window()->geometry().topLeft() + QPoint(20, 300);
    ASSERT_TRUE(c_->window()->mask().isEmpty() || c_->window()->mask().contains(QPoint(20, 300)));
    ASSERT_LT(over.x(), front->window()->geometry().x());
    movePointerTo(d, over.x(), over.y());
    EXPECT_TRUE(zvtest::waitUntil([&] { return c_->window()->isKeyWindow(); }, 5)) << "the hovered window has no keys";
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    auto order = stacking(d);
    EXPECT_GT(stackIndex(order, front->window()), stackIndex(order, c_->window()))
        << "hovering brought the window behind to the front";
    // Leaving it gives the keys back to nobody else and raises nothing either.
    movePointerTo(d, 1400, 10);
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    order = stacking(d);
    EXPECT_GT(stackIndex(order, front->window()), stackIndex(order, c_->window()))
        << "leaving the window brought it to the front";
}

// The tool bar of a window that is not the active one shows its tooltips on hover.
TEST_F(ControllerWindowWithPictures, ToolBarTooltipsShowOverAWindowThatIsNotActive) {
    Display* d = qtDisplay();
    if (!d || stacking(d).empty()) GTEST_SKIP() << "needs X11 and a window manager (ctest -L wm)";
    auto other = addPhone("udid-2");
    c_->window()->setFrame(Rect(100, 50, 410, 660));
    other->window()->setFrame(Rect(800, 50, 410, 660));
    c_->toolV()->ToolButtonEnabled(true, zv::DeviceTypeAndroid);  // as while the phone streams
    other->window()->makeKeyAndOrderFront();
    movePointerTo(d, 1400, 10);
    ASSERT_TRUE(zvtest::waitForSettledWindows());
    ASSERT_TRUE(zvtest::waitUntil([&] { return other->window()->isKeyWindow(); }, 5));
    QWidget* rotate = c_->toolV()->rotateBtn;
    const QPoint over = rotate->mapToGlobal(rotate->rect().center());
    movePointerTo(d, over.x() - 3, over.y());
    movePointerTo(d, over.x(), over.y());
    EXPECT_TRUE(zvtest::waitUntil([] { return QToolTip::isVisible() && QToolTip::text() == "旋转"; }, 5))
        << "no tooltip; shown: " << QToolTip::text().toStdString();
    EXPECT_FALSE(c_->window()->isKeyWindow());
    movePointerTo(d, 1400, 10);
}

// Two or three windows lined up; the user turns or zooms one with its tool bar. Afterwards no two
// windows overlap, each stays on the screen, and a window that did not need to move did not.
TEST_F(ControllerWindow, AWindowThatGrowsMakesRoomBesideItsNeighbours) {
    struct Case {
        const char* what;
        int windows;
        int grown;  // index of the window the user works
        std::vector<char> steps;  // 'r' a quarter turn, '+' a zoom step in
    };
    const Case cases[] = {
        {"the first window turns over the second", 2, 0, {'r'}},
        {"the second window turns over the first's tool bar", 2, 1, {'r'}},
        {"the first window zoomed in four steps", 3, 0, {'+', '+', '+', '+'}},
        {"the middle window zoomed in two steps", 3, 1, {'+', '+'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        while (static_cast<int>(phones_.size()) < c.windows) addPhone("udid-" + std::to_string(phones_.size() + 1));
        std::vector<std::shared_ptr<zv::ZVMainViewController>> lined(phones_.begin(), phones_.begin() + c.windows);
        for (size_t i = c.windows; i < phones_.size(); ++i) phones_[i]->window()->orderOut();
        for (const auto& p : lined) {
            p->window()->orderFront();
            p->toolV()->initialInterface();
        }
        for (const auto& p : lined) p->setMainViewLocation(std::to_string(p->grade()));
        ASSERT_TRUE(zvtest::waitForSettledWindows());
        for (size_t i = 1; i < lined.size(); ++i)
            ASSERT_FALSE(lined[i - 1]->window()->frame().intersects(lined[i]->window()->frame()));
        const Rect leftOfGrown = c.grown > 0 ? lined[0]->window()->frame() : Rect();

        for (char step : c.steps) {
            // The tool bar's own buttons: the pointer follows the button it clicked.
            if (step == 'r') lined[c.grown]->toolV()->rotateActMouseFollow(true);
            if (step == '+') lined[c.grown]->toolV()->enlargeActMouseFollow(true);
            ASSERT_TRUE(zvtest::waitForSettledWindows());
        }
        for (size_t i = 0; i < lined.size(); ++i) {
            Rect f = lined[i]->window()->frame();
            EXPECT_GE(f.x(), 0) << "window " << i;
            EXPECT_LE(f.maxX(), 1440) << "window " << i;
            for (size_t j = i + 1; j < lined.size(); ++j)
                EXPECT_FALSE(f.intersects(lined[j]->window()->frame()))
                    << "window " << i << " " << f.x() << "+" << f.width() << " and window " << j << " "
                    << lined[j]->window()->frame().x() << "+" << lined[j]->window()->frame().width();
        }
        if (c.grown > 0) {
            EXPECT_EQ(lined[0]->window()->frame(), leftOfGrown) << "the window on the left moved";
        }
        // Back as it was for the next case.
        for (const auto& p : lined) p->toolV()->initialInterface();
    }
}

}  // namespace
