/*
 * Sorts each input packet by type and sends it down one of three ways: the touch device, the
 * injector or the input tool. Pointer packets try them in that order, while keys and text use the
 * injector or the tool. Wheel steps are only counted at first, so the caller has to ask
 * msUntilFlush() and call flush() in time, or the last burst waits until other input arrives. The
 * flags for a press under way keep a gesture on the way it began and hold scrolls back meanwhile.
 * Nothing here locks, so calls must not overlap.
 */
#include "agent/InputRouter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "agent/AgentProtocol.h"
#include "agent/PhoneTools.h"

namespace zv::agent {

namespace {

// A press that moves less than this (logical pixels) and ends sooner than a long press is a tap.
constexpr double kTapSlop = 12;
constexpr long long kLongPressMs = 450;
constexpr int kShortestSwipeMs = 80;
// A wheel step scrolls an eighth of the display, slowly enough at its end not to fling.
constexpr int kScrollFraction = 8;
constexpr int kScrollSwipeMs = 300;

// Bounds both the log lines and the set behind them, however many different unknown codes a client
// sends.
constexpr size_t kMaxTold = 32;

// Keeps equal numbers of different meaning apart: an unknown type 50 and an unknown key 50 are
// each told.
enum Told { kToldType, kToldKey, kToldChar };

}  // namespace

// The pointers are borrowed and must outlive the router, whose destructor still uses touch and
// live. The tool is called without a null check, so it must be there.
InputRouter::InputRouter(DisplayGeometry display, Size video, Touchscreen* touch, InputTool* tool,
                         LiveInjector* live)
    : display_(display), video_(video), touch_(touch), tool_(tool), live_(live) {}

// A connection can end in the middle of a press, and without this the finger would stay down on
// the phone.
InputRouter::~InputRouter() {
    if (touch_ && touch_->touching()) touch_->up();
    if (live_ && liveDown_) live_->clear();
}

// The up and down arrows have no entry because handle() takes those two codes as wheel steps
// before it asks here. A real up or down key can still arrive as a character, 0xF700 or 0xF701.
int InputRouter::keyForVirtualKey(int32_t code) {
    switch (code) {
        case kKeyCodeBackspace: return kKeyDel;
        case kKeyCodeTab: return kKeyTab;
        case kKeyCodeEnter: return kKeyEnter;
        case kKeyCodeEscape: return kKeyEscape;
        case kKeyCodeSpace: return kKeySpace;
        case kKeyCodeLeft: return kKeyDpadLeft;
        case kKeyCodeRight: return kKeyDpadRight;
        case kKeyCodeDelete: return kKeyForwardDel;
        default: return 0;
    }
}

// Asked only for codes isTypedText() turned down. Both 0x08 and 0x7f delete backwards; deleting
// forwards has its own code, 0xF728.
int InputRouter::keyForCharacter(int32_t code) {
    switch (code) {
        case '\r':
        case '\n': return kKeyEnter;
        case '\t': return kKeyTab;
        case '\b':
        case 0x7f: return kKeyDel;
        case 0x1b: return kKeyEscape;
        // The function-key characters of the desktop's key events.
        case 0xF700: return kKeyDpadUp;
        case 0xF701: return kKeyDpadDown;
        case 0xF702: return kKeyDpadLeft;
        case 0xF703: return kKeyDpadRight;
        case 0xF728: return kKeyForwardDel;
        default: return 0;
    }
}

void InputRouter::tellOnce(int kind, int32_t value, const char* what) {
    // The size is tested first, so a full set neither grows nor prints. A failed insert means this
    // pair was told before.
    if (told_.size() >= kMaxTold || !told_.insert({kind, value}).second) return;
    std::printf("kavrid: %s\n", what);
}

// Closing the device makes later pointer calls pass it by, for the injector when usable, else the
// tool. The rest of the broken gesture is ignored, since neither of those saw its press; the next
// press starts afresh.
void InputRouter::giveUpTouch() {
    std::printf("kavrid: writing to %s failed; touches go through the input tool from now on\n",
                touch_->device().path.c_str());
    touch_->close();
}

Point InputRouter::toLogical(int32_t x, int32_t y) const {
    const Size logical = display_.logical();
    // Half a pixel is added to aim at the pixel's centre. The upper limit keeps a later floor() on
    // the display: at a width of 1080 the largest x is 1079.5, which becomes 1079.
    Point p = videoToLogical(display_, video_, {x + 0.5, y + 0.5});
    p.x = std::clamp(p.x, 0.0, logical.width - 0.5);
    p.y = std::clamp(p.y, 0.0, logical.height - 0.5);
    return p;
}

// The touch device's axes follow the natural orientation whichever way the display is turned, so
// the rotation is undone before scaling. Needs a non-null touch_.
void InputRouter::toAxes(Point logical, int* x, int* y) const {
    Point n = logicalToNatural(display_, logical);
    *x = toAxis(n.x, display_.natural.width, touch_->device().x);
    *y = toAxis(n.y, display_.natural.height, touch_->device().y);
}

int InputRouter::msUntilFlush() const {
    if (burst_ == 0) return -1;
    // Each step puts the flush off by the gap, but never past the burst's full length. With steps
    // at 0, 30, 60, 90 and 120 ms it is due at min(160, 150) = 150 ms; a lone step at 0 is due at
    // 40 ms.
    const long long due = std::min(burstLastMs_ + kBurstGapMs, burstFirstMs_ + kBurstMs);
    return static_cast<int>(std::max(0LL, due - nowMs()));
}

void InputRouter::flush() {
    if (burst_ == 0) return;
    const int steps = burst_;
    // The count is reset before scrolling, so a scroll that is dropped because a finger is down is
    // not tried again later.
    burst_ = 0;
    scroll(steps);
}

void InputRouter::handle(int32_t type, int32_t a, int32_t b) {
    char what[96];
    const bool isWheel = type == kInputKey && (a == kKeyCodeUp || a == kKeyCodeDown);
    // Whatever else comes ends the burst of wheel steps first, so that input keeps its order.
    if (!isWheel) flush();
    // A key for the injector when it is up, else for the tool.
    auto key = [this](int code) {
        if (liveUsable())
            live_->key(code);
        else
            tool_->key(code);
    };
    switch (type) {
        case kInputMouseDown:
        case kInputMouseMove:
        case kInputMouseUp:
            pointer(type, a, b);
            return;
        case kInputHome: key(kKeyHome); return;
        case kInputBack: key(kKeyBack); return;
        case kInputMenu: key(kKeyMenu); return;
        case kInputPower: key(kKeyPower); return;
        case kInputKey:
            // The window sends the wheel with the codes of the up and down arrows.
            if (isWheel) {
                wheel(a == kKeyCodeUp);
            } else if (int code = keyForVirtualKey(a)) {
                key(code);
            } else {
                std::snprintf(what, sizeof(what), "ignored input of type 22: no key for code %d", a);
                tellOnce(kToldKey, a, what);
            }
            return;
        case kInputChar:
            if (isTypedText(a)) {
                if (liveUsable())
                    live_->text(static_cast<char>(a));
                else
                    tool_->text(static_cast<char>(a));
            } else if (int code = keyForCharacter(a)) {
                key(code);
            } else {
                std::snprintf(what, sizeof(what), "cannot type U+%04X: the phone's input tool types only ASCII",
                              static_cast<unsigned>(a) & 0xffffu);
                tellOnce(kToldChar, a, what);
            }
            return;
        default:
            std::snprintf(what, sizeof(what), "ignored input of type %d", type);
            tellOnce(kToldType, type, what);
            return;
    }
}

void InputRouter::pointer(int32_t type, int32_t x, int32_t y) {
    const Point p = toLogical(x, y);
    if (touch_ && touch_->isOpen()) {
        int ax = 0, ay = 0;
        toAxes(p, &ax, &ay);
        // A move or release without a finger down counts as success, so a stray packet does not
        // give up the device. A release first moves to its own position, so that the finger lifts
        // where the pointer did.
        bool ok = type == kInputMouseDown ? touch_->down(ax, ay)
                  : type == kInputMouseMove ? (!touch_->touching() || touch_->move(ax, ay))
                                            : (!touch_->touching() || (touch_->move(ax, ay) && touch_->up()));
        if (!ok) giveUpTouch();
        return;
    }
    auto ix = [](double v) { return static_cast<int>(std::floor(v)); };
    // Through the injector as it happens; a press decides the way of its whole gesture.
    if (type == kInputMouseDown && !toolDown_ && liveUsable()) {
        // A second press without a release between them lifts the first finger before putting down
        // the new one.
        if (liveDown_) live_->up(ix(p.x), ix(p.y));
        liveDown_ = true;
        live_->down(ix(p.x), ix(p.y));
        return;
    }
    // Tests the flag and not liveUsable(), so a gesture begun on the injector also ends there.
    if (liveDown_) {
        if (type == kInputMouseMove) {
            live_->move(ix(p.x), ix(p.y));
        } else if (type == kInputMouseUp) {
            live_->up(ix(p.x), ix(p.y));
            liveDown_ = false;
        }
        return;
    }
    if (type == kInputMouseDown) {
        toolDown_ = true;
        toolMoved_ = false;
        toolStart_ = toolLast_ = p;
        toolStartMs_ = nowMs();
    } else if (type == kInputMouseMove && toolDown_) {
        toolLast_ = p;
        // Once set, this stays set for the gesture: a drag out and back to its start is a swipe,
        // not a tap. An offset of (8, 8) is 11.3 pixels and still a tap, (9, 9) is 12.7 and a
        // move.
        if (std::hypot(p.x - toolStart_.x, p.y - toolStart_.y) > kTapSlop) toolMoved_ = true;
    } else if (type == kInputMouseUp && toolDown_) {
        toolDown_ = false;
        // Measured again because the release may be the first packet that shows the movement.
        if (std::hypot(p.x - toolStart_.x, p.y - toolStart_.y) > kTapSlop) toolMoved_ = true;
        const long long held = nowMs() - toolStartMs_;
        // Unmoved for 200 ms gives a tap; unmoved for 600 ms gives a 600 ms swipe on the spot;
        // moved within 30 ms gives a swipe stretched to 80 ms.
        if (!toolMoved_ && held < kLongPressMs) {
            tool_->tap(ix(toolStart_.x), ix(toolStart_.y));
        } else {
            // A press held in place is a swipe that stays put: a long press.
            const Point end = toolMoved_ ? p : toolStart_;
            tool_->swipe(ix(toolStart_.x), ix(toolStart_.y), ix(end.x), ix(end.y),
                         static_cast<int>(std::max<long long>(held, kShortestSwipeMs)));
        }
    }
}

void InputRouter::wheel(bool up) {
    const long long now = nowMs();
    // A turn of direction ends the burst.
    if (burst_ != 0 && (burst_ > 0) != up) flush();
    if (burst_ == 0) burstFirstMs_ = now;
    // Three steps up and then one down scroll by 3 first, and the count starts again at -1.
    burst_ += up ? 1 : -1;
    burstLastMs_ = now;
    // The last step came just now, so this is zero only once the burst has reached its full
    // length. It keeps steady wheel turning from putting the scroll off.
    if (msUntilFlush() == 0) flush();
}

void InputRouter::scroll(int steps) {
    const Size logical = display_.logical();
    const Point from{logical.width / 2.0, logical.height / 2.0};
    // Up scrolls the content down: the finger moves down the display.
    const int count = std::min(std::abs(steps), kMaxScrollSteps);
    // Three steps up on a display 1920 high give 3 * 1920 / 8 = 720 pixels downwards, from 960 to
    // 1680.
    const double distance = (steps > 0 ? 1 : -1) * count * static_cast<double>(logical.height) / kScrollFraction;
    if (touch_ && touch_->isOpen()) {
        if (touch_->touching()) return;  // a finger is down: leave it be
        int x = 0, y = 0;
        toAxes(from, &x, &y);
        bool ok = touch_->down(x, y);
        for (int step = 1; ok && step <= LiveInjector::kScrollSteps + 2; ++step) {
            // These pauses block the caller, so no other input is handled until the scroll is
            // over.
            std::this_thread::sleep_for(LiveInjector::kScrollStepPause);
            // The last steps stay where the finger ended: no speed left, so no fling.
            const double f = LiveInjector::scrollAlong(step);
            toAxes({from.x, from.y + distance * f}, &x, &y);
            ok = touch_->move(x, y);
        }
        if (ok) ok = touch_->up();
        if (!ok) giveUpTouch();
        return;
    }
    // A scroll during a press would mix two gestures, so its steps are dropped.
    if (toolDown_ || liveDown_) return;
    if (liveUsable()) {
        live_->scroll(static_cast<int>(from.x), static_cast<int>(from.y), static_cast<int>(from.x),
                      static_cast<int>(from.y + distance));
        return;
    }
    tool_->swipe(static_cast<int>(from.x), static_cast<int>(from.y), static_cast<int>(from.x),
                 static_cast<int>(from.y + distance), kScrollSwipeMs);
}

}  // namespace zv::agent
