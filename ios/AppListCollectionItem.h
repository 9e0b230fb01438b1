#pragma once
#include <memory>
#include <mutex>

#include "core/Records.h"
#include "platform/ui/CollectionView.h"

namespace zv {

class Button;
class ImageView;
class TextField;
class iOSAppsListCellDelegate;

// One cell of the app list's grid: icon, name and uninstall button. The window keeps one as
// the grid's prototype; the grid makes a copy per app.
class AppListCollectionItem : public CollectionViewItem {
  public:
    explicit AppListCollectionItem(iOSAppsListCellDelegate* delegate = nullptr);

    View* view() override;
    // Keeps the object (an AppVoPtr) as appItem and shows its name and icon.
    void setRepresentedObject(const std::any& object) override;
    std::unique_ptr<CollectionViewItem> copy() const override;

    ImageView* appImage = nullptr;
    TextField* appName = nullptr;
    Button* btnAppUninstall = nullptr;
    iOSAppsListCellDelegate* delegate = nullptr;  // not owned

    AppVoPtr appItem() const;
    void setAppItem(const AppVoPtr& app);
    void onBtnappUninstall();

  private:
    void build();
    View* view_ = nullptr;
    mutable std::mutex mutex_;  // appItem_
    AppVoPtr appItem_;
};

}  // namespace zv
