#pragma once
#include "core/Records.h"

namespace zv {

// What the app list's cells (table rows and grid items) ask of their owner.
class iOSAppsListCellDelegate {
  public:
    virtual ~iOSAppsListCellDelegate() = default;
    // The cell's uninstall button was pressed.
    virtual void onBtnCellUninstallApp(const AppVoPtr& app) = 0;
};

}  // namespace zv
