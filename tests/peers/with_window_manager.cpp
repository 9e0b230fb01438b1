// with-window-manager [--none] PROGRAM [ARGS...]: runs a GUI test program on a private X server
// (1440 x 900) with openbox managing its windows, as a desktop would: full screen, moves and
// resizes then go through a real window manager and arrive late. With --none no window manager
// runs, as on a bare X server, where nobody carries out a window's wish for full screen and
// windows without a compositor show black wherever they draw nothing. The X server and openbox
// are stopped by their pids when the program ends, and when this runner is asked to stop.
// The exit status is the program's (1 when the desktop could not be set up).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/peers/PeerProcess.h"
#include "tests/peers/WindowManagerProbe.h"
#include "tests/peers/XvfbSession.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onStopSignal(int) { g_stop = 1; }

int exitCode(int status) {
    if (status == -1) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Runs the test program on the display until it ends or this runner is asked to stop; its status.
int runProgram(const std::vector<std::string>& args, const std::string& display) {
    zvtest::PeerProcess program;
    std::string error;
    if (!program.start(args, {display, "QT_QPA_PLATFORM=xcb"}, "", &error)) {
        fprintf(stderr, "with-window-manager: %s\n", error.c_str());
        return -1;
    }
    int status = -1;
    while (!g_stop && (status = program.wait(0.2)) == -1) {
    }
    if (g_stop) status = program.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const bool bare = argc > 1 && std::string(argv[1]) == "--none";
    const int first = bare ? 2 : 1;
    if (argc <= first) {
        fprintf(stderr, "usage: %s [--none] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);

    zvtest::XvfbSession x(1440, 900);
    std::string error;
    if (!x.start(&error)) {
        fprintf(stderr, "with-window-manager: %s\n", error.c_str());
        return 1;
    }
    // openbox reads and writes its settings under a folder of its own, not the user's.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zv-openbox-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const std::string home = mkdtemp(name.data()) ? name.data() : "";
    const std::string display = "DISPLAY=" + x.display();
    zvtest::PeerProcess manager;
    int status = -1;
    if (bare) {
        status = runProgram(std::vector<std::string>(argv + first, argv + argc), display);
    } else if (home.empty() || !manager.start({"/usr/bin/openbox", "--sm-disable"},
                                              {display, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home,
                                               "XDG_DATA_HOME=" + home},
                                              "/dev/null", &error)) {
        fprintf(stderr, "with-window-manager: %s\n", home.empty() ? "no temporary folder" : error.c_str());
    } else {
        // Ready once it answers requests (it names itself on the root window before it listens).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool ready = false;
        {
            zvtest::WindowManagerProbe probe(x.display());
            while (!g_stop && probe.connected() && !(ready = probe.ask(0.2)) && manager.running() &&
                   std::chrono::steady_clock::now() < until) {
            }
        }
        if (!ready) {
            fprintf(stderr, "with-window-manager: openbox did not start on %s\n", x.display().c_str());
        } else {
            status = runProgram(std::vector<std::string>(argv + first, argv + argc), display);
        }
    }
    manager.stop();
    x.stop();
    if (!home.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    return exitCode(status);
}
