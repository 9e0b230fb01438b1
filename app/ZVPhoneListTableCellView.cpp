/*
 * Builds one row of the phone list, places its subviews and passes its two button presses on. The
 * constructor creates the subviews once; layoutRow positions them from the width and the hint's
 * visibility, and runs again whenever either changes. Presses reach the delegate with the stored
 * row index, so code that fills or reuses a row view must set both the delegate and the index. The
 * button images follow the enabled states only when styleButtons is called.
 */
#include "app/ZVPhoneListTableCellView.h"

#include <QPainter>

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace zv {

ZVPhoneListTableCellView::ZVPhoneListTableCellView(double width) : View(Rect(0, 0, width, kHeight)) {
    deviceTypeCellValue = new ImageView();
    numberBackGroundImgValue = new ImageView();
    numberCellValue = new TextField();
    nameCellValue = new TextField();
    hintCellValue = new TextField();
    stateImgCellValue = new ImageView();
    connectionModeValue = new ImageView();
    connStopBtn = new Button();
    mainControlBtn = new Button();
    numberCellValue->setAlignment(TextAlignment::Center);
    numberCellValue->setTextColor(Qt::white);
    numberCellValue->setBold(true);
    nameCellValue->setFontSize(14);
    // A name or hint longer than the row is wide ends in "…" (the tooltip holds a hint whole).
    nameCellValue->setTruncatesTail(true);
    hintCellValue->setFontSize(12);
    hintCellValue->setTextColor(QColor(0xcc, 0x22, 0x22));
    hintCellValue->setTruncatesTail(true);
    hintCellValue->setHidden(true);
    nameCellValue->setTextColor(QColor(0x33, 0x33, 0x33));
    for (ImageView* v :
         {deviceTypeCellValue, numberBackGroundImgValue, stateImgCellValue, connectionModeValue})
        v->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    // The number comes after its background image, as the two share the same place and the number
    // has to lie on top.
    for (View* v : std::initializer_list<View*>{
             deviceTypeCellValue, numberBackGroundImgValue, numberCellValue, nameCellValue, hintCellValue,
             stateImgCellValue, connectionModeValue, connStopBtn, mainControlBtn})
        addSubview(v);
    connStopBtn->setAction([this] { connStopBtnAct(); });
    mainControlBtn->setAction([this] { mainControlBtnAct(); });
    // Needed even though View already received a frame: during the base constructor a virtual call
    // does not reach this class's setFrame. It comes last because layoutRow uses the subviews and
    // reads whether the hint is hidden.
    layoutRow(width);
}

void ZVPhoneListTableCellView::layoutRow(double width) {
    const double h = kHeight;
    deviceTypeCellValue->setFrame(Rect(12, (h - 24) / 2, 24, 24));
    numberBackGroundImgValue->setFrame(Rect(46, (h - 28) / 2, 28, 28));
    numberCellValue->setFrame(Rect(46, (h - 20) / 2, 28, 20));
    stateImgCellValue->setFrame(Rect(84, (h - 24) / 2, 24, 24));
    connectionModeValue->setFrame(Rect(112, (h - 24) / 2, 24, 24));
    // Two buttons of 90 and three gaps of 8 make 204. At width 520 the name gets 520 - 146 - 204 =
    // 170 and ends at 316, and the buttons start at 324 and 422, leaving 8 at the right edge.
    // Below a width of 390 the name stays at 40, so it never becomes negative.
    double buttons = 2 * 90 + 3 * 8;
    double nameWidth = std::max(40.0, width - 146 - buttons);
    // With a hint, the name takes the upper half and the hint the lower.
    const bool hint = !hintCellValue->isHidden();
    // y grows upwards here: with a hint the name covers 31 to 51 and the hint 11 to 29; alone, the
    // name sits centred at 20 to 40.
    nameCellValue->setFrame(Rect(146, hint ? h / 2 + 1 : (h - 20) / 2, nameWidth, 20));
    hintCellValue->setFrame(Rect(146, h / 2 - 19, nameWidth, 18));
    connStopBtn->setFrame(Rect(width - buttons + 8, (h - 32) / 2, 90, 32));
    mainControlBtn->setFrame(Rect(width - 98, (h - 32) / 2, 90, 32));
}

void ZVPhoneListTableCellView::setHint(const std::string& hint) {
    hintCellValue->setText(hint);
    // Must precede layoutRow, which picks the one-line or two-line arrangement from this flag. An
    // empty hint puts the name back in the middle.
    hintCellValue->setHidden(hint.empty());
    layoutRow(frame().width());
}

void ZVPhoneListTableCellView::setFrame(const Rect& frame) {
    // The base class stores the frame first; the subviews have fixed positions and are then placed
    // again for the new width.
    View::setFrame(frame);
    layoutRow(frame.width());
}

void ZVPhoneListTableCellView::connStopBtnAct() {
    // The index is read at the moment of the press, so a row view that was given a new index
    // reports that one. Without a delegate the press does nothing.
    if (delegate) delegate->onBtnStopPro(accessibilityIndex_);
}

void ZVPhoneListTableCellView::mainControlBtnAct() {
    if (delegate) delegate->onBtnControlPro(accessibilityIndex_);
}

void ZVPhoneListTableCellView::styleButtons() {
    for (Button* b : {connStopBtn, mainControlBtn}) {
        b->setBordered(false);
        b->setButtonType(ButtonType::MomentaryChange);
        // The image is chosen from the enabled state now, so call styleButtons again after
        // enabling or disabling a button.
        b->setImage(Image::named(b->isEnabled() ? "btnNomal_green" : "btnEnable_green"));
        b->setAlternateImage(Image::named("btnDown_green"));
        setButtonColor(b, std::nullopt);
    }
}

void ZVPhoneListTableCellView::setButtonColor(Button* button, std::optional<QColor> color) {
    // No colour means white. The font size and alignment are set again on each call, so a caller
    // that wants others must set them afterwards.
    button->setTitleColor(color.value_or(QColor(Qt::white)));
    button->setFontSize(13);
    button->setAlignment(TextAlignment::Center);
}

void ZVPhoneListTableCellView::drawRect(QPainter& painter, const Rect& dirty) {
    // A hairline between rows.
    painter.setPen(QColor(0xdd, 0xdd, 0xdd));
    QRectF b = rectInPainter(bounds());
    // The line runs half a unit above the bottom edge, so a stroke one unit wide stays inside the
    // row instead of being cut in half.
    painter.drawLine(b.bottomLeft() - QPointF(0, 0.5), b.bottomRight() - QPointF(0, 0.5));
}

}  // namespace zv
