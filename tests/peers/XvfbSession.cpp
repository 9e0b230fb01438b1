/*
 * Runs an Xvfb process on a display number from 90 to 189 whose lock file is absent at first and
 * later names that process. start() tries the numbers in turn, and waitReady() decides whether the
 * server really holds one. number_ is set only after that, so display() stays empty until clients
 * can connect.
 */
#include "tests/peers/XvfbSession.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace zvtest {

namespace {

constexpr int kFirstDisplay = 90;
constexpr int kLastDisplay = 189;

std::string lockFile(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// Gives 0 when the file is missing or holds no number, which matches no running server's pid.
pid_t lockOwner(int number) {
    std::ifstream in(lockFile(number));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

}  // namespace

XvfbSession::XvfbSession(int width, int height, int depth) : width_(width), height_(height), depth_(depth) {}

XvfbSession::~XvfbSession() { stop(); }

bool XvfbSession::start(std::string* error) {
    stop();
    for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
        if (access(lockFile(n).c_str(), F_OK) == 0) continue;
        std::string screen =
            std::to_string(width_) + "x" + std::to_string(height_) + "x" + std::to_string(depth_);
        // A process that cannot be started ends the search, since another number would not help.
        if (!server_.start({"/usr/bin/Xvfb", ":" + std::to_string(n), "-screen", "0", screen, "-nolisten",
                            "tcp", "-noreset"},
                           {}, "/dev/null", error))
            return false;
        if (waitReady(n)) {
            number_ = n;
            return true;
        }
        server_.stop();  // lost the number to another server, or too slow: try the next one
    }
    if (error) *error = "no free X display number from :90 to :189";
    return false;
}

// Ready when the lock file names our server and a client can connect.
bool XvfbSession::waitReady(int number) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string name = ":" + std::to_string(number);
    while (std::chrono::steady_clock::now() < until && server_.running()) {
        // Another server may have taken the number after the check in start(). It would accept a
        // client too, so the pid is compared first.
        if (lockOwner(number) == server_.pid()) {
            if (Display* display = XOpenDisplay(name.c_str())) {
                XCloseDisplay(display);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void XvfbSession::stop() {
    server_.stop();
    number_ = -1;
}

}  // namespace zvtest
