/*
 * Builds menus from titles and callbacks, and lets code read them back or trigger an entry by
 * title. Entries are plain Qt actions, so a click and chooseItem() both go through the triggered
 * signal to the same callback. Titles are not stored separately: each lookup walks Qt's own action
 * list.
 */
#include "platform/ui/MenuBar.h"

#include <QAction>
#include <QMenu>

namespace zv {

namespace {
// The match is exact, case included; if two menus share a title, the leftmost one is found.
QMenu* menuTitled(const QMenuBar* bar, const std::string& title) {
    for (QAction* a : bar->actions())
        if (a->menu() && a->text().toStdString() == title) return a->menu();
    return nullptr;
}
}  // namespace

MenuBar::MenuBar() : QMenuBar(nullptr) { setNativeMenuBar(false); }

void MenuBar::addMenu(const std::string& title, const std::vector<MenuItem>& items) {
    QMenu* menu = QMenuBar::addMenu(QString::fromStdString(title));
    for (const MenuItem& item : items) {
        if (item.title.empty()) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(QString::fromStdString(item.title));
        // The lambda keeps its own copy because the caller's items may be gone when the entry is
        // chosen.
        auto action = item.action;
        QObject::connect(a, &QAction::triggered, this, [action] {
            if (action) action();
        });
    }
}

std::vector<std::string> MenuBar::menuTitles() const {
    std::vector<std::string> out;
    for (QAction* a : actions())
        if (a->menu()) out.push_back(a->text().toStdString());
    return out;
}

std::vector<std::string> MenuBar::itemTitles(const std::string& menuTitle) const {
    std::vector<std::string> out;
    // An unknown menu gives an empty list, just as a menu without entries does.
    if (QMenu* m = menuTitled(this, menuTitle))
        for (QAction* a : m->actions())
            out.push_back(a->isSeparator() ? std::string() : a->text().toStdString());
    return out;
}

bool MenuBar::chooseItem(const std::string& menuTitle, const std::string& itemTitle) {
    QMenu* m = menuTitled(this, menuTitle);
    if (!m) return false;
    for (QAction* a : m->actions())
        if (!a->isSeparator() && a->text().toStdString() == itemTitle) {
            a->trigger();
            return true;
        }
    return false;
}

}  // namespace zv
