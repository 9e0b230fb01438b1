/*
 * Draws a clickable view and turns mouse events into clicks. The setters that affect the look
 * store their value and request a repaint; drawRect then paints bezel, picture and title in that
 * order, taking the picture from currentImage. The mouse handlers keep pressed_ in step with the
 * pointer, and a release inside ends in click(), as does performClick. click() settles the new
 * state before it runs the action.
 */
#include "platform/ui/Button.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "platform/ui/Fonts.h"

namespace zv {

namespace {
bool endsWith(const std::string& s, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap around for a string
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

Button::Button() : Button(Rect()) {}

Button::Button(const Rect& frame) : View(frame) {}

void Button::setImage(const Image& image) {
    image_ = image;
    update();
}

void Button::setAlternateImage(const Image& image) {
    alternate_ = image;
    update();
}

void Button::setDisabledImage(const Image& image) {
    disabled_ = image;
    update();
}

void Button::setTitle(const std::string& title) {
    title_ = title;
    update();
}

void Button::setTitleColor(const QColor& color) {
    titleColor_ = color;
    update();
}

void Button::setFontSize(double points) {
    fontSize_ = points;
    update();
}

void Button::setAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    update();
}

void Button::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

void Button::setImageOnly(bool imageOnly) {
    imageOnly_ = imageOnly;
    update();
}

void Button::setButtonType(ButtonType type) { type_ = type; }

void Button::setState(bool on) {
    state_ = on;
    update();
}

void Button::performClick() {
    // click() checks nothing itself, so its callers must make sure that the button may be clicked.
    if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return;
    click();
}

void Button::click() {
    // The state changes before the action runs, so the action reads the new value from state(). A
    // radio button only turns itself on; other buttons are not touched here.
    switch (type_) {
        case ButtonType::Toggle:
        case ButtonType::Switch:
            state_ = !state_;
            break;
        case ButtonType::Radio:
            state_ = true;
            break;
        default:
            break;
    }
    update();
    if (action_) {
        auto action = action_;  // the action may replace itself
        action();
    }
}

Image Button::currentImage() const {
    if (!isEnabled()) {
        if (!disabled_.isNull()) return disabled_;
        // The suffix test keeps a picture already named "x_gray" from being looked up as
        // "x_gray_gray".
        if (!image_.name().empty() && !endsWith(image_.name(), "_gray")) {
            Image gray = Image::named(image_.name() + "_gray");
            if (!gray.isNull()) return gray;
        }
        return image_;
    }
    const bool momentary = type_ == ButtonType::MomentaryPushIn || type_ == ButtonType::MomentaryChange;
    if (!alternate_.isNull() && ((momentary && pressed_) || (type_ == ButtonType::Toggle && state_)))
        return alternate_;
    return image_;
}

void Button::drawRect(QPainter& painter, const Rect&) {
    const Rect b = bounds();
    const QRectF area(0, 0, b.width(), b.height());
    if (bordered_) {
        QPainterPath path;
        // The outline is one unit wide and centred on the path, so the half-unit inset keeps all
        // of it inside the view.
        path.addRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        painter.fillPath(path, pressed_ ? QColor(0xd0, 0xd4, 0xda) : QColor(0xfa, 0xfa, 0xfb));
        painter.setPen(QColor(0, 0, 0, 60));
        painter.drawPath(path);
    }
    const Image img = currentImage();
    if (!img.isNull()) {
        const double iw = img.size().width, ih = img.size().height;
        // Pictures shrink to fit, keeping their proportions, but are never enlarged. A 40 by 20
        // picture in a 20 by 20 button gets min(1, 0.5, 1) = 0.5, is drawn 20 by 10 and starts at
        // y = 5. An empty size takes scale 1, which avoids dividing by zero.
        const double s = (iw > 0 && ih > 0) ? std::min({1.0, b.width() / iw, b.height() / ih}) : 1.0;
        const double w = iw * s, h = ih * s;
        // A disabled button without a grey picture of its own shows its picture faded.
        const bool faded = !isEnabled() && img == image_ && !endsWith(img.name(), "_gray");
        img.draw(painter, QRectF((b.width() - w) / 2, (b.height() - h) / 2, w, h), faded ? 0.45 : 1.0);
    }
    if (!imageOnly_ && !title_.empty()) {
        painter.setFont(systemFontOfSize(fontSize_));
        QColor c = titleColor_;
        // Halves whatever opacity the title colour has, so an already translucent colour grows
        // fainter still.
        if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.5);
        painter.setPen(c);
        painter.drawText(area.adjusted(4, 0, -4, 0), qtAlignment(alignment_), QString::fromStdString(title_));
    }
}

void Button::mouseDown(const MouseEvent&) {
    if (!isEnabled()) return;
    pressed_ = true;
    update();
}

void Button::mouseDragged(const MouseEvent& event) {
    const bool inside = Rect(0, 0, frame().width(), frame().height()).contains(event.locationInView);
    // Leaving the button releases it visually and coming back presses it again; a repaint is
    // requested only when the edge is crossed.
    if (inside != pressed_) {
        pressed_ = inside;
        update();
    }
}

void Button::mouseUp(const MouseEvent& event) {
    const bool wasPressed = pressed_;
    // Cleared before click(), so the action already finds isHighlighted() false; wasPressed keeps
    // the earlier value for the test below.
    pressed_ = false;
    update();
    if (wasPressed && isEnabled() &&
        Rect(0, 0, frame().width(), frame().height()).contains(event.locationInView))
        click();
}

void Button::mouseEntered(const MouseEvent&) {
    hovered_ = true;
    update();
}

void Button::mouseExited(const MouseEvent&) {
    hovered_ = false;
    update();
}

void Button::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        // A button disabled in the middle of a press forgets it, so a later release does not count
        // as a click even if the button is enabled again by then.
        if (!isEnabled()) pressed_ = false;
        update();
    }
    View::changeEvent(event);
}

}  // namespace zv
