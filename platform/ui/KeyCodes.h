#pragma once
#include <Qt>

#include "platform/Events.h"

class QKeyEvent;

// Key codes of the desktop keyboard as the phone windows read them: the hardware-independent
// virtual key codes of the Apple keyboard layout (ANSI), which the key translation of the phone
// windows is written against. Qt keys are mapped to them by one table (KeyCodes.cpp).
namespace zv {

namespace vk {
inline constexpr int A = 0, S = 1, D = 2, F = 3, H = 4, G = 5, Z = 6, X = 7, C = 8, V = 9, B = 11, Q = 12,
                     W = 13, E = 14, R = 15, Y = 16, T = 17, Key1 = 18, Key2 = 19, Key3 = 20, Key4 = 21,
                     Key6 = 22, Key5 = 23, Equal = 24, Key9 = 25, Key7 = 26, Minus = 27, Key8 = 28, Key0 = 29,
                     RightBracket = 30, O = 31, U = 32, LeftBracket = 33, I = 34, P = 35, Return = 36, L = 37,
                     J = 38, Quote = 39, K = 40, Semicolon = 41, Backslash = 42, Comma = 43, Slash = 44,
                     N = 45, M = 46, Period = 47, Tab = 48, Space = 49, Grave = 50, Delete = 51, Escape = 53,
                     Command = 55, Shift = 56, CapsLock = 57, Option = 58, Control = 59, RightShift = 60,
                     RightOption = 61, RightControl = 62, Function = 63, F17 = 64, KeypadDecimal = 65,
                     KeypadMultiply = 67, KeypadPlus = 69, KeypadClear = 71, VolumeUp = 72, VolumeDown = 73,
                     Mute = 74, KeypadDivide = 75, KeypadEnter = 76, KeypadMinus = 78, F18 = 79, F19 = 80,
                     KeypadEquals = 81, Keypad0 = 82, Keypad1 = 83, Keypad2 = 84, Keypad3 = 85, Keypad4 = 86,
                     Keypad5 = 87, Keypad6 = 88, Keypad7 = 89, F20 = 90, Keypad8 = 91, Keypad9 = 92, F5 = 96,
                     F6 = 97, F7 = 98, F3 = 99, F8 = 100, F9 = 101, F11 = 103, F13 = 105, F16 = 106,
                     F14 = 107, F10 = 109, F12 = 111, F15 = 113, Help = 114, Home = 115, PageUp = 116,
                     ForwardDelete = 117, F4 = 118, End = 119, F2 = 120, PageDown = 121, F1 = 122,
                     LeftArrow = 123, RightArrow = 124, DownArrow = 125, UpArrow = 126;
}  // namespace vk

// The virtual key code of a Qt key (Qt::Key_*); `keypad` tells that the key came from the
// numeric keypad (Qt::KeypadModifier). Shifted symbols give the code of the key that makes
// them on a US keyboard ('!' gives Key1). -1 for keys without a code.
int keyCodeForQtKey(int qtKey, bool keypad = false);
// A Qt key that produces the virtual key code (for synthetic events); Qt::Key_unknown if none.
int qtKeyForKeyCode(int keyCode);
// The modifier bits (ModShift…) of Qt modifiers; Qt's Control is the desktop's control key.
unsigned modifierFlagsForQt(Qt::KeyboardModifiers modifiers);
// A key event as the phone windows see it.
KeyEvent keyEventFromQt(const QKeyEvent& event);

}  // namespace zv
