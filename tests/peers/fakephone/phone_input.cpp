// phone_input: the fake phone's touch panel and input service. Performs on the phone's X display
//   - the touches written into the touch device (phone-state/touch names the FIFO, its axis maxima
//     and the size of one struct input_event record: 24 bytes for 64-bit programs, 16 for 32-bit
//     ARM), multi-touch protocol B or A, positions in the panel's axes, which follow the display's
//     natural orientation;
//   - the commands of the fake `input` tool read from phone-state/input.fifo: tap X Y, swipe X1 Y1
//     X2 Y2 [MS], keyevent CODE..., text TEXT ("%s" stands for a space), motionevent DOWN|MOVE|UP X
//     Y, positions in the display's current orientation.
// A touch pressed outside the display is dropped with its gesture; one that goes past the edge
// while down stays at the edge.
//
//   phone_input [--display NAME]    (FAKE_PHONE_DIR names the phone's folder)
//
// Prints "ready" once both are open. Runs until killed.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/fakephone/PhoneState.h"
#include "tests/peers/xscreen/XTestInput.h"

namespace {

using namespace zvtest::fakephone;
using Action = zv::XTestInput::PointerAction;

struct Touch {
    std::string path;
    int maxX = 0, maxY = 0, slots = 1, recordSize = 24;
};

unsigned long keysymForAndroidKey(int code) {
    switch (code) {
        case 3: return XK_Home;
        case 4: return XK_Escape;  // back
        case 19: return XK_Up;
        case 20: return XK_Down;
        case 21: return XK_Left;
        case 22: return XK_Right;
        case 26: return XF86XK_PowerOff;
        case 61: return XK_Tab;
        case 62: return XK_space;
        case 66: return XK_Return;
        case 67: return XK_BackSpace;
        case 82: return XK_Menu;
        case 111: return XK_Escape;
        case 112: return XK_Delete;
        default: return 0;
    }
}

class Phone {
  public:
    explicit Phone(zv::XTestInput* x) : x_(x) {}

    // A point of the display as it is turned now to the natural display (the X screen).
    void logicalToNatural(double lx, double ly, int* nx, int* ny) const {
        const DisplayState d = readDisplay();
        double x = lx, y = ly;
        switch (d.rotation) {
            case 1: x = d.width - ly, y = lx; break;
            case 2: x = d.width - lx, y = d.height - ly; break;
            case 3: x = ly, y = d.height - lx; break;
            default: break;
        }
        *nx = static_cast<int>(std::floor(x));
        *ny = static_cast<int>(std::floor(y));
    }

    // As the phone's input takes a touch: a press outside the display lands on no window and is
    // dropped with the rest of its gesture; a finger that is down and goes past the display's edge
    // stays at the edge, as the panel reports it.
    void pointer(Action action, int nx, int ny) {
        const DisplayState d = readDisplay();
        if (action == Action::Down) {
            outside_ = nx < 0 || ny < 0 || nx >= d.width || ny >= d.height;
            if (outside_)
                std::fprintf(stderr, "phone_input: dropped a touch pressed outside the display at %d,%d\n", nx, ny);
        }
        if (outside_) {
            if (action == Action::Up) outside_ = false;
            return;
        }
        x_->pointer(action, std::clamp(nx, 0, d.width - 1), std::clamp(ny, 0, d.height - 1));
    }

