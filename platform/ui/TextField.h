#pragma once
#include <QColor>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"

class QLineEdit;
class QPlainTextEdit;

namespace zv {

// A label or an editable text. Non-editable fields draw their text themselves (one line,
// or wrapped when `wraps` is on); editable ones hold a Qt line editor (or a multi-line editor
// when `wraps` is on). Texts are UTF-8. Fonts are the application's default family.
class TextField : public View {
    Q_OBJECT
  public:
    TextField();
    explicit TextField(const Rect& frame);

    void setText(const std::string& text);
    std::string text() const;

    void setFontSize(double points);
    double fontSize() const { return fontSize_; }
    void setBold(bool bold);
    bool isBold() const { return bold_; }
    void setTextColor(const QColor& color);
    QColor textColor() const { return textColor_; }
    // The background fills the bounds when drawsBackground is on.
    void setBackgroundColor(const QColor& color);
    QColor backgroundColor() const { return background_; }
    void setDrawsBackground(bool draws);
    bool drawsBackground() const { return drawsBackground_; }
    void setBordered(bool bordered);
    bool isBordered() const { return bordered_; }
    void setAlignment(TextAlignment alignment);
    TextAlignment alignment() const { return alignment_; }
    // Several lines, broken at the field's width; the text starts at the top.
    void setWraps(bool wraps);
    bool wraps() const { return wraps_; }
    // A wrapped line may break inside a word (paths and addresses have no spaces to break at).
    void setBreaksAnywhere(bool anywhere);
    bool breaksAnywhere() const { return breaksAnywhere_; }
    // One line wider than the field loses its middle to "…", so both of its ends stay readable.
    void setTruncatesMiddle(bool truncates);
    bool truncatesMiddle() const { return truncatesMiddle_; }
    // One line wider than the field ends in "…" where it no longer fits.
    void setTruncatesTail(bool truncates);
    bool truncatesTail() const { return truncatesTail_; }
    // The text as drawn in the field's present width (non-editable fields); with both
    // truncations on, the middle goes.
    std::string displayedText() const;
    void setEditable(bool editable);
    bool isEditable() const { return editable_; }
    void setSelectable(bool selectable) { selectable_ = selectable; }
    bool isSelectable() const { return selectable_; }
    void setPlaceholder(const std::string& text);
    // A wrapped text longer than the frame goes on below it, down to the superview's bottom
    // edge, instead of being cut off (the frame stays as set; only the drawing grows).
    void setOverflowsDownward(bool overflows);
    bool overflowsDownward() const { return overflows_; }
    Rect geometryFrame() const override;

    void drawRect(QPainter& painter, const Rect& dirty) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void syncEditor();
    std::string text_;
    double fontSize_ = 13;
    bool bold_ = false;
    QColor textColor_ = Qt::black;
    QColor background_ = Qt::white;
    bool drawsBackground_ = false;
    bool bordered_ = false;
    TextAlignment alignment_ = TextAlignment::Left;
    bool wraps_ = false;
    bool breaksAnywhere_ = false;
    bool truncatesMiddle_ = false;
    bool truncatesTail_ = false;
    bool editable_ = false;
    bool selectable_ = false;
    bool overflows_ = false;
    std::string placeholder_;
    QLineEdit* line_ = nullptr;
    QPlainTextEdit* multi_ = nullptr;
};

}  // namespace zv
