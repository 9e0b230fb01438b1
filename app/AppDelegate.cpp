/*
 * Runs the application's start, its end and two menu actions. Launch creates the HTTP client and
 * starts the version check: the address is built from the report host setting, the JSON answer is
 * compared with the running version, and a later version opens the upgrade window. Quitting raises
 * the exit flag before it ends the agents. The reference to the phone list is the one member kept
 * under the mutex.
 */
#include "app/AppDelegate.h"

#include <QJsonValue>
#include <QUrl>

#include "android/RunAdbCommend.h"
#include "app/PreferencesWindowController.h"
#include "app/UpgradeWindowController.h"
#include "app/ZVListenerViewController.h"
#include "app/ZorvelAboutWindow.h"
#include "core/ExitFlag.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
constexpr double kVersionCheckTimeout = 45.0;
constexpr int kVersionCheckPort = 8080;
constexpr const char* kVersionCheckPath = "/Zorvel/autoUpdateFileList.action";
constexpr const char* kVersionCheckQuery = "os=mac";
}  // namespace

AppDelegate& AppDelegate::shared() {
    // Never deleted, so the `this` captured by a version request stays valid however late the
    // answer comes.
    static AppDelegate* delegate = new AppDelegate();
    return *delegate;
}

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    httpManager_ = std::make_unique<HttpClient>();
    httpManager_->setTimeout(kVersionCheckTimeout);
    checkVersion();
    appExitFlag() = false;
}

void AppDelegate::applicationWillTerminate() {
    appExitFlag() = true;
    // Every agent this run started ends with it, not only the last one: no adb shell client is
    // left behind, and no agent keeps running on a phone. A phone that does not answer holds the
    // quit up for at most the bound of endAgentSessions.
    RunAdbCommend* runner = RunAdbCommend::sharedAdbCommendManager();
    runner->endAgentSessions();
    runner->interruptRunKavridTask();
}

bool AppDelegate::isExitFlag() const { return appExitFlag(); }

std::shared_ptr<ZVListenerViewController> AppDelegate::zvListenerVC() const {
    // The caller gets its own shared reference, so the list stays alive for it after the lock is
    // released, even if the setter replaces the member meanwhile.
    std::lock_guard lk(mutex_);
    return zvListenerVC_;
}

void AppDelegate::setZvListenerVC(std::shared_ptr<ZVListenerViewController> vc) {
    std::lock_guard lk(mutex_);
    zvListenerVC_ = std::move(vc);
}

void AppDelegate::showPreferences() {
    // The preferences window holds nothing that the application reads or writes: it shows.
    preferencesWindowController_.reset();
    // The old controller was reset first, so its window is gone before the new one is built, and
    // the new one reads the settings and folders afresh.
    preferencesWindowController_ = std::make_unique<PreferencesWindowController>();
    Window* w = preferencesWindowController_->window();
    w->center();
    w->makeKeyAndOrderFront();
}

void AppDelegate::about() { ZorvelAboutWindow::defaultController().showWindow(); }

bool AppDelegate::versionOrdersAfter(const std::string& serverVersion, const std::string& runningVersion) {
    return serverVersion.compare(runningVersion) > 0;
}

std::string AppDelegate::versionCheckUrl(const std::string& reportHost) {
    if (reportHost.empty()) return {};
    QUrl url;
    url.setScheme("http");
    // Strict mode refuses text that is not a bare host name, such as one with a scheme in front,
    // and leaves the host empty. The test for an empty host below turns that into "".
    url.setHost(QString::fromStdString(reportHost), QUrl::StrictMode);
    url.setPort(kVersionCheckPort);
    url.setPath(kVersionCheckPath);
    url.setQuery(kVersionCheckQuery);
    if (!url.isValid() || url.host().isEmpty()) return {};
    return url.toString().toStdString();
}

void AppDelegate::checkVersion() {
    std::string host = Bundle::mainBundle().objectForInfoDictionaryKey(settings::kReportHost);
    std::string url = versionCheckUrl(host);
    if (url.empty()) {
        // An empty address has two causes, and the raw setting tells them apart for the log.
        SystemLog::log(host.empty()
                           ? "No report server is set; the version check is off"
                           : "The report server setting is not a host name; the version check is off");
        return;
    }
    // Launch has made the client already; this covers a call that comes before it.
    if (!httpManager_) {
        httpManager_ = std::make_unique<HttpClient>();
        httpManager_->setTimeout(kVersionCheckTimeout);
    }
    httpManager_->getJson(url, [this](const HttpResponse& response) {
        if (!response.ok || !response.json.isObject()) return;
        handleVersionAnswer(response.json.object());
    });
}

bool AppDelegate::handleVersionAnswer(const QJsonObject& answer) {
    QJsonValue version = answer.value("version");
    if (!version.isString()) {
        // A missing or null version is passed over quietly; a number such as 1.2 instead of "1.2"
        // is logged. Neither opens the window.
        if (!version.isUndefined() && !version.isNull())
            SystemLog::log("The version check's answer holds a version that is not text; ignored");
        return false;
    }
    std::string serverVersion = version.toString().toStdString();
    std::string running = Bundle::mainBundle().shortVersion();
    // Equal texts compare as 0, so a server that offers the running version opens nothing.
    if (!versionOrdersAfter(serverVersion, running)) return false;
    QJsonObject details = answer;
    details.insert("oldVersion", QString::fromStdString(running));
    UpgradeWindowController& upgrade = UpgradeWindowController::defaultController();
    // The details go in before the window is shown, because loading the window fills its labels
    // from them.
    upgrade.setDicUpgradeIfo(details);
    upgrade.showWindow();
    return true;
}

}  // namespace zv