    void command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        int nx = 0, ny = 0;
        if (verb == "tap") {
            double x, y;
            if (!(in >> x >> y)) return;
            logicalToNatural(x, y, &nx, &ny);
            pointer(Action::Down, nx, ny);
            pointer(Action::Up, nx, ny);
        } else if (verb == "swipe") {
            double x0, y0, x1, y1;
            int ms = 300;
            if (!(in >> x0 >> y0 >> x1 >> y1)) return;
            in >> ms;
            logicalToNatural(x0, y0, &nx, &ny);
            pointer(Action::Down, nx, ny);
            for (int step = 1; step <= 10; ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, ms) / 10));
                logicalToNatural(x0 + (x1 - x0) * step / 10, y0 + (y1 - y0) * step / 10, &nx, &ny);
                pointer(Action::Move, nx, ny);
            }
            pointer(Action::Up, nx, ny);
        } else if (verb == "motionevent") {
            std::string what;
            double x, y;
            if (!(in >> what >> x >> y)) return;
            logicalToNatural(x, y, &nx, &ny);
            pointer(what == "DOWN" ? Action::Down : what == "UP" ? Action::Up : Action::Move, nx, ny);
        } else if (verb == "keyevent") {
            int code;
            while (in >> code) x_->key(keysymForAndroidKey(code));
        } else if (verb == "text") {
            std::string text = line.size() > 5 ? line.substr(5) : "";
            for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, " ");
            for (unsigned char c : text) x_->key(zv::XTestInput::keysymForChar(c));
        }
    }

    // One struct input_event: the type, code and value follow the time stamp.
    void record(const uint8_t* r, const Touch& touch) {
        const uint8_t* p = r + touch.recordSize - 8;
        const int type = p[0] | p[1] << 8, code = p[2] | p[3] << 8;
        int32_t value;
        std::memcpy(&value, p + 4, 4);
        if (type == 3) {  // EV_ABS
            if (code == 0x35) rawX_ = value, moved_ = true, contactInReport_ = true;
            if (code == 0x36) rawY_ = value, moved_ = true, contactInReport_ = true;
            if (code == 0x39) trackingId_ = value;
        } else if (type == 0 && code == 2) {  // SYN_MT_REPORT
            contactA_ = contactInReport_;
            contactInReport_ = false;
        } else if (type == 0 && code == 0) {  // SYN_REPORT
            const bool contact = touch.slots ? trackingId_ >= 0 : contactA_;
            const DisplayState d = readDisplay();
            const int nx = static_cast<int>(std::floor(static_cast<double>(rawX_) * d.width / (touch.maxX + 1)));
            const int ny = static_cast<int>(std::floor(static_cast<double>(rawY_) * d.height / (touch.maxY + 1)));
            if (contact && !touching_) pointer(Action::Down, nx, ny);
            else if (contact && moved_) pointer(Action::Move, nx, ny);
            else if (!contact && touching_) pointer(Action::Up, nx, ny);
            touching_ = contact;
            moved_ = false;
            contactA_ = false;
        }
    }

  private:
    zv::XTestInput* x_;
    int rawX_ = 0, rawY_ = 0, trackingId_ = -1;
    bool moved_ = false, touching_ = false, contactInReport_ = false, contactA_ = false;
    bool outside_ = false;  // the gesture under way was pressed outside the display
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : ":0";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--display") display = argv[++i];
    zv::XTestInput x;
    std::string error;
    if (!x.open(display, &error)) {
        std::fprintf(stderr, "phone_input: %s\n", error.c_str());
        return 1;
    }
    Touch touch;
    int writable = 1;
    std::istringstream(readState("touch")) >> touch.path >> touch.maxX >> touch.maxY >> touch.slots >>
        touch.recordSize >> writable;
    // Read and write, so that the device never reads as ended when a writer goes. A phone whose
    // shell may not write its touch device has nobody reading it here: opening it to write fails
    // (the tests run as root, to whom a file's mode refuses nothing).
    int touchFd = touch.path.empty() || writable == 0 ? -1 : open(touch.path.c_str(), O_RDWR | O_CLOEXEC);
    int commandFd = open((stateDir() + "/input.fifo").c_str(), O_RDWR | O_CLOEXEC);
    if (commandFd < 0) {
        std::fprintf(stderr, "phone_input: no input.fifo in %s\n", stateDir().c_str());
        return 1;
    }
    std::printf("ready\n");
    Phone phone(&x);
    std::vector<uint8_t> records;
    std::string commands;
    while (true) {
        pollfd fds[2] = {{commandFd, POLLIN, 0}, {touchFd, POLLIN, 0}};
        if (poll(fds, touchFd >= 0 ? 2 : 1, -1) < 0) continue;
        uint8_t buffer[4096];
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(commandFd, buffer, sizeof(buffer));
            if (n > 0) commands.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
            for (size_t end; (end = commands.find('\n')) != std::string::npos;) {
                phone.command(commands.substr(0, end));
                commands.erase(0, end + 1);
            }
        }
        if (touchFd >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t n = read(touchFd, buffer, sizeof(buffer));
            if (n > 0) records.insert(records.end(), buffer, buffer + n);
            size_t used = 0;
            for (; used + touch.recordSize <= records.size(); used += touch.recordSize)
                phone.record(records.data() + used, touch);
            records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }
}
