// The phone-side agent as a whole process (this machine's build), fed by a screenrecord that
// replays a recorded 60 fps stream: how soon after its start it accepts a connection and sends its
// first frame, and what it adds to every frame on its way from the recorder's pipe to the
// connection (the time from the recorder's write to the client's read, and the agent's processor
// time; the encoder is not the agent's, so it is not in the figures). Run through
// bench/run-agent-bench; options: --starts N (default 10), --seconds S of streaming (default 20).
//
// The same program plays the phone's screenrecord when started under that name: it writes the
// stream of ZV_BENCH_STREAM (Annex-B), 60 access units a second, and appends "INDEX NANOSECONDS"
// to ZV_BENCH_TIMES when each unit's last byte is written. With ZV_BENCH_STALL unset, the
// parameter sets go in one write and each unit in one more; with it set ("N USEC [random]"), it
// writes as the phone's does, through bionic's stdio (4 KiB pieces and the rest at the flush),
// pausing between pieces as ZV_BENCH_STALL says, and the stream part of the run is measured once
// per writer: whether every picture arrived whole (the very bytes written for it) and what the
// agent adds to the way from the last byte to the client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/AccessUnitSplitter.h"
#include "agent/AgentProtocol.h"
#include "tests/peers/fakephone/BionicStdout.h"
#include "tests/peers/PeerProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- the replaying screenrecord

int replayScreenrecord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help") {
            std::fprintf(stderr, "--time-limit TIME\n    Set the maximum recording time, in seconds.  Default / "
                                 "maximum is 180.\n");
            return 0;
        }
    const char* streamFile = getenv("ZV_BENCH_STREAM");
    const char* timesFile = getenv("ZV_BENCH_TIMES");
    if (!streamFile || !timesFile) return 2;
    const std::string bytes = readFile(streamFile);
    std::vector<std::vector<uint8_t>> units;
    zv::agent::AccessUnitSplitter splitter;
    auto take = [&](const uint8_t* d, size_t n, bool) { units.emplace_back(d, d + n); };
    splitter.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), take);
    splitter.flush(take);
    if (units.empty()) return 1;
    // The parameter sets in a write of their own, as the phone's encoder hands them over.
    const std::vector<uint8_t>& first = units[0];
    size_t picture = 0;
    for (size_t i = 0; i + 4 < first.size(); ++i)
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && (first[i + 3] & 0x1f) == 5) {
            picture = i > 0 && first[i - 1] == 0 ? i - 1 : i;
            break;
        }
    const char* stall = getenv("ZV_BENCH_STALL");
    std::unique_ptr<zvtest::fakephone::BionicStdout> bionic;
    if (stall) bionic = std::make_unique<zvtest::fakephone::BionicStdout>(stall);
    // The phone's recorder leaves its parameter sets in the buffer: they go with the picture.
    if (bionic ? !bionic->fwrite(first.data(), picture) : !zvtest::fakephone::writeAll(1, first.data(), picture)) return 0;
    FILE* times = std::fopen(timesFile, "a");
    // ZV_BENCH_STILL_MS: the screen stands still this long after every picture (each is the last
    // before a still screen); else 60 pictures a second.
    const char* still = getenv("ZV_BENCH_STILL_MS");
    const auto period = still ? std::chrono::nanoseconds(std::atol(still) * 1000000L)
                              : std::chrono::nanoseconds(1000000000 / 60);
    auto next = Clock::now();
    for (long index = 0;; ++index) {
        std::this_thread::sleep_until(next);
        next += period;
        const std::vector<uint8_t>& unit = units[static_cast<size_t>(index) % units.size()];
        const uint8_t* data = index == 0 ? unit.data() + picture : unit.data();
        const size_t size = index == 0 ? unit.size() - picture : unit.size();
        const bool written = bionic ? bionic->fwrite(data, size) && bionic->fflush() : zvtest::fakephone::writeAll(1, data, size);
        if (!written) return 0;  // the agent went
        std::fprintf(times, "%ld %lld\n", index, nowNs());
        std::fflush(times);
    }
}

// ---------------------------------------------------------------- the driver

