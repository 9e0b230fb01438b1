#pragma once
// The fake phone's state folder ($FAKE_PHONE_DIR/phone-state), as its C++ tools read it.
#include <fstream>
#include <sstream>
#include <string>

namespace zvtest::fakephone {

inline std::string stateDir() {
    const char* dir = getenv("FAKE_PHONE_DIR");
    return std::string(dir ? dir : ".") + "/phone-state";
}

inline std::string readState(const std::string& name) {
    std::ifstream in(stateDir() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DisplayState {
    int width = 0, height = 0;  // natural orientation
    int rotation = 0;
    int logicalWidth() const { return rotation % 2 ? height : width; }
    int logicalHeight() const { return rotation % 2 ? width : height; }
};

inline DisplayState readDisplay() {
    DisplayState d;
    std::istringstream(readState("display")) >> d.width >> d.height;
    std::istringstream(readState("rotation")) >> d.rotation;
    d.rotation &= 3;
    return d;
}

inline int readSdk() {
    std::istringstream props(readState("props"));
    std::string line;
    while (std::getline(props, line))
        if (line.rfind("ro.build.version.sdk=", 0) == 0) return std::atoi(line.c_str() + 21);
    return 0;
}

// One line of calls.log: the tool's name, then each argument after a unit separator (0x1f).
inline void logCall(int argc, char** argv) {
    std::string line = argv[0];
    line = line.substr(line.rfind('/') == std::string::npos ? 0 : line.rfind('/') + 1);
    for (int i = 1; i < argc; ++i) line += std::string("\x1f") + argv[i];
    std::ofstream(stateDir() + "/calls.log", std::ios::app) << line << "\n";
}

}  // namespace zvtest::fakephone
