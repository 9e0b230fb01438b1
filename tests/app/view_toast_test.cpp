// The toast: a small dark label laid over a view and removed after its delay.
#include <gtest/gtest.h>

#include <QPointer>
#include <memory>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "phone_window/ZVAlertView.h"

using namespace zv;

namespace {
// Looks at direct subviews only. The cast gives null for any other kind of view, so plain views
// beside the toasts are not counted.
int toastsIn(View* parent) {
    int n = 0;
    for (View* v : parent->subviews())
        if (qobject_cast<ZVAlertView*>(v)) ++n;
    return n;
}
}  // namespace

TEST(Toast, ShowsOnTopAtItsPlaceWhateverTheText) {
    View parent(Rect(0, 0, 328, 660));
    // A sibling covering the whole parent gives the order something to prove: the toast must end
    // up after it to be on top.
    parent.addSubview(new View(Rect(0, 0, 328, 660)));
    ZVAlertView* toast = ZVAlertView::sharedAlertView();
    // This one is never shown and so never gets a parent to delete it, hence the owning pointer.
    std::unique_ptr<ZVAlertView> other(ZVAlertView::sharedAlertView());
    EXPECT_NE(toast, other.get());  // a new one on every call
    toast->setText("已录制00:05 and a much longer text than fits");
    // The x works out to 164 - 40 = 124, which centres a width of 80 in 328.
    toast->showAlert(Rect(328 / 2 - 40, 68, 80, 18), &parent);
    EXPECT_EQ(toast->frame(), Rect(124, 68, 80, 18));
    EXPECT_EQ(toast->label->frame(), Rect(0, 0, 80, 18));
    // The frame measures y from the bottom, the widget geometry from the top: 660 - 68 - 18 = 574,
    // the same as 660 - 86.
    EXPECT_EQ(toast->geometry(), QRect(124, 660 - 86, 80, 18));
    EXPECT_EQ(parent.subviews().back(), toast);
    EXPECT_EQ(toast->label->backgroundColor(), QColor::fromRgbF(0, 0, 0, 0.8));
    EXPECT_EQ(toast->label->textColor(), QColor(Qt::white));
    EXPECT_EQ(toast->label->alignment(), TextAlignment::Center);
    EXPECT_FALSE(toast->label->isEditable());
    // Dark pixels at its place in the parent.
    const QImage img = zvtest::renderView(&parent);
    // The point lies 2 in from the toast's origin (124, 68). Black at 0.8 has an alpha of about
    // 204, well above the 150 asked for.
    EXPECT_LT(zvtest::pixelAt(img, 126, 70).lightness(), 60);
    EXPECT_GT(zvtest::pixelAt(img, 126, 70).alpha(), 150);
}

TEST(Toast, TwoToastsOverlapAndEachGoesAfterItsDelay) {
    View parent(Rect(0, 0, 328, 660));
    // QPointer owns nothing and turns null when the object is destroyed, which is how the test
    // sees a toast go.
    QPointer<ZVAlertView> first = ZVAlertView::sharedAlertView();
    first->setText("截图成功!");
    first->showAlert(Rect(124, 68, 80, 18), &parent);
    first->dismissWithDelay(0.05);
    QPointer<ZVAlertView> second = ZVAlertView::sharedAlertView();
    second->setText("开始录像!");
    second->showAlert(Rect(124, 68, 80, 18), &parent);
    // Ten times the first delay, so the second toast is still up when the first has gone and the
    // count of 1 can be observed.
    second->dismissWithDelay(0.5);
    EXPECT_EQ(toastsIn(&parent), 2);
    EXPECT_EQ(parent.subviews().back(), second.data());
    zvtest::saveScreenshot(&parent, "toast");
    EXPECT_TRUE(zvtest::waitUntil([&] { return first.isNull(); }));
    EXPECT_FALSE(second.isNull());
    EXPECT_EQ(toastsIn(&parent), 1);
    EXPECT_TRUE(zvtest::waitUntil([&] { return second.isNull(); }));
    EXPECT_EQ(toastsIn(&parent), 0);
}

TEST(Toast, ParentGoneBeforeTheDelayLeavesNothingBehind) {
    // Held by pointer so that the test can destroy the parent while the toast's delay is still
    // running.
    auto parent = std::make_unique<View>(Rect(0, 0, 328, 660));
    QPointer<ZVAlertView> toast = ZVAlertView::sharedAlertView();
    toast->showAlert(Rect(124, 68, 80, 18), parent.get());
    toast->dismissWithDelay(0.05);
    parent.reset();
    EXPECT_TRUE(toast.isNull());
    // The condition never holds, so the wait lasts its full 0.2 seconds, four times the delay.
    zvtest::waitUntil([] { return false; }, 0.2);  // the delay passes without a dangling removal
}
