#include "tests/support/TestSupport.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace zvtest {

bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

namespace {
std::mutex g_m;
std::vector<std::string> g_dirs;
void cleanup() {
    for (auto& d : g_dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
}
}  // namespace

std::string makeTempDir(const std::string& tag) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zv-" + tag + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    std::string dir = mkdtemp(buf.data());
    std::lock_guard lk(g_m);
    if (g_dirs.empty()) atexit(cleanup);
    g_dirs.push_back(dir);
    return dir;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace zvtest
