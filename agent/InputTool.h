#pragma once
// Input through the phone's own `input` tool, for phones whose touch device the shell user may
// not write, and for keys and text on every phone. Each call starts a Java program on the phone
// (a third of a second to a second), so calls run one after another on a thread of their own,
// typed characters that follow each other go out in one call, and a full queue drops input rather
// than growing without bound.
//
// Arguments reach `input` as an argument list, never through a command line of ours. Older
// phones' `input` is a script that passes its arguments on unquoted, so the phone's shell splits
// them at blanks and expands * ? [ against the working folder: text carries spaces as "%s" (which
// `input text` turns back into spaces), other blanks go as key presses, and the tool runs in an
// empty folder, where no pattern matches anything and every pattern stays as typed.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::agent {

class InputTool {
  public:
    struct Item {
        enum Kind { Tap, Swipe, Key, Text } kind;
        int a = 0, b = 0, c = 0, d = 0, e = 0;  // tap x y; swipe x0 y0 x1 y1 ms; key code
        char ch = 0;                             // text
    };
    static constexpr size_t kMaxQueued = 512;
    static constexpr size_t kMaxTextPerCall = 64;

    explicit InputTool(std::string workingDir);
    ~InputTool();
    InputTool(const InputTool&) = delete;
    InputTool& operator=(const InputTool&) = delete;

    void tap(int x, int y) { push({Item::Tap, x, y}); }
    void swipe(int x0, int y0, int x1, int y1, int ms) { push({Item::Swipe, x0, y0, x1, y1, ms}); }
    void key(int code) { push({Item::Key, code}); }
    // A printable ASCII character (0x20 to 0x7e).
    void text(char ch) {
        Item item{Item::Text};
        item.ch = ch;
        push(item);
    }
    // Drops what is queued and lets the call under way finish (or time out).
    void clear();

    // The phone's API level, once known (0 before): Android 4.1 to 4.3 (16 to 18) take a swipe as
    // exactly four coordinates, with no duration.
    void setSdk(int sdk) { sdk_ = sdk; }

    // Takes the next call's items off the queue and returns its argument list ("input", ...).
    static std::vector<std::string> nextCall(std::deque<Item>* queue, int sdk = 0);

  private:
    void push(const Item& item);
    void run();

    const std::string workingDir_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    bool toldFull_ = false;
    std::atomic<int> sdk_{0};
    std::thread worker_;
};

}  // namespace zv::agent
