#pragma once
// Performs one connection's input packets on the phone: pointer presses, moves and releases as
// touches as they happen (on the touch device when the agent may write it, else through the
// phone's persistent injector), the wheel as one short scroll per burst of steps, the phone keys
// and special keys as Android key codes, typed characters as text. Only when neither the device
// nor the injector can be had do touches become taps and swipes of the phone's input tool, sent
// at the release. Positions arrive in pixels of the video the connection streams and are mapped
// to the display as it was turned when the stream began.
#include <cstdint>
#include <set>
#include <utility>

#include "agent/InputTool.h"
#include "agent/LiveInjector.h"
#include "agent/PhoneFacts.h"
#include "agent/Touchscreen.h"

namespace zv::agent {

class InputRouter {
  public:
    // touch may be closed and live null or not usable (then input goes through the tool).
    InputRouter(DisplayGeometry display, Size video, Touchscreen* touch, InputTool* tool,
                LiveInjector* live = nullptr);
    ~InputRouter();

    void handle(int32_t type, int32_t a, int32_t b);
    // Wheel steps wait a moment for the rest of their burst: the milliseconds until flush() is
    // due, or -1 when nothing waits.
    int msUntilFlush() const;
    // Performs the waiting burst of wheel steps as one scroll.
    void flush();

    // The Android key code for a Windows virtual-key code of a type 22 packet; 0 for none.
    static int keyForVirtualKey(int32_t code);
    // What a typed character (type 21, a UTF-16 code unit) becomes: text when it is printable
    // ASCII (the space included), else a key code, else nothing (0 and false).
    static bool isTypedText(int32_t code) { return code >= 0x20 && code <= 0x7e; }
    static int keyForCharacter(int32_t code);

    // A wheel step scrolls an eighth of the display; a burst at most kMaxScrollSteps of them.
    static constexpr int kMaxScrollSteps = 5;
    // The finger's way for a burst of wheel steps (up positive), in pixels of the display as it is
    // turned: down the middle column (up scrolls the content down), as long as the steps ask for,
    // centred on the middle of the display so that it starts and ends on the display however
    // long it is. A stroke that would not fit is cut to the display's edges.
    struct Stroke {
        Point from, to;
    };
    static Stroke scrollStroke(Size logical, int steps);
    // Steps less than kBurstGapMs apart are one burst, for at most kBurstMs.
    static constexpr int kBurstGapMs = 40;
    static constexpr int kBurstMs = 150;

  private:
    void pointer(int32_t type, int32_t x, int32_t y);
    void wheel(bool up);
    void scroll(int steps);
    bool liveUsable() const { return live_ && live_->usable(); }
    // A write to the touch device failed: pointer input goes through the tool from now on.
    void giveUpTouch();
    Point toLogical(int32_t x, int32_t y) const;
    void toAxes(Point logical, int* x, int* y) const;
    void tellOnce(int kind, int32_t value, const char* what);

    DisplayGeometry display_;
    Size video_;
    Touchscreen* touch_;
    InputTool* tool_;
    LiveInjector* live_;
    // The press under way went to the injector.
    bool liveDown_ = false;
    // The burst of wheel steps waiting: steps (up positive), when the first and the last came.
    int burst_ = 0;
    long long burstFirstMs_ = 0, burstLastMs_ = 0;
    // Pointer through the tool: the press waits for its release to become a tap or a swipe.
    bool toolDown_ = false;
    bool toolMoved_ = false;
    Point toolStart_{}, toolLast_{};
    long long toolStartMs_ = 0;
    std::set<std::pair<int, int32_t>> told_;
};

}  // namespace zv::agent
