// The iOS app list window: the walk of a home-screen layout, the window's states and bars, and
// the installation reports it follows.
#include <gtest/gtest.h>

#include <QImage>
#include <QVariant>

#include "core/DeviceNameText.h"
#include "ios/ZViOSAppListWindow.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/TableView.h"
#include "tests/support/TestSupport.h"

using zv::DeviceNameText;
using zv::ZViOSAppListWindow;

namespace {

// Leaves out listType, the key that marks the folder and the web clip in the walk test below.
QVariantMap app(const char* bundleId, const char* name) {
    return QVariantMap{{"bundleIdentifier", bundleId}, {"displayName", name}};
}

// The pixels do not matter, only that the image is not null: the walk leaves out an app whose icon
// comes back null.
QImage icon() {
    QImage i(8, 8, QImage::Format_RGB32);
    i.fill(Qt::red);
    return i;
}

// App names come from the device: they are cleaned as device names are, and so are the
// identifiers the log keeps.
TEST(AppListWalk, AppNamesAreCleanedLikeDeviceNames) {
    zvtest::SystemLogCapture log;
    // U+202E is the right-to-left override, which would have the characters after it drawn
    // backwards; the cleaned name holds a space in its place.
    const std::string reversed = "gnp\u202E.exe";
    // The layout is a list of pages and each page a list of items; this one has a single page with
    // two apps.
    QVariantList state{QVariantList{
        QVariantMap{{"bundleIdentifier", "com.example.a\nfake line"}, {"displayName", QString::fromStdString(reversed)}},
        QVariantMap{{"bundleIdentifier", "com.example.b"}, {"displayName", QString(20000, QChar('x'))}},
    }};
    auto apps = ZViOSAppListWindow::getItemDictionary(state, [](const std::string&) { return icon(); });
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0]->name(), "gnp .exe");
    EXPECT_EQ(apps[0]->name(), DeviceNameText::shown(reversed));
    EXPECT_EQ(apps[1]->name(), DeviceNameText::shown(std::string(20000, 'x')));
    // The doubled backslash makes the expected text a backslash and an n: the line break must
    // reach the log escaped, so that the entry stays on one line.
    EXPECT_EQ(log.count("bundleId: com.example.a\\nfake line"), 1u);
    EXPECT_EQ(log.count("fake line"), 1u);  // no line of its own
}

TEST(AppListWalk, FoldersArePagesAppleAndIconlessAppsAndUnknownItemsAreLeftOut) {
    zvtest::SystemLogCapture capture;
    // A folder holds pages of its own in iconLists, so the game lies two lists below the folder
    // item.
    QVariantMap folder{{"listType", "folder"},
                       {"displayName", "Games"},
                       {"iconLists", QVariantList{QVariantList{app("com.example.game", "Game")}}}};
    QVariantMap odd{{"listType", "webclip"}, {"displayName", "Clip"}};
    // Seven items on two pages, of which only the game inside the folder and the mail app come
    // through. "org.com.apple.x" has Apple's prefix in its middle and is still left out before its
    // icon is asked for.
    QVariantList state{
        QVariantList{app("com.apple.mobilesafari", "Safari"), folder, odd, app("org.com.apple.x", "Mid"),
                     app("com.example.noicon", "NoIcon"), QVariant(7)},
        QVariantList{app("com.example.mail", "Mail")},
    };
    std::vector<std::string> asked;
    auto apps = ZViOSAppListWindow::getItemDictionary(state, [&](const std::string& id) {
        asked.push_back(id);
        return id == "com.example.noicon" ? QImage() : icon();
    });
    capture.stop();
    const std::vector<std::string> log = capture.lines();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0]->bundleId(), "com.example.game");
    EXPECT_EQ(apps[0]->name(), "Game");
    EXPECT_FALSE(apps[0]->imgIcon().isNull());
    EXPECT_EQ(apps[1]->bundleId(), "com.example.mail");
    // Apple's apps are never asked for an icon.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"com.example.game", "com.example.noicon", "com.example.mail"}));
    // rfind from position 0 matches only at the start of an entry, so whatever follows the prefix
    // is free.
    auto has = [&](const std::string& prefix) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("there are unknow type at iconArray.  \n  "));
    EXPECT_TRUE(has("item not kind of class array or dictionary."));
    // An Apple app is left out of the list, yet its identifier is still logged.
    EXPECT_TRUE(has("bundleId: com.apple.mobilesafari"));
}

