#pragma once
#include <string>

#include "platform/Geometry.h"

namespace zv {

// Modifier bits carried by key and pointer events.
enum ModifierFlags : unsigned {
    ModShift = 1u << 17,
    ModControl = 1u << 18,
    ModOption = 1u << 19,
    ModCommand = 1u << 20,
};

// A key press or release as the phone windows see it: the hardware-independent key code
// of the desktop keyboard (see platform/ui/KeyCodes.h), the text it produced, and modifiers.
struct KeyEvent {
    int keyCode = 0;
    std::string characters;
    std::string charactersIgnoringModifiers;
    unsigned modifierFlags = 0;
    bool isRepeat = false;
    bool operator==(const KeyEvent&) const = default;
};

// A pointer or wheel event in the coordinates of the view that received it (bottom-left origin).
struct MouseEvent {
    Point locationInView;
    int clickCount = 1;
    double deltaX = 0;
    double deltaY = 0;
    unsigned modifierFlags = 0;
    bool operator==(const MouseEvent&) const = default;
};

}  // namespace zv
