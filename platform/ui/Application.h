#pragma once
#include <string>

namespace zv {

// Notifications posted on the default notification centre when the application gains or
// loses the user's focus (no object, no user info).
inline constexpr const char* kApplicationWillBecomeActiveNotification =
    "NSApplicationWillBecomeActiveNotification";
inline constexpr const char* kApplicationDidResignActiveNotification =
    "NSApplicationDidResignActiveNotification";

// Receiver of the application's launch and end.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillTerminate() {}
};

// The running application (needs the QApplication to exist).
class Application {
  public:
    static Application& shared();

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // Tells the delegate that launching finished, then runs the event loop until terminate().
    int run();
    // Tells the delegate that the application ends, then leaves the event loop. Windows are
    // not asked whether they may close.
    void terminate();
    bool isTerminating() const { return terminating_; }
    // SIGTERM, SIGINT and SIGHUP end the application through terminate(), from the event loop
    // (the handler only writes to a pipe the loop watches). A second such signal while the
    // application ends takes its default action. Call once, on the main thread.
    void terminateOnSignals();

    // Brings the application to the front. Without ignoringOtherApps nothing happens while
    // another application holds the focus.
    void activateIgnoringOtherApps(bool ignoringOtherApps);
    bool isActive() const;

    // The menu bar's visibility in full screen; kept for the callers, nothing to hide here.
    void setMenuBarVisible(bool visible) { menuBarVisible_ = visible; }
    bool menuBarVisible() const { return menuBarVisible_; }

  private:
    Application();
    ApplicationDelegate* delegate_ = nullptr;
    bool terminating_ = false;
    bool menuBarVisible_ = true;
};

}  // namespace zv
