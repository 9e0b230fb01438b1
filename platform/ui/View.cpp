/*
 * Keeps frames in bottom-left coordinates on top of Qt's top-left widgets and translates between
 * the two for placing, painting and events. frame_ is the source: placeInParent turns it into Qt
 * geometry, and resizeEvent takes a size back only when Qt imposed a different one. Qt's mouse
 * events become MouseEvents for the virtual handlers, whose defaults climb the superviews up to
 * the window. If nobody is left to ask, g_unanswered makes the Qt event ignored, so it travels on
 * through Qt.
 */
#include "platform/ui/View.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>
#include <cmath>

#include "platform/ui/Coordinates.h"
#include "platform/ui/KeyCodes.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
// Set when a pointer event handed on by a view found no further responder (so Qt may pass it
// on to widgets that are not views, such as a scroll area).
thread_local bool g_unanswered = false;
}  // namespace

View::View() : View(Rect()) {}

View::View(const Rect& frame) : QWidget(nullptr), frame_(frame) {
    // Only the size matters while there is no parent; the position is worked out by placeInParent
    // once there is one.
    resize(qtGeometryForFrame(frame, frame.height()).size());
}

View::~View() = default;

void View::setFrame(const Rect& frame) {
    // Compared before frame_ is overwritten. Qt measures from the top, so a new height moves every
    // subview: with y 10 and height 20 its Qt top is 70 in a parent 100 high, but 90 in one 120
    // high.
    const bool heightChanged = frame.height() != frame_.height();
    frame_ = frame;
    placeInParent();
    if (heightChanged) placeSubviews();
}

void View::setFrameOrigin(const Point& origin) {
    setFrame(Rect(origin.x, origin.y, frame_.width(), frame_.height()));
}

void View::setFrameSize(const Size& size) { setFrame(Rect(frame_.x(), frame_.y(), size.width, size.height)); }

Rect View::bounds() const {
    // A frame of 200 by 100 turned once has bounds of 100 by 200.
    if (quarterTurns_ % 2) return Rect(0, 0, geometryFrame().height(), geometryFrame().width());
    return Rect(0, 0, geometryFrame().width(), geometryFrame().height());
}

void View::setBoundsRotation(double degrees) {
    const long turns = std::lround(degrees / 90.0);
    // The remainder of a negative number is negative in C++, hence the added 4: -90 degrees gives
    // -1, then 3; 450 gives 5, then 1.
    quarterTurns_ = static_cast<int>(((turns % 4) + 4) % 4);
    update();
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview())
        if (v->hidden_) return true;
    return false;
}

void View::setVisible(bool visible) {
    // Qt itself hides a visible widget through this method when its parent changes. The flag keeps
    // that from being recorded as the view's own hidden state.
    if (!reparenting_) hidden_ = !visible;
    QWidget::setVisible(visible);
}

void View::setAlphaValue(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    update();
}

void View::reparent(QWidget* parent) {
    reparenting_ = true;
    setParent(parent);
    reparenting_ = false;
}

void View::addSubview(View* view) {
    if (!view || view == this) return;
    // A view that is already a child skips the reparenting, which would hide it for a moment, and
    // is only placed and raised.
    if (view->parentWidget() != this) view->reparent(this);
    view->placeInParent();
    view->raise();
    view->reparenting_ = true;
    // setParent leaves a widget hidden, so it is shown here unless it was hidden on purpose. The
    // qualified call goes past the override and leaves hidden_ alone.
    view->QWidget::setVisible(!view->hidden_);
    view->reparenting_ = false;
}

void View::removeFromSuperview() {
    if (!parentWidget()) return;
    // Leaves the view without an owner. hidden_ is kept, so adding the view again restores its
    // visibility.
    reparent(nullptr);
}

// Also nullptr when there is a parent that is not a View, such as a window.
View* View::superview() const { return qobject_cast<View*>(parentWidget()); }

std::vector<View*> View::subviews() const {
    std::vector<View*> out;
    for (QObject* o : children())
        if (auto* v = qobject_cast<View*>(o)) out.push_back(v);
    return out;
}

Window* View::window() const { return Window::windowOf(this); }

void View::setNeedsDisplayInRect(const Rect& dirty) {
    // Flips the rectangle for the painter, turns it into widget pixels and rounds outwards, so
    // partly covered pixels are repainted too.
    update(boundsTransform().mapRect(rectInPainter(dirty)).toAlignedRect());
}

