#include "agent/LiveInjector.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zv::agent {

namespace {

// monkey is a Java program: its start takes a second or more on a phone, longer on a busy one.
constexpr long long kMonkeyStartMs = 15000;
constexpr auto kOpenRetry = std::chrono::milliseconds(10);
// monkey reads a line as soon as it is done with the one before; longer only when it is stuck.
constexpr long long kReadMs = 5000;
constexpr int kMaxMonkeyStarts = 10;
constexpr int kMaxFailedStartsInARow = 3;
constexpr auto kRestartPause = std::chrono::milliseconds(1000);
constexpr int kCallTimeoutMs = 5000;
constexpr size_t kMaxTextPerItem = 64;
constexpr int kKeySpace = 62;
// An up's code when it lifts the finger where it last was.
constexpr int kWhereItIs = -1;
// How often the worker looks after monkey while nothing is to be done: often while a finger is
// down or was lately (a monkey that dies then leaves it down), else seldom.
constexpr int kWatchTouchingMs = 100;
constexpr int kWatchIdleMs = 500;
constexpr long long kTouchingLingerMs = 2000;
// MotionEvent and KeyEvent actions; META_SHIFT_ON | META_SHIFT_LEFT_ON.
constexpr int kActionDown = 0, kActionUp = 1, kActionMove = 2;
constexpr int kMetaShift = 0x41;
// Text no crash or timeout report contains: monkey then neither ends on them nor stops for their
// traces (five seconds and more of no input after a timeout with --ignore-timeouts alone).
constexpr const char* kNoDescription = "kavrid-matches-no-report";

std::string str(int v) { return std::to_string(v); }

// The points a scroll's finger passes, its first and last included.
std::vector<std::pair<int, int>> scrollPath(const LiveInjector::Item& s) {
    std::vector<std::pair<int, int>> path{{s.x, s.y}};
    for (int step = 1; step <= LiveInjector::kScrollSteps + 2; ++step) {
        const double f = LiveInjector::scrollAlong(step);
        path.push_back({static_cast<int>(s.x + (s.x1 - s.x) * f), static_cast<int>(s.y + (s.y1 - s.y) * f)});
    }
    return path;
}

}  // namespace

LiveInjector::LiveInjector(int sdk, std::string workingDir, std::string privateDir)
    : sdk_(sdk), workingDir_(std::move(workingDir)), privateDir_(std::move(privateDir)) {
    worker_ = std::thread([this] { run(); });
}

LiveInjector::~LiveInjector() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void LiveInjector::text(char ch) {
    {
        std::lock_guard lock(mutex_);
        // Characters typed one after another go out together.
        if (!queue_.empty() && queue_.back().kind == Item::Text && queue_.back().text.size() < kMaxTextPerItem &&
            !(queue_.back().text.back() == '%' && ch == 's')) {
            queue_.back().text += ch;
            return;
        }
    }
    Item item = Item::of(Item::Text);
    item.text = std::string(1, ch);
    push(item);
}

void LiveInjector::clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    // A finger the gone client left down is lifted where it is.
    Item up = Item::of(Item::Up);
    up.code = kWhereItIs;
    up.at = nowMs();
    queue_.push_back(up);
    wake_.notify_one();
}

void LiveInjector::push(Item item) {
    item.at = nowMs();
    {
        std::lock_guard lock(mutex_);
        // A move waiting behind another move takes its place: the finger goes where it is now.
        if (item.kind == Item::Move && !queue_.empty() && queue_.back().kind == Item::Move) {
            queue_.back() = item;
            return;
        }
        if (queue_.size() >= kMaxQueued && item.kind != Item::Up) {
            ++dropped_;
            return;
        }
        queue_.push_back(item);
    }
    wake_.notify_one();
}

