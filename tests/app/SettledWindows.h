#pragma once
#include <gtest/gtest.h>

class QWidget;

namespace zvtest {

// Waits until the display has every shown window where the application last put it: at once
// offscreen, where a window takes its frame when it is set; on X once the window manager has
// carried out every move, resize and full-screen change asked of it and Qt has heard of the
// outcome; on an X server without a window manager once the server shows what Qt asked. A
// failure when some window is not there in time, saying where the X server shows it.
::testing::AssertionResult waitForSettledWindows(double seconds = 5);

// Leaves the full-screen mark on a hidden window's _NET_WM_STATE, as a window manager may do that
// gets to the request to leave full screen only after the window went away. Does nothing
// offscreen.
void markFullScreenAsTheManagerDoes(QWidget* window);

// Holds the window manager up (SIGSTOP) for the life of the object, as a busy desktop would: what
// the application asks of it meanwhile waits, in order, unanswered. On the way out everything Qt
// asked has reached the X server before the window manager goes on (SIGCONT). Does nothing where
// no window manager's pid is known (offscreen; ZV_WINDOW_MANAGER_PID from with-window-manager).
class HeldUpWindowManager {
  public:
    HeldUpWindowManager();
    ~HeldUpWindowManager();
    HeldUpWindowManager(const HeldUpWindowManager&) = delete;
    HeldUpWindowManager& operator=(const HeldUpWindowManager&) = delete;

  private:
    int pid_ = 0;
};

}  // namespace zvtest