Point View::convertPointToView(const Point& p, const View* other) const {
    // Going through global coordinates works for any two views, whichever contains the other. Each
    // side flips y with its own height.
    const QPoint global = mapToGlobal(qtPointForPoint(p, geometryFrame().height())).toPoint();
    if (other) return pointForQtPoint(other->mapFromGlobal(QPointF(global)), other->geometryFrame().height());
    if (Window* w = window()) return pointForQtPoint(w->mapFromGlobal(QPointF(global)), w->height());
    return pointForQtPoint(QPointF(global), 0);
}

Point View::convertPointFromView(const Point& p, const View* other) const {
    QPointF global;
    if (other)
        global = other->mapToGlobal(qtPointForPoint(p, other->geometryFrame().height()));
    else if (Window* w = window())
        global = w->mapToGlobal(qtPointForPoint(p, w->height()));
    return pointForQtPoint(mapFromGlobal(global), geometryFrame().height());
}

void View::setToolTip(const std::string& text) { QWidget::setToolTip(QString::fromStdString(text)); }

std::string View::toolTipText() const { return toolTip().toStdString(); }

void View::setIgnoresMouseEvents(bool ignores) { setAttribute(Qt::WA_TransparentForMouseEvents, ignores); }

// These defaults pass their own member pointer; calling it on the superview is still a virtual
// call, so an override there gets the event.
void View::mouseDown(const MouseEvent& e) { passToNextResponder(&View::mouseDown, e); }
void View::mouseUp(const MouseEvent& e) { passToNextResponder(&View::mouseUp, e); }
void View::mouseDragged(const MouseEvent& e) { passToNextResponder(&View::mouseDragged, e); }
void View::rightMouseDown(const MouseEvent& e) { passToNextResponder(&View::rightMouseDown, e); }
void View::scrollWheel(const MouseEvent& e) { passToNextResponder(&View::scrollWheel, e); }

void View::passToNextResponder(void (View::*handler)(const MouseEvent&), const MouseEvent& event) {
    MouseEvent up = event;
    if (View* sv = superview()) {
        // Adding the view's origin gives superview coordinates: (5, 5) in a view at (20, 30)
        // becomes (25, 35).
        up.locationInView =
            Point{event.locationInView.x + geometryFrame().x(), event.locationInView.y + geometryFrame().y()};
        (sv->*handler)(up);
        return;
    }
    Window* w = qobject_cast<Window*>(parentWidget());
    if (w && w->contentView() == this) {
        up.locationInView =
            Point{event.locationInView.x + geometryFrame().x(), event.locationInView.y + geometryFrame().y()};
        // The window takes these three kinds. Right clicks and wheel events end here and still
        // count as answered.
        if (handler == &View::mouseDown)
            w->mouseDown(up);
        else if (handler == &View::mouseDragged)
            w->mouseDragged(up);
        else if (handler == &View::mouseUp)
            w->mouseUp(up);
        return;
    }
    g_unanswered = true;
}

QTransform View::boundsTransform() const {
    // Uses the unrotated size, as the result is in widget pixels. For one turn of a 200 by 100
    // frame, the bounds' top-left (0, 0) lands at (0, 100), the widget's bottom-left, and the
    // top-right (100, 0) lands at (0, 0).
    const double w = geometryFrame().width(), h = geometryFrame().height();
    switch (quarterTurns_) {
        case 1:
            return QTransform(0, -1, 1, 0, 0, h);
        case 2:
            return QTransform(-1, 0, 0, -1, w, h);
        case 3:
            return QTransform(0, 1, -1, 0, w, 0);
        default:
            return QTransform();
    }
}

QRectF View::rectInPainter(const Rect& r) const {
    // In bounds 100 high, a rectangle at y 10 with height 20 starts 70 below the top.
    return QRectF(r.x(), bounds().height() - r.y() - r.height(), r.width(), r.height());
}

void View::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (alpha_ < 1.0) painter.setOpacity(alpha_);
    const QTransform t = boundsTransform();
    painter.setTransform(t);
    // Qt reports the dirty area in widget pixels, so it is turned back into bounds coordinates
    // before y is flipped for drawRect.
    const QRectF d = t.inverted().mapRect(QRectF(event->rect()));
    const Rect dirty(d.x(), bounds().height() - (d.y() + d.height()), d.width(), d.height());
    drawRect(painter, dirty);
}

