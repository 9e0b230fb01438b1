#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/AppDelegate.h"
#include "app/ZorvelAboutWindow.h"
#include "app/ZorvelListenBaseWindow.h"
#include "core/ExitFlag.h"
#include "platform/Bundle.h"
#include "platform/ui/Application.h"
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

TEST(ShellWindows, ClosingTheMainWindowEndsTheApplicationWithTheExitFlagRaised) {
    ASSERT_TRUE(kSealedAdb);
    zv::Application::shared().setDelegate(&zv::AppDelegate::shared());
    zv::ZorvelListenBaseWindow window(zv::Rect(0, 0, 560, 420));
    window.orderFront();
    zv::appExitFlag() = false;
    window.performClose();
    EXPECT_TRUE(zv::Application::shared().isTerminating());
    EXPECT_TRUE(zv::AppDelegate::shared().isExitFlag());
    zv::appExitFlag() = false;
    zv::Application::shared().setDelegate(nullptr);
}

}  // namespace
