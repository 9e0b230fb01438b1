#pragma once
// A stand-in for the phone-side agent on 127.0.0.1 (an ephemeral port): it accepts connections
// one after the other and plays a script on each; plus the byte layouts the agent sends.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"

namespace zvtest {

using Bytes = std::vector<uint8_t>;

// The agent's headers, laid out as agent/AgentProtocol.h says.
inline Bytes streamHeader(const char tag[3], int32_t w, int32_t h) {
    Bytes b(zv::agent::kStreamHeaderSize);
    std::memcpy(b.data(), tag, zv::agent::kTagSize);
    zv::agent::putInt32(b.data() + zv::agent::kStreamWidthAt, w);
    zv::agent::putInt32(b.data() + zv::agent::kStreamHeightAt, h);
    return b;
}

inline Bytes frameHeader(int32_t length, uint8_t type = 5) {
    Bytes b(zv::agent::kFrameHeaderSize);
    b[zv::agent::kFrameTypeAt] = type;
    zv::agent::putInt32(b.data() + zv::agent::kFrameLengthAt, length);
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Frame header and payload.
inline Bytes framed(const Bytes& au) {
    Bytes b = frameHeader(static_cast<int32_t>(au.size()));
    b.insert(b.end(), au.begin(), au.end());
    return b;
}

// Sends everything; false when the peer is gone.
inline bool sendAll(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes (fewer when the peer closes first).
inline Bytes recvExactly(int fd, size_t n) {
    Bytes b(n);
    size_t done = 0;
    while (done < n) {
        ssize_t r = recv(fd, b.data() + done, n - done, 0);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    b.resize(done);
    return b;
}

// Reads until the peer closes; returns what came.
inline Bytes recvUntilClosed(int fd) {
    Bytes all;
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return all;
        all.insert(all.end(), buf, buf + r);
    }
}

// Threads of this process with the given name.
inline int threadsNamed(const std::string& name) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name) n++;
    }
    closedir(d);
    return n;
}

class FakeAgent {
  public:
    // Runs for every accepted connection, in order; `index` counts connections from 0. The
    // connection is closed when the script returns.
    using Script = std::function<void(int fd, int index)>;

    explicit FakeAgent(Script script, int backlog = 8) : script_(std::move(script)) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listenFd_, backlog);
        socklen_t len = sizeof a;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        stopFd_ = eventfd(0, EFD_CLOEXEC);
    }
    // Starts accepting (separate so a test can hold connections back in the listen queue).
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    ~FakeAgent() {
        stopping_ = true;
        uint64_t one = 1;
        ssize_t w = write(stopFd_, &one, sizeof one);
        (void)w;
        {
            std::lock_guard lk(mutex_);
            if (clientFd_ >= 0) shutdown(clientFd_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        close(listenFd_);
        close(stopFd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    int listenFd() const { return listenFd_; }
    bool stopping() const { return stopping_; }

  private:
    void run() {
        for (int index = 0; !stopping_; ++index) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lk(mutex_);
                clientFd_ = fd;
            }
            connections_++;
            if (!stopping_) script_(fd, index);
            {
                std::lock_guard lk(mutex_);
                clientFd_ = -1;
            }
            close(fd);
        }
    }

    Script script_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    int clientFd_ = -1;
    std::thread thread_;
};

// When a fake agent accepted each connection: wrap its script with around().
class AcceptTimes {
  public:
    using Clock = std::chrono::steady_clock;
    FakeAgent::Script around(FakeAgent::Script script) {
        return [this, script = std::move(script)](int fd, int index) {
            {
                std::lock_guard lk(m_);
                at_.push_back(Clock::now());
            }
            script(fd, index);
        };
    }
    std::vector<Clock::time_point> list() {
        std::lock_guard lk(m_);
        return at_;
    }

  private:
    std::mutex m_;
    std::vector<Clock::time_point> at_;
};

}  // namespace zvtest
