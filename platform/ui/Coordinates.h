#pragma once
#include <QRect>

#include "platform/Geometry.h"

// The one place where the system's bottom-left coordinates meet Qt's top-left ones.
//
// Frames of views are kept with the origin at the bottom-left corner of the parent and y
// growing upwards; window frames likewise with the origin at the bottom-left corner of the
// primary screen. Qt places widgets from the top-left corner with y growing downwards.
// For a frame (x, y, w, h) inside a parent of height H the Qt geometry is
//   (x, H - (y + h), w, h)
// with the edges rounded to whole pixels (so two frames that touch still touch).
namespace zv {

QRect qtGeometryForFrame(const Rect& frame, double parentHeight);
Rect frameForQtGeometry(const QRect& geometry, double parentHeight);

// Points convert the same way (a point has no height).
QPointF qtPointForPoint(const Point& p, double parentHeight);
Point pointForQtPoint(const QPointF& p, double parentHeight);

// The primary screen in the system's coordinates: origin (0, 0), the screen's size.
// A missing screen gives the all-zero rectangle.
Rect mainScreenFrame();
// Tests: the primary screen's size as mainScreenFrame() and the window frames see it; an
// empty size gives the real screen back.
void setMainScreenSizeForTesting(Size size);
// The part of the primary screen not covered by panels and docks, same coordinates.
Rect mainScreenVisibleFrame();

// Moves the mouse pointer to a point given in global display coordinates with the origin at
// the top-left corner of the primary display and y growing downwards (the pointer's own
// coordinate space); the application sees an ordinary pointer move.
void movePointer(Point displayPoint);
// Where the pointer is, same coordinates.
Point pointerLocation();

}  // namespace zv