void View::resizeEvent(QResizeEvent* event) {
    // Someone sized the widget through Qt (a window, a layout): take the new size as the frame.
    const QSize mine = qtGeometryForFrame(geometryFrame(), geometryFrame().height()).size();
    // setFrame stores frame_ before it resizes the widget, so its own resizes match here and
    // change nothing.
    if (event->size() != mine) {
        const double oldHeight = frame_.height();
        frame_.size = Size{double(event->size().width()), double(event->size().height())};
        if (oldHeight != frame_.height()) placeSubviews();
    }
}

void View::placeInParent() {
    if (auto* parentView = qobject_cast<View*>(parentWidget())) {
        setGeometry(qtGeometryForFrame(geometryFrame(), parentView->geometryFrame().height()));
    } else {
        // Top level, or inside a widget that places its children itself.
        resize(qtGeometryForFrame(geometryFrame(), geometryFrame().height()).size());
    }
}

void View::placeSubviews() {
    for (View* v : subviews()) v->placeInParent();
}

MouseEvent View::eventFromQt(const QPointF& position, Qt::KeyboardModifiers mods, int clicks) const {
    MouseEvent e;
    e.locationInView = pointForQtPoint(position, geometryFrame().height());
    e.clickCount = clicks;
    e.modifierFlags = modifierFlagsForQt(mods);
    return e;
}

void View::mousePressEvent(QMouseEvent* event) {
    // Reset before each dispatch, since the flag is shared by all views of the thread and may
    // still be set from an earlier event.
    g_unanswered = false;
    const MouseEvent e = eventFromQt(event->position(), event->modifiers(), 1);
    if (event->button() == Qt::LeftButton) {
        leftDown_ = true;
        mouseDown(e);
    } else if (event->button() == Qt::RightButton) {
        rightMouseDown(e);
    }
    event->setAccepted(!g_unanswered);
}

void View::mouseDoubleClickEvent(QMouseEvent* event) {
    g_unanswered = false;
    if (event->button() == Qt::LeftButton) {
        leftDown_ = true;
        // Qt sends a normal press before the double click, so mouseDown gets clickCount 1 first
        // and then 2.
        mouseDown(eventFromQt(event->position(), event->modifiers(), 2));
    }
    event->setAccepted(!g_unanswered);
}

void View::mouseMoveEvent(QMouseEvent* event) {
    g_unanswered = false;
    // Only a view that saw the press gets drags; moves without the button call no handler.
    if (leftDown_ && (event->buttons() & Qt::LeftButton))
        mouseDragged(eventFromQt(event->position(), event->modifiers(), 1));
    event->setAccepted(!g_unanswered);
}

void View::mouseReleaseEvent(QMouseEvent* event) {
    g_unanswered = false;
    if (event->button() == Qt::LeftButton && leftDown_) {
        leftDown_ = false;
        mouseUp(eventFromQt(event->position(), event->modifiers(), 1));
    }
    event->setAccepted(!g_unanswered);
}

void View::wheelEvent(QWheelEvent* event) {
    g_unanswered = false;
    MouseEvent e = eventFromQt(event->position(), event->modifiers(), 0);
    const QPoint angle = event->angleDelta();
    const QPoint pixels = event->pixelDelta();
    if (!angle.isNull()) {
        // A usual wheel notch is 120 units, which gives a delta of 1. Pixel distances serve only
        // when there is no angle: 25 pixels give 2.5.
        e.deltaX = angle.x() / 120.0;
        e.deltaY = angle.y() / 120.0;
    } else {
        e.deltaX = pixels.x() / 10.0;
        e.deltaY = pixels.y() / 10.0;
    }
    scrollWheel(e);
    event->setAccepted(!g_unanswered);
}

void View::enterEvent(QEnterEvent* event) {
    mouseEntered(eventFromQt(event->position(), event->modifiers(), 0));
}

void View::leaveEvent(QEvent*) {
    MouseEvent e;
    // A leave event carries no position, so the cursor is asked; the point usually lies outside
    // the view.
    e.locationInView = pointForQtPoint(mapFromGlobal(QCursor::pos()), geometryFrame().height());
    mouseExited(e);
}

void View::keyPressEvent(QKeyEvent* event) {
    if (keyDown(keyEventFromQt(*event)))
        event->accept();
    else
        event->ignore();
}

}  // namespace zv
