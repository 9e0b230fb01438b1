/*
 * Turns pointer actions and keysyms into fake input events through the XTest extension. open()
 * reads the keyboard map into keymap_ and notes the key codes without symbols; key() looks a
 * keysym up there and, when no key carries it, borrows one of those spare codes by remapping it on
 * the server. pointer() and key() end in flush(), so their result tells whether the connection
 * survived, not whether a client took the event. close() releases a held button and empties the
 * borrowed keys before disconnecting.
 */
#include "tests/peers/xscreen/XTestInput.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/peers/xscreen/XErrorTrap.h"

namespace zv {

namespace {

// Wait after a key is remapped and before it is pressed; only a keysym that needs borrowing pays
// it.
constexpr auto kRemapSettle = std::chrono::milliseconds(50);

}  // namespace

XTestInput::~XTestInput() { close(); }

bool XTestInput::open(const std::string& displayName, std::string* error) {
    close();
    display_ = XErrorTrap::open(displayName, &broken_, error);
    if (!display_) return false;
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
        *error = "display \"" + displayName + "\" has no XTest extension";
        close();
        return false;
    }
    screen_ = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen_);
    height_ = DisplayHeight(display_, screen_);
    loadKeyboardMap();
    return true;
}

void XTestInput::close() {
    if (!display_) return;
    if (!broken_) {
        if (buttonDown_) button(1, false);
        // Borrowed keys go back to having no symbols, so the next connection finds them spare.
        KeySym none[1] = {NoSymbol};
        // One symbol per code, NoSymbol, is enough to make loadKeyboardMap() count the code as
        // spare again.
        for (KeyCode code : borrowedCodes_) XChangeKeyboardMapping(display_, code, 1, none, 1);
        XSync(display_, False);
    }
    buttonDown_ = false;
    borrowedCodes_.clear();
    XCloseDisplay(display_);
    display_ = nullptr;
}

void XTestInput::loadKeyboardMap() {
    int maxKeycode = 0;
    XDisplayKeycodes(display_, &minKeycode_, &maxKeycode);
    int count = maxKeycode - minKeycode_ + 1;
    KeySym* syms = XGetKeyboardMapping(display_, minKeycode_, count, &symsPerCode_);
    // A flat table with symsPerCode_ entries for each key code, starting at minKeycode_. With a
    // minimum of 8 and 7 symbols per code, key code 38 starts at (38 - 8) * 7 = 210.
    keymap_.assign(syms, syms + static_cast<size_t>(count) * symsPerCode_);
    XFree(syms);
    spareCodes_.clear();
    for (int i = 0; i < count; ++i) {
        auto first = keymap_.begin() + static_cast<ptrdiff_t>(i) * symsPerCode_;
        // A code is spare only if every one of its columns is empty, so borrowing never takes
        // symbols from a real key.
        if (std::all_of(first, first + symsPerCode_, [](unsigned long s) { return s == NoSymbol; }))
            spareCodes_.push_back(static_cast<KeyCode>(minKeycode_ + i));
    }
}

// XSync waits until the server has handled the queued events. A protocol error is discarded here
// so that a later borrowKey() doesn't take it for its own.
bool XTestInput::flush() {
    if (broken_) return false;
    XSync(display_, False);
    XErrorTrap::take();
    return !broken_;
}

void XTestInput::movePointer(int32_t x, int32_t y) {
    // On a 1440 wide screen x = 2000 becomes 1439. The inner max keeps the upper bound from
    // falling below 0, which std::clamp requires.
    x = std::clamp(x, 0, std::max(0, width_ - 1));
    y = std::clamp(y, 0, std::max(0, height_ - 1));
    XTestFakeMotionEvent(display_, screen_, x, y, CurrentTime);
}

void XTestInput::button(unsigned int number, bool down) {
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
}

bool XTestInput::findKey(unsigned long keysym, KeyCode* code, bool* shifted) const {
    if (symsPerCode_ <= 0) return false;
    size_t codes = keymap_.size() / symsPerCode_;
    // The whole unshifted column is searched before the shifted one, so a key that needs no Shift
    // wins. Columns past the second are ignored, as pressKeysym() holds no other modifier.
    for (int index = 0; index < std::min(symsPerCode_, 2); ++index) {
        for (size_t i = 0; i < codes; ++i) {
            if (keymap_[i * symsPerCode_ + index] == keysym) {
                *code = static_cast<KeyCode>(minKeycode_ + i);
                *shifted = index == 1;
                return true;
            }
        }
    }
    return false;
}

