/*
 * Converts frames and points between a bottom-left and a top-left origin by flipping y against the
 * parent's height, and answers for the primary screen and the pointer. Frame edges are rounded to
 * pixels on the way to Qt; the way back rounds nothing. Pointer positions are shifted by the
 * primary screen's origin but not flipped.
 */
#include "platform/ui/Coordinates.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace zv {

namespace {
// Halves go up for negative values too (-0.5 gives 0, not -1), so a frame moved by whole pixels
// across zero keeps its pixel size.
int roundEdge(double v) { return static_cast<int>(std::floor(v + 0.5)); }

QScreen* primaryScreen() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen()
                                                                        : nullptr;
}
}  // namespace

QRect qtGeometryForFrame(const Rect& frame, double parentHeight) {
    // Sizes follow from rounded edges: x 0.5 and width 1.2 give edges 1 and 2, and a neighbour
    // starting at 1.7 also begins at 2.
    const int left = roundEdge(frame.x());
    const int right = roundEdge(frame.x() + frame.width());
    const int top = roundEdge(parentHeight - (frame.y() + frame.height()));
    const int bottom = roundEdge(parentHeight - frame.y());
    return QRect(left, top, right - left, bottom - top);
}

Rect frameForQtGeometry(const QRect& g, double parentHeight) {
    return Rect(g.x(), parentHeight - (g.y() + g.height()), g.width(), g.height());
}

QPointF qtPointForPoint(const Point& p, double parentHeight) { return QPointF(p.x, parentHeight - p.y); }

Point pointForQtPoint(const QPointF& p, double parentHeight) { return Point{p.x(), parentHeight - p.y()}; }

namespace {
Size g_screenSizeForTesting;
}

void setMainScreenSizeForTesting(Size size) { g_screenSizeForTesting = size; }

Rect mainScreenFrame() {
    if (g_screenSizeForTesting.width > 0)
        return Rect(0, 0, g_screenSizeForTesting.width, g_screenSizeForTesting.height);
    QScreen* s = primaryScreen();
    if (!s) return Rect();
    return Rect(0, 0, s->geometry().width(), s->geometry().height());
}

Rect mainScreenVisibleFrame() {
    QScreen* s = primaryScreen();
    if (!s) return Rect();
    const QRect full = s->geometry();
    // Made relative to the screen's own corner before the flip: on a screen 1080 high with a 40
    // pixel panel at the bottom, the result starts at y 40.
    QRect avail = s->availableGeometry().translated(-full.topLeft());
    return frameForQtGeometry(avail, full.height());
}

void movePointer(Point displayPoint) {
    QScreen* s = primaryScreen();
    const QPoint origin = s ? s->geometry().topLeft() : QPoint();
    const QPoint target(roundEdge(displayPoint.x) + origin.x(), roundEdge(displayPoint.y) + origin.y());
    if (s)
        QCursor::setPos(s, target);
    else
        QCursor::setPos(target);
}

Point pointerLocation() {
    QScreen* s = primaryScreen();
    const QPoint origin = s ? s->geometry().topLeft() : QPoint();
    const QPoint p = (s ? QCursor::pos(s) : QCursor::pos()) - origin;
    return Point{double(p.x()), double(p.y())};
}

}  // namespace zv
