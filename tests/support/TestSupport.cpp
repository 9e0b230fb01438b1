/*
 * Gives tests timed waits, small file helpers, and objects that change process-wide state and put
 * it back when destroyed. The waits all poll through waitUntil, which also runs Qt events, so work
 * meant for the waiting thread can proceed. The environment, the bundle path and the terminal
 * output are shared by the whole process, so their scoped objects should be destroyed in reverse
 * order of creation. Log lines arrive through a sink and are kept under a mutex.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"

namespace zvtest {

// The predicate is tried before the clock, so a condition that already holds succeeds even with a
// limit of 0. It runs on the calling thread and is not interrupted, so a slow one can overrun the
// limit.
bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

bool mainQueueCaughtUp(double seconds) {
    // Shared with the task, because after a timeout the task may still run when this function has
    // long returned.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    zv::dispatch::mainQueue()->async([ran] { *ran = true; });
    return waitUntil([&] { return ran->load(); }, seconds);
}

bool threadAsleep(const std::atomic<pid_t>& tid, double seconds) {
    return waitUntil(
        [&] {
            if (tid == 0) return false;
            std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The thread's name stands in parentheses and may itself hold spaces or a closing one,
            // so the search goes from the right. In "12 (a) b) S 1" the state letter is two
            // characters after the last parenthesis. An ended thread gives no line and counts as
            // not asleep.
            const size_t name = line.rfind(')');
            return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
        },
        seconds);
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

std::string xmlEscaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
}  // namespace

std::string makeTempDir(const std::string& tag) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zv-" + tag + "-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable copy that ends
    // in a null byte.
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
    std::string text;
    // The stream's buffer throws on a read that fails after the open: a folder, or the /proc file
    // of a process that ended meanwhile (on a busy machine that is any scan of /proc).
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // Drops what was read before the failure, so callers never get half a file.
        text.clear();
    }
    return text;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Flushed before the answer, since a full disk may only show when buffered bytes are written
    // out.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::~ScopedEnv() {
    // Undone last change first: if one name was set twice, the value from before the first call is
    // the one left standing.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    const char* v = getenv(name.c_str());
    // An unset variable is kept apart from an empty one. The value is copied, since a later setenv
    // may invalidate getenv's pointer.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    return *this;
}

ScopedBundle::ScopedBundle(const std::map<std::string, std::string>& info) : folder_(makeTempDir("bundle")) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (auto& [k, v] : info)
        xml += "\t<key>" + xmlEscaped(k) + "</key>\n\t<string>" + xmlEscaped(v) + "</string>\n";
    xml += "</dict>\n</plist>\n";
    writeFile(folder_ + "/Info.plist", xml);
    zv::Bundle::setResourcePathForTesting(folder_);
}

ScopedBundle::~ScopedBundle() { zv::Bundle::setResourcePathForTesting(""); }

// Redirects the descriptors themselves, so output that bypasses stdio is caught too. Flushing
// first keeps text printed earlier out of the file.
CapturedOutput::CapturedOutput() : path_(makeTempDir("terminal") + "/printed") {
    std::fflush(stdout);
    std::fflush(stderr);
    int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return;
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    dup2(file, STDOUT_FILENO);
    dup2(file, STDERR_FILENO);
    close(file);
}

CapturedOutput::~CapturedOutput() { restore(); }

void CapturedOutput::restore() {
    // A negative descriptor means there is nothing to put back, so text() and the destructor can
    // both call this.
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
}

std::string CapturedOutput::text() {
    restore();
    return readFile(path_);
}

std::string run(const std::vector<std::string>& argv) {
    zv::Process p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (!p.launch()) return {};
    // Read to the end before waiting: a child that fills its pipe could otherwise never exit.
    std::string out = p.readToEnd();
    p.waitForExit();
    return out;
}

struct SystemLogCapture::Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
};

SystemLogCapture::SystemLogCapture(std::function<bool(const std::string&)> keep)
    : lines_(std::make_shared<Lines>()) {
    // The log calls a sink outside its lock, so an entry may still come after removeSink: the
    // lines live as long as the sink does.
    sink_ = zv::SystemLog::addSink([lines = lines_, keep = std::move(keep)](const std::string& line) {
        if (keep && !keep(line)) return;
        std::lock_guard lk(lines->mutex);
        lines->lines.push_back(line);
    });
}

SystemLogCapture::~SystemLogCapture() { stop(); }

void SystemLogCapture::stop() {
    if (sink_) zv::SystemLog::removeSink(sink_);
    sink_ = 0;
}

std::vector<std::string> SystemLogCapture::lines() const {
    std::lock_guard lk(lines_->mutex);
    return lines_->lines;
}

size_t SystemLogCapture::count(const std::string& text) const {
    std::lock_guard lk(lines_->mutex);
    // Counts lines, not matches: a line that holds the text twice adds one.
    return static_cast<size_t>(std::count_if(lines_->lines.begin(), lines_->lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

void SystemLogCapture::clear() {
    std::lock_guard lk(lines_->mutex);
    lines_->lines.clear();
}

size_t openDescriptors() {
    // The iterator holds a descriptor of its own while it lists the folder, and that one is
    // counted too. Compare two results rather than expect an exact number.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

}  // namespace zvtest
