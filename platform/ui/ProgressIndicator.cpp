/*
 * Paints a rounded track with either a fill proportional to the value or a moving band on top.
 * Changes are only stored and a repaint requested; drawRect() derives the geometry from the
 * fields. While animated, a timer advances the step that places the band.
 */
#include "platform/ui/ProgressIndicator.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>
#include <algorithm>

namespace zv {

void ProgressIndicator::setDoubleValue(double value) {
    value_ = value;
    update();
}

void ProgressIndicator::startAnimation() {
    // A second start must not replace the id, or stopAnimation() could no longer kill the first
    // timer.
    if (!animationTimer_) animationTimer_ = startTimer(50);
}

void ProgressIndicator::stopAnimation() {
    if (animationTimer_) killTimer(animationTimer_);
    animationTimer_ = 0;
    update();
}

void ProgressIndicator::timerEvent(QTimerEvent* event) {
    if (event->timerId() != animationTimer_) return View::timerEvent(event);
    // 40 steps of 50 ms make a pass of about two seconds.
    animationStep_ = (animationStep_ + 1) % 40;
    update();
}

void ProgressIndicator::drawRect(QPainter& painter, const Rect&) {
    const Rect b = bounds();
    const double barHeight = std::min(6.0, b.height());
    const QRectF track(0, (b.height() - barHeight) / 2, b.width(), barHeight);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, barHeight / 2, barHeight / 2);
    painter.fillPath(trackPath, QColor(0xdc, 0xe1, 0xe8));
    if (indeterminate_) {
        if (!animationTimer_) return;
        const double band = track.width() / 4;
        // With a track 200 wide the band is 50: x is -50 at step 0, 0 at step 8 and 175 at step
        // 36, where the width is cut to 25. While x is negative the band rests at the left edge.
        const double x = (track.width() + band) * animationStep_ / 40.0 - band;
        QPainterPath moving;
        moving.addRoundedRect(
            QRectF(std::max(0.0, x), track.y(), std::min(band, track.width() - x), barHeight), barHeight / 2,
            barHeight / 2);
        painter.fillPath(moving, QColor(0x2f, 0x80, 0xed));
        return;
    }
    const double span = max_ - min_;
    // An empty or reversed range counts as 0, which avoids dividing by zero; 30 within 20 to 40
    // gives 0.5.
    double fraction = indeterminate_ || span <= 0 ? 0.0 : (value_ - min_) / span;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction <= 0) return;
    QPainterPath fill;
    fill.addRoundedRect(QRectF(track.x(), track.y(), track.width() * fraction, barHeight), barHeight / 2,
                        barHeight / 2);
    painter.fillPath(fill, QColor(0x2f, 0x80, 0xed));
}

}  // namespace zv
