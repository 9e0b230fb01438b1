#include "agent/AgentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"
#include "agent/InputRouter.h"
#include "agent/PhoneTools.h"
#include "agent/SocketOwner.h"
#include "agent/Touchscreen.h"
#include "agent/VideoSources.h"

namespace zv::agent {

namespace {

// How long a refused client waits for "999": an application that does not know the reason
// connects again at once on it, so this paces the retries while the screen cannot be served.
constexpr auto kRefusalPause = std::chrono::milliseconds(500);
// An instance that was just killed may hold the port for a moment longer; the application
// connects two seconds after the start.
constexpr int kBindAttempts = 50;
// A new recorder run shows the screen as it is at once, still or not: one that has given no
// picture after this long will not give one.
constexpr int kFirstPictureMs = 3000;
constexpr int kToolTimeoutMs = 5000;

bool readAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendStreamHeader(int fd, const char tag[3], int32_t width, int32_t height, int32_t fps) {
    uint8_t header[kStreamHeaderSize];
    std::memcpy(header, tag, kTagSize);
    putInt32(header + kStreamWidthAt, width);
    putInt32(header + kStreamHeightAt, height);
    putInt32(header + kStreamFpsAt, fps);
    return sendAll(fd, header, sizeof(header));
}

bool sendUnit(int fd, const uint8_t* unit, size_t size, bool keyframe) {
    uint8_t header[kFrameHeaderSize];
    header[kFrameTypeAt] = keyframe ? 1 : 0;
    putInt32(header + kFrameLengthAt, static_cast<int32_t>(size));
    // Header and unit leave in one send: two small segments would each cost a round of the forward.
    iovec parts[2] = {{header, sizeof(header)}, {const_cast<uint8_t*>(unit), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (message.msg_iovlen > 0) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t sent = static_cast<size_t>(n);
        while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
            sent -= message.msg_iov->iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + sent;
            message.msg_iov->iov_len -= sent;
        }
    }
    return true;
}

std::string sizeText(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

}  // namespace

// ---------------------------------------------------------------- what the phone is like

int PhoneInfo::sdk() {
    std::lock_guard lock(mutex_);
    if (sdk_ < 0) {
        auto out = runTool({"getprop", "ro.build.version.sdk"}, kToolTimeoutMs);
        sdk_ = out ? std::atoi(out->c_str()) : 0;
    }
    return sdk_;
}

std::optional<Size> PhoneInfo::naturalSize() {
    std::lock_guard lock(mutex_);
    if (!sizeKnown_) {
        sizeKnown_ = true;
        if (auto out = runTool({"wm", "size"}, kToolTimeoutMs)) natural_ = parseWmSize(*out);
    }
    return natural_;
}

void PhoneInfo::forgetDisplay() {
    std::lock_guard lock(mutex_);
    sizeKnown_ = false;
    natural_.reset();
}

std::string PhoneInfo::dumpsysInput() {
    return runTool({"dumpsys", "input"}, kToolTimeoutMs, 4u << 20).value_or("");
}

bool PhoneInfo::display(DisplayGeometry* display) {
    const std::string text = dumpsysInput();
    const int rotation = parseRotation(text).value_or(0);
    const std::optional<Size> natural = naturalSize();
    const std::optional<Size> viewport = parseViewportSize(text);
    if (viewport) {
        const Size fromViewport = rotation % 2 ? Size{viewport->height, viewport->width} : *viewport;
        std::lock_guard lock(mutex_);
        if (natural && !(*natural == fromViewport) && !disagreementTold_) {
            disagreementTold_ = true;
            std::printf("kavrid: wm size says %dx%d, the display's input viewport %dx%d; the viewport's is streamed "
                        "and watched\n",
                        natural->width, natural->height, fromViewport.width, fromViewport.height);
        }
        *display = {fromViewport, rotation};
        return true;
    }
    if (!natural) return false;
    *display = {*natural, rotation};
    return true;
}

std::vector<std::string> PhoneInfo::recorderTimeLimit() {
    std::lock_guard lock(mutex_);
    if (!timeLimitKnown_) {
        timeLimitKnown_ = true;
        // The usage text goes to standard error.
        const std::optional<std::string> help =
            runTool({"screenrecord", "--help"}, kToolTimeoutMs, 1 << 16, nullptr, true);
        if (const std::optional<int> most = help ? parseRecorderTimeLimit(*help) : std::nullopt)
            timeLimit_ = {"--time-limit", std::to_string(*most)};
    }
    return timeLimit_;
}

std::optional<InputDevice> PhoneInfo::touchscreen() {
    std::lock_guard lock(mutex_);
    if (!touchKnown_) {
        touchKnown_ = true;
        // The panel of the built-in display: the one its viewport names, where dumpsys tells.
        if (auto out = runTool({"getevent", "-p"}, kToolTimeoutMs))
            touch_ = pickTouchscreen(parseGetevent(*out), parseBuiltInTouchNames(dumpsysInput()));
        if (touch_)
            std::printf("kavrid: touch screen %s (\"%s\"), x %d..%d, y %d..%d, %s\n", touch_->path.c_str(),
                        touch_->name.c_str(), touch_->x.min, touch_->x.max, touch_->y.min, touch_->y.max,
                        touch_->slot.present ? "multi-touch with slots" : "multi-touch without slots");
        else
            std::printf("kavrid: getevent lists no touch screen; touches go through the phone's input tool\n");
    }
    return touch_;
}

// ---------------------------------------------------------------- connections

struct AgentServer::Session {
    int fd = -1;
    std::string peer;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> displayChanged{false};
    DisplayGeometry display;
    Size video;
    std::thread streamer;