TEST(AppListWindow, StatesShowTheirAreasAndBarsTakeTheirCommands) {
    auto w = ZViOSAppListWindow::defaultController();
    w->window();
    struct Case {
        int state;
        bool operation, install, uninstall, tableShown, tableEnabled, loading, spinning;
    };
    // The order matters: 7 follows 3 and must show exactly what 3 showed, and the last 0 checks
    // that idle also clears the uninstalling bar.
    const Case cases[] = {
        {1, true, false, false, false, true, true, true},    // loading
        {0, true, false, false, true, true, false, false},   // idle
        {2, false, true, false, true, false, false, false},  // installing
        {3, false, false, true, true, false, false, false},  // uninstalling
        {7, false, false, true, true, false, false, false},  // unknown: nothing changes
        {0, true, false, false, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        w->changeUIState(c.state);
        EXPECT_EQ(!w->operationView->isHidden(), c.operation);
        EXPECT_EQ(!w->installProgressView->isHidden(), c.install);
        EXPECT_EQ(!w->progressView->isHidden(), c.uninstall);
        EXPECT_EQ(!w->tableView->isHidden(), c.tableShown);
        EXPECT_EQ(w->tableView->isEnabled(), c.tableEnabled);
        EXPECT_EQ(!w->loadingView->isHidden(), c.loading);
        EXPECT_EQ(w->loadingProgress->isAnimating(), c.spinning);
    }
    // The second argument picks the bar: 0 the whole batch, 2 the installation, 3 the
    // uninstallation.
    w->setProgressIndicatorValue(40, 0);
    w->setProgressIndicatorValue(50, 2);
    w->setProgressIndicatorValue(60, 3);
    EXPECT_EQ(w->allInstallAppsProIndicator->doubleValue(), 40);
    EXPECT_EQ(w->installProgressIndicator->doubleValue(), 50);
    EXPECT_EQ(w->progressIndicator->doubleValue(), 60);
    // 9 names no bar: the 99 is dropped and all three bars go back to 0, from 40, 50 and 60.
    w->setProgressIndicatorValue(99, 9);
    for (auto* bar : {w->allInstallAppsProIndicator, w->installProgressIndicator, w->progressIndicator})
        EXPECT_EQ(bar->doubleValue(), 0);

    // Reports of the device arrive on other threads and reach the window on the main queue.
    w->changeUIState(2);
    // Each thread is joined before the next starts, so the 30 is queued ahead of the 50; once the
    // batch bar shows 50, the other bar can be checked without a wait.
    std::thread([w] { w->instproxyProgressChanging(30, 2); }).join();
    std::thread([w] { w->instproxyStatus(0, std::string("50")); }).join();
    ASSERT_TRUE(zvtest::waitUntil([&] { return w->allInstallAppsProIndicator->doubleValue() == 50; }));
    EXPECT_EQ(w->installProgressIndicator->doubleValue(), 30);
    EXPECT_EQ(w->uiState(), 2) << "half the batch only moves the bar";
    // An uninstallation of an app the list does not hold changes nothing.
    w->changeUIState(3);
    w->instproxyStatus(1, std::string("com.example.absent"));
    // The condition is never true, so this simply lets 0.2 seconds pass; without it the state
    // could be checked before a queued change had its turn.
    zvtest::waitUntil([] { return false; }, 0.2);
    EXPECT_EQ(w->uiState(), 3);
    // Status 4 carries no text and brings the window from uninstalling back to idle.
    w->instproxyStatus(4, std::nullopt);
    ASSERT_TRUE(zvtest::waitUntil([&] { return w->uiState() == 0; }));
}

}  // namespace