bool LiveInjector::keyForCharacter(char ch, int* code, bool* shift) {
    // The virtual keyboard's map (the one `input text` and monkey's "type" use).
    static constexpr const char* kDigits = ")!@#$%^&*(";
    static constexpr struct {
        char base, shifted;
        int code;
    } kKeys[] = {{' ', ' ', 62},  {',', '<', 55}, {'.', '>', 56},  {'`', '~', 68},  {'-', '_', 69},
                 {'=', '+', 70},  {'[', '{', 71}, {']', '}', 72},  {'\\', '|', 73}, {';', ':', 74},
                 {'\'', '"', 75}, {'/', '?', 76}, {'@', '@', 77},  {'+', '+', 81},  {'*', '*', 17},
                 {'#', '#', 18}};
    *shift = false;
    if (ch >= 'a' && ch <= 'z') return *code = 29 + (ch - 'a'), true;
    if (ch >= 'A' && ch <= 'Z') return *code = 29 + (ch - 'A'), *shift = true, true;
    if (ch >= '0' && ch <= '9') return *code = 7 + (ch - '0'), true;
    for (const auto& k : kKeys)
        if (ch == k.base) return *code = k.code, true;
    for (int digit = 0; digit < 10; ++digit)
        if (ch == kDigits[digit]) return *code = 7 + digit, *shift = true, true;
    for (const auto& k : kKeys)
        if (ch == k.shifted) return *code = k.code, *shift = true, true;
    return false;
}

std::vector<std::string> LiveInjector::monkeyArguments(int sdk, const std::string& file) {
    std::vector<std::string> args{"monkey", "-f", file, "--ignore-crashes", "--ignore-timeouts",
                                  "--ignore-security-exceptions"};
    if (sdk >= kMatchDescriptionSdk) args.insert(args.end(), {"--match-description", kNoDescription});
    // One pass: monkey ends when the agent's end of the file closes.
    args.push_back("1");
    return args;
}

std::vector<std::string> LiveInjector::monkeyLines(const Item& item, long long gesture) {
    // A touch: down time (the gesture's number: monkey gives each new one the time it begins),
    // event time (monkey's own), action, x, y, pressure, size, meta state, precisions, device,
    // edges.
    auto pointer = [gesture](int action, int x, int y) {
        const std::string g = std::to_string(gesture);
        return "DispatchPointer(" + g + "," + g + "," + str(action) + "," + str(x) + "," + str(y) +
               ",1.0,1.0,0,1.0,1.0,0,0)";
    };
    // A key: times of -1 are monkey's "now" (other times make it wait out the gaps between keys),
    // action, code, repeat, meta state, the virtual keyboard, scan code.
    auto key = [](int action, int code, int meta) {
        return "DispatchKey(-1,-1," + str(action) + "," + str(code) + ",0," + str(meta) + ",-1,0)";
    };
    switch (item.kind) {
        case Item::Down: return {pointer(kActionDown, item.x, item.y)};
        case Item::Move: return {pointer(kActionMove, item.x, item.y)};
        case Item::Up: return {pointer(kActionUp, item.x, item.y)};
        case Item::Key: return {key(kActionDown, item.code, 0), key(kActionUp, item.code, 0)};
        case Item::Scroll: {
            std::vector<std::string> lines;
            const auto path = scrollPath(item);
            for (size_t i = 0; i < path.size(); ++i)
                lines.push_back(pointer(i == 0 ? kActionDown : i + 1 == path.size() ? kActionUp : kActionMove,
                                        path[i].first, path[i].second));
            return lines;
        }
        case Item::Text: break;
    }
    // Text as the keys of the phone's virtual keyboard, as `input text` types it.
    std::vector<std::string> lines;
    for (char ch : item.text) {
        int code = 0;
        bool shift = false;
        if (!keyForCharacter(ch, &code, &shift)) continue;
        lines.push_back(key(kActionDown, code, shift ? kMetaShift : 0));
        lines.push_back(key(kActionUp, code, shift ? kMetaShift : 0));
    }
    return lines;
}

