#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Performs input on an X display with the XTest extension: pointer down, move and up with
// button 1, key presses by keysym. A keysym that no key of the current keyboard map produces is
// put on a key code that has no symbols, so any character can be typed.
class XTestInput {
  public:
    XTestInput() = default;
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool open(const std::string& displayName, std::string* error);
    // Lets go of a button still held and gives back the borrowed key codes, then closes the display.
    void close();

    enum class PointerAction { Down, Move, Up };
    // Each returns false when the display refused or has gone away.
    bool pointer(PointerAction action, int32_t x, int32_t y);
    // A press and release of the key that gives the keysym (borrowing a spare key code when none does).
    bool key(unsigned long keysym);

    // The keysym for a character code (first UTF-16 code unit); 0 for none.
    static unsigned long keysymForChar(int32_t code);

  private:
    void movePointer(int32_t x, int32_t y);
    void button(unsigned int number, bool down);
    bool pressKeysym(unsigned long keysym);
    bool findKey(unsigned long keysym, KeyCode* code, bool* shifted) const;
    bool borrowKey(unsigned long keysym, KeyCode* code);
    void loadKeyboardMap();
    bool flush();

    Display* display_ = nullptr;
    int screen_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool buttonDown_ = false;
    int minKeycode_ = 0;
    int symsPerCode_ = 0;
    std::vector<unsigned long> keymap_;  // (code - minKeycode_) * symsPerCode_ + index
    std::vector<KeyCode> spareCodes_;
    std::vector<KeyCode> borrowedCodes_;
    size_t nextSpare_ = 0;
    std::atomic<bool> broken_{false};
};

}  // namespace zv
