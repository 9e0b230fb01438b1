#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <string>

namespace zv {

// Xlib's default handlers end the process on any protocol error or lost connection. The agent
// must outlive both (a vanished display is reported to the client, and the next client may find
// it back), so it installs handlers that only record what happened.
class XErrorTrap {
  public:
    // Installs the process-wide handlers; safe to call more than once.
    static void install();
    // The first protocol error code reported on the calling thread since the last call (0: none),
    // and forgets it. Each display of the agent is used by one thread, and Xlib reports an error
    // on the thread that reads the display's replies.
    static int take();
    // Opens a display with the handlers installed; *broken is cleared now and set once the
    // connection fails. nullptr with a message in *error when the display cannot be opened.
    static Display* open(const std::string& name, std::atomic<bool>* broken, std::string* error);
};

}  // namespace zv