std::vector<std::vector<std::string>> LiveInjector::cmdInputCalls(const Item& item) {
    auto motion = [](const char* action, int x, int y) {
        return std::vector<std::string>{"cmd", "input", "motionevent", action, str(x), str(y)};
    };
    switch (item.kind) {
        case Item::Down: return {motion("DOWN", item.x, item.y)};
        case Item::Move: return {motion("MOVE", item.x, item.y)};
        case Item::Up: return {motion("UP", item.x, item.y)};
        case Item::Key: return {{"cmd", "input", "keyevent", str(item.code)}};
        case Item::Scroll: {
            std::vector<std::vector<std::string>> calls;
            const auto path = scrollPath(item);
            for (size_t i = 0; i < path.size(); ++i)
                calls.push_back(motion(i == 0 ? "DOWN" : i + 1 == path.size() ? "UP" : "MOVE", path[i].first,
                                       path[i].second));
            return calls;
        }
        case Item::Text: break;
    }
    // `input text` reads "%s" as a space; text() never puts a typed % and s in one item.
    std::string text;
    for (char ch : item.text) text += ch == ' ' ? std::string("%s") : std::string(1, ch);
    return {{"cmd", "input", "text", text}};
}

bool LiveInjector::next(Item* item, bool* idle) {
    std::unique_lock lock(mutex_);
    *idle = false;
    while (true) {
        if (stopping_) return false;
        if (queue_.empty()) {
            const bool touching = fingerDown_ || nowMs() - lastTouchMs_ < kTouchingLingerMs;
            wake_.wait_for(lock, std::chrono::milliseconds(touching ? kWatchTouchingMs : kWatchIdleMs));
            if (queue_.empty()) {
                *idle = true;
                return !stopping_;
            }
            continue;
        }
        *item = queue_.front();
        queue_.pop_front();
        const bool stale = nowMs() - item->at > kStaleMs;
        bool keep = !stale;
        switch (item->kind) {
            case Item::Down:
                skipGesture_ = stale;
                break;
            case Item::Move:
                keep = keep && fingerDown_ && !skipGesture_;
                break;
            case Item::Up:
                // A finger that is down is lifted however late; a gesture whose press was dropped is
                // dropped whole.
                keep = fingerDown_ && !skipGesture_;
                skipGesture_ = false;
                break;
            case Item::Scroll:
                keep = keep && !fingerDown_;
                break;
            default:
                break;
        }
        if (stale && item->kind != Item::Up) {
            ++dropped_;
            if (dropped_ == 1 || dropped_ == 10 || dropped_ % 100 == 0)
                std::printf("kavrid: the phone fell behind; dropped input older than a second (%lld so far)\n",
                            dropped_);
        }
        if (keep) return true;
    }
}

void LiveInjector::run() {
    int starts = 0, failedInARow = 0;
    bool gaveUpMonkey = false;
    while (true) {
        if (!gaveUpMonkey && monkeyFd_ < 0) {
            way_ = Way::None;
            if (starts < kMaxMonkeyStarts && failedInARow < kMaxFailedStartsInARow) {
                ++starts;
                if (startMonkey()) {
                    failedInARow = 0;
                    way_ = Way::Monkey;
                    // A finger the monkey before left down stays down until something lifts it.
                    // The rest of a press under way is dropped (fingerDown_ is false now).
                    if (liftAfterRestart_) {
                        std::printf("kavrid: lifting the finger the phone's last monkey may have left down\n");
                        if (!perform(Item::of(Item::Up, readX_, readY_))) {
                            std::printf("kavrid: lost the phone's monkey; starting it again\n");
                            stopMonkey();
                            continue;
                        }
                        liftAfterRestart_ = false;
                    }
                } else {
                    ++failedInARow;
                    std::unique_lock lock(mutex_);
                    if (wake_.wait_for(lock, kRestartPause, [this] { return stopping_; })) break;
                    continue;
                }
            } else {
                gaveUpMonkey = true;
                if (sdk_ >= kCmdInputSdk) {
                    std::printf("kavrid: monkey cannot be had; touches go through cmd input\n");
                    way_ = Way::CmdInput;
                } else {
                    std::printf("kavrid: monkey cannot be had; touches go through the phone's input tool\n");
                    way_ = Way::None;
                }
            }
        }
        Item item{};
        bool idle = false;
        if (!next(&item, &idle)) break;
        if (idle) {
            // Idle: a monkey that ended is noticed now, not at the next touch.
            if (way_ == Way::Monkey && !monkeyAlive()) {
                std::printf("kavrid: the phone's monkey ended; starting it again\n");
                stopMonkey();
            }
            continue;
        }
        if (way_ == Way::None) continue;
        if (!perform(item) && way_ == Way::Monkey) {
            std::printf("kavrid: lost the phone's monkey; starting it again\n");
            stopMonkey();
        }
    }
    stopMonkey();
}

