#pragma once
#include "platform/ui/Window.h"

namespace zv {

// The main window, which holds the phone list and carries the application's menu bar (about,
// preferences, quit). Closing it ends the application.
class ZorvelListenBaseWindow : public Window {
    Q_OBJECT
  public:
    explicit ZorvelListenBaseWindow(const Rect& contentRect);
    // Asks the application to end instead of only closing the window.
    void performClose() override;
};

}  // namespace zv
