#pragma once
#include <QColor>
#include <functional>
#include <string>

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace zv {

// How a button reacts to clicks.
enum class ButtonType {
    MomentaryPushIn,  // shows the alternate picture while pressed
    MomentaryChange,  // same (the alternate picture while pressed)
    Toggle,           // each click flips the state; the alternate picture shows while on
    Switch,           // each click flips the state; the picture does not change
    Radio,            // a click sets the state on; the picture does not change
};

enum class TextAlignment { Left, Center, Right };

// A clickable view with a picture and/or a title. A click (press and release inside the
// button while it is enabled) flips the state as its type says and then runs the action.
//
// Pictures: the normal picture; the alternate picture while pressed (momentary types) or while
// on (Toggle). A disabled button shows its disabled picture when one is set, otherwise the
// bundle's picture named "<name>_gray" when the normal picture is a named one that has such a
// companion, otherwise the normal picture faded. A picture whose name already ends in "_gray"
// is shown as it is.
class Button : public View {
    Q_OBJECT
  public:
    Button();
    explicit Button(const Rect& frame);

    void setImage(const Image& image);
    const Image& image() const { return image_; }
    void setAlternateImage(const Image& image);
    const Image& alternateImage() const { return alternate_; }
    void setDisabledImage(const Image& image);
    // Convenience: Image::named(name).
    void setImageNamed(const std::string& name) { setImage(Image::named(name)); }

    void setTitle(const std::string& title);
    const std::string& title() const { return title_; }
    void setTitleColor(const QColor& color);
    QColor titleColor() const { return titleColor_; }
    void setFontSize(double points);
    double fontSize() const { return fontSize_; }
    void setAlignment(TextAlignment alignment);
    // A bordered button draws a rounded bezel behind its picture and title.
    void setBordered(bool bordered);
    bool isBordered() const { return bordered_; }
    // Whether the title is drawn (image-only buttons keep the title as data only).
    void setImageOnly(bool imageOnly);

    void setButtonType(ButtonType type);
    ButtonType buttonType() const { return type_; }
    void setState(bool on);
    bool state() const { return state_; }

    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // Clicks the button as the user would (nothing when disabled or hidden).
    void performClick();
    bool isHighlighted() const { return pressed_; }

    // The picture drawn now, following the rules above.
    Image currentImage() const;

    void drawRect(QPainter& painter, const Rect& dirty) override;
    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;
    void mouseEntered(const MouseEvent& event) override;
    void mouseExited(const MouseEvent& event) override;
    bool isHovered() const { return hovered_; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void click();
    Image image_, alternate_, disabled_;
    std::string title_;
    QColor titleColor_ = Qt::black;
    double fontSize_ = 13;
    TextAlignment alignment_ = TextAlignment::Center;
    bool bordered_ = false;
    bool imageOnly_ = false;
    ButtonType type_ = ButtonType::MomentaryPushIn;
    bool state_ = false;
    bool pressed_ = false;
    bool hovered_ = false;
    std::function<void()> action_;
};

}  // namespace zv
