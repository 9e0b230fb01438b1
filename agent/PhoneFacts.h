#pragma once
// What the agent learns about the phone from the phone's own tools, and the arithmetic that maps
// the video it sends back onto the phone's display and touch panel. The parsers take the tools'
// printed output and are lenient: versions of Android print these differently.
#include <optional>
#include <string>
#include <vector>

namespace zv::agent {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// `wm size`: "Physical size: 1080x2400", and "Override size: 720x1600" when one is set (it wins).
// The size is the display's in its natural orientation.
std::optional<Size> parseWmSize(const std::string& text);

// The display's rotation (0 to 3, quarter turns) from `dumpsys input`: the built-in display's
// viewport "orientation=1" (also "ROTATION_90") where the version prints one, else the touch
// devices' "SurfaceOrientation: 1" (a device bound to no display says 0).
std::optional<int> parseRotation(const std::string& text);
// The longest run `screenrecord --help` says its --time-limit takes: 0 when "0" means no limit,
// a number above 180 when the phone allows more; nullopt when it allows no more than its default.
std::optional<int> parseRecorderTimeLimit(const std::string& help);
// The size of the display as turned now, from the same listing: the built-in display's viewport
// "logicalFrame=[0, 0, 1080, 2400]", where the phone's version prints one.
std::optional<Size> parseViewportSize(const std::string& text);

struct AbsAxis {
    int min = 0;
    int max = 0;
    bool present = false;
    // The number of values from min to max; 0 for a range too wide to count in an int (a driver
    // that prints -2147483648..2147483647 tells no range at all), which makes the axis unusable.
    int span() const {
        const long long s = static_cast<long long>(max) - min + 1;
        return s > 0 && s <= 0x7fffffffLL ? static_cast<int>(s) : 0;
    }
};

// One input device as `getevent -p` lists it.
struct InputDevice {
    std::string path;
    std::string name;
    AbsAxis x, y;          // ABS_MT_POSITION_X / _Y
    AbsAxis slot;          // ABS_MT_SLOT: present for multi-touch protocol B
    AbsAxis trackingId;    // ABS_MT_TRACKING_ID
    AbsAxis pressure;      // ABS_MT_PRESSURE
    AbsAxis touchMajor;    // ABS_MT_TOUCH_MAJOR
    AbsAxis singleX, singleY;  // ABS_X / ABS_Y, which some panels report beside the multi-touch axes
    bool btnTouch = false;     // BTN_TOUCH
    bool direct = false;       // INPUT_PROP_DIRECT: a touch screen rather than a touch pad
    bool isTouchscreen() const { return x.present && y.present && x.span() > 1 && y.span() > 1; }
};

std::vector<InputDevice> parseGetevent(const std::string& text);
// The names of the input devices that `dumpsys input` shows bound to the built-in display: a
// device section ("Device 3: NAME") whose touch mapper lists the viewport of displayId=0 and does
// not call it inactive.
std::vector<std::string> parseBuiltInTouchNames(const std::string& dumpsysInput);
// The device that is the built-in display's touch screen, among those with multi-touch position
// axes: the one the display's viewport names, else a direct device (INPUT_PROP_DIRECT), else the
// first. A paired watch or a second panel listed first is not taken for it.
std::optional<InputDevice> pickTouchscreen(const std::vector<InputDevice>& devices,
                                           const std::vector<std::string>& builtInNames = {});

// The display: its size in its natural orientation and its current rotation.
struct DisplayGeometry {
    Size natural;
    int rotation = 0;
    // The size as the user sees it now (turned a quarter: width and height swapped).
    Size logical() const;
};

struct Point {
    double x = 0;
    double y = 0;
};

// A point of the logical display to the same spot of the display in its natural orientation,
// the orientation the touch panel reports in.
Point logicalToNatural(const DisplayGeometry& display, Point logical);
// A point of a video of videoSize showing the logical display to the logical display.
Point videoToLogical(const DisplayGeometry& display, Size videoSize, Point video);
// A coordinate along the natural display's side of `length` pixels to the panel's axis.
int toAxis(double natural, int length, const AbsAxis& axis);

// The size the screen is recorded at: the logical size, made smaller when needed so that the long
// side is at most maxLong and the short side at most maxShort, with both sides multiples of 8.
Size recordingSize(Size logical, int maxLong, int maxShort);

// Android's key codes for the agent's keys.
enum AndroidKey : int {
    kKeyHome = 3,
    kKeyBack = 4,
    kKeyDpadUp = 19,
    kKeyDpadDown = 20,
    kKeyDpadLeft = 21,
    kKeyDpadRight = 22,
    kKeyPower = 26,
    kKeyTab = 61,
    kKeySpace = 62,
    kKeyEnter = 66,
    kKeyDel = 67,
    kKeyMenu = 82,
    kKeyEscape = 111,
    kKeyForwardDel = 112,
};

}  // namespace zv::agent
