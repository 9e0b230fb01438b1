#pragma once
#include <QMenuBar>
#include <functional>
#include <string>
#include <vector>

namespace zv {

// One entry of a menu: a title and what choosing it does; an empty title is a separator line.
struct MenuItem {
    std::string title;
    std::function<void()> action;
};

// The application's menu bar: the window that carries it (Window::setMenuBar) shows it above its
// content view; Application::setMenuBarVisible hides and shows it.
class MenuBar : public QMenuBar {
    Q_OBJECT
  public:
    MenuBar();
    // Appends a menu with its entries, in order.
    void addMenu(const std::string& title, const std::vector<MenuItem>& items);
    std::vector<std::string> menuTitles() const;
    std::vector<std::string> itemTitles(const std::string& menuTitle) const;
    // Chooses the entry as a click would; false when there is none of that title.
    bool chooseItem(const std::string& menuTitle, const std::string& itemTitle);
};

}  // namespace zv
