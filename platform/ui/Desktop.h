#pragma once
#include <optional>

class QWidget;

namespace zv {

// Facts of the desktop the application runs on, asked afresh on every call (main thread): whether
// another application holds the keyboard focus, whether a compositing manager draws the windows
// (without one, what a window leaves transparent shows black, not what lies behind it), and
// whether a window manager runs (without one nobody carries out a window's wish for full screen).
// On a display that is not X11 (offscreen) no other application is active and windows are
// composited; offscreen no window manager runs.
namespace desktop {

bool otherApplicationActive();
bool compositorRunning();
bool windowManagerRunning();

// Gives a shown top-level window the keyboard focus straight from the X server, without asking a
// window manager to activate it: a manager raises the window it activates, and a window that
// takes the keys because the pointer entered it must stay where it is in the stack. False where
// this cannot be done so (not X11, window not shown); the caller then asks Qt to activate it.
bool focusWithoutRaising(QWidget* window);

// Answers that stand in for the display's in tests; nullopt asks the display again.
void setOtherApplicationActiveForTesting(std::optional<bool> answer);
void setCompositorRunningForTesting(std::optional<bool> answer);
void setWindowManagerRunningForTesting(std::optional<bool> answer);

}  // namespace desktop
}  // namespace zv
