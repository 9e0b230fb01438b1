/*
 * Lays a translucent black label with white text over a parent view; callers set the text, show
 * it, then dismiss it directly or by timer.
 */
#include "phone_window/ZVAlertView.h"

#include <QTimer>

namespace zv {

ZVAlertView* ZVAlertView::sharedAlertView() { return new ZVAlertView(); }

ZVAlertView::ZVAlertView() : View(Rect()) {
    label = new TextField(Rect());
    label->setDrawsBackground(true);
    label->setBackgroundColor(QColor::fromRgbF(0, 0, 0, 0.8));
    label->setEditable(false);
    label->setBordered(false);
    label->setAlignment(TextAlignment::Center);
    label->setTextColor(Qt::white);
    addSubview(label);
}

void ZVAlertView::setText(const std::string& text) { label->setText(text); }

void ZVAlertView::showAlert(const Rect& rect, View* parentView) {
    setFrame(rect);
    // Label coordinates are relative to this view, so its origin is zero wherever rect lies.
    label->setFrame(Rect(0, 0, rect.width(), rect.height()));
    if (parentView) parentView->addSubview(this);
}

// Negative delays become zero; adding 0.5 rounds to whole milliseconds, so 0.0016 s gives 2.
void ZVAlertView::dismissWithDelay(double seconds) {
    // Tied to this view: a toast deleted with its parent before the delay has no timer left.
    QTimer::singleShot(int(std::max(0.0, seconds) * 1000 + 0.5), this, [this] { dismiss(); });
}

void ZVAlertView::dismiss() {
    removeFromSuperview();
    // Deferred to the event loop, so code still running in this object can return first.
    deleteLater();
}

}  // namespace zv