bool LiveInjector::perform(Item item) {
    if (item.kind == Item::Up && item.code == kWhereItIs) item.x = lastX_, item.y = lastY_;
    if (item.kind == Item::Down || item.kind == Item::Move || item.kind == Item::Up) lastX_ = item.x, lastY_ = item.y;
    if (item.kind == Item::Down || item.kind == Item::Scroll) ++gesture_;
    if (item.kind == Item::Down) fingerDown_ = true;
    if (item.kind == Item::Up) fingerDown_ = false;
    if (way_ == Way::Monkey) {
        const std::vector<std::string> lines = monkeyLines(item, gesture_);
        const bool touches = item.kind != Item::Key && item.kind != Item::Text;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0 && item.kind == Item::Scroll) std::this_thread::sleep_for(kScrollStepPause);
            if (touches) {
                liftAfterRestart_ = true;
                lastTouchMs_ = nowMs();
            }
            if (!sendMonkey(lines[i])) {
                // Whether the finger is down is for the next monkey to settle.
                fingerDown_ = false;
                return false;
            }
            if (touches) {
                // The last point monkey read: where a finger it leaves down is.
                if (item.kind == Item::Scroll) {
                    const auto path = scrollPath(item);
                    readX_ = path[std::min(i, path.size() - 1)].first;
                    readY_ = path[std::min(i, path.size() - 1)].second;
                } else {
                    readX_ = item.x, readY_ = item.y;
                }
            }
        }
        return true;
    }
    const auto calls = cmdInputCalls(item);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i > 0 && item.kind == Item::Scroll) std::this_thread::sleep_for(kScrollStepPause);
        Child child;
        std::string error;
        if (!child.start(calls[i], false, &error, workingDir_)) {
            std::printf("kavrid: cannot run cmd input: %s\n", error.c_str());
            return false;
        }
        if (!child.wait(kCallTimeoutMs))
            std::printf("kavrid: cmd input did not end within %d s; killed\n", kCallTimeoutMs / 1000);
    }
    return true;
}

bool LiveInjector::privateFolder(std::string* dir) {
    *dir = privateDir_ + "/kavrid-monkey";
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        std::printf("kavrid: cannot make %s: %s\n", dir->c_str(), strerror(errno));
        return false;
    }
    // Only a folder of the agent's own, that no other uid may enter, will do.
    struct stat st{};
    if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        std::printf("kavrid: %s is not a folder of the agent's own; monkey is not used\n", dir->c_str());
        return false;
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir->c_str(), 0700) != 0) {
        std::printf("kavrid: cannot keep others out of %s: %s\n", dir->c_str(), strerror(errno));
        return false;
    }
    // The files of agents that were killed before they could remove theirs.
    if (DIR* folder = ::opendir(dir->c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            int pid = 0;
            if (std::sscanf(entry->d_name, "events-%d-", &pid) == 1 && pid > 0 && pid != ::getpid() &&
                ::kill(pid, 0) != 0 && errno == ESRCH)
                ::unlinkat(::dirfd(folder), entry->d_name, 0);
        }
        ::closedir(folder);
    }
    return true;
}

bool LiveInjector::monkeyAlive() { return monkey_ && !monkey_->wait(0); }

