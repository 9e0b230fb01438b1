#pragma once
// Touches, keys and text performed on the phone as they happen, for phones whose touch device the
// shell may not write (Android 10 and later, where the platform's policy forbids it, and any phone
// that refuses it). One of the phone's own persistent ways, picked by what the phone has:
//   - `monkey -f FIFO 1` (every Android version): the platform's Java test tool reading a script
//     from a FIFO in a folder only the agent's uid may enter, so no other app can reach it (its
//     network mode, `--port`, serves whoever connects first). monkey opens the file twice: once to
//     check the header ("linebyline", "start data >>"), then again for the events, and acts on each
//     line as soon as it reads it; the agent writes a line only once monkey has read the one
//     before, so a line read is one performed. It is started with the options that keep it
//     running when an app crashes or stops responding, killed (never ended: on its way out monkey
//     turns the phone's auto-rotation on) when the agent is done, and started again should it die;
//     a finger it left down is then lifted where it was.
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
    // The first version with `cmd input` (Android 12: `input` became `cmd input` there).
    static constexpr int kCmdInputSdk = 31;
    // The first version whose monkey takes --match-description (Android 10).
    static constexpr int kMatchDescriptionSdk = 29;

    // sdk: the phone's API level; workingDir: an empty folder for the tools it runs; privateDir:
    // where the agent may make a folder of its own (its program's folder).
    LiveInjector(int sdk, std::string workingDir, std::string privateDir);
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

    // The monkey script lines for an item (a scroll's are sent with pauses between them); gesture
    // tells the touches of one press from those of the next.
    static std::vector<std::string> monkeyLines(const Item& item, long long gesture);
    // The script's header, written at each of monkey's two opens of the file.
    static constexpr const char* kMonkeyHeader = "linebyline\nstart data >>\n";
    // monkey's command line for a phone of this API level reading this file.
    static std::vector<std::string> monkeyArguments(int sdk, const std::string& file);
    // The key of the phone's virtual keyboard that types a printable ASCII character, and whether
    // with shift.
    static bool keyForCharacter(char ch, int* code, bool* shift);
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
    // Makes (or checks) the agent's own folder for monkey's file; false when it cannot be had.
    bool privateFolder(std::string* dir);
    // Writes a line for monkey and waits until monkey has read it.
    bool sendMonkey(const std::string& line);
    // Waits until monkey has read all that was written (false: it died or is stuck).
    bool monkeyRead(long long deadlineMs);
    bool monkeyAlive();

    const int sdk_;
    const std::string workingDir_;
    const std::string privateDir_;
    std::atomic<Way> way_{Way::None};  // the way input goes now; None while there is none

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    long long dropped_ = 0;

    // The worker's own state.
    std::unique_ptr<Child> monkey_;
    int monkeyFd_ = -1;           // the write end of monkey's FIFO
    std::string monkeyFile_;
    int monkeyStarts_ = 0;
    bool fingerDown_ = false;
    bool skipGesture_ = false;
    // A touch went to a monkey since the last lift: should it die, the next one lifts the finger
    // where it was (an up with no finger down is dropped by the phone).
    bool liftAfterRestart_ = false;
    long long lastTouchMs_ = 0;
    long long gesture_ = 0;
    int lastX_ = 0, lastY_ = 0;
    int readX_ = 0, readY_ = 0;  // the last point monkey read
    std::thread worker_;
};

}  // namespace zv::agent
