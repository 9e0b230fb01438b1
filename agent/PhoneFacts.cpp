#include "agent/PhoneFacts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zv::agent {

namespace {

std::optional<Size> sizeAfter(const std::string& line, const std::string& label) {
    size_t at = line.find(label);
    if (at == std::string::npos) return std::nullopt;
    const char* p = line.c_str() + at + label.size();
    char* end = nullptr;
    long w = std::strtol(p, &end, 10);
    if (end == p || *end != 'x') return std::nullopt;
    const char* q = end + 1;
    long h = std::strtol(q, &end, 10);
    if (end == q || w <= 0 || h <= 0 || w > 100000 || h > 100000) return std::nullopt;
    return Size{static_cast<int>(w), static_cast<int>(h)};
}

// A rotation written as a quarter-turn count ("1") or in degrees ("ROTATION_90").
std::optional<int> rotationValue(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (std::string(p).rfind("ROTATION_", 0) == 0) {
        int degrees = std::atoi(p + 9);
        if (degrees % 90 == 0 && degrees >= 0 && degrees < 360) return degrees / 90;
        return std::nullopt;
    }
    if (*p >= '0' && *p <= '3' && !(p[1] >= '0' && p[1] <= '9')) return *p - '0';
    return std::nullopt;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::optional<Size> parseWmSize(const std::string& text) {
    std::optional<Size> physical, override;
    for (const std::string& line : lines(text)) {
        if (auto s = sizeAfter(line, "Physical size:")) physical = s;
        if (auto s = sizeAfter(line, "Override size:")) override = s;
    }
    return override ? override : physical;
}

std::optional<int> parseRotation(const std::string& text) {
    const std::vector<std::string> all = lines(text);
    // The built-in display's viewport (displayId=0; "INTERNAL" on newer versions) tells its own.
    for (const std::string& line : all) {
        if (line.find("iewport") == std::string::npos || line.find("displayId=0") == std::string::npos) continue;
        size_t at = line.find("orientation=");
        if (at != std::string::npos)
            if (auto r = rotationValue(line.c_str() + at + 12)) return r;
    }
    // Without one, each touch device's mapper tells the orientation of the display it drives; a
    // device bound to no display (a second panel, an emulator's extra ones) says 0 whatever the
    // display does, so a turn any device reports is the display's.
    std::optional<int> rotation;
    for (const std::string& line : all) {
        size_t at = line.find("SurfaceOrientation:");
        if (at == std::string::npos) continue;
        if (auto r = rotationValue(line.c_str() + at + 19)) {
            if (*r != 0) return r;
            rotation = r;
        }
    }
    return rotation;
}

std::optional<int> parseRecorderTimeLimit(const std::string& help) {
    // "--time-limit TIME ... Default is 180. Set to 0 to remove the time limit."
    if (help.find("Set to 0") != std::string::npos && help.find("remove the time limit") != std::string::npos)
        return 0;
    // "... Default / maximum is 180." on most versions; some allow more.
    const size_t at = help.find("maximum is ");
    if (at != std::string::npos) {
        const int most = std::atoi(help.c_str() + at + 11);
        if (most > 180) return most;
    }
    return std::nullopt;
}

std::optional<Size> parseViewportSize(const std::string& text) {
    for (const std::string& line : lines(text)) {
        if (line.find("iewport") == std::string::npos || line.find("displayId=0") == std::string::npos) continue;
        size_t at = line.find("logicalFrame=[");
        int l, t, r, b;
        if (at != std::string::npos && std::sscanf(line.c_str() + at + 14, "%d, %d, %d, %d", &l, &t, &r, &b) == 4 &&
            r > l && b > t)
            return Size{r - l, b - t};
    }
    return std::nullopt;
}

std::vector<InputDevice> parseGetevent(const std::string& text) {
    std::vector<InputDevice> devices;
    std::string section;  // "ABS", "KEY", "props" or other
    for (const std::string& raw : lines(text)) {
        const std::string line = trim(raw);
        if (line.rfind("add device", 0) == 0) {
            size_t colon = line.find(':');
            InputDevice d;
            if (colon != std::string::npos) d.path = trim(line.substr(colon + 1));
            devices.push_back(d);
            section.clear();
            continue;
        }
        if (devices.empty()) continue;
        InputDevice& d = devices.back();
        if (line.rfind("name:", 0) == 0) {
            std::string name = trim(line.substr(5));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            d.name = name;
            continue;
        }
        if (line.rfind("input props:", 0) == 0) {
            section = "props";
            continue;
        }
        if (line == "events:") continue;
        // "ABS (0003): 0035  : value 0, min 0, max 1079, ..." opens a section of a type.
        std::string rest = line;
        size_t paren = line.find(" (");
        size_t close = line.find("):");
        if (paren != std::string::npos && close != std::string::npos && close > paren && paren <= 5 &&
            line.find("value") != 0) {
            section = line.substr(0, paren);
            rest = trim(line.substr(close + 2));
        }
        if (section == "props") {
            if (line.find("INPUT_PROP_DIRECT") != std::string::npos || line == "0001") d.direct = true;
        } else if (section == "KEY") {
            std::istringstream codes(rest);
            std::string code;
            while (codes >> code)
                if (std::strtol(code.c_str(), nullptr, 16) == 0x14a) d.btnTouch = true;
        } else if (section == "ABS") {
            // "0035  : value 0, min 0, max 1079, fuzz 0, flat 0, resolution 0"
            char* end = nullptr;
            long code = std::strtol(rest.c_str(), &end, 16);
            if (end == rest.c_str()) continue;
            size_t minAt = rest.find("min "), maxAt = rest.find("max ");
            if (minAt == std::string::npos || maxAt == std::string::npos) continue;
            AbsAxis axis{std::atoi(rest.c_str() + minAt + 4), std::atoi(rest.c_str() + maxAt + 4), true};
            switch (code) {
                case 0x00: d.singleX = axis; break;
                case 0x01: d.singleY = axis; break;
                case 0x2f: d.slot = axis; break;
                case 0x30: d.touchMajor = axis; break;
                case 0x35: d.x = axis; break;
                case 0x36: d.y = axis; break;
                case 0x39: d.trackingId = axis; break;
                case 0x3a: d.pressure = axis; break;
                default: break;
            }
        }
    }
    return devices;
}

std::vector<std::string> parseBuiltInTouchNames(const std::string& text) {
    std::vector<std::string> names;
    std::string device;  // the name of the device section we are in, if any
    size_t indent = 0;
    for (const std::string& line : lines(text)) {
        const size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos) continue;
        // "  Device 3: sec_touchscreen" (the Input Reader's device sections)
        if (line.compare(at, 7, "Device ") == 0) {
            const size_t colon = line.find(':', at);
            const std::string number = line.substr(at + 7, colon == std::string::npos ? 0 : colon - at - 7);
            if (colon != std::string::npos && !number.empty() &&
                number.find_first_not_of("-0123456789") == std::string::npos) {
                device = trim(line.substr(colon + 1));
                indent = at;
                continue;
            }
        }
        if (at <= indent) device.clear();
        if (device.empty() || line.find("iewport") == std::string::npos) continue;
        if (line.find("displayId=0,") == std::string::npos && line.find("displayId=0 ") == std::string::npos &&
            (line.size() < 11 || line.compare(line.size() - 11, 11, "displayId=0") != 0))
            continue;
        if (line.find("isActive=[0]") != std::string::npos || line.find("isActive=false") != std::string::npos)
            continue;
        if (std::find(names.begin(), names.end(), device) == names.end()) names.push_back(device);
    }
    return names;
}

std::optional<InputDevice> pickTouchscreen(const std::vector<InputDevice>& devices,
                                           const std::vector<std::string>& builtInNames) {
    auto rank = [&builtInNames](const InputDevice& d) {
        const bool named = std::find(builtInNames.begin(), builtInNames.end(), d.name) != builtInNames.end();
        return (named ? 2 : 0) + (d.direct ? 1 : 0);
    };
    const InputDevice* best = nullptr;
    for (const InputDevice& d : devices) {
        if (!d.isTouchscreen()) continue;
        if (!best || rank(d) > rank(*best)) best = &d;
    }
    if (!best) return std::nullopt;
    return *best;
}

Size DisplayGeometry::logical() const {
    return rotation % 2 ? Size{natural.height, natural.width} : natural;
}

// The inverse of how Android turns the panel's reports into display positions for each rotation.
Point logicalToNatural(const DisplayGeometry& display, Point p) {
    const double w = display.natural.width, h = display.natural.height;
    switch (display.rotation & 3) {
        case 1: return {w - p.y, p.x};
        case 2: return {w - p.x, h - p.y};
        case 3: return {p.y, h - p.x};
        default: return p;
    }
}

Point videoToLogical(const DisplayGeometry& display, Size video, Point p) {
    const Size logical = display.logical();
    if (video.width <= 0 || video.height <= 0) return p;
    return {p.x * logical.width / video.width, p.y * logical.height / video.height};
}

int toAxis(double natural, int length, const AbsAxis& axis) {
    if (length <= 0 || axis.span() <= 0) return axis.min;
    double v = axis.min + natural * axis.span() / length;
    return std::clamp(static_cast<int>(std::floor(v)), axis.min, axis.max);
}

Size recordingSize(Size logical, int maxLong, int maxShort) {
    if (logical.width <= 0 || logical.height <= 0) return {};
    const bool portrait = logical.height >= logical.width;
    const double longSide = portrait ? logical.height : logical.width;
    const double shortSide = portrait ? logical.width : logical.height;
    const double scale = std::min({1.0, maxLong / longSide, maxShort / shortSide});
    auto align = [](double v) { return std::max(8, static_cast<int>(std::lround(v / 8)) * 8); };
    return {align(logical.width * scale), align(logical.height * scale)};
}

}  // namespace zv::agent
