// main() of every test program: a QApplication on the main thread (offscreen unless a display
// is asked for), the main queue bound to it, and a private XDG runtime folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <string>

#include "platform/Dispatch.h"

int main(int argc, char** argv) {
    zv::dispatch::setMainThread();
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!getenv("XDG_RUNTIME_DIR")) {
        std::string dir = "/tmp/zv-runtime-" + std::to_string(getuid());
        mkdir(dir.c_str(), 0700);
        chmod(dir.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    int status = RUN_ALL_TESTS();
    // Background loops (device watchers, refresh loops) run for the life of the process, as they
    // do in the application; end the process here as the application does, without running
    // static destructors under their feet.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
