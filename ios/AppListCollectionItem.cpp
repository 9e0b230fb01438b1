/*
 * Shows one installed app as a grid cell and passes a click on its button to the delegate. The
 * widgets are created on the first call of view(), and setAppItem makes that call itself, so an
 * app may be set before the grid has asked for the view. A click hands over the app the cell holds
 * at that moment.
 */
#include "ios/AppListCollectionItem.h"

#include "ios/iOSAppsListCellDelegate.h"
#include "platform/Localize.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace zv {

AppListCollectionItem::AppListCollectionItem(iOSAppsListCellDelegate* d) : delegate(d) {}

void AppListCollectionItem::build() {
    view_ = new View(Rect(0, 0, 100, 110));
    appImage = new ImageView(Rect(26, 52, 48, 48));
    appImage->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    view_->addSubview(appImage);
    appName = new TextField(Rect(4, 30, 92, 20));
    appName->setEditable(false);
    appName->setBordered(false);
    appName->setDrawsBackground(false);
    appName->setAlignment(TextAlignment::Center);
    view_->addSubview(appName);
    btnAppUninstall = new Button(Rect(20, 4, 60, 22));
    btnAppUninstall->setTitle(L("卸载"));
    btnAppUninstall->setAction([this] { onBtnappUninstall(); });
    view_->addSubview(btnAppUninstall);
}

View* AppListCollectionItem::view() {
    if (!view_) build();
    return view_;
}

void AppListCollectionItem::setRepresentedObject(const std::any& object) {
    // The pointer form of any_cast gives null for another type instead of throwing, so such an
    // object leaves the cell unchanged.
    if (const auto* app = std::any_cast<AppVoPtr>(&object)) setAppItem(*app);
}

std::unique_ptr<CollectionViewItem> AppListCollectionItem::copy() const {
    // Only the delegate is carried over: the copy builds its own widgets and has no app until one
    // is set.
    return std::make_unique<AppListCollectionItem>(delegate);
}

AppVoPtr AppListCollectionItem::appItem() const {
    std::lock_guard lk(mutex_);
    return appItem_;
}

void AppListCollectionItem::setAppItem(const AppVoPtr& app) {
    {
        std::lock_guard lk(mutex_);
        appItem_ = app;
    }
    view();
    appName->setText(app ? app->name() : std::string());
    appImage->setImage(app ? Image::fromQImage(app->imgIcon(), Size{48, 48}) : Image());
}

void AppListCollectionItem::onBtnappUninstall() {
    if (delegate) delegate->onBtnCellUninstallApp(appItem());
}

}  // namespace zv
