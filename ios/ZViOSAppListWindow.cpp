/*
 * Shows the apps of one device as a table or a grid and starts installations and uninstallations
 * from it. getAppsList asks the device for its icon layout, loadIcons reads the icons on a
 * background queue, and showArrivals moves the finished apps into arrayApps_ on the main thread in
 * short turns. A generation number taken at the start of a load lets later steps recognise that a
 * newer load has replaced them. The delegate calls that report progress, completion and failures
 * hop to the main queue before they touch the views or the lists.
 */
#include "ios/ZViOSAppListWindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/DeviceNameText.h"
#include "ios/TableCell.h"
#include "ios/iKELDADevice.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
// The list area is the height less the bar, 560 - 50 = 510, and the bars at the bottom start at
// that offset.
constexpr double kWidth = 460, kHeight = 560, kBarHeight = 50;
}

std::shared_ptr<ZViOSAppListWindow> ZViOSAppListWindow::defaultController() {
    static std::once_flag once;
    static std::shared_ptr<ZViOSAppListWindow> shared;
    std::call_once(once, [] { shared.reset(new ZViOSAppListWindow()); });
    return shared;
}

ZViOSAppListWindow::ZViOSAppListWindow() : collectionItem_(std::make_unique<AppListCollectionItem>(this)) {}

ZViOSAppListWindow::~ZViOSAppListWindow() = default;

Window* ZViOSAppListWindow::window() {
    // The views exist only after this first call, which is why methods that touch them call
    // window() beforehand.
    if (!window_) loadWindow();
    return window_;
}

void ZViOSAppListWindow::loadWindow() {
    // window_ is set before anything else, so a window() call made while the views are being built
    // returns it instead of starting a second load.
    window_ = new Window(Rect(0, 0, kWidth, kHeight));
    window_->setTitle(L("应用列表"));
    View* content = window_->contentView();
    const double listHeight = kHeight - kBarHeight;

    scrollTableView = new View(Rect(0, 0, kWidth, listHeight));
    tableView = new TableView(Rect(0, 0, kWidth, listHeight));
    tableView->setRowHeight(52);
    tableView->registerViewFactory(TableCell::kIdentifier, [] { return new TableCell(); });
    tableView->setDataSource(this);
    tableView->setDelegate(this);
    scrollTableView->addSubview(tableView);
    content->addSubview(scrollTableView);

    scrollCollectionView = new View(Rect(0, 0, kWidth, listHeight));
    collectionView = new CollectionView(Rect(0, 0, kWidth, listHeight));
    scrollCollectionView->addSubview(collectionView);
    scrollCollectionView->setHidden(true);
    content->addSubview(scrollCollectionView);

    loadingView = new View(Rect(0, 0, kWidth, listHeight));
    loadingProgress = new ProgressIndicator(Rect(kWidth / 2 - 80, listHeight / 2, 160, 10));
    loadingProgress->setIndeterminate(true);
    loadingView->addSubview(loadingProgress);
    loadingView->setHidden(true);
    content->addSubview(loadingView);

    operationView = new View(Rect(0, listHeight, kWidth, kBarHeight));
    modelButton = new Button(Rect(10, 10, 90, 30));
    modelButton->setButtonType(ButtonType::Switch);
    modelButton->setTitle(L("列表/网格"));
    // On means the table, matching the views' starting state: the grid's container is hidden above
    // and the table's is not. onBtnModelChange reads the state the same way.
    modelButton->setState(true);
    modelButton->setAction([this] { onBtnModelChange(modelButton); });
    refreshButton = new Button(Rect(kWidth - 200, 10, 90, 30));
    refreshButton->setTitle(L("刷新"));
    refreshButton->setAction([this] { onBtnRefresh(); });
    installButton = new Button(Rect(kWidth - 100, 10, 90, 30));
    installButton->setTitle(L("安装应用"));
    installButton->setAction([this] { onBtnInstall(); });
    for (Button* b : {modelButton, refreshButton, installButton}) operationView->addSubview(b);
    content->addSubview(operationView);

    installProgressView = new View(Rect(0, listHeight, kWidth, kBarHeight));
    installProgressIndicator = new ProgressIndicator(Rect(20, 28, kWidth - 40, 10));
    allInstallAppsProIndicator = new ProgressIndicator(Rect(20, 10, kWidth - 40, 10));
    installProgressView->addSubview(installProgressIndicator);
    installProgressView->addSubview(allInstallAppsProIndicator);
    // The operation bar, the installation bars and the uninstallation bar occupy the same
    // rectangle, so one at a time may be visible. Two start hidden here, and changeUIState does
    // the switching afterwards.
    installProgressView->setHidden(true);
    content->addSubview(installProgressView);

    progressView = new View(Rect(0, listHeight, kWidth, kBarHeight));
    progressIndicator = new ProgressIndicator(Rect(20, 20, kWidth - 40, 10));
    progressView->addSubview(progressIndicator);
    progressView->setHidden(true);
    content->addSubview(progressView);

    // The grid receives a raw pointer; the item stays owned by collectionItem_.
    collectionView->setItemPrototype(collectionItem_.get());
    arrayApps_.clear();
}

