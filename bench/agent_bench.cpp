// The phone-side agent as a whole process, against a private X server showing phonescreen
// --animate: how soon after its start it accepts a connection (the application connects two
// seconds after starting it) and sends its first frame, the frame rate and bit rate it keeps up,
// its processor use while streaming, and how long an input packet takes to reach the screen's
// window. Run through bench/run-agent-bench; options: --starts N (default 5), --seconds S of
// streaming (default 10), --clicks N (default 50).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int connectOnce(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return fd;
    }
    close(fd);
    return -1;
}

bool readExact(int fd, void* data, size_t size) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame; its payload size, or -1.
long readFrame(int fd, std::vector<uint8_t>& buffer) {
    uint8_t header[5];
    if (!readExact(fd, header, 5)) return -1;
    int32_t length;
    std::memcpy(&length, header + 1, 4);
    if (length <= 0) return -1;
    buffer.resize(static_cast<size_t>(length));
    return readExact(fd, buffer.data(), buffer.size()) ? length : -1;
}

long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    int starts = 5, seconds = 10, clicks = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (o == "--starts") starts = std::max(1, v);
        if (o == "--seconds") seconds = std::max(1, v);
        if (o == "--clicks") clicks = std::max(1, v);
    }
    char dirTemplate[] = "/tmp/zv-agent-bench-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    std::string events = dir + "/events.txt";

    zvtest::XvfbSession xvfb;
    std::string error;
    if (!xvfb.start(&error)) {
        std::fprintf(stderr, "agent_bench: %s\n", error.c_str());
        return 1;
    }
    zvtest::PeerProcess screen;
    screen.start({ZV_BENCH_PHONESCREEN, "--display", xvfb.display(), "--animate", "--events", events}, {},
                 dir + "/phonescreen.log");
    for (int i = 0; i < 500 && fileText(events).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::string kavrid = std::string(ZV_BENCH_RESOURCES_DIR) + "/kavrid.zrv";
    std::vector<double> toListen, toFirstFrame;
    std::vector<uint8_t> buffer;
    for (int run = 0; run < starts; ++run) {
        int port = zvtest::pickFreeLocalPort();
        zvtest::PeerProcess agent;
        auto t0 = Clock::now();
        agent.start({kavrid, std::to_string(port), "release", "1", "A1B2C3", ""},
                    {"KAVRID_DISPLAY=" + xvfb.display()}, dir + "/kavrid.log");
        int fd = -1;
        while ((fd = connectOnce(port)) < 0 && msSince(t0) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (fd < 0) {
            std::fprintf(stderr, "agent_bench: the agent did not listen; see %s/kavrid.log\n", dir.c_str());
            return 1;
        }
        toListen.push_back(msSince(t0));
        uint8_t header[15];
        if (readExact(fd, header, 15) && readFrame(fd, buffer) > 0) toFirstFrame.push_back(msSince(t0));
        close(fd);
        agent.stop();
    }

    // Streaming, then input, on one connection.
    int port = zvtest::pickFreeLocalPort();
    zvtest::PeerProcess agent;
    agent.start({kavrid, std::to_string(port), "release", "1", "A1B2C3", ""},
                {"KAVRID_DISPLAY=" + xvfb.display()}, dir + "/kavrid.log");
    int fd = -1;
    for (int i = 0; i < 5000 && fd < 0; ++i) {
        fd = connectOnce(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    uint8_t header[15];
    if (fd < 0 || !readExact(fd, header, 15)) {
        std::fprintf(stderr, "agent_bench: no stream\n");
        return 1;
    }
    long frames = 0, bytes = 0;
    long ticks0 = cpuTicks(agent.pid());
    auto t0 = Clock::now();
    while (msSince(t0) < seconds * 1000.0) {
        long n = readFrame(fd, buffer);
        if (n < 0) break;
        ++frames;
        bytes += n;
    }
    double elapsed = msSince(t0) / 1000.0;
    double cpu = 100.0 * (cpuTicks(agent.pid()) - ticks0) / sysconf(_SC_CLK_TCK) / elapsed;

    // Input: each click's "down" line must show in the window's log; frames keep being drained.
    std::thread drain([&] {
        std::vector<uint8_t> b;
        while (readFrame(fd, b) > 0) {
        }
    });
    std::vector<double> inputMs;
    for (int i = 0; i < clicks; ++i) {
        int x = 10 + i % 700, y = 20 + (i * 7) % 1200;
        int32_t down[3] = {513, x, y}, up[3] = {514, x, y};
        std::string expect = "down " + std::to_string(x) + " " + std::to_string(y) + "\n";
        size_t before = fileText(events).size();
        auto t = Clock::now();
        send(fd, down, sizeof(down), MSG_NOSIGNAL);
        while (fileText(events).find(expect, before) == std::string::npos && msSince(t) < 5000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        inputMs.push_back(msSince(t));
        send(fd, up, sizeof(up), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shutdown(fd, SHUT_RDWR);
    drain.join();
    close(fd);
    agent.stop();

    std::printf("agent on %s, %dx%d, animated screen\n", xvfb.display().c_str(), xvfb.width(), xvfb.height());
    std::printf(
        "start to accepting a connection   median %7.1f ms  worst %7.1f ms  (%d starts; the app waits 2000 "
        "ms)\n",
        percentile(toListen, 0.5), percentile(toListen, 1.0), starts);
    std::printf("start to first frame received     median %7.1f ms  worst %7.1f ms\n",
                percentile(toFirstFrame, 0.5), percentile(toFirstFrame, 1.0));
    std::printf(
        "streaming                         %7.1f frames/s  %7.1f kbit/s  agent CPU %5.1f %% of one core "
        "(%.0f s)\n",
        frames / elapsed, bytes * 8 / elapsed / 1000, cpu, elapsed);
    std::printf("input packet to window event      median %7.2f ms  99th %7.2f ms  (%d clicks)\n",
                percentile(inputMs, 0.5), percentile(inputMs, 0.99), clicks);
    screen.stop();
    xvfb.stop();
    std::string cleanup = dir;
    for (const char* f : {"/events.txt", "/kavrid.log", "/phonescreen.log"}) unlink((cleanup + f).c_str());
    rmdir(cleanup.c_str());
    return 0;
}
