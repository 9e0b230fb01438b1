#pragma once
// Performs one connection's input packets on the phone: pointer presses, moves and releases as
// touches (on the touch device when the agent may write it, else as taps and swipes of the
// phone's input tool), the wheel as a short scroll, the phone keys and special keys as Android
// key codes, typed characters as text. Positions arrive in pixels of the video the connection
// streams and are mapped to the display as it was turned when the stream began.
#include <cstdint>
#include <set>
#include <utility>

#include "agent/InputTool.h"
#include "agent/PhoneFacts.h"
#include "agent/Touchscreen.h"

namespace zv::agent {

class InputRouter {
  public:
    // touch may be closed (then pointer input goes through the tool).
    InputRouter(DisplayGeometry display, Size video, Touchscreen* touch, InputTool* tool);
    ~InputRouter();

    void handle(int32_t type, int32_t a, int32_t b);

    // The Android key code for a Windows virtual-key code of a type 22 packet; 0 for none.
    static int keyForVirtualKey(int32_t code);
    // What a typed character (type 21, a UTF-16 code unit) becomes: text when it is printable
    // ASCII (the space included), else a key code, else nothing (0 and false).
    static bool isTypedText(int32_t code) { return code >= 0x20 && code <= 0x7e; }
    static int keyForCharacter(int32_t code);

    // A wheel step: how far (in logical pixels) and how the finger moves.
    static constexpr int kScrollSteps = 6;

  private:
    void pointer(int32_t type, int32_t x, int32_t y);
    void scroll(bool up);
    // A write to the touch device failed: pointer input goes through the tool from now on.
    void giveUpTouch();
    Point toLogical(int32_t x, int32_t y) const;
    void toAxes(Point logical, int* x, int* y) const;
    void tellOnce(int kind, int32_t value, const char* what);

    DisplayGeometry display_;
    Size video_;
    Touchscreen* touch_;
    InputTool* tool_;
    // Pointer through the tool: the press waits for its release to become a tap or a swipe.
    bool toolDown_ = false;
    bool toolMoved_ = false;
    Point toolStart_{}, toolLast_{};
    long long toolStartMs_ = 0;
    std::set<std::pair<int, int32_t>> told_;
};

}  // namespace zv::agent