// ---- the list ---------------------------------------------------------------------------------

void ZViOSAppListWindow::changeTableValue(const std::shared_ptr<iKELDADevice>& device) {
    // Choosing the same device again does not reload; refreshTableValue and the refresh button do
    // that.
    if (device == device_) return;
    device_ = device;
    if (device_) device_->setInstproxyDelegate(shared_from_this());
    getAppsList();
}

void ZViOSAppListWindow::refreshTableValue() { getAppsList(); }

void ZViOSAppListWindow::onBtnRefresh() { getAppsList(); }

void ZViOSAppListWindow::getAppsList() {
    window();
    changeUIState(StateLoading);
    arrayApps_.clear();
    tableView->reloadData();
    collectionView->setContent({});
    auto device = device_;
    if (!device) return;
    // Each load takes a new number. Work still running for an earlier load compares its own number
    // with loadGeneration_ and stops, so its apps do not end up in the list cleared above.
    const uint64_t generation = ++loadGeneration_;
    // The callbacks hold the window weakly but the device strongly: the device has to last until
    // its icons are read, while the window need not be kept for that.
    std::weak_ptr<ZViOSAppListWindow> weak = weak_from_this();
    device->getIconStateWithCompletion(
        [weak, device, generation](const std::optional<QVariantList>& iconState,
                                   const std::optional<iKELDAError>&) {
            if (!iconState) {
                SystemLog::log("Note, screenshots will likely fail over Wi-Fi, ideally connect via USB.");
                return;
            }
            QVariantList state = *iconState;
            dispatch::globalQueue(dispatch::Priority::Default)->async([weak, device, generation, state] {
                loadIcons(weak, device, generation, state);
            });
        });
}

// Hands apps from the loading thread to the main thread; its fields are read and written under its
// mutex. A shared_ptr holds it, because turns on the main queue may run after loadIcons has
// returned.
struct ZViOSAppListWindow::Arrivals {
    std::mutex mutex;
    std::deque<AppVoPtr> apps;
    bool finished = false;   // the last app has arrived
    bool scheduled = false;  // a turn waits or runs on the main thread
};

