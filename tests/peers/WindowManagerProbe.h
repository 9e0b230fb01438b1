#pragma once
#include <string>

struct _XDisplay;  // Xlib's Display

namespace zvtest {

// A window manager's answer as the sign that it has dealt with everything that reached it before
// the question: an unmapped window of the probe's own asks for its frame extents
// (_NET_REQUEST_FRAME_EXTENTS), and a window manager answers by setting _NET_FRAME_EXTENTS on it.
//
//   zvtest::WindowManagerProbe probe(":90");
//   bool caughtUp = probe.ask(5, qtDisplay);  // after every request Qt made before
class WindowManagerProbe {
  public:
    explicit WindowManagerProbe(const std::string& display);
    ~WindowManagerProbe();
    WindowManagerProbe(const WindowManagerProbe&) = delete;
    WindowManagerProbe& operator=(const WindowManagerProbe&) = delete;

    bool connected() const { return own_ != nullptr; }
    // Sends the question through `via` (the probe's own connection when null), so that it
    // follows every request made on that connection, and waits for the answer. False when none
    // came within the time (no window manager, or not listening yet).
    bool ask(double seconds, _XDisplay* via = nullptr);

  private:
    _XDisplay* own_ = nullptr;
    unsigned long window_ = 0;
    unsigned long request_ = 0;
    unsigned long extents_ = 0;
};

}  // namespace zvtest
