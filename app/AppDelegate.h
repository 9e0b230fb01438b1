#pragma once
#include <QJsonObject>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/Application.h"

namespace zv {

class HttpClient;
class PreferencesWindowController;
class ZVListenerViewController;

// The application's delegate: runs the version check at launch, raises the exit flag at the
// end, serves the about and preferences menu actions, and carries the reference through which
// the phone windows reach the phone list.
class AppDelegate : public ApplicationDelegate {
  public:
    // The delegate of the running application (made on first use, lives until the process ends).
    static AppDelegate& shared();

    void applicationDidFinishLaunching() override;
    // Raises the exit flag, ends every agent session started (RunAdbCommend::endAgentSessions,
    // at most two seconds), then interrupts the agent task started last.
    void applicationWillTerminate() override;

    void showPreferences();
    PreferencesWindowController* preferencesWindowController() const {
        return preferencesWindowController_.get();
    }
    void about();

    // Asks the report server for the newest version; shows the upgrade window when the server's
    // version orders after the running one. Silent on every failure; without a report host
    // there is no request at all.
    void checkVersion();
    // Works on a version-check answer (main thread): the upgrade window or nothing.
    // Returns true when the upgrade window was shown.
    bool handleVersionAnswer(const QJsonObject& answer);

    // Text order, character by character: "1.0.10" does not order after "1.0.9".
    static bool versionOrdersAfter(const std::string& serverVersion, const std::string& runningVersion);
    // The address of the version check (port 8080) for a report-host setting; "" for an empty
    // setting or one that is not a host name.
    static std::string versionCheckUrl(const std::string& reportHost);

    bool isExitFlag() const;

    std::shared_ptr<ZVListenerViewController> zvListenerVC() const;
    // Also makes the list the phone windows' host.
    void setZvListenerVC(std::shared_ptr<ZVListenerViewController> vc);

    HttpClient* httpManager() const { return httpManager_.get(); }

  private:
    AppDelegate();
    ~AppDelegate() override;
    mutable std::mutex mutex_;
    std::shared_ptr<ZVListenerViewController> zvListenerVC_;
    std::unique_ptr<HttpClient> httpManager_;
    std::unique_ptr<PreferencesWindowController> preferencesWindowController_;
};

}  // namespace zv
