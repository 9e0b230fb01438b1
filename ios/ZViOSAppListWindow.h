#pragma once
#include <QImage>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Records.h"
#include "ios/AppListCollectionItem.h"
#include "ios/iKELDADeviceInstProxyDelegate.h"
#include "ios/iOSAppsListCellDelegate.h"
#include "platform/ui/TableView.h"

namespace zv {

class Button;
class CollectionView;
class ProgressIndicator;
class Window;
class iKELDADevice;

// The window that lists the apps of one iOS device (from its home-screen layout, Apple's own
// apps left out) as a table or a grid, installs .ipa packages chosen in an open panel and
// uninstalls an app with one press. One shared instance, made on first use and kept for the
// application's life; its window is built when first asked for. It observes the installations
// of the device it shows. Views and the app list are used on the main thread only; the device's
// installation reports arrive on other threads and are handed to the main queue.
class ZViOSAppListWindow : public iKELDADeviceInstProxyDelegate,
                           public iOSAppsListCellDelegate,
                           public TableViewDataSource,
                           public TableViewDelegate,
                           public std::enable_shared_from_this<ZViOSAppListWindow> {
  public:
    enum UIState { StateIdle = 0, StateLoading = 1, StateInstalling = 2, StateUninstalling = 3 };
    // Bars of setProgressIndicatorValue: all packages, the current package, the uninstallation.
    enum Bar : uint64_t { BarAllPackages = 0, BarCurrentPackage = 2, BarUninstall = 3 };

    static std::shared_ptr<ZViOSAppListWindow> defaultController();
    ~ZViOSAppListWindow() override;

    Window* window();
    bool isWindowLoaded() const { return window_ != nullptr; }

    // Shows the apps of the device (a device already shown changes nothing).
    void changeTableValue(const std::shared_ptr<iKELDADevice>& device);
    void refreshTableValue();
    std::shared_ptr<iKELDADevice> device() const { return device_; }
    const std::vector<AppVoPtr>& arrayApps() const { return arrayApps_; }
    int uiState() const { return uiState_; }

    // Button actions.
    void onBtnModelChange(Button* sender);
    void onBtnRefresh();
    void onBtnInstall();
    // Hands the chosen packages to the device, off the main thread.
    void loadInstallAppFile(const std::vector<std::string>& paths);
    void onBtnCellUninstallApp(const AppVoPtr& app) override;

    void changeUIState(int state);
    void setProgressIndicatorValue(int32_t value, uint64_t command);

    // Installation reports of the device (any thread).
    void instproxyStatus(uint64_t status, const std::optional<std::string>& param) override;
    void instproxyProgressChanging(int32_t percent, uint64_t command) override;
    void instproxyPackageFailed(const std::string& package, const std::string& reason) override;
    // What the window said last about the packages of a batch that did not install (file name
    // and reason, a line each); empty when the last batch installed them all.
    const std::string& installReport() const { return installReport_; }

    // Table data source and delegate.
    int numberOfRowsInTableView(TableView* tableView) override;
    View* tableViewViewForRow(TableView* tableView, const std::string& columnIdentifier, int row) override;

    // The apps of a home-screen layout in layout order: pages, folders ("listType" "folder",
    // their pages under "iconLists") and apps; apps whose identifier contains "com.apple" and
    // apps without an icon are left out. `iconOf` reads an app's icon (null: none).
    static std::vector<AppVoPtr> getItemDictionary(const QVariantList& iconState,
                                                   const std::function<QImage(const std::string&)>& iconOf);

    // The window's parts (made with the window).
    AppListCollectionItem* collectionItem() const { return collectionItem_.get(); }
    CollectionView* collectionView = nullptr;
    View* scrollCollectionView = nullptr;
    TableView* tableView = nullptr;
    View* scrollTableView = nullptr;
    View* operationView = nullptr;
    Button* modelButton = nullptr;
    Button* refreshButton = nullptr;
    Button* installButton = nullptr;
    View* installProgressView = nullptr;
    ProgressIndicator* installProgressIndicator = nullptr;
    ProgressIndicator* allInstallAppsProIndicator = nullptr;
    View* progressView = nullptr;
    ProgressIndicator* progressIndicator = nullptr;
    View* loadingView = nullptr;
    ProgressIndicator* loadingProgress = nullptr;

  private:
    ZViOSAppListWindow();
    void loadWindow();
    void getAppsList();
    // Fetches the icons of the apps of the layout over one connection (a worker thread) and adds
    // each app to the list as its icon comes, a few at a time.
    static void loadIcons(const std::weak_ptr<ZViOSAppListWindow>& weak, const std::shared_ptr<iKELDADevice>& device,
                          uint64_t generation, const QVariantList& state);
    // Icons are kept at twice the size the list shows them at, whatever the device sends.
    static constexpr int kIconPixels = 96;
    static constexpr std::chrono::milliseconds kIconDeliveryInterval{250};
    // Apps whose icons have been read and that wait to be shown: the worker adds them, the main
    // thread shows them a turn at a time.
    struct Arrivals;
    // Shows the apps that arrived, for at most kShowTurn at a time; the rest come in later turns,
    // after the event loop has run, so that the window answers while thousands of apps come in.
    static void showArrivals(const std::weak_ptr<ZViOSAppListWindow>& weak, const std::shared_ptr<Arrivals>& arrivals,
                             uint64_t generation);
    static constexpr std::chrono::milliseconds kShowTurn{30};
    // Adds the apps at the end of the list, the table and the grid, and empties `apps`.
    void showApps(std::vector<AppVoPtr>& apps);
    static void getItems(const QVariantList& list, const std::function<QImage(const std::string&)>& iconOf,
                         std::vector<AppVoPtr>& out);
    static void getIcon(const QVariantMap& app, const std::function<QImage(const std::string&)>& iconOf,
                        std::vector<AppVoPtr>& out);

    std::unique_ptr<AppListCollectionItem> collectionItem_;
    Window* window_ = nullptr;
    std::shared_ptr<iKELDADevice> device_;
    std::vector<AppVoPtr> arrayApps_;
    int uiState_ = StateIdle;
    // Counts list loads, so that the answer of an older load never replaces a newer list, and
    // an older load stops fetching icons.
    std::atomic<uint64_t> loadGeneration_{0};
    // The packages of the running batch that failed, with their reasons (main thread).
    std::vector<std::string> installFailures_;
    std::string installReport_;
    // At the end of a batch: says which packages failed and why, when any did.
    void reportInstallFailures();
};

}  // namespace zv
