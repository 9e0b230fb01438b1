#pragma once

namespace zvtest {

// Waits until the display has every shown window where the application last put it: at once
// offscreen, where a window takes its frame when it is set; on X once the window manager has
// carried out every move, resize and full-screen change asked of it and Qt has heard of the
// outcome; on an X server without a window manager once the server shows what Qt asked. False
// when some window is not there in time.
bool waitForSettledWindows(double seconds = 5);

}  // namespace zvtest
