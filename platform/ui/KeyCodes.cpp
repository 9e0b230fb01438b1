/*
 * Translates Qt key events into the program's own key codes, modifier flags and texts. One
 * constant table serves both directions: keyCodeForQtKey() searches it by Qt key and keypad flag,
 * qtKeyForKeyCode() by code, and in both the first match wins, so the order of the rows matters.
 * keyEventFromQt() puts a whole event together from the key look-up, the modifier translation and
 * the event's text.
 */
#include "platform/ui/KeyCodes.h"

#include <QKeyEvent>

namespace zv {

namespace {
// One row of the table. The same Qt key may appear twice, once for the main keyboard and once for
// the keypad, because Qt tells the two apart by a modifier and not by the key value.
struct KeyEntry {
    int qtKey;
    int keyCode;
    bool keypad;  // the entry is for the numeric keypad's key
};

// The one table. For each code the plain key comes before its shifted symbols, so that the
// reverse look-up finds the plain key.
constexpr KeyEntry kKeys[] = {
    {Qt::Key_A, vk::A, false},
    {Qt::Key_B, vk::B, false},
    {Qt::Key_C, vk::C, false},
    {Qt::Key_D, vk::D, false},
    {Qt::Key_E, vk::E, false},
    {Qt::Key_F, vk::F, false},
    {Qt::Key_G, vk::G, false},
    {Qt::Key_H, vk::H, false},
    {Qt::Key_I, vk::I, false},
    {Qt::Key_J, vk::J, false},
    {Qt::Key_K, vk::K, false},
    {Qt::Key_L, vk::L, false},
    {Qt::Key_M, vk::M, false},
    {Qt::Key_N, vk::N, false},
    {Qt::Key_O, vk::O, false},
    {Qt::Key_P, vk::P, false},
    {Qt::Key_Q, vk::Q, false},
    {Qt::Key_R, vk::R, false},
    {Qt::Key_S, vk::S, false},
    {Qt::Key_T, vk::T, false},
    {Qt::Key_U, vk::U, false},
    {Qt::Key_V, vk::V, false},
    {Qt::Key_W, vk::W, false},
    {Qt::Key_X, vk::X, false},
    {Qt::Key_Y, vk::Y, false},
    {Qt::Key_Z, vk::Z, false},
    // Digit row and its shifted symbols (US layout).
    {Qt::Key_1, vk::Key1, false},
    {Qt::Key_Exclam, vk::Key1, false},
    {Qt::Key_2, vk::Key2, false},
    {Qt::Key_At, vk::Key2, false},
    {Qt::Key_3, vk::Key3, false},
    {Qt::Key_NumberSign, vk::Key3, false},
    {Qt::Key_4, vk::Key4, false},
    {Qt::Key_Dollar, vk::Key4, false},
    {Qt::Key_5, vk::Key5, false},
    {Qt::Key_Percent, vk::Key5, false},
    {Qt::Key_6, vk::Key6, false},
    {Qt::Key_AsciiCircum, vk::Key6, false},
    {Qt::Key_7, vk::Key7, false},
    {Qt::Key_Ampersand, vk::Key7, false},
    {Qt::Key_8, vk::Key8, false},
    {Qt::Key_Asterisk, vk::Key8, false},
    {Qt::Key_9, vk::Key9, false},
    {Qt::Key_ParenLeft, vk::Key9, false},
    {Qt::Key_0, vk::Key0, false},
    {Qt::Key_ParenRight, vk::Key0, false},
    {Qt::Key_Minus, vk::Minus, false},
    {Qt::Key_Underscore, vk::Minus, false},
    {Qt::Key_Equal, vk::Equal, false},
    {Qt::Key_Plus, vk::Equal, false},
    {Qt::Key_BracketLeft, vk::LeftBracket, false},
    {Qt::Key_BraceLeft, vk::LeftBracket, false},
    {Qt::Key_BracketRight, vk::RightBracket, false},
    {Qt::Key_BraceRight, vk::RightBracket, false},
    {Qt::Key_Backslash, vk::Backslash, false},
    {Qt::Key_Bar, vk::Backslash, false},
    {Qt::Key_Semicolon, vk::Semicolon, false},
    {Qt::Key_Colon, vk::Semicolon, false},
    {Qt::Key_Apostrophe, vk::Quote, false},
    {Qt::Key_QuoteDbl, vk::Quote, false},
    {Qt::Key_Comma, vk::Comma, false},
    {Qt::Key_Less, vk::Comma, false},
    {Qt::Key_Period, vk::Period, false},
    {Qt::Key_Greater, vk::Period, false},
    {Qt::Key_Slash, vk::Slash, false},
    {Qt::Key_Question, vk::Slash, false},
    {Qt::Key_QuoteLeft, vk::Grave, false},
    {Qt::Key_AsciiTilde, vk::Grave, false},
    // Editing and movement.
    {Qt::Key_Return, vk::Return, false},
    {Qt::Key_Enter, vk::KeypadEnter, false},
    {Qt::Key_Tab, vk::Tab, false},
    {Qt::Key_Backtab, vk::Tab, false},
    {Qt::Key_Space, vk::Space, false},
    {Qt::Key_Backspace, vk::Delete, false},
    {Qt::Key_Escape, vk::Escape, false},
    {Qt::Key_Delete, vk::ForwardDelete, false},
    {Qt::Key_Insert, vk::Help, false},
    {Qt::Key_Help, vk::Help, false},
    {Qt::Key_Home, vk::Home, false},
    {Qt::Key_End, vk::End, false},
    {Qt::Key_PageUp, vk::PageUp, false},
    {Qt::Key_PageDown, vk::PageDown, false},
    {Qt::Key_Left, vk::LeftArrow, false},
    {Qt::Key_Right, vk::RightArrow, false},
    {Qt::Key_Down, vk::DownArrow, false},
    {Qt::Key_Up, vk::UpArrow, false},
    // Function keys.
    {Qt::Key_F1, vk::F1, false},
    {Qt::Key_F2, vk::F2, false},
    {Qt::Key_F3, vk::F3, false},
    {Qt::Key_F4, vk::F4, false},
    {Qt::Key_F5, vk::F5, false},
    {Qt::Key_F6, vk::F6, false},
    {Qt::Key_F7, vk::F7, false},
    {Qt::Key_F8, vk::F8, false},
    {Qt::Key_F9, vk::F9, false},
    {Qt::Key_F10, vk::F10, false},
    {Qt::Key_F11, vk::F11, false},
    {Qt::Key_F12, vk::F12, false},
    {Qt::Key_F13, vk::F13, false},
    {Qt::Key_F14, vk::F14, false},
    {Qt::Key_F15, vk::F15, false},
    {Qt::Key_F16, vk::F16, false},
    {Qt::Key_F17, vk::F17, false},
    {Qt::Key_F18, vk::F18, false},
    {Qt::Key_F19, vk::F19, false},
    {Qt::Key_F20, vk::F20, false},
    // Modifiers and media keys (the desktop's Super key stands for the command key).
    {Qt::Key_Meta, vk::Command, false},
    {Qt::Key_Super_L, vk::Command, false},
    {Qt::Key_Super_R, vk::Command, false},
    {Qt::Key_Shift, vk::Shift, false},
    {Qt::Key_CapsLock, vk::CapsLock, false},
    {Qt::Key_Alt, vk::Option, false},
    {Qt::Key_AltGr, vk::RightOption, false},
    {Qt::Key_Control, vk::Control, false},
    {Qt::Key_VolumeUp, vk::VolumeUp, false},
    {Qt::Key_VolumeDown, vk::VolumeDown, false},
    {Qt::Key_VolumeMute, vk::Mute, false},
    // Numeric keypad.
    {Qt::Key_0, vk::Keypad0, true},
    {Qt::Key_1, vk::Keypad1, true},
    {Qt::Key_2, vk::Keypad2, true},
    {Qt::Key_3, vk::Keypad3, true},
    {Qt::Key_4, vk::Keypad4, true},
    {Qt::Key_5, vk::Keypad5, true},
    {Qt::Key_6, vk::Keypad6, true},
    {Qt::Key_7, vk::Keypad7, true},
    {Qt::Key_8, vk::Keypad8, true},
    {Qt::Key_9, vk::Keypad9, true},
    {Qt::Key_Period, vk::KeypadDecimal, true},
    {Qt::Key_Comma, vk::KeypadDecimal, true},
    {Qt::Key_Asterisk, vk::KeypadMultiply, true},
    {Qt::Key_Plus, vk::KeypadPlus, true},
    {Qt::Key_Minus, vk::KeypadMinus, true},
    {Qt::Key_Slash, vk::KeypadDivide, true},
    {Qt::Key_Equal, vk::KeypadEquals, true},
    {Qt::Key_Clear, vk::KeypadClear, true},
    {Qt::Key_Enter, vk::KeypadEnter, true},
};
}  // namespace

// Returns the code for a Qt key, or -1 when the table has no row for it. The keypad flag decides
// between rows with the same Qt key: Qt::Key_Asterisk gives vk::KeypadMultiply with the flag and
// vk::Key8 without it.
int keyCodeForQtKey(int qtKey, bool keypad) {
    if (keypad)
        for (const KeyEntry& e : kKeys)
            if (e.keypad && e.qtKey == qtKey) return e.keyCode;
    // Also reached by keypad keys without a keypad row of their own. With Num Lock off, the
    // keypad's 4 arrives as Qt::Key_Left with the keypad modifier and so gets vk::LeftArrow.
    // Without the flag, keypad rows are skipped, so Qt::Key_Clear then gives -1.
    for (const KeyEntry& e : kKeys)
        if (!e.keypad && e.qtKey == qtKey) return e.keyCode;
    return -1;
}

// The reverse is not one to one. Where several Qt keys share a code, the earliest row answers:
// vk::Tab gives Qt::Key_Tab and not Key_Backtab, vk::Help gives Key_Insert, and vk::Command gives
// Key_Meta. Moving rows changes these answers.
int qtKeyForKeyCode(int keyCode) {
    // The keypad flag is not looked at or returned: vk::Keypad1 gives Qt::Key_1, and a caller that
    // needs the keypad's key must remember that itself.
    for (const KeyEntry& e : kKeys)
        if (e.keyCode == keyCode) return e.qtKey;
    return Qt::Key_unknown;
}

// Control stays control and Meta becomes command, in line with the table's rows for those keys.
// Other Qt modifiers, such as the keypad one, leave no flag behind; the keypad shows only in the
// key code.
unsigned modifierFlagsForQt(Qt::KeyboardModifiers m) {
    unsigned flags = 0;
    if (m & Qt::ShiftModifier) flags |= ModShift;
    if (m & Qt::ControlModifier) flags |= ModControl;
    if (m & Qt::AltModifier) flags |= ModOption;
    if (m & Qt::MetaModifier) flags |= ModCommand;
    return flags;
}

// Builds an event that holds copies only, so it may outlive the Qt event.
KeyEvent keyEventFromQt(const QKeyEvent& event) {
    KeyEvent k;
    // A key the table does not know leaves -1 here, while its text is still filled in below.
    k.keyCode = keyCodeForQtKey(event.key(), event.modifiers() & Qt::KeypadModifier);
    // UTF-8, and empty for keys that produce no text, such as Shift alone. For letters it can
    // differ from the text without modifiers: Shift+A gives "A" here and "a" there, and Ctrl+C
    // usually gives a control character here and "c" there. For Shift+1 on a US layout both are
    // "!".
    k.characters = event.text().toStdString();
    // The text the key gives without shift and the other modifiers: letters in lower case,
    // other keys as typed.
    if (event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
        k.charactersIgnoringModifiers = std::string(1, char('a' + (event.key() - Qt::Key_A)));
    else
        k.charactersIgnoringModifiers = k.characters;
    k.modifierFlags = modifierFlagsForQt(event.modifiers());
    k.isRepeat = event.isAutoRepeat();
    return k;
}

}  // namespace zv