    // Ends both directions; the threads of the session notice and return.
    void hangUp() {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
    }
};

AgentServer::AgentServer(std::string programDir) : programDir_(std::move(programDir)) {
    // The input tool runs in an empty folder of its own (see InputTool).
    std::string dir = programDir_ + "/kavrid-input";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::printf("kavrid: cannot make %s: %s\n", dir.c_str(), strerror(errno));
        dir = programDir_;
    }
    inputDir_ = dir;
    tool_ = std::make_unique<InputTool>(dir);
}

LiveInjector* AgentServer::liveInjector() {
    std::lock_guard lock(liveMutex_);
    if (liveDecided_) return live_.get();
    liveDecided_ = true;
    const int sdk = phone_.sdk();
    tool_->setSdk(sdk);
    // The touch device when the shell may write it (Android 9 and older); else the phone's own
    // persistent injector, started once and kept for as long as the agent runs.
    if (std::optional<InputDevice> device = phone_.touchscreen()) {
        Touchscreen probe;
        std::string error;
        if (probe.open(*device, &error)) return nullptr;
        std::printf("kavrid: cannot write the touch screen (%s); input goes through the phone's own injector\n",
                    error.c_str());
    }
    live_ = std::make_unique<LiveInjector>(sdk, inputDir_, programDir_);
    liveMade_ = live_.get();
    return live_.get();
}

AgentServer::~AgentServer() {
    endSession();
    liveMade_ = nullptr;
    live_.reset();
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool AgentServer::listen(int port, std::string* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bool bound = false;
    for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
        bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (!bound && errno != EADDRINUSE) break;
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bound || ::listen(listenFd_, 4) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    return true;
}

void AgentServer::run() {
    // What the phone is like is learnt first, while the application is still setting up its
    // end (a client that connects meanwhile waits in the listen queue; its stream needs these
    // facts before anything else). Learnt here rather than on a thread of its own that ends when
    // done: such a thread ended just as the first stream started a phone tool, and under
    // qemu-user (the ARM builds on a development machine) a fork that meets a thread's end can
    // leave the child hung before its exec, and the stream with it.
    if (phone_.sdk() >= 21) phone_.recorderTimeLimit();
    phone_.naturalSize();
    liveInjector();
    while (true) {
        pollfd p{listenFd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        if (session_ && session_->finished) endSession();
        if (ready > 0 && (p.revents & POLLIN)) accept();
    }
}

void AgentServer::accept() {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Only adbd, which carries the application's forward, may connect: it runs with the agent's
    // own uid. An app on the phone is turned away without a word, and the session goes on; so is
    // a connection whose owner cannot be told (its socket already closed: the kernel lists such a
    // socket as root's, which after `adb root` is the agent's own uid).
    const PeerOwner owner = peerOwner(fd);
    if (!owner.unreadable.empty()) {
        // Nobody can be told from anybody: the application among them learns why.
        if (!unreadableTold_) {
            unreadableTold_ = true;
            std::printf("kavrid: cannot read the phone's socket listing (%s): a connection cannot be told from "
                        "another app's; refusing every one with 999\n",
                        owner.unreadable.c_str());
        }
        refuseAtOnce(fd, kStreamErrorCannotTellPeer);
        return;
    }
    const std::optional<uid_t> uid = owner.uid;
    if (!uid || *uid != getuid()) {
        const long long key = uid ? static_cast<long long>(*uid) : -1;
        if (refusedUids_.size() < kMaxRefusedUids && refusedUids_.insert(key).second) {
            if (uid)
                std::printf("kavrid: refused a connection from uid %u: only uid %u (adb) may connect\n",
                            static_cast<unsigned>(*uid), static_cast<unsigned>(getuid()));
            else
                std::printf("kavrid: refused a connection whose owner cannot be told (its end is closing or "
                            "gone): only uid %u (adb) may connect\n",
                            static_cast<unsigned>(getuid()));
        }
        ::close(fd);
        return;
    }
    if (session_) {
        std::printf("kavrid: a new client replaces the current one\n");
        endSession();
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
    session_ = std::make_unique<Session>();
    session_->fd = fd;
    session_->peer = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
    std::printf("kavrid: client connected from %s\n", session_->peer.c_str());
    Session* s = session_.get();
    s->streamer = std::thread([this, s] { stream(s); });
}

void AgentServer::refuseAtOnce(int fd, StreamError reason) {
    // A fresh connection's send buffer takes the 15 bytes at once: the accepting loop never waits.
    sendStreamHeader(fd, kTagError, reason, 0, 0);
    ::shutdown(fd, SHUT_WR);
    // Input the peer sent would make the close a reset, which may take the answer with it.
    uint8_t drop[4096];
    for (int i = 0; i < 16 && ::recv(fd, drop, sizeof(drop), MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

void AgentServer::endSession() {
    if (!session_) return;
    session_->hangUp();
    if (session_->streamer.joinable()) session_->streamer.join();
    ::close(session_->fd);
    session_.reset();
    tool_->clear();  // input the gone client sent is not the next one's
    if (LiveInjector* live = liveMade_.load()) live->clear();
}

void AgentServer::refuse(Session* session, const std::string& why) {
    std::printf("kavrid: error: %s; sending 999 (nothing can capture the screen)\n", why.c_str());
    auto until = std::chrono::steady_clock::now() + kRefusalPause;
    while (!session->stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!session->stop) sendStreamHeader(session->fd, kTagError, kStreamErrorNoCapture, 0, 0);
    session->hangUp();
    session->finished = true;
}

std::unique_ptr<VideoSource> AgentServer::openSource(int attempt, DisplayGeometry* display, std::string* why) {
    const int sdk = phone_.sdk();
    DisplayGeometry now;
    const bool known = phone_.display(&now);
    // The phone's encoder writes H.264 to a pipe from Android 5 (level 21) on.
    if (attempt < 2 && sdk >= 21 && known && !phone_.recorderFailed()) {
        *display = now;
        const Size logical = display->logical();
        const Size size = attempt == 0 ? recordingSize(logical, kMaxLong, kMaxShort)
                                       : recordingSize(logical, kFallbackLong, kFallbackShort);
        if (attempt == 1 && size == recordingSize(logical, kMaxLong, kMaxShort)) return nullptr;
        auto source = std::make_unique<ScreenRecordSource>(size, kBitRate, phone_.recorderTimeLimit());
        if (source->start(why)) return source;
        std::printf("kavrid: cannot start screenrecord: %s\n", why->c_str());
        return nullptr;
    }
    if (attempt < 2) {
        if (attempt == 0 && sdk >= 21 && !known)
            std::printf("kavrid: neither wm nor dumpsys tells the display's size; using screencap\n");
        return nullptr;
    }
    auto source = std::make_unique<ScreenCapSource>(kCapMaxLong, kCapFps);
    if (!source->start(why)) return nullptr;
    const Size screen = source->screenSize();
    if (known)
        *display = now;
    else
        *display = {now.rotation % 2 ? Size{screen.height, screen.width} : screen, now.rotation};
    return source;
}

void AgentServer::stream(Session* session) {
    DisplayGeometry display;
    std::string why;
    std::unique_ptr<VideoSource> source;
    std::vector<uint8_t> unit;
    bool keyframe = false;
    VideoSource::Next first = VideoSource::Next::Failed;
    bool recorderTried = false;
    // The recorder at the size for this display, then at a smaller one, then screencap.
    for (int attempt = 0; attempt < 3 && !session->stop; ++attempt) {
        source = openSource(attempt, &display, &why);
        if (!source) continue;
        first = source->next(kFirstPictureMs, &unit, &keyframe);
        if (first == VideoSource::Next::Unit) break;
        // A recorder that has given no picture yet is not a still screen (a new run shows the
        // screen at once): it writes nothing, or nothing that begins a picture.
        if (first == VideoSource::Next::Idle)
            std::printf("kavrid: %s gave no picture within %d s; trying %s\n", attempt < 2 ? "screenrecord" : "screencap",
                        kFirstPictureMs / 1000,
                        attempt == 0 ? "a smaller size" : attempt == 1 ? "screencap" : "nothing else");
        source.reset();
        why = attempt < 2 ? "screenrecord gives no picture" : "screencap gives no picture";
        recorderTried = recorderTried || attempt < 2;
    }
    auto* const recorder = dynamic_cast<ScreenRecordSource*>(source.get());
    // Later connections need not wait for a recorder that gave nothing.
    if (recorderTried && source && !recorder) phone_.recorderFails();
    if (why.empty()) why = "no way to capture the screen";
    if (!source) {
        refuse(session, why);
        return;
    }
    if (recorder) recorder->settle();
    session->display = display;
    session->video = source->size();
    if (!sendStreamHeader(session->fd, kTagH264, session->video.width, session->video.height, source->fps())) {
        session->hangUp();
        session->finished = true;
        return;
    }
    std::printf("kavrid: streaming %s of the %s display turned %d from %s\n", sizeText(session->video).c_str(),
                sizeText(display.natural).c_str(), display.rotation * 90,
                recorder ? "screenrecord" : "screencap");
    std::thread reader([this, session] { readInput(session); });
    std::thread watcher([this, session] { watchDisplay(session); });

    long frames = 0;
    long long lastSent = nowMs();
    bool ok = sendUnit(session->fd, unit.data(), unit.size(), keyframe);
    ++frames;
    while (ok && !session->stop) {
        if (session->displayChanged) {
            std::printf("kavrid: the display turned or changed size; sending 999\n");
            phone_.forgetDisplay();
            sendStreamHeader(session->fd, kTagError, kStreamErrorPassing, 0, 0);
            break;
        }
        const long long now = nowMs();
        const int wait = static_cast<int>(std::clamp<long long>(lastSent + kKeepAliveMs - now, 0, 250));
        switch (source->next(wait, &unit, &keyframe)) {
            case VideoSource::Next::Unit:
                ok = sendUnit(session->fd, unit.data(), unit.size(), keyframe);
                lastSent = nowMs();
                ++frames;
                break;
            case VideoSource::Next::Idle:
                if (nowMs() - lastSent >= kKeepAliveMs) {
                    ok = sendUnit(session->fd, kKeepAliveUnit, sizeof(kKeepAliveUnit), false);
                    lastSent = nowMs();
                }
                break;
            case VideoSource::Next::Failed:
                if (frames == 0 && recorder) {
                    std::printf("kavrid: screenrecord gave no picture; using screencap from now on\n");
                    phone_.recorderFails();
                } else if (recorder && recorder->unusable()) {
                    std::printf("kavrid: screenrecord's pictures cannot be cut whole; using screencap from now on\n");
                    phone_.recorderFails();
                }
                std::printf("kavrid: the screen's source failed; sending 999\n");
                sendStreamHeader(session->fd, kTagError, kStreamErrorPassing, 0, 0);
                ok = false;
                break;
        }
    }
    session->hangUp();
    reader.join();
    watcher.join();
    source.reset();
    std::printf("kavrid: client %s gone after %ld frames\n", session->peer.c_str(), frames);
    session->finished = true;
}

void AgentServer::watchDisplay(Session* session) {
    while (!session->stop) {
        for (int waited = 0; waited < kWatchPeriodMs && !session->stop; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (session->stop) return;
        const std::string text = PhoneInfo::dumpsysInput();
        const std::optional<int> rotation = parseRotation(text);
        const std::optional<Size> viewport = parseViewportSize(text);
        if ((rotation && *rotation != session->display.rotation) ||
            (viewport && !(*viewport == session->display.logical()))) {
            session->displayChanged = true;
            return;
        }
    }
}

void AgentServer::readInput(Session* session) {
    Touchscreen touch;
    LiveInjector* live = liveInjector();
    if (std::optional<InputDevice> device = phone_.touchscreen(); device && !live) {
        std::string error;
        if (!touch.open(*device, &error))
            std::printf("kavrid: cannot write the touch screen (%s); touches go through the phone's input tool\n",
                        error.c_str());
    }
    InputRouter router(session->display, session->video, &touch, tool_.get(), live);
    uint8_t packet[kInputPacketSize];
    while (!session->stop) {
        // A burst of wheel steps is performed once the burst is over.
        const int wait = router.msUntilFlush();
        pollfd p{session->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            router.flush();
            continue;
        }
        if (ready < 0 || !readAll(session->fd, packet, sizeof(packet))) break;
        const InputPacket input = decodeInputPacket(packet);
        router.handle(input.type, input.x, input.y);
    }
    session->hangUp();
}

}  // namespace zv::agent
