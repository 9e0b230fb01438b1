#include "agent/LiveInjector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zv::agent {

namespace {

// monkey is a Java program: its start takes a second or more on a phone, longer on a busy one.
constexpr long long kMonkeyStartMs = 15000;
constexpr long long kConnectRetryMs = 50;
// An answer takes longer only when monkey is stuck (it answers before it performs a command).
constexpr int kAnswerMs = 5000;
constexpr int kMaxMonkeyStarts = 10;
constexpr int kMaxFailedStartsInARow = 3;
constexpr auto kRestartPause = std::chrono::milliseconds(1000);
constexpr int kCallTimeoutMs = 5000;
constexpr size_t kMaxTextPerItem = 64;
constexpr int kKeySpace = 62;
// An up's code when it lifts the finger where it last was.
constexpr int kWhereItIs = -1;

// A free port of the loopback, picked by the kernel.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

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

LiveInjector::LiveInjector(int sdk, std::string workingDir) : sdk_(sdk), workingDir_(std::move(workingDir)) {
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

std::vector<std::string> LiveInjector::monkeyLines(const Item& item) {
    switch (item.kind) {
        case Item::Down: return {"touch down " + str(item.x) + " " + str(item.y)};
        case Item::Move: return {"touch move " + str(item.x) + " " + str(item.y)};
        case Item::Up: return {"touch up " + str(item.x) + " " + str(item.y)};
        case Item::Key: return {"press " + str(item.code)};
        case Item::Scroll: {
            std::vector<std::string> lines;
            const auto path = scrollPath(item);
            for (size_t i = 0; i < path.size(); ++i)
                lines.push_back(std::string(i == 0 ? "touch down " : i + 1 == path.size() ? "touch up " : "touch move ") +
                                str(path[i].first) + " " + str(path[i].second));
            return lines;
        }
        case Item::Text: break;
    }
    // monkey splits a line at blanks and takes a word that begins with " as the start of a quoted
    // phrase; it reads \" as ". So spaces go as the space key, and every " as \" (a typed \"
    // becomes \\", which it reads back as \").
    std::vector<std::string> lines;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) lines.push_back("type " + word);
        word.clear();
    };
    for (char ch : item.text) {
        if (ch == ' ') {
            flush();
            lines.push_back("press " + str(kKeySpace));
        } else if (ch == '"') {
            word += "\\\"";
        } else {
            word += ch;
        }
    }
    flush();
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
            wake_.wait_for(lock, std::chrono::milliseconds(500));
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
            if (monkey_ && monkey_->wait(0)) {
                std::printf("kavrid: the phone's monkey ended; starting it again\n");
                monkey_.reset();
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
    if (item.kind == Item::Down) fingerDown_ = true;
    if (item.kind == Item::Up) fingerDown_ = false;
    if (way_ == Way::Monkey) {
        const std::vector<std::string> lines = monkeyLines(item);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0 && item.kind == Item::Scroll) std::this_thread::sleep_for(kScrollStepPause);
            if (!sendMonkey(lines[i])) {
                fingerDown_ = false;
                return false;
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

bool LiveInjector::startMonkey() {
    const int port = freeLoopbackPort();
    if (port <= 0) return false;
    monkey_ = std::make_unique<Child>();
    std::string error;
    if (!monkey_->start({"monkey", "--port", str(port)}, false, &error, workingDir_)) {
        std::printf("kavrid: cannot start the phone's monkey: %s\n", error.c_str());
        monkey_.reset();
        return false;
    }
    const long long deadline = nowMs() + kMonkeyStartMs;
    int fd = -1;
    while (fd < 0) {
        if (auto status = monkey_->wait(0)) {
            std::printf("kavrid: the phone's monkey ended (status %d) before it listened\n", *status);
            monkey_.reset();
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (nowMs() >= deadline) {
            std::printf("kavrid: the phone's monkey did not listen within %lld s\n", kMonkeyStartMs / 1000);
            break;
        }
        fd = connectLoopback(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
    }
    if (fd < 0) {
        monkey_.reset();
        return false;
    }
    monkeyFd_ = fd;
    answers_.clear();
    // monkey serves one connection at a time: an answer says that it serves this one.
    if (!sendMonkey("sleep 0")) {
        std::printf("kavrid: the phone's monkey does not answer; starting another\n");
        stopMonkey();
        return false;
    }
    std::printf("kavrid: touches, keys and text go through the phone's monkey, on a port only the agent knows\n");
    return true;
}

void LiveInjector::stopMonkey() {
    if (monkeyFd_ >= 0) {
        ::send(monkeyFd_, "quit\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(monkeyFd_);
        monkeyFd_ = -1;
    }
    monkey_.reset();  // killed and reaped
    way_ = Way::None;
    fingerDown_ = false;
}

bool LiveInjector::sendMonkey(const std::string& line) {
    const std::string out = line + "\n";
    if (!sendAll(monkeyFd_, out.data(), out.size())) return false;
    const long long deadline = nowMs() + kAnswerMs;
    while (true) {
        const size_t end = answers_.find('\n');
        if (end != std::string::npos) {
            std::string answer = answers_.substr(0, end);
            answers_.erase(0, end + 1);
            if (!answer.empty() && answer.back() == '\r') answer.pop_back();
            if (answer.rfind("OK", 0) == 0) return true;
            if (answer.rfind("ERROR", 0) == 0) {
                std::printf("kavrid: the phone's monkey refused \"%.40s\": %.60s\n", line.c_str(), answer.c_str());
                return true;
            }
            continue;  // not an answer
        }
        const long long left = deadline - nowMs();
        if (left <= 0) {
            std::printf("kavrid: the phone's monkey did not answer within %d s\n", kAnswerMs / 1000);
            return false;
        }
        pollfd p{monkeyFd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[256];
        ssize_t n = ::recv(monkeyFd_, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        answers_.append(buffer, static_cast<size_t>(n));
        if (answers_.size() > 4096) answers_.erase(0, answers_.size() - 4096);
    }
}

}  // namespace zv::agent
