#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <filesystem>

#include "app/AppDelegate.h"
#include "app/PreferencesWindowController.h"
#include "app/ZorvelAboutWindow.h"
#include "app/ZorvelListenBaseWindow.h"
#include "core/ExitFlag.h"
#include "platform/Bundle.h"
#include "platform/StandardPaths.h"
#include "platform/ui/Application.h"
#include "platform/ui/MenuBar.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/Workspace.h"
#include "tests/support/TestSupport.h"

namespace {

// Ending the application reaches the adb runner, whose creation starts the device watcher: its
// adb client must find no server here rather than start a real one.
const bool kSealedAdb = [] {
    setenv("ADB_SERVER_SOCKET", "tcp:127.0.0.1:9", 0);
    return true;
}();

TEST(ShellWindows, AboutWindowIsOneWindowShowingTheBundle) {
    zvtest::ScopedBundle bundle(std::map<std::string, std::string>{{"CFBundleShortVersionString", "3.2.1"}});
    auto& about = zv::ZorvelAboutWindow::defaultController();
    zv::Window* first = about.window();
    about.showWindow();
    zv::AppDelegate::shared().about();
    EXPECT_EQ(about.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(about.appNameLabel->text(), "Zorvel");
    EXPECT_EQ(about.systemNumLabel->text(), "3.2.1");
    EXPECT_EQ(about.copyrightLabel->text(), "");  // no copyright entry in this bundle
    first->orderOut();
}

TEST(ShellWindows, WebButtonOpensTheProductPageOnlyWhenOneIsSet) {
    std::vector<std::string> opened;
    zv::Workspace::setHandlerForTesting([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    {
        zvtest::ScopedBundle bundle(
            std::map<std::string, std::string>{{zv::settings::kProductWebPage, "www.example.com/"}});
        zv::ZorvelAboutWindow::defaultController().webAction();
    }
    {
        zvtest::ScopedBundle bundle(std::map<std::string, std::string>{{zv::settings::kProductWebPage, ""}});
        zv::ZorvelAboutWindow::defaultController().webAction();
    }
    zv::Workspace::setHandlerForTesting(nullptr);
    EXPECT_EQ(opened, std::vector<std::string>({"http://www.example.com/mac"}));
}

// A web button that cannot act says why: greyed with a tooltip while no product page is set, and
// a line in the window when no program opens web pages; nothing reaches the terminal.
TEST(ShellWindows, WebButtonThatCannotOpenThePageSaysWhy) {
    auto& about = zv::ZorvelAboutWindow::defaultController();
    {
        zvtest::ScopedBundle bundle(std::map<std::string, std::string>{{zv::settings::kProductWebPage, ""}});
        about.showWindow();
        EXPECT_FALSE(about.webBtn->isEnabled());
        EXPECT_EQ(about.webBtn->toolTipText(), "未设置产品网页");
    }
    zvtest::ScopedBundle bundle(
        std::map<std::string, std::string>{{zv::settings::kProductWebPage, "example.test"}});
    about.showWindow();
    EXPECT_TRUE(about.webBtn->isEnabled());
    zvtest::ScopedEnv env;
    env.set("PATH", zvtest::makeTempDir("no-opener"));  // neither xdg-open nor gio
    zvtest::CapturedOutput terminal;
    about.webBtn->performClick();
    EXPECT_EQ(about.webStatusLabel->text(), "无法打开网页：http://example.test/mac");
    EXPECT_EQ(terminal.text(), "");
    about.window()->orderOut();
}

// The window's close button and the menu's "退出" end the application the same way.
TEST(ShellWindows, ClosingTheMainWindowOrQuittingEndsTheApplicationWithTheExitFlagRaised) {
    ASSERT_TRUE(kSealedAdb);
    for (bool byMenu : {false, true}) {
        SCOPED_TRACE(byMenu ? "menu" : "close button");
        zv::Application::shared().setDelegate(&zv::AppDelegate::shared());
        zv::Application::shared().setTerminatingForTesting(false);
        zv::ZorvelListenBaseWindow window(zv::Rect(0, 0, 560, 420));
        window.orderFront();
        zv::appExitFlag() = false;
        if (byMenu)
            ASSERT_TRUE(window.menuBar()->chooseItem("Zorvel", "退出"));
        else
            window.performClose();
        EXPECT_TRUE(zv::Application::shared().isTerminating());
        EXPECT_TRUE(zv::AppDelegate::shared().isExitFlag());
        zv::appExitFlag() = false;
        zv::Application::shared().setDelegate(nullptr);
    }
}

TEST(ShellWindows, TheMainWindowCarriesTheApplicationMenu) {
    zv::ZorvelListenBaseWindow window(zv::Rect(100, 100, 560, 420));
    window.orderFront();
    zv::MenuBar* bar = window.menuBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(zv::Application::shared().mainMenu(), bar);
    EXPECT_EQ(bar->menuTitles(), std::vector<std::string>({"Zorvel"}));
    EXPECT_EQ(bar->itemTitles("Zorvel"), std::vector<std::string>({"关于 Zorvel", "偏好设置…", "", "退出"}));
    // The content keeps its size below the bar.
    double barHeight = window.frame().height() - 420;
    EXPECT_GT(barHeight, 10);
    EXPECT_EQ(window.contentView()->frame(), zv::Rect(0, 0, 560, 420));
    EXPECT_EQ(window.contentView()->geometry().top(), static_cast<int>(barHeight));

    // Full screen and placement hide and show this bar; hidden, it leaves the whole window to
    // the content.
    zv::Application::shared().setMenuBarVisible(false);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(window.contentView()->frame(), zv::Rect(0, 0, 560, 420 + barHeight));
    zv::Application::shared().setMenuBarVisible(true);
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(window.contentView()->frame(), zv::Rect(0, 0, 560, 420));

    ASSERT_TRUE(bar->chooseItem("Zorvel", "关于 Zorvel"));
    zv::Window* about = zv::ZorvelAboutWindow::defaultController().window();
    EXPECT_TRUE(about->isVisible());
    about->orderOut();
}

TEST(ShellWindows, PreferencesShowTheSettingsAndFoldersReadOnly) {
    zvtest::ScopedEnv env;
    env.set("XDG_STATE_HOME", "/home/u/.local/state")
        .set("XDG_CACHE_HOME", "/home/u/.cache")
        .set("XDG_PICTURES_DIR", "/home/u/Bilder");
    zvtest::ScopedBundle bundle(
        std::map<std::string, std::string>{{"CFBundleIdentifier", "com.zorvel.Zorvel"},
                                           {zv::settings::kReportHost, "reports.example"},
                                           {zv::settings::kDiskImageHost, ""}});
    zv::ZorvelListenBaseWindow window(zv::Rect(100, 100, 560, 420));
    ASSERT_TRUE(window.menuBar()->chooseItem("Zorvel", "偏好设置…"));
    auto* prefs = zv::AppDelegate::shared().preferencesWindowController();
    ASSERT_NE(prefs, nullptr);
    EXPECT_TRUE(prefs->window()->isVisible());
    EXPECT_EQ(prefs->window()->title(), "偏好设置");
    std::vector<std::string> values;
    for (zv::TextField* f : prefs->valueFields()) {
        EXPECT_FALSE(f->isEditable());
        values.push_back(f->text());
    }
    EXPECT_EQ(values, std::vector<std::string>(
                          {"reports.example", "未设置", "未设置",
                           "/home/u/.local/state/Logs/" + zv::StandardPaths::processName(),
                           "/home/u/Bilder/com.zorvel.Zorvel", "/home/u/.cache/com.zorvel.Zorvel"}));
    EXPECT_FALSE(std::filesystem::exists("/home/u/Bilder")) << "showing the folders created one";

    // Asked again: a fresh window replaces the old one.
    zv::Window* first = prefs->window();
    zv::AppDelegate::shared().showPreferences();
    EXPECT_NE(zv::AppDelegate::shared().preferencesWindowController()->window(), first);
    zv::AppDelegate::shared().preferencesWindowController()->window()->orderOut();
}

// A value wider than its column shows both of its ends (the folder's own name included) with
// "…" in the middle, and the whole value as its tooltip.
TEST(ShellWindows, PreferencesShowLongValuesWhole) {
    const std::string deep = "/home/someone-with-a-long-name/Documents/Pictures and Screenshots/2026/Phones";
    zvtest::ScopedEnv env;
    env.set("XDG_PICTURES_DIR", deep);
    zvtest::ScopedBundle bundle(
        std::map<std::string, std::string>{{"CFBundleIdentifier", "com.zorvel.Zorvel"}});
    zv::AppDelegate::shared().showPreferences();
    auto* prefs = zv::AppDelegate::shared().preferencesWindowController();
    ASSERT_NE(prefs, nullptr);
    bool found = false;
    for (zv::TextField* f : prefs->valueFields()) {
        if (f->text() != deep + "/com.zorvel.Zorvel") continue;
        found = true;
        const std::string shown = f->displayedText();
        EXPECT_NE(shown, f->text()) << "the value fits; make it longer";
        EXPECT_EQ(shown.rfind("/home/", 0), 0u) << shown;
        EXPECT_NE(shown.find("…"), std::string::npos) << shown;
        EXPECT_TRUE(shown.size() > 18 && shown.substr(shown.size() - 18) == "/com.zorvel.Zorvel") << shown;
        EXPECT_EQ(f->toolTipText(), f->text());
    }
    EXPECT_TRUE(found);
    prefs->window()->orderOut();
}

// Escape and Ctrl+W close the about and preferences windows, as they close dialogs, also where no
// window manager gives them a close button; other keys and windows are left alone.
TEST(ShellWindows, EscapeAndControlWCloseTheAboutAndPreferencesWindows) {
    zvtest::ScopedBundle bundle(std::map<std::string, std::string>{});
    struct Key {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        bool closes;
    };
    const Key keys[] = {{Qt::Key_Escape, Qt::NoModifier, true},
                        {Qt::Key_W, Qt::ControlModifier, true},
                        {Qt::Key_W, Qt::NoModifier, false},
                        {Qt::Key_Q, Qt::ControlModifier, false}};
    for (const Key& k : keys) {
        auto& about = zv::ZorvelAboutWindow::defaultController();
        about.showWindow();
        zv::AppDelegate::shared().showPreferences();
        zv::Window* prefs = zv::AppDelegate::shared().preferencesWindowController()->window();
        for (zv::Window* w : {about.window(), prefs}) {
            SCOPED_TRACE(w->title() + " " + QKeySequence(k.key | k.mods).toString().toStdString());
            ASSERT_TRUE(w->isVisible());
            QKeyEvent press(QEvent::KeyPress, k.key, k.mods);
            QApplication::sendEvent(w, &press);
            EXPECT_EQ(!w->isVisible(), k.closes);
            w->orderOut();
        }
    }
    // A plain window keeps Escape for its own use.
    zv::Window plain(zv::Rect(0, 0, 200, 100));
    plain.orderFront();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&plain, &escape);
    EXPECT_TRUE(plain.isVisible());
}

}  // namespace
