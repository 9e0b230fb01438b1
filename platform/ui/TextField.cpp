/*
 * Shows a text either painted by drawRect or held in a Qt editor laid over the view. Both forms
 * share text_: setText writes it and pushes it into an editor, and the editor's change signal
 * writes typing back. The setters for font, colours, border, alignment and placeholder store their
 * value and call syncEditor, which hands it to the editor and repaints. setEditable makes and
 * deletes the editors, so at most one exists at a time.
 */
#include "platform/ui/TextField.h"

#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>

#include "platform/ui/Fonts.h"

namespace zv {

namespace {
// The room kept free at each end of a line of text: none in a very narrow field.
double textInset(double fieldWidth) { return fieldWidth > 8 ? 2 : 0; }
}  // namespace

TextField::TextField() : TextField(Rect()) {}

TextField::TextField(const Rect& frame) : View(frame) {}

void TextField::setText(const std::string& text) {
    text_ = text;
    // An equal text is not set again, because QLineEdit::setText moves the cursor to the end and
    // drops the undo history.
    if (line_ && line_->text().toStdString() != text) line_->setText(QString::fromStdString(text));
    if (multi_ && multi_->toPlainText().toStdString() != text)
        multi_->setPlainText(QString::fromStdString(text));
    update();
}

std::string TextField::text() const { return text_; }

void TextField::setFontSize(double points) {
    fontSize_ = points;
    syncEditor();
}

void TextField::setBold(bool bold) {
    bold_ = bold;
    syncEditor();
}

void TextField::setTextColor(const QColor& color) {
    textColor_ = color;
    syncEditor();
}

void TextField::setBackgroundColor(const QColor& color) {
    background_ = color;
    syncEditor();
}

void TextField::setDrawsBackground(bool draws) {
    drawsBackground_ = draws;
    syncEditor();
}

void TextField::setBordered(bool bordered) {
    bordered_ = bordered;
    syncEditor();
}

void TextField::setAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    syncEditor();
}

void TextField::setWraps(bool wraps) {
    if (wraps_ == wraps) return;
    wraps_ = wraps;
    // The two modes need different editor classes, so the editor is rebuilt. Both calls are
    // needed, as setEditable returns early on an unchanged value; text_ carries the text across.
    if (editable_) {
        setEditable(false);
        setEditable(true);
    }
    update();
}

void TextField::setBreaksAnywhere(bool anywhere) {
    breaksAnywhere_ = anywhere;
    update();
}

void TextField::setTruncatesMiddle(bool truncates) {
    truncatesMiddle_ = truncates;
    update();
}

void TextField::setTruncatesTail(bool truncates) {
    truncatesTail_ = truncates;
    update();
}

std::string TextField::displayedText() const {
    if ((!truncatesMiddle_ && !truncatesTail_) || wraps_) return text_;
    const double width = bounds().width();
    const QFontMetricsF metrics(systemFontOfSize(fontSize_, bold_));
    // Measures with the same font and inset as drawRect, so the cut matches the drawing: a field
    // 100 wide leaves 96 for the text, one 8 wide leaves all 8.
    return metrics
        .elidedText(QString::fromStdString(text_), truncatesMiddle_ ? Qt::ElideMiddle : Qt::ElideRight,
                    width - 2 * textInset(width))
        .toStdString();
}

void TextField::setPlaceholder(const std::string& text) {
    placeholder_ = text;
    syncEditor();
}

void TextField::setOverflowsDownward(bool overflows) {
    overflows_ = overflows;
    // geometryFrame() depends on overflows_ while frame() stays the same, so the widget has to be
    // placed again by hand.
    updateGeometryFrame();
    update();
}

Rect TextField::geometryFrame() const {
    const Rect f = frame();
    if (!overflows_ || !superview() || f.y() <= 0) return f;
    // Keeps the top edge and moves the bottom to 0: a frame at y 30 with height 20 becomes y 0
    // with height 50.
    return Rect(f.x(), 0, f.width(), f.maxY());
}

void TextField::setEditable(bool editable) {
    if (editable_ == editable) return;
    editable_ = editable;
    delete line_;
    delete multi_;
    // syncEditor and resizeEvent pick the editor by these pointers, so neither may outlive its
    // widget.
    line_ = nullptr;
    multi_ = nullptr;
    if (editable) {
        if (wraps_) {
            multi_ = new QPlainTextEdit(this);
            multi_->setPlainText(QString::fromStdString(text_));
            // Connected after the first fill, so that only later changes write back to text_.
            connect(multi_, &QPlainTextEdit::textChanged, this,
                    [this] { text_ = multi_->toPlainText().toStdString(); });
            multi_->show();
        } else {
            line_ = new QLineEdit(this);
            line_->setText(QString::fromStdString(text_));
            connect(line_, &QLineEdit::textChanged, this,
                    [this](const QString& t) { text_ = t.toStdString(); });
            line_->show();
        }
    }
    syncEditor();
}

void TextField::syncEditor() {
    // Null for a label, which then needs only the repaint at the end.
    QWidget* editor = line_ ? static_cast<QWidget*>(line_) : static_cast<QWidget*>(multi_);
    if (editor) {
        editor->setGeometry(rect());
        editor->setFont(systemFontOfSize(fontSize_, bold_));
        QPalette pal = editor->palette();
        pal.setColor(QPalette::Text, textColor_);
        // A transparent base lets whatever lies behind the editor show through.
        pal.setColor(QPalette::Base, drawsBackground_ ? background_ : QColor(Qt::transparent));
        editor->setPalette(pal);
        if (line_) {
            line_->setFrame(bordered_);
            line_->setAlignment(qtAlignment(alignment_));
            line_->setPlaceholderText(QString::fromStdString(placeholder_));
        }
        if (multi_) multi_->setFrameShape(bordered_ ? QFrame::StyledPanel : QFrame::NoFrame);
    }
    update();
}

void TextField::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    if (line_) line_->setGeometry(rect());
    if (multi_) multi_->setGeometry(rect());
}

void TextField::drawRect(QPainter& painter, const Rect&) {
    // bounds() follows geometryFrame(), so an overflowing text gets the larger area here.
    const Rect b = bounds();
    const QRectF area(0, 0, b.width(), b.height());
    if (drawsBackground_) painter.fillRect(area, background_);
    if (bordered_) {
        painter.setPen(QColor(0, 0, 0, 70));
        // Half a pixel inwards puts the one-pixel pen on pixel centres, so the border stays sharp
        // and inside the field.
        painter.drawRect(area.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    // The editor draws the text of an editable field; painting it here too would show it twice.
    if (editable_ || text_.empty()) return;
    painter.setFont(systemFontOfSize(fontSize_, bold_));
    QColor c = textColor_;
    if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.5);
    painter.setPen(c);
    const double inset = textInset(b.width());
    Qt::Alignment flags = qtAlignment(alignment_, wraps_);
    int textFlags = int(flags);
    if (wraps_) textFlags |= breaksAnywhere_ ? Qt::TextWrapAnywhere : Qt::TextWordWrap;
    painter.drawText(area.adjusted(inset, 0, -inset, 0), textFlags, QString::fromStdString(displayedText()));
}

}  // namespace zv
