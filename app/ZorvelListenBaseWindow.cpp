#include "app/ZorvelListenBaseWindow.h"

#include "platform/ui/Application.h"

namespace zv {

ZorvelListenBaseWindow::ZorvelListenBaseWindow(const Rect& contentRect) : Window(contentRect, Style{}) {}

void ZorvelListenBaseWindow::performClose() { Application::shared().terminate(); }

}  // namespace zv
