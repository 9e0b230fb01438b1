/*
 * Builds one table row from an icon view, a read-only label and a button, and passes the button's
 * click on to a delegate. Setting an app stores it and refreshes icon and label, a null app
 * blanking both; the click hands over whatever was stored last. Each resize places the three views
 * anew from the row's bounds.
 */
#include "ios/TableCell.h"

#include "ios/iOSAppsListCellDelegate.h"
#include "platform/Localize.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace zv {

TableCell::TableCell() : View(Rect(0, 0, 400, 52)) {
    imgAppIcon = new ImageView();
    imgAppIcon->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    addSubview(imgAppIcon);
    labAppName = new TextField();
    labAppName->setEditable(false);
    labAppName->setBordered(false);
    labAppName->setDrawsBackground(false);
    addSubview(labAppName);
    btnUninstall = new Button();
    btnUninstall->setTitle(L("卸载"));
    btnUninstall->setAction([this] { onBtnUninstall(); });
    addSubview(btnUninstall);
}

void TableCell::setAppItem(const AppVoPtr& app) {
    appItem_ = app;
    labAppName->setText(app ? app->name() : std::string());
    imgAppIcon->setImage(app ? Image::fromQImage(app->imgIcon(), Size{40, 40}) : Image());
}

void TableCell::onBtnUninstall() {
    if (delegate) delegate->onBtnCellUninstallApp(appItem_);
}

void TableCell::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    const Rect b = bounds();
    imgAppIcon->setFrame(Rect(10, (b.height() - 40) / 2, 40, 40));
    // In a row 400 wide the label spans 60 to 310, which leaves 10 before the button at 320.
    labAppName->setFrame(Rect(60, (b.height() - 22) / 2, b.width() - 150, 22));
    btnUninstall->setFrame(Rect(b.width() - 80, (b.height() - 26) / 2, 70, 26));
}

}  // namespace zv
