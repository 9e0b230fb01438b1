#pragma once
#include <QTransform>
#include <QWidget>
#include <string>
#include <vector>

#include "platform/Events.h"
#include "platform/Geometry.h"

class QPainter;

namespace zv {

class Window;

// The base of every view: a QWidget that keeps its frame in its parent's bottom-left
// coordinates (origin at the parent's bottom-left corner, y up) and is placed in Qt through
// qtGeometryForFrame. When a view's height changes its subviews are placed again, so each keeps
// its distance from the parent's bottom edge.
//
// Subviews: addSubview() makes this view the Qt parent (and owner) of the subview and puts it
// on top of its siblings; a subview added again only moves to the top. removeFromSuperview()
// detaches the view; it then belongs to the caller (delete it, or add it elsewhere).
//
// Drawing: drawRect() is called from paintEvent with a painter whose coordinate system is the
// view's bounds with the origin at the TOP-left (so images come out upright) and with the dirty
// rectangle in bounds coordinates with the origin at the BOTTOM-left; rectInPainter() converts
// a bottom-left bounds rectangle for the painter.
//
// Bounds rotation: setBoundsRotation() turns the drawing coordinates in quarter turns
// (90 = one quarter turn counter-clockwise). With an odd number of quarter turns the bounds
// are the frame's size with width and height swapped; what drawRect() draws upright comes
// out on screen turned counter-clockwise by that many quarter turns. Rotation affects drawing
// only: subviews and pointer locations keep the unrotated frame coordinates.
//
// Pointer and keys: the handlers below receive events with locations in this view's own
// (unrotated, bottom-left) coordinates. The default of each mouse handler hands the event on
// to the next responder: the superview (location converted into its coordinates) and, after
// the window's content view, the window itself. A subclass that wants the default in addition
// to its own handling calls the base class handler. Key presses that a view does not take
// travel up the same way and end in Window::keyDown.
class View : public QWidget {
    Q_OBJECT
  public:
    View();
    explicit View(const Rect& frame);
    ~View() override;

    // Frame in the superview's bottom-left coordinates.
    Rect frame() const { return frame_; }
    virtual void setFrame(const Rect& frame);
    void setFrameOrigin(const Point& origin);
    void setFrameSize(const Size& size);
    // (0, 0, width, height) of the drawing coordinates (sizes swapped for odd quarter turns).
    Rect bounds() const;

    // Quarter turns of the drawing coordinates; the angle is rounded to a multiple of 90.
    void setBoundsRotation(double degrees);
    double boundsRotation() const { return quarterTurns_ * 90.0; }
    // A further turn by the angle (setBoundsRotation(boundsRotation() + degrees)).
    void rotateByAngle(double degrees) { setBoundsRotation(boundsRotation() + degrees); }
    int quarterTurns() const { return quarterTurns_; }

    // Hidden state of this view alone (not of its ancestors).
    void setHidden(bool hidden) { setVisible(!hidden); }
    bool isHidden() const { return hidden_; }
    bool isHiddenOrHasHiddenAncestor() const;
    void setVisible(bool visible) override;

    // Transparency of the view's own drawing (not of its subviews), 0.0 to 1.0.
    void setAlphaValue(double alpha);
    double alphaValue() const { return alpha_; }

    void addSubview(View* view);
    void removeFromSuperview();
    View* superview() const;
    std::vector<View*> subviews() const;
    // The window that shows this view, or nullptr.
    Window* window() const;

    void setNeedsDisplay() { update(); }
    void setNeedsDisplayInRect(const Rect& dirty);

    // Converts a point in this view's coordinates into the coordinates of `other` (an ancestor,
    // a descendant or any view of the same window); nullptr means the window's coordinates.
    Point convertPointToView(const Point& p, const View* other) const;
    Point convertPointFromView(const Point& p, const View* other) const;

    // Tooltip text (UTF-8).
    using QWidget::setToolTip;
    void setToolTip(const std::string& text);
    std::string toolTipText() const;

    // Whether pointer events that hit this view (and its subviews) fall through to the views
    // below it, as if the view were not there.
    void setIgnoresMouseEvents(bool ignores);

    // Event handlers (see above). Locations are in this view's coordinates.
    virtual void mouseDown(const MouseEvent& event);
    virtual void mouseUp(const MouseEvent& event);
    virtual void mouseDragged(const MouseEvent& event);
    virtual void rightMouseDown(const MouseEvent& event);
    virtual void scrollWheel(const MouseEvent& event);
    // The pointer entered or left the view's visible area (no hand-on).
    virtual void mouseEntered(const MouseEvent& event) {}
    virtual void mouseExited(const MouseEvent& event) {}
    // Returns true when the view took the key; otherwise the key goes on up.
    virtual bool keyDown(const KeyEvent& event) { return false; }

    // Draws the view; the default draws nothing. `painter` is set up as described above.
    virtual void drawRect(QPainter& painter, const Rect& dirty) {}

    // A bottom-left rectangle of the bounds, in the painter's top-left coordinates.
    QRectF rectInPainter(const Rect& r) const;
    // Maps the painter's (bounds, top-left) coordinates to the widget's pixels.
    QTransform boundsTransform() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // Hands an event on to the next responder (see above).
    void passToNextResponder(void (View::*handler)(const MouseEvent&), const MouseEvent& event);

    // Where the widget really lies, in the superview's coordinates; the frame unless a view
    // shows more than its frame (a text that grows past its frame). Pixel mapping, bounds and
    // event locations follow it.
    virtual Rect geometryFrame() const { return frame_; }
    // Places the widget again after geometryFrame() changed for a reason of its own.
    void updateGeometryFrame() { placeInParent(); }

  private:
    friend class Window;
    void placeInParent();
    void placeSubviews();
    // setParent without touching the view's own hidden state.
    void reparent(QWidget* parent);
    MouseEvent eventFromQt(const QPointF& position, Qt::KeyboardModifiers mods, int clicks) const;

    Rect frame_;
    int quarterTurns_ = 0;
    bool hidden_ = false;
    double alpha_ = 1.0;
    bool leftDown_ = false;
    bool reparenting_ = false;
};

}  // namespace zv
