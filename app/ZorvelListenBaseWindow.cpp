/*
 * Builds one menu bar, gives it to both the window and the application, and sends its quit entry
 * through performClose(), which asks the application to terminate.
 */
#include "app/ZorvelListenBaseWindow.h"

#include "app/AppDelegate.h"
#include "platform/Localize.h"
#include "platform/ui/Application.h"
#include "platform/ui/MenuBar.h"

namespace zv {

ZorvelListenBaseWindow::ZorvelListenBaseWindow(const Rect& contentRect) : Window(contentRect, Style{}) {
    // The application menu: about, preferences, and quitting the way closing this window does.
    auto* bar = new MenuBar();
    // The quit entry captures this window, so it may be chosen only while the window exists.
    bar->addMenu(L("Zorvel"), {{L("关于 Zorvel"), [] { AppDelegate::shared().about(); }},
                               {L("偏好设置…"), [] { AppDelegate::shared().showPreferences(); }},
                               {"", nullptr},
                               {L("退出"), [this] { performClose(); }}});
    setMenuBar(bar);
    Application::shared().setMainMenu(bar);
}

void ZorvelListenBaseWindow::performClose() { Application::shared().terminate(); }

}  // namespace zv
