#include "agent/AgentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "agent/H264StreamEncoder.h"

namespace zv {

namespace {

// How long a client waits for "999": the application reconnects at once on it, so this paces
// the retries while the screen is unavailable.
constexpr auto kRefusalPause = std::chrono::milliseconds(500);

// A killed instance's listening socket can linger for seconds on a loaded machine.
constexpr int kBindAttempts = 50;

constexpr size_t kReportedKinds = 32;

void putInt32(uint8_t* at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t getInt32(const uint8_t* at) {
    return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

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

bool sendStreamHeader(int fd, const char tag[3], int32_t width, int32_t height, int32_t extra) {
    uint8_t header[AgentServer::kStreamHeaderSize];
    std::memcpy(header, tag, 3);
    putInt32(header + 3, width);
    putInt32(header + 7, height);
    putInt32(header + 11, extra);
    return sendAll(fd, header, sizeof(header));
}

}  // namespace

struct AgentServer::Session {
    int fd = -1;
    std::string peer;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    KavridScreen* screen = nullptr;
    std::thread streamer;

    // Ends both directions; the streamer and the input reader notice and return.
    void hangUp() {
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
    }
};

AgentServer::AgentServer(const KavridModuleApi* module, std::string moduleProblem, AgentOptions options)
    : module_(module), moduleProblem_(std::move(moduleProblem)), options_(std::move(options)) {}

AgentServer::~AgentServer() {
    endSession();
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool AgentServer::listen(int port, std::string* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, options_.bindAddress.c_str(), &address.sin_addr) != 1) {
        *error = "bad listening address \"" + options_.bindAddress + "\"";
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // An instance that was just killed may hold the port for a moment longer; the application
    // connects two seconds after the start, so keep trying for a while (five seconds at most).
    bool bound = false;
    for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
        bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (!bound && errno != EADDRINUSE) break;
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!bound || ::listen(listenFd_, 4) != 0) {
        *error =
            "cannot listen on " + options_.bindAddress + ":" + std::to_string(port) + ": " + strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    return true;
}

void AgentServer::run() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        if (session_ && session_->finished) endSession();
        if (ready > 0 && (p.revents & POLLIN)) accept();
    }
    endSession();
}

void AgentServer::accept() {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) return;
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

void AgentServer::endSession() {
    if (!session_) return;
    session_->hangUp();
    if (session_->streamer.joinable()) session_->streamer.join();
    ::close(session_->fd);
    session_.reset();
}

void AgentServer::refuse(Session* session, const std::string& why) {
    std::printf("kavrid: error: %s; sending 999\n", why.c_str());
    auto until = std::chrono::steady_clock::now() + kRefusalPause;
    while (!session->stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!session->stop) sendStreamHeader(session->fd, "999", 0, 0, 0);
    session->hangUp();
    session->finished = true;
}

void AgentServer::stream(Session* session) {
    if (!module_) {
        refuse(session, moduleProblem_);
        return;
    }
    char err[256] = "";
    session->screen = module_->open(options_.display.c_str(), err, sizeof(err));
    if (!session->screen) {
        refuse(session, err);
        return;
    }
    const uint8_t* pixels = nullptr;
    int stride = 0;
    H264StreamEncoder encoder;
    std::string problem;
    // The encoded size is the screen's, each side rounded down to even.
    int width = module_->width(session->screen) & ~1;
    int height = module_->height(session->screen) & ~1;
    if (!module_->capture(session->screen, &pixels, &stride, err, sizeof(err)))
        problem = std::string("capture failed: ") + err;
    else if (!encoder.open(width, height, options_.fps, &problem))
        problem = "encoder: " + problem;
    if (!problem.empty() || !sendStreamHeader(session->fd, "264", width, height, options_.fps)) {
        if (!problem.empty()) refuse(session, problem);
        module_->close(session->screen);
        session->finished = true;
        return;
    }
    std::printf("kavrid: streaming %dx%d at %d fps\n", width, height, options_.fps);
    std::thread reader([this, session] { readInput(session); });

    const auto period = std::chrono::microseconds(1000000 / options_.fps);
    auto next = std::chrono::steady_clock::now();
    std::vector<uint8_t> accessUnit;
    std::vector<uint8_t> frame;
    long frames = 0;
    bool first = true;
    while (!session->stop) {
        if (!first) {
            next += period;
            auto now = std::chrono::steady_clock::now();
            if (next < now - period) next = now;  // fell behind: do not try to catch up
            std::this_thread::sleep_until(next);
            if (session->stop) break;
            // A client that does not keep up gets fewer pictures instead of a growing delay;
            // skipping a picture before it is encoded keeps the stream whole.
            pollfd p{session->fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) == 0) continue;
            if (!module_->capture(session->screen, &pixels, &stride, err, sizeof(err))) {
                std::printf("kavrid: error: capture failed: %s; closing the connection\n", err);
                break;
            }
        }
        first = false;
        bool keyframe = false;
        if (!encoder.encode(pixels, stride, &accessUnit, &keyframe, &problem)) {
            std::printf("kavrid: error: %s; closing the connection\n", problem.c_str());
            break;
        }
        if (accessUnit.empty()) continue;
        frame.resize(kFrameHeaderSize + accessUnit.size());
        frame[0] = keyframe ? 1 : 0;
        putInt32(frame.data() + 1, static_cast<int32_t>(accessUnit.size()));
        std::memcpy(frame.data() + kFrameHeaderSize, accessUnit.data(), accessUnit.size());
        if (!sendAll(session->fd, frame.data(), frame.size())) break;
        ++frames;
    }
    session->hangUp();
    reader.join();
    module_->close(session->screen);
    session->screen = nullptr;
    std::printf("kavrid: client %s gone after %ld frames\n", session->peer.c_str(), frames);
    session->finished = true;
}

void AgentServer::readInput(Session* session) {
    std::set<std::pair<int32_t, int32_t>> reported;
    uint8_t packet[kInputPacketSize];
    while (!session->stop && readAll(session->fd, packet, sizeof(packet))) {
        int32_t type = getInt32(packet), x = getInt32(packet + 4), y = getInt32(packet + 8);
        int result = module_->input(session->screen, type, x, y);
        if (result == KAVRID_INPUT_DONE) continue;
        if (result == KAVRID_INPUT_FAILED) {
            std::printf("kavrid: error: input failed, the display is gone; closing the connection\n");
            break;
        }
        // Each kind of ignored packet is told once per connection, and only the first few kinds.
        bool byType = result == KAVRID_INPUT_UNKNOWN_TYPE;
        if (reported.size() < kReportedKinds && reported.insert({type, byType ? 0 : x}).second) {
            if (byType)
                std::printf("kavrid: ignored input of type %d\n", type);
            else
                std::printf("kavrid: ignored input of type %d: no key for code %d\n", type, x);
        }
    }
    session->hangUp();
}

}  // namespace zv