void ZViOSAppListWindow::loadIcons(const std::weak_ptr<ZViOSAppListWindow>& weak,
                                   const std::shared_ptr<iKELDADevice>& device, uint64_t generation,
                                   const QVariantList& state) {
    // The apps of the layout first (an icon stands in until the device's own is read), then their
    // icons over one connection, each kept at the size it is shown at, and shown as they come.
    static const QImage placeholder = [] {
        QImage image(1, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return image;
    }();
    const std::vector<AppVoPtr> listed =
        getItemDictionary(state, [](const std::string&) { return placeholder; });
    // Asked before each icon is read, so an outdated load stops after at most one more icon rather
    // than reading the rest.
    auto current = [weak, generation] {
        auto self = weak.lock();
        return self && self->loadGeneration_ == generation;
    };
    auto arrivals = std::make_shared<Arrivals>();
    std::vector<AppVoPtr> batch;
    auto deliver = [&](bool last) {
        bool schedule = false;
        {
            std::lock_guard lk(arrivals->mutex);
            arrivals->apps.insert(arrivals->apps.end(), batch.begin(), batch.end());
            arrivals->finished = last;
            // scheduled is tested and set in the same locked section that adds the apps. If a turn
            // is already pending it will find them, and if the last turn has cleared the flag a
            // new one is queued, so no batch is left waiting.
            schedule = !arrivals->scheduled;
            arrivals->scheduled = true;
        }
        batch.clear();
        // One turn waits on the main queue at a time, whatever the number of batches.
        if (schedule)
            dispatch::mainQueue()->async([weak, arrivals, generation] { showArrivals(weak, arrivals, generation); });
    };
    device->readAppIcons(kIconPixels, [&](const iKELDADevice::IconReader& iconOf) {
        auto delivered = std::chrono::steady_clock::now();
        for (const auto& app : listed) {
            if (!current()) return;
            QImage icon = iconOf(app->bundleId());
            // An app without a readable icon is passed over and does not reach the list.
            if (icon.isNull()) continue;
            app->setImgIcon(icon);
            // The icon is set before the app is handed over, and this thread does not change the
            // app after that, so the main thread can use it without a lock.
            batch.push_back(app);
            if (std::chrono::steady_clock::now() - delivered >= kIconDeliveryInterval) {
                deliver(false);
                delivered = std::chrono::steady_clock::now();
            }
        }
    });
    // Runs even if no icon was read or the loop stopped early, with whatever is left in the batch.
    // It sets finished, without which showArrivals would never leave the loading state.
    deliver(true);
}

void ZViOSAppListWindow::showArrivals(const std::weak_ptr<ZViOSAppListWindow>& weak,
                                      const std::shared_ptr<Arrivals>& arrivals, uint64_t generation) {
    auto self = weak.lock();
    if (!self || generation != self->loadGeneration_) return;
    const auto started = std::chrono::steady_clock::now();
    std::vector<AppVoPtr> shown;
    bool more = false, done = false;
    // The lock is taken anew for each app, so the loading thread can deliver in between. showApps
    // empties the vector, so the count starts again after every 64: with 150 apps waiting and time
    // enough, 64 and 64 are shown inside the loop and the last 22 after it.
    for (;;) {
        {
            std::lock_guard lk(arrivals->mutex);
            if (arrivals->apps.empty()) {
                // finished and scheduled are handled under the same lock that found the queue
                // empty. A batch arriving just afterwards sees scheduled as false and queues its
                // own turn.
                done = arrivals->finished;
                arrivals->scheduled = false;
                break;
            }
            if (std::chrono::steady_clock::now() - started >= kShowTurn) {
                // scheduled stays true on this way out, because the follow-up turn below is
                // already certain; clearing it would let deliver queue a second one beside it.
                more = true;
                break;
            }
            shown.push_back(arrivals->apps.front());
            arrivals->apps.pop_front();
        }
        // Apps are added some at a time (each addition measures the whole list once), so that
        // the time check above counts.
        if (shown.size() % 64 == 0) self->showApps(shown);
    }
    self->showApps(shown);
    // The table comes out from under the loading area in a turn of its own.
    if (done)
        dispatch::mainQueue()->async([weak, generation] {
            auto self = weak.lock();
            if (self && generation == self->loadGeneration_) self->changeUIState(StateIdle);
        });
    // The short delay gives the main thread room for input and drawing before the next turn.
    if (more)
        dispatch::after(0.005, dispatch::mainQueue(),
                        [weak, arrivals, generation] { showArrivals(weak, arrivals, generation); });
}

void ZViOSAppListWindow::showApps(std::vector<AppVoPtr>& apps) {
    if (apps.empty()) return;
    // The array grows before the table is told, because the table gets its row count from
    // arrayApps_. The grid is fed as well even while hidden, so that switching views finds the
    // same apps.
    arrayApps_.insert(arrayApps_.end(), apps.begin(), apps.end());
    // The table and the grid make views only for the new rows and cells that come into sight;
    // those shown already stay.
    tableView->noteNumberOfRowsChanged();
    collectionView->appendContent(std::vector<std::any>(apps.begin(), apps.end()));
    apps.clear();
}

std::vector<AppVoPtr> ZViOSAppListWindow::getItemDictionary(
    const QVariantList& iconState, const std::function<QImage(const std::string&)>& iconOf) {
    std::vector<AppVoPtr> apps;
    getItems(iconState, iconOf, apps);
    return apps;
}

// Flattens the layout depth first and keeps its order. Nested lists and the "iconLists" of a
// folder are walked by recursion, and an entry without a "listType" is taken as an app. A page
// holding A, a folder with B and C, then D gives A, B, C, D.
void ZViOSAppListWindow::getItems(const QVariantList& list,
                                  const std::function<QImage(const std::string&)>& iconOf,
                                  std::vector<AppVoPtr>& out) {
    for (const QVariant& entry : list) {
        if (entry.typeId() == QMetaType::QVariantList) {
            getItems(entry.toList(), iconOf, out);
        } else if (entry.typeId() == QMetaType::QVariantMap) {
            QVariantMap item = entry.toMap();
            QString type = item.value("listType").toString();
            if (type.isEmpty()) {
                getIcon(item, iconOf, out);
            } else if (type == "folder") {
                getItems(item.value("iconLists").toList(), iconOf, out);
            } else {
                SystemLog::log("there are unknow type at iconArray.  \n  " +
                               QJsonDocument(QJsonObject::fromVariantMap(item)).toJson().toStdString());
            }
        } else {
            SystemLog::log("item not kind of class array or dictionary.");
        }
    }
}

void ZViOSAppListWindow::getIcon(const QVariantMap& app,
                                 const std::function<QImage(const std::string&)>& iconOf,
                                 std::vector<AppVoPtr>& out) {
    std::string bundleId = app.value("bundleIdentifier").toString().toStdString();
    SystemLog::log("bundleId: " + DeviceNameText::logged(bundleId));
    // The text is looked for anywhere in the identifier, not just at its start, so
    // "org.com.apple.demo" would be left out too.
    if (bundleId.empty() || bundleId.find("com.apple") != std::string::npos) return;
    QImage icon = iconOf ? iconOf(bundleId) : QImage();
    // An empty iconOf also ends here, since it yields a null image; callers must supply one to get
    // any apps.
    if (icon.isNull()) return;
    auto vo = std::make_shared<AppVo>();
    vo->setBundleId(bundleId);
    // Names come from the device, like device names: shown cleaned.
    vo->setName(DeviceNameText::shown(app.value("displayName").toString().toStdString()));
    vo->setImgIcon(icon);
    out.push_back(vo);
}

// ---- views ------------------------------------------------------------------------------------

int ZViOSAppListWindow::numberOfRowsInTableView(TableView*) { return static_cast<int>(arrayApps_.size()); }

View* ZViOSAppListWindow::tableViewViewForRow(TableView* table, const std::string&, int row) {
    // The cast relies on loadWindow having registered a factory that makes TableCell objects under
    // this identifier.
    auto* cell = static_cast<TableCell*>(table->makeViewWithIdentifier(TableCell::kIdentifier));
    // A row outside the array returns the cell as it came, without an app or a delegate set here.
    if (!cell || row < 0 || row >= static_cast<int>(arrayApps_.size())) return cell;
    cell->setAppItem(arrayApps_[row]);
    cell->delegate = this;
    return cell;
}

void ZViOSAppListWindow::onBtnModelChange(Button* sender) {
    window();
    // Without a sender the table is chosen.
    bool table = sender ? sender->state() : true;
    scrollTableView->setHidden(!table);
    tableView->setHidden(!table);
    scrollCollectionView->setHidden(table);
    collectionView->setHidden(table);
    // Only the view coming into sight is reloaded.
    if (table)
        tableView->reloadData();
    else
        collectionView->reloadData();
}

// Applies the visibility and enabled flags of a state. An unknown value returns before uiState_ is
// set, so the old state stays in force.
void ZViOSAppListWindow::changeUIState(int state) {
    window();
    switch (state) {
        case StateIdle:
            operationView->setHidden(false);
            installProgressView->setHidden(true);
            progressView->setHidden(true);
            tableView->setEnabled(true);
            tableView->setHidden(false);
            loadingView->setHidden(true);
            loadingProgress->stopAnimation();
            // This command value leads to the default branch of setProgressIndicatorValue, which
            // sets all three bars to 0 for the next operation.
            setProgressIndicatorValue(0, ~0ull);
            break;
        // Touches neither the bars nor the table's enabled flag. When an installation ends in a
        // reload, its progress bar therefore stays and the table remains disabled until StateIdle.
        case StateLoading:
            tableView->setHidden(true);
            loadingView->setHidden(false);
            loadingProgress->startAnimation();
            break;
        case StateInstalling:
            operationView->setHidden(true);
            installProgressView->setHidden(false);
            progressView->setHidden(true);
            tableView->setEnabled(false);
            break;
        case StateUninstalling:
            operationView->setHidden(true);
            installProgressView->setHidden(true);
            progressView->setHidden(false);
            tableView->setEnabled(false);
            break;
        default:
            return;
    }
    uiState_ = state;
}

// The command of a delegate progress call arrives here unchanged and picks the bar. The bar for
// all packages is moved by instproxyStatus instead, and a command that matches no case resets
// every bar.
void ZViOSAppListWindow::setProgressIndicatorValue(int32_t value, uint64_t command) {
    window();
    switch (command) {
        case BarAllPackages:
            allInstallAppsProIndicator->setDoubleValue(value);
            break;
        case BarCurrentPackage:
            installProgressIndicator->setDoubleValue(value);
            break;
        case BarUninstall:
            progressIndicator->setDoubleValue(value);
            break;
        default:
            for (ProgressIndicator* bar :
                 {allInstallAppsProIndicator, installProgressIndicator, progressIndicator})
                bar->setDoubleValue(0);
    }
}

// ---- installing and uninstalling --------------------------------------------------------------

void ZViOSAppListWindow::onBtnInstall() {
    OpenPanel panel;
    panel.setAllowsMultipleSelection(true);
    panel.setCanChooseDirectories(false);
    panel.setResolvesAliases(true);
    panel.setAllowedFileTypes({"ipa"});
    std::weak_ptr<ZViOSAppListWindow> weak = weak_from_this();
    panel.beginSheetModalForWindow(window(), [weak](int response, const std::vector<std::string>& paths) {
        auto self = weak.lock();
        // A cancelled panel changes nothing; the installing state is entered only once files have
        // been chosen.
        if (!self || response != OpenPanel::kOKButton) return;
        self->changeUIState(StateInstalling);
        self->loadInstallAppFile(paths);
    });
}

void ZViOSAppListWindow::loadInstallAppFile(const std::vector<std::string>& paths) {
    // The upload of a package can take long and a device can stop answering: the main thread
    // does not wait for it.
    if (auto device = device_)
        dispatch::globalQueue()->async([device, paths] { device->installApps(paths); });
}

// The row is not removed here. It goes when status 1 arrives with the app's identifier, so an
// uninstallation that fails leaves the list as it was.
void ZViOSAppListWindow::onBtnCellUninstallApp(const AppVoPtr& app) {
    if (!app) return;
    changeUIState(StateUninstalling);
    std::string bundleId = app->bundleId();
    if (auto device = device_)
        dispatch::globalQueue()->async([device, bundleId] { device->uninstallAppsFromeDevice(bundleId); });
}

// May be called on the library's thread, so the values are copied into a main-queue task; the weak
// pointer lets a report that outlives the window be dropped.
void ZViOSAppListWindow::instproxyProgressChanging(int32_t percent, uint64_t command) {
    std::weak_ptr<ZViOSAppListWindow> weak = weak_from_this();
    dispatch::mainQueue()->async([weak, percent, command] {
        if (auto self = weak.lock()) self->setProgressIndicatorValue(percent, command);
    });
}

// The meaning of param depends on the status: overall progress as decimal text for 0, a bundle
// identifier for 1, and unused for 4. A missing param is treated as an empty string.
void ZViOSAppListWindow::instproxyStatus(uint64_t status, const std::optional<std::string>& param) {
    std::weak_ptr<ZViOSAppListWindow> weak = weak_from_this();
    std::string text = param.value_or("");
    dispatch::mainQueue()->async([weak, status, text] {
        auto self = weak.lock();
        if (!self) return;
        switch (status) {
            case 0: {
                // Text without a leading number, including the empty string, gives 0. "50" only
                // moves the overall bar and the window stays in its installing state; "100" ends
                // the installation, shows the collected failures and reloads the list.
                int value = std::atoi(text.c_str());
                self->setProgressIndicatorValue(value, BarAllPackages);
                if (value >= 100) {
                    self->reportInstallFailures();
                    self->getAppsList();
                }
                break;
            }
            case 1: {
                auto& apps = self->arrayApps_;
                auto it = std::find_if(apps.begin(), apps.end(),
                                       [&](const AppVoPtr& a) { return a && a->bundleId() == text; });
                if (it == apps.end()) return;
                // The row number is worked out before the erase, which invalidates the iterator.
                // The array shrinks before the table removes its row, so that a row count asked
                // for during the removal is already the new one.
                const int row = static_cast<int>(it - apps.begin());
                apps.erase(it);
                self->tableView->removeRow(row);
                self->changeUIState(StateIdle);
                break;
            }
            case 4:
                self->changeUIState(StateIdle);
                self->reportInstallFailures();
                break;
            default:
                break;
        }
    });
}

void ZViOSAppListWindow::instproxyPackageFailed(const std::string& package, const std::string& reason) {
    std::weak_ptr<ZViOSAppListWindow> weak = weak_from_this();
    // Keeps what follows the last slash: "/a/b/Demo.ipa" becomes "Demo.ipa", and a name without a
    // slash is used whole.
    const size_t slash = package.find_last_of('/');
    const std::string name = slash == std::string::npos ? package : package.substr(slash + 1);
    // The failure is only collected here and shown later by reportInstallFailures. Both the
    // addition and the reports started by instproxyStatus run on the main queue, so
    // installFailures_ needs no lock.
    dispatch::mainQueue()->async([weak, name, reason] {
        if (auto self = weak.lock())
            self->installFailures_.push_back(DeviceNameText::shown(name) + "：" + reason);
    });
}

void ZViOSAppListWindow::reportInstallFailures() {
    // With nothing collected no alert appears, and the text of an earlier report is cleared.
    if (installFailures_.empty()) {
        installReport_.clear();
        return;
    }
    installReport_.clear();
    // One line per package, with a line break only between lines: two failures give two lines and
    // no trailing break.
    for (const std::string& line : installFailures_) installReport_ += (installReport_.empty() ? "" : "\n") + line;
    // Emptied before the alert is shown, so the next report does not repeat these packages; the
    // alert uses the text already joined in installReport_.
    installFailures_.clear();
    Alert alert;
    alert.setMessageText(L("以下安装包未能安装"));
    alert.setInformativeText(installReport_);
    alert.addButtonWithTitle(L("确认"));
    alert.show([](int) {});
}

}  // namespace zv