bool LiveInjector::startMonkey() {
    std::string dir;
    if (!privateFolder(&dir)) return false;
    monkeyFile_ = dir + "/events-" + std::to_string(::getpid()) + "-" + std::to_string(++monkeyStarts_);
    ::unlink(monkeyFile_.c_str());
    if (::mkfifo(monkeyFile_.c_str(), 0600) != 0) {
        std::printf("kavrid: cannot make %s: %s\n", monkeyFile_.c_str(), strerror(errno));
        return false;
    }
    // Told when a reader of the file closes it: monkey's check of the header is over.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, monkeyFile_.c_str(), IN_CLOSE_NOWRITE) < 0) {
        std::printf("kavrid: cannot watch %s: %s\n", monkeyFile_.c_str(), strerror(errno));
        if (watch >= 0) ::close(watch);
        ::unlink(monkeyFile_.c_str());
        return false;
    }
    monkey_ = std::make_unique<Child>();
    std::string error;
    if (!monkey_->start(monkeyArguments(sdk_, monkeyFile_), false, &error, workingDir_)) {
        std::printf("kavrid: cannot start the phone's monkey: %s\n", error.c_str());
        ::close(watch);
        stopMonkey();
        return false;
    }
    const long long deadline = nowMs() + kMonkeyStartMs;
    // Waits, watching monkey, until ready() holds; false when monkey ended, the time is up or the
    // agent stops.
    auto waitFor = [&](const char* what, auto ready) {
        while (!ready()) {
            if (auto status = monkey_->wait(0)) {
                std::printf("kavrid: the phone's monkey ended (status %d) before %s\n", *status, what);
                return false;
            }
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
            }
            if (nowMs() >= deadline) {
                std::printf("kavrid: the phone's monkey did not come to %s within %lld s\n", what,
                            kMonkeyStartMs / 1000);
                return false;
            }
            std::this_thread::sleep_for(kOpenRetry);
        }
        return true;
    };
    bool ok = waitFor("its first open of the events", [&] {
        // Opening the write end without waiting works once a reader has the file open.
        monkeyFd_ = ::open(monkeyFile_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return monkeyFd_ >= 0;
    });
    // The check of the header: it reads the header, nothing after it, and closes the file.
    ok = ok && ::write(monkeyFd_, kMonkeyHeader, std::strlen(kMonkeyHeader)) > 0 && monkeyRead(deadline);
    ok = ok && waitFor("the end of its check of the header", [&] {
        inotify_event events[8];
        return ::read(watch, events, sizeof(events)) > 0;
    });
    // The run: the file opened again, the header again, then the events.
    ok = ok && waitFor("its second open of the events", [&] {
        pollfd p{monkeyFd_, POLLOUT, 0};
        return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLERR);
    });
    ok = ok && ::write(monkeyFd_, kMonkeyHeader, std::strlen(kMonkeyHeader)) > 0 && monkeyRead(deadline);
    ::close(watch);
    if (!ok) {
        stopMonkey();
        return false;
    }
    std::printf("kavrid: touches, keys and text go through the phone's monkey, from a file only the agent can write\n");
    return true;
}

void LiveInjector::stopMonkey() {
    // Killed, not ended: a monkey that ends by itself turns the phone's auto-rotation on.
    monkey_.reset();  // killed and reaped
    if (monkeyFd_ >= 0) {
        ::close(monkeyFd_);
        monkeyFd_ = -1;
    }
    if (!monkeyFile_.empty()) {
        ::unlink(monkeyFile_.c_str());
        monkeyFile_.clear();
    }
    way_ = Way::None;
    fingerDown_ = false;
}

bool LiveInjector::monkeyRead(long long deadlineMs) {
    for (int spin = 0;; ++spin) {
        int unread = 0;
        if (::ioctl(monkeyFd_, FIONREAD, &unread) != 0) return false;
        if (unread == 0) return true;
        if (spin % 64 == 63) {
            if (!monkeyAlive()) return false;
            if (nowMs() >= deadlineMs) return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

bool LiveInjector::sendMonkey(const std::string& line) {
    const std::string out = line + "\n";
    // A line is far shorter than a pipe's atomic write: all of it goes, or none.
    ssize_t n;
    do {
        n = ::write(monkeyFd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(out.size())) return false;  // EPIPE: monkey is gone
    if (!monkeyRead(nowMs() + kReadMs)) {
        if (monkeyAlive())
            std::printf("kavrid: the phone's monkey did not read its next event within %lld s\n", kReadMs / 1000);
        return false;
    }
    return true;
}

}  // namespace zv::agent
