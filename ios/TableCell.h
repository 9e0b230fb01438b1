#pragma once
#include "core/Records.h"
#include "platform/ui/View.h"

namespace zv {

class Button;
class ImageView;
class TextField;
class iOSAppsListCellDelegate;

// One row of the app list's table: the app's icon and name and an uninstall button. Made by
// the table from the identifier "TableCell"; the table owns it.
class TableCell : public View {
    Q_OBJECT
  public:
    static constexpr const char* kIdentifier = "TableCell";

    TableCell();

    ImageView* imgAppIcon = nullptr;
    TextField* labAppName = nullptr;
    Button* btnUninstall = nullptr;
    iOSAppsListCellDelegate* delegate = nullptr;  // not owned

    // Shows the app's name and icon.
    void setAppItem(const AppVoPtr& app);
    const AppVoPtr& appItem() const { return appItem_; }
    void onBtnUninstall();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    AppVoPtr appItem_;
};

}  // namespace zv