int connectOnce(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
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

// A connection to an agent that is starting (tried for up to 10 s), with its stream header read;
// -1 when none.
int connectPastHeader(int port) {
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
        fd = connectOnce(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t header[zv::agent::kStreamHeaderSize];
    if (fd >= 0 && !readExact(fd, header, sizeof(header))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// One frame; its payload, or false at the stream's end.
bool readFrame(int fd, std::vector<uint8_t>* payload) {
    uint8_t header[zv::agent::kFrameHeaderSize];
    if (!readExact(fd, header, sizeof(header))) return false;
    const int32_t length = zv::agent::getInt32(header + zv::agent::kFrameLengthAt);
    if (length <= 0 || length > (64 << 20)) return false;
    payload->resize(static_cast<size_t>(length));
    return readExact(fd, payload->data(), payload->size());
}

bool isKeepAlive(const std::vector<uint8_t>& p) {
    using zv::agent::kKeepAliveUnit;
    return p.size() == sizeof(kKeepAliveUnit) &&
           std::memcmp(p.data(), kKeepAliveUnit, sizeof(kKeepAliveUnit)) == 0;
}

long processorTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
}

// The commands the fake phone's monkey received: CLOCK_MONOTONIC milliseconds and the line.
std::vector<std::pair<double, std::string>> monkeyLog(const std::string& dir) {
    std::vector<std::pair<double, std::string>> out;
    std::istringstream in(readFile(dir + "/phone-state/monkey.log"));
    for (std::string line; std::getline(in, line);)
        if (size_t tab = line.find('\t'); tab != std::string::npos)
            out.push_back({std::atof(line.c_str()), line.substr(tab + 1)});
    return out;
}

// When monkey received the n-th command that begins with `prefix` among those from index `from`
// on (ms of the steady clock), or -1 after a wait of five seconds.
double monkeyTime(const std::string& dir, size_t from, const std::string& prefix, int n = 1) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        const auto log = monkeyLog(dir);
        int seen = 0;
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].second.rfind(prefix, 0) == 0 && ++seen == n) return log[i].first;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

double nowMsDouble() { return nowNs() / 1e6; }

bool sendInput(int fd, int32_t type, int32_t a, int32_t b) {
    const zv::agent::InputPacketBytes packet = zv::agent::encodeInputPacket({type, a, b});
    return send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// A fake phone folder whose screenrecord is this program replaying the stream.
struct Phone {
    std::string dir, tools, times;
};

Phone makePhone(const std::string& self, const std::string& fakeTools) {
    Phone p;
    p.dir = fs::temp_directory_path() / ("zv-agent-bench-" + std::to_string(getpid()));
    fs::remove_all(p.dir);
    p.tools = p.dir + "/bin";
    fs::create_directories(p.tools);
    fs::create_directories(p.dir + "/phone-state");
    fs::create_directories(p.dir + "/data/local/tmp");
    fs::create_symlink(self, p.tools + "/screenrecord");
    for (const char* tool : {"getprop", "wm", "dumpsys", "getevent", "input", "cmd", "monkey"})
        fs::create_symlink(fakeTools + "/" + tool, p.tools + "/" + tool);
    std::ofstream(p.dir + "/phone-state/props") << "ro.build.version.sdk=30\nro.product.cpu.abi=x86_64\n";
    std::ofstream(p.dir + "/phone-state/display") << "1080 2340 440\n";
    std::ofstream(p.dir + "/phone-state/rotation") << "0\n";
    std::ofstream(p.dir + "/phone-state/touch") << "";
    std::ofstream(p.dir + "/phone-state/calls.log") << "";
    std::ofstream(p.dir + "/phone-state/monkey") << "none\n";  // until the input part
    p.times = p.dir + "/times.txt";
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (fs::path(argv[0]).filename() == "screenrecord") return replayScreenrecord(argc, argv);
    int starts = 10;
    double seconds = 20;
    std::string stream;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--starts") starts = std::atoi(argv[++i]);
        if (a == "--seconds") seconds = std::atof(argv[++i]);
        if (a == "--stream") stream = argv[++i];
    }
    if (stream.empty()) {
        std::fprintf(stderr, "usage: zv_bench_agent --stream FILE.h264 [--starts N] [--seconds S]\n");
        return 2;
    }
    const std::string self = fs::canonical("/proc/self/exe");
    const std::string agent = std::string(ZV_BENCH_RESOURCES_DIR) + "/kavmod17.zrv";
    Phone phone = makePhone(self, ZV_BENCH_FAKE_PHONE_TOOLS);
    auto start = [&](int port, zvtest::PeerProcess* process, const char* stall = nullptr,
                     const char* stillMs = nullptr) {
        // Put in place by a rename: an agent of an earlier run may still be running the old file.
        const std::string pushed = phone.dir + "/data/local/tmp/kavrid17.so";
        fs::copy_file(agent, pushed + ".new", fs::copy_options::overwrite_existing);
        fs::rename(pushed + ".new", pushed);
        std::vector<std::string> env = {"PATH=" + phone.tools + ":/usr/bin:/bin", "FAKE_PHONE_DIR=" + phone.dir,
                                        "ZV_BENCH_STREAM=" + fs::absolute(stream).string(),
                                        "ZV_BENCH_TIMES=" + phone.times};
        if (stall) env.push_back(std::string("ZV_BENCH_STALL=") + stall);
        if (stillMs) env.push_back(std::string("ZV_BENCH_STILL_MS=") + stillMs);
        return process->start({phone.dir + "/data/local/tmp/kavrid17.so", std::to_string(port), "release", "1", "A1B2C3", ""},
                              env, phone.dir + "/kavrid.log");
    };

    // From the start to listening, and to the first frame.
    std::vector<double> listening, firstFrame;
    for (int i = 0; i < starts; ++i) {
        const int port = zvtest::pickFreeLocalPort();
        zvtest::PeerProcess process;
        const auto t0 = Clock::now();
        if (!start(port, &process)) return 1;
        int fd = -1;
        while ((fd = connectOnce(port)) < 0 && Clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto t1 = Clock::now();
        uint8_t header[zv::agent::kStreamHeaderSize];
        std::vector<uint8_t> payload;
        if (fd < 0 || !readExact(fd, header, sizeof(header)) || !readFrame(fd, &payload)) {
            std::fprintf(stderr, "start %d failed:\n%s\n", i, readFile(phone.dir + "/kavrid.log").c_str());
            return 1;
        }
        const auto t2 = Clock::now();
        listening.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        firstFrame.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        close(fd);
        process.stop();
    }

    // A stream of `seconds` per writer: each picture's way from the recorder's last byte of it to
    // this reader, and whether it arrived whole.
    struct Writer {
        const char* name;
        const char* stall;  // null: one write a picture
        const char* stillMs = nullptr;
    };
    const std::vector<Writer> writers = {
        {"one write a picture, 60 fps", nullptr},
        {"bionic stdio, 1 ms pause after every 100th 4 KiB piece, 60 fps", "100 1000"},
        {"bionic stdio, pauses of up to 4 ms after one piece in ten, 60 fps", "10 4000 random"},
        {"bionic stdio, pauses as above, the screen still for 100 ms after every picture", "10 4000 random", "100"},
    };
    struct Figures {
        std::vector<double> latency;
        size_t pictures = 0, whole = 0, restarts = 0;
        long ticks = 0;
        double wall = 0;
    };
    auto measure = [&](const Writer& writer, Figures* f) {
        const size_t kSkipped = writer.stillMs ? 5 : 60;
        fs::remove(phone.times);
        fs::remove(phone.dir + "/phone-state/screenrecord-pictures.log");
        const int port = zvtest::pickFreeLocalPort();
        zvtest::PeerProcess process;
        if (!start(port, &process, writer.stall, writer.stillMs)) return false;
        const int fd = connectPastHeader(port);
        if (fd < 0) return false;
        std::vector<long long> received;
        std::vector<size_t> sizes;
        std::vector<uint8_t> payload;
        long ticksAtStart = -1;
        Clock::time_point measuredFrom;
        const auto until = Clock::now() + std::chrono::duration<double>(seconds + 2);
        while (Clock::now() < until && readFrame(fd, &payload)) {
            if (isKeepAlive(payload)) continue;
            received.push_back(nowNs());
            sizes.push_back(payload.size());
            if (received.size() == kSkipped) {  // after the first ones: the start is measured above
                ticksAtStart = processorTicks(process.pid());
                measuredFrom = Clock::now();
            }
        }
        f->ticks = processorTicks(process.pid()) - ticksAtStart;
        f->wall = std::chrono::duration<double>(Clock::now() - measuredFrom).count();
        close(fd);
        process.stop();

        std::vector<long long> written;
        std::istringstream times(readFile(phone.times));
        for (long index; times >> index;) {
            long long ns;
            times >> ns;
            written.push_back(ns);
        }
        for (size_t i = kSkipped; i < std::min(received.size(), written.size()); ++i)
            f->latency.push_back((received[i] - written[i]) / 1e6);
        // Whole: the n-th picture received is as long as the n-th the writer flushed.
        f->pictures = sizes.size();
        if (writer.stall) {
            std::istringstream flushed(readFile(phone.dir + "/phone-state/screenrecord-pictures.log"));
            size_t i = 0;
            for (size_t size; flushed >> size && i < sizes.size(); ++i) f->whole += sizes[i] == size ? 1 : 0;
        } else {
            f->whole = f->pictures;  // one write a picture: nothing to cut
        }
        const std::string log = readFile(phone.dir + "/kavrid.log");
        for (size_t at = log.find("starting it again"); at != std::string::npos;
             at = log.find("starting it again", at + 1))
            ++f->restarts;
        return true;
    };
    std::vector<Figures> figures(writers.size());
    for (size_t i = 0; i < writers.size(); ++i)
        if (!measure(writers[i], &figures[i])) {
            std::fprintf(stderr, "stream with %s failed:\n%s\n", writers[i].name,
                         readFile(phone.dir + "/kavrid.log").c_str());
            return 1;
        }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("agent start, %d starts: listening after %.1f ms (median; max %.1f), first frame after %.1f ms "
                "(median; max %.1f)\n",
                starts, percentile(listening, 0.5), percentile(listening, 1), percentile(firstFrame, 0.5),
                percentile(firstFrame, 1));
    for (size_t i = 0; i < writers.size(); ++i) {
        const Figures& f = figures[i];
        std::printf("%s: %zu pictures (%zu whole, %zu recorder restarts): recorder's last byte to client's "
                    "read median %.3f ms, p90 %.3f, p99 %.3f, max %.3f; agent processor %.2f %% of one core\n",
                    writers[i].name, f.pictures, f.whole, f.restarts, percentile(f.latency, 0.5),
                    percentile(f.latency, 0.9), percentile(f.latency, 0.99), percentile(f.latency, 1),
                    100.0 * f.ticks / hz / f.wall);
    }

    // Input on Android 10, 11 and 12 phones (their touch device cannot be written): through the
    // phone's monkey reading the agent's private file, which logs each event it performs with its
    // time.
    for (const int sdk : {29, 30, 31}) {
    std::ofstream(phone.dir + "/phone-state/props") << "ro.build.version.sdk=" << sdk
                                                    << "\nro.product.cpu.abi=x86_64\n";
    std::ofstream(phone.dir + "/phone-state/monkey-start-ms") << "800\n";
    std::ofstream(phone.dir + "/phone-state/monkey") << "normal\n";
    const int inputPort = zvtest::pickFreeLocalPort();
    zvtest::PeerProcess inputAgent;
    if (!start(inputPort, &inputAgent)) return 1;
    const int ifd = connectPastHeader(inputPort);
    if (ifd < 0) return 1;
    // Frames are read and dropped meanwhile, as the application reads them.
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        std::vector<uint8_t> frame;
        while (reading && readFrame(ifd, &frame)) {
        }
    });
    const auto ready = Clock::now() + std::chrono::seconds(30);
    // (the agent's log goes on from one start to the next)
    auto readyLines = [&] {
        const std::string log = readFile(phone.dir + "/kavrid.log");
        size_t n = 0;
        for (size_t at = log.find("go through the phone's monkey"); at != std::string::npos;
             at = log.find("go through the phone's monkey", at + 1))
            ++n;
        return n;
    };
    while (readyLines() < static_cast<size_t>(sdk - 28) &&
           Clock::now() < ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Clicks: from sending the press to the phone's press, and from sending the release to the
    // phone's release.
    std::vector<double> pressLag, releaseLag;
    for (int i = 0; i < 30; ++i) {
        const int x = 100 + i, y = 300;
        const size_t from = monkeyLog(phone.dir).size();
        const double pressSent = nowMsDouble();
        sendInput(ifd, zv::agent::kInputMouseDown, x, y);
        const double pressed = monkeyTime(phone.dir, from, "touch down");
        const double releaseSent = nowMsDouble();
        sendInput(ifd, zv::agent::kInputMouseUp, x, y);
        const double released = monkeyTime(phone.dir, from, "touch up");
        if (pressed < 0 || released < 0) {
            std::fprintf(stderr, "a click did not reach the phone:\n%s\n", readFile(phone.dir + "/kavrid.log").c_str());
            std::_Exit(1);
        }
        pressLag.push_back(pressed - pressSent);
        releaseLag.push_back(released - releaseSent);
    }
    // A drag drawn at 120 moves a second for two seconds: the moves the phone performed a second.
    const size_t before = monkeyLog(phone.dir).size();
    sendInput(ifd, zv::agent::kInputMouseDown, 400, 400);
    const double dragFrom = nowMsDouble();
    for (int i = 0; i < 240; ++i) {
        sendInput(ifd, zv::agent::kInputMouseMove, 400, 400 + i * 4);
        std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
    sendInput(ifd, zv::agent::kInputMouseUp, 400, 400 + 239 * 4);
    const double dragSeconds = (nowMsDouble() - dragFrom) / 1000;
    monkeyTime(phone.dir, before, "touch up");
    size_t moves = 0;
    const auto log = monkeyLog(phone.dir);
    for (size_t i = before; i < log.size(); ++i) moves += log[i].second.rfind("touch move", 0) == 0;
    // A trackpad flick: 40 wheel steps at once, then a click. The scroll's end and the click's
    // release on the phone, after the first step was sent; the scrolls performed.
    const size_t beforeWheel = monkeyLog(phone.dir).size();
    // (every step of the burst waits on the reader: the flick arrives at once, as a trackpad's does)
    const double wheelSent = nowMsDouble();
    for (int i = 0; i < 40; ++i) sendInput(ifd, zv::agent::kInputKey, 40, 0);
    sendInput(ifd, zv::agent::kInputMouseDown, 10, 10);
    sendInput(ifd, zv::agent::kInputMouseUp, 10, 10);
    // The scroll's release, then the click's.
    const double scrollEnd = monkeyTime(phone.dir, beforeWheel, "touch up", 1);
    const double clickAfter = monkeyTime(phone.dir, beforeWheel, "touch up", 2);
    const auto wheelLog = monkeyLog(phone.dir);
    size_t downs = 0;
    for (size_t i = beforeWheel; i < wheelLog.size(); ++i) downs += wheelLog[i].second.rfind("touch down", 0) == 0;
    const size_t scrolls = downs - 1;  // less the click after the flick
    reading = false;
    shutdown(ifd, SHUT_RDWR);
    drain.join();
    close(ifd);
    inputAgent.stop();
    std::printf("input on an Android %d phone (API %d, monkey), 30 clicks: press sent to performed median %.1f ms (p90 %.1f), "
                "release sent to performed median %.1f ms (p90 %.1f)\n",
                sdk - 19, sdk, percentile(pressLag, 0.5), percentile(pressLag, 0.9), percentile(releaseLag, 0.5),
                percentile(releaseLag, 0.9));
    std::printf("drag of 240 moves in %.2f s: %.0f moves a second performed\n", dragSeconds, moves / dragSeconds);
    std::printf("40 wheel steps at once then a click: %zu scroll(s), the scroll done after %.0f ms, the click's "
                "release after %.0f ms\n",
                scrolls, scrollEnd - wheelSent, clickAfter - wheelSent);
    }
    fs::remove_all(phone.dir);
    return 0;
}
