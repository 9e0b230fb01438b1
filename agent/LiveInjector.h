#pragma once
// Touches, keys and text performed on the phone as they happen, for phones whose touch device the
// shell may not write (Android 10 and later, where the platform's policy forbids it, and any phone
// that refuses it). One of the phone's own persistent ways, picked by what the phone has:
//   - `monkey --port N` (every Android version): a Java process of the platform that listens on
//     127.0.0.1:N, serves one connection at a time and takes one command a line ("touch down X
//     Y", "touch move X Y", "touch up X Y", "press CODE", "type TEXT", "sleep MS"), answering each
//     with a line that starts with OK or ERROR before it performs it. The agent starts it on a
//     port of its own choosing that it tells no one, connects at once, holds that one connection
//     for as long as it runs (monkey serves nobody else meanwhile), and ends it with itself.
//     Should it die, it is started again on a new port.
//   - `cmd input motionevent DOWN|MOVE|UP X Y` (Android 12 and later, a native binder call with
//     no Java start), one call per event, when monkey cannot be had.
// Positions are logical display pixels (the display as turned now). Everything runs on a thread of
// its own, in order; a move that finds the previous move still waiting replaces it, and input
// older than kStaleMs when its turn comes is dropped rather than played late (a finger that is
// down is always lifted).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/PhoneTools.h"

namespace zv::agent {

class LiveInjector {
  public:
    enum class Way { None, Monkey, CmdInput };

    struct Item {
        enum Kind { Down, Move, Up, Key, Text, Scroll } kind;
        int x = 0, y = 0, x1 = 0, y1 = 0;  // position; a scroll's end
        int code = 0;                      // key code
        std::string text;                  // printable ASCII
        long long at = 0;                  // when it was asked for (nowMs)
        static Item of(Kind kind, int x = 0, int y = 0, int x1 = 0, int y1 = 0) {
            Item item{};
            item.kind = kind;
            item.x = x, item.y = y, item.x1 = x1, item.y1 = y1;
            return item;
        }
    };

    static constexpr long long kStaleMs = 1000;
    static constexpr size_t kMaxQueued = 256;
    // The first version with `cmd input` (Android 12).
    static constexpr int kCmdInputSdk = 31;

    // sdk: the phone's API level; workingDir: an empty folder for the tools it runs.
    LiveInjector(int sdk, std::string workingDir);
    ~LiveInjector();
    LiveInjector(const LiveInjector&) = delete;
    LiveInjector& operator=(const LiveInjector&) = delete;

    // Whether input can go this way now (monkey is connected, or the phone has `cmd input`).
    bool usable() const { return way_ != Way::None; }

    void down(int x, int y) { push(Item::of(Item::Down, x, y)); }
    void move(int x, int y) { push(Item::of(Item::Move, x, y)); }
    void up(int x, int y) { push(Item::of(Item::Up, x, y)); }
    void key(int code) {
        Item item = Item::of(Item::Key);
        item.code = code;
        push(item);
    }
    void text(char ch);
    // A finger drawn from (x0, y0) to (x1, y1) and lifted without speed: the wheel.
    void scroll(int x0, int y0, int x1, int y1) { push(Item::of(Item::Scroll, x0, y0, x1, y1)); }
    // A scroll's finger moves in kScrollSteps steps kScrollStepPause apart, then stays for two
    // more so that it leaves without speed (no fling). scrollAlong: the part of its way it has
    // gone after step 1 .. kScrollSteps + 2.
    static constexpr int kScrollSteps = 6;
    static constexpr auto kScrollStepPause = std::chrono::milliseconds(12);
    static double scrollAlong(int step) { return std::min(step, kScrollSteps) / static_cast<double>(kScrollSteps); }
    // Drops what is queued (a finger that is down is lifted).
    void clear();

    // The monkey command lines for an item (a scroll's are sent with pauses between them).
    static std::vector<std::string> monkeyLines(const Item& item);
    // The `cmd input` argument lists for an item.
    static std::vector<std::vector<std::string>> cmdInputCalls(const Item& item);

  private:
    void push(Item item);
    void run();
    // Takes the next item worth performing, or sets *idle after a while without one; false when
    // stopping.
    bool next(Item* item, bool* idle);
    bool perform(Item item);
    bool startMonkey();
    void stopMonkey();
    bool sendMonkey(const std::string& line);

    const int sdk_;
    const std::string workingDir_;
    std::atomic<Way> way_{Way::None};  // the way input goes now; None while there is none

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    long long dropped_ = 0;

    // The worker's own state.
    std::unique_ptr<Child> monkey_;
    int monkeyFd_ = -1;
    std::string answers_;
    bool fingerDown_ = false;
    bool skipGesture_ = false;
    int monkeyFailures_ = 0;
    int lastX_ = 0, lastY_ = 0;
    std::thread worker_;
};

}  // namespace zv::agent