// Puts the keysym on a spare key code, the least recently borrowed one first, so that clients
// still reading an earlier borrowed key see its own symbol.
bool XTestInput::borrowKey(unsigned long keysym, KeyCode* code) {
    if (spareCodes_.empty()) return false;
    // Borrowed codes stay in spareCodes_, so they are reused in turn: with three spares, the
    // fourth borrow overwrites the first.
    KeyCode spare = spareCodes_[nextSpare_++ % spareCodes_.size()];
    if (std::find(borrowedCodes_.begin(), borrowedCodes_.end(), spare) == borrowedCodes_.end())
        borrowedCodes_.push_back(spare);
    // The same symbol in both columns makes the key give it whether or not Shift is held.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, spare, 2, syms, 1);
    XSync(display_, False);
    if (XErrorTrap::take() != 0 || broken_) return false;
    // Clients pick up a changed keyboard map on their own time; a key pressed at once after the
    // change reached them as no symbol at all (seen with Xlib's XKB clients).
    std::this_thread::sleep_for(kRemapSettle);
    // The local table follows the server's, so the next press of this keysym is found by findKey()
    // without remapping or waiting, and the symbol it replaced is no longer found.
    size_t at = static_cast<size_t>(spare - minKeycode_) * symsPerCode_;
    for (int i = 0; i < symsPerCode_; ++i) keymap_[at + i] = i < 2 ? keysym : NoSymbol;
    *code = spare;
    return true;
}

bool XTestInput::pressKeysym(unsigned long keysym) {
    KeyCode code = 0;
    bool shifted = false;
    if (!findKey(keysym, &code, &shifted) && !borrowKey(keysym, &code)) return false;
    // Key code 0 stands for no Shift press. Shift goes down before the key and up after it, so the
    // key's own events both carry it.
    KeyCode shift = shifted ? XKeysymToKeycode(display_, XK_Shift_L) : 0;
    if (shift) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    return true;
}

// Maps one UTF-16 unit to a keysym; 0 means there is none, and key() refuses it.
unsigned long XTestInput::keysymForChar(int32_t code) {
    switch (code) {
        case '\r':
        case '\n':
            return XK_Return;
        case '\b':
        case 0x7f:  // the character of the Mac's delete (backspace) key
            return XK_BackSpace;
        case '\t':
            return XK_Tab;
        case 0x1b:
            return XK_Escape;
        // Function-key characters of the Mac's key events.
        case 0xF700:
            return XK_Up;
        case 0xF701:
            return XK_Down;
        case 0xF702:
            return XK_Left;
        case 0xF703:
            return XK_Right;
        case 0xF727:
            return XK_Insert;
        case 0xF728:
            return XK_Delete;
        case 0xF729:
            return XK_Home;
        case 0xF72B:
            return XK_End;
        case 0xF72C:
            return XK_Prior;
        case 0xF72D:
            return XK_Next;
        default:
            break;
    }
    if (code < 0x20 || code > 0xFFFF) return 0;
    // Surrogates are halves of a character, and private-use codes, which include the function-key
    // characters not listed above, have no symbol to type.
    if ((code >= 0xD800 && code <= 0xDFFF) || (code >= 0xE000 && code <= 0xF8FF)) return 0;
    // Printable Latin-1 characters have keysyms equal to their codes, so 0xE9 stays 0xE9.
    if (code < 0x7f || (code >= 0xa0 && code <= 0xff)) return static_cast<unsigned long>(code);
    if (code < 0xa0) return 0;
    // Other characters use X's Unicode keysyms, the code plus 0x01000000: 0x4E2D becomes
    // 0x01004E2D.
    return 0x01000000ul | static_cast<unsigned long>(code);
}

bool XTestInput::pointer(PointerAction action, int32_t x, int32_t y) {
    if (!display_ || broken_) return false;
    // The move comes first for every action, so a press or release happens at the new position.
    movePointer(x, y);
    if (action == PointerAction::Down) {
        if (buttonDown_) button(1, false);  // a lost release must not leave the button held
        button(1, true);
        buttonDown_ = true;
    } else if (action == PointerAction::Up) {
        // An Up without an earlier Down only moves the pointer.
        if (buttonDown_) button(1, false);
        buttonDown_ = false;
    }
    return flush();
}

bool XTestInput::key(unsigned long keysym) {
    if (!display_ || broken_ || !keysym) return false;
    if (!pressKeysym(keysym)) return false;
    return flush();
}

}  // namespace zv
