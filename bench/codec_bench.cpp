// Codec speed, run through bench/run-codec-bench: our decoding of a stream file into the frame
// the painter uses, into packed R,G,B,A and alone, interleaved with the ffmpeg tool decoding the
// same file (decode only, and to packed R,G,B,A), all on one thread; and the recording encoder.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/PhoneStream.h"
#include "stream/VideoUtil.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

using zvbench::Bytes;

constexpr int kFrames = 300;
constexpr int kFps = 60;  // what a phone's screen sends while it moves
constexpr int kPaintHeight = 440;
constexpr size_t kFrameBuffer = 29491200;  // the stream client's picture buffer

struct Size {
    int w, h;
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
const Size kDecodeSizes[] = {{720, 1280}, {1080, 2340}};
const Size kEncodeSize = {1080, 2340};

std::string benchDir() {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zv-codec-bench";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Access units of an Annex-B file, cut by libavcodec's H.264 parser.
std::vector<Bytes> accessUnits(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> units;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    const uint8_t* data = file.data();
    int left = static_cast<int>(file.size());
    while (left >= 0) {
        uint8_t* out = nullptr;
        int outSize = 0;
        int used = av_parser_parse2(parser, ctx, &out, &outSize, left > 0 ? data : nullptr, left,
                                    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) units.emplace_back(out, out + outSize);
        if (left == 0) break;
        data += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return units;
}

// Five seconds of the phone-like screen (a feed scrolling under a playing video) at 60 pictures a
// second, as a phone's encoder sends it, into an Annex-B file; returns its path.
std::string makeStream(Size s) {
    const std::string path = benchDir() + "/phone-" + s.name() + "-60fps.h264";
    zvbench::PhoneStreamOptions o;
    o.width = s.w;
    o.height = s.h;
    o.fps = kFps;
    o.frames = kFrames;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const Bytes& u : zvbench::encodePhoneStream(o))
        file.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    return path;
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Time of one run: wall clock and processor time of the thread (or process) that did the work.
struct Timing {
    double wall = -1, cpu = -1;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One pass of our decoder over the units. paintW x paintH > 0: into the frame the painter uses
// (scaled for the view); 0 x 0: into frames without a picture for the painter (decoding alone);
// otherwise into packed R,G,B,A at the stream's size, as the recorder reads it.
Timing decodeOurs(const std::vector<Bytes>& units, Size s, int paintW, int paintH, int* pictures) {
    static Bytes packed(kFrameBuffer);
    zv::VideoUtil dec;
    if (!dec.DecodeInitWidth(s.w, s.h)) return {};
    *pictures = 0;
    const auto start = Clock::now();
    const double cpu0 = threadCpuSeconds();
    for (const Bytes& u : units) {
        if (paintW >= 0) {
            *pictures += dec.DecodeFrame(u.data(), static_cast<int>(u.size()), paintW, paintH) ? 1 : 0;
        } else {
            *pictures +=
                dec.DecodeWithIn(u.data(), static_cast<int>(u.size()), packed.data(), packed.size()) > 0;
        }
    }
    Timing t{secondsSince(start), threadCpuSeconds() - cpu0};
    dec.DecodeEnd();
    return t;
}

// One run of the ffmpeg tool with "-benchmark": its own times for the transcoding alone (rtime,
// utime + stime), without the start of the program.
Timing runFfmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin",
                                    "-benchmark",      "-loglevel",    "info"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    const auto field = [&](const char* name) {
        const auto at = err.find(name);
        return at == std::string::npos ? -1.0 : std::atof(err.c_str() + at + std::strlen(name));
    };
    const double u = field("utime="), st = field("stime="), r = field("rtime=");
    if (u < 0 || st < 0 || r < 0) return {};
    return {r, u + st};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// bench/run-codec-bench [--rounds N] [--cpu N] [FILE.h264 ...]: without files, phone-like streams of
// 720x1280 and 1080x2340 made by our encoder.
int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    int rounds = 7;
    int cpu = -1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc)
            cpu = std::atoi(argv[++i]);
        else
            files.emplace_back(argv[i]);
    }
    // The machine's processors are not equally fast (a quarter apart on a shared build machine):
    // everything, the ffmpeg tool included, runs on one of them, the one the benchmark started on
    // unless --cpu names another.
    if (cpu < 0) cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &one);
    if (cpu < 0 || cpu >= CPU_SETSIZE || sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "cannot keep to processor %d\n", cpu);
        return 1;
    }
    if (files.empty())
        for (Size s : kDecodeSizes) files.push_back(makeStream(s));

    std::printf("one thread each, all on processor %d; %d interleaved rounds; medians\n", cpu, rounds);
    for (const std::string& path : files) {
        const std::vector<Bytes> units = accessUnits(path);
        // The stream's size, from its first picture.
        Size s{0, 0};
        {
            zv::VideoUtil probe;
            probe.DecodeInitWidth(16, 16);  // the stream's own parameter sets size it
            for (const Bytes& u : units) {
                if (probe.DecodeFrame(u.data(), static_cast<int>(u.size()), 0, 0)) break;
            }
            s = {probe.decodedWidth(), probe.decodedHeight()};
        }
        if (s.w <= 0 || units.empty()) {
            std::printf("%s: no pictures\n", path.c_str());
            continue;
        }
        // The picture at the size of a phone window on a 1080p desktop: 440 pixels high.
        const int paintH = std::min(s.h, kPaintHeight), paintW = std::max(2, s.w * paintH / s.h / 2 * 2);
        std::printf("\n%s: %s, %zu access units; painted at %dx%d\n", path.c_str(), s.name().c_str(),
                    units.size(), paintW, paintH);
        struct Variant {
            const char* name;
            std::function<Timing(int*)> run;
            std::vector<double> wallFps = {}, cpuFps = {};
        };
        const int n = static_cast<int>(units.size());
        std::vector<Variant> variants = {
            {"ours: decode + scale/convert for the painter",
             [&](int* p) { return decodeOurs(units, s, paintW, paintH, p); }},
            {"ffmpeg -threads 1 -i F -f null -",
             [&](int* p) {
                 *p = n;
                 return runFfmpeg({"-threads", "1", "-i", path, "-f", "null", "-"});
             }},
            {"ours: decode + I420->RGBA at stream size",
             [&](int* p) { return decodeOurs(units, s, -1, -1, p); }},
            {"ffmpeg -threads 1 -i F -pix_fmt rgba -threads 1 (rawvideo)",
             [&](int* p) {
                 *p = n;
                 return runFfmpeg({"-threads", "1", "-i", path, "-filter_threads", "1", "-f", "rawvideo",
                                   "-pix_fmt", "rgba", "-threads", "1", "-y", "/dev/null"});
             }},
            {"ours: decode only (frames without a picture for the painter)",
             [&](int* p) { return decodeOurs(units, s, 0, 0, p); }},
        };
        for (int r = 0; r < rounds; ++r) {
            for (Variant& v : variants) {
                int pictures = 0;
                const Timing t = v.run(&pictures);
                if (t.wall > 0 && t.cpu > 0 && pictures > 0) {
                    v.wallFps.push_back(pictures / t.wall);
                    v.cpuFps.push_back(pictures / t.cpu);
                }
            }
        }
        std::vector<double> cpu, wall, best;
        std::printf("  %-60s %12s %12s %12s\n", "", "per CPU s", "per wall s", "best round");
        for (const Variant& v : variants) {
            cpu.push_back(median(v.cpuFps));
            wall.push_back(median(v.wallFps));
            best.push_back(v.cpuFps.empty() ? 0 : *std::max_element(v.cpuFps.begin(), v.cpuFps.end()));
            std::printf("  %-60s %8.1f fps %8.1f fps %8.1f fps\n", v.name, cpu.back(), wall.back(),
                        best.back());
        }
        if (cpu[1] > 0 && wall[1] > 0)
            std::printf(
                "  painter frame / ffmpeg decode only: %.2f by CPU time, %.2f by wall time, %.2f by the best "
                "rounds (target >= 0.95)\n",
                cpu[0] / cpu[1], wall[0] / wall[1], best[1] > 0 ? best[0] / best[1] : 0.0);
        if (cpu[3] > 0 && wall[3] > 0)
            std::printf("  rgba / ffmpeg rgba:                 %.2f by CPU time, %.2f by wall time\n",
                        cpu[2] / cpu[3], wall[2] / wall[3]);
        // Where the painter's frame spends its time beyond decoding.
        if (cpu[4] > 0 && cpu[1] > 0)
            std::printf(
                "  painter frame / our decode only:    %.2f; our decode only / ffmpeg decode only: %.2f "
                "(by CPU time)\n",
                cpu[0] / cpu[4], cpu[4] / cpu[1]);
        if (cpu[0] > 0)
            std::printf(
                "  one phone at %d pictures a second takes %.3f of this processor for the painter's frames\n",
                kFps, kFps / cpu[0]);
    }

    // The recording encoder at a large phone's size.
    {
        zv::VideoUtil enc;
        enc.EncodeInitWidth(kEncodeSize.w, kEncodeSize.h);
        Bytes picture(static_cast<size_t>(kEncodeSize.w) * kEncodeSize.h * 4), out(picture.size());
        double busy = 0;
        for (int f = 0; f < kFrames; ++f) {
            zvbench::drawPhoneScreen(picture, kEncodeSize.w, kEncodeSize.h, double(f) / kFps);
            const auto start = Clock::now();
            enc.EncodeRgb(picture.data(), static_cast<int>(picture.size()), out.data(), out.size());
            busy += secondsSince(start);
        }
        enc.encodeEnd();
        std::printf("\nencode (superfast, zerolatency, one thread) %s: %.1f fps\n",
                    kEncodeSize.name().c_str(), kFrames / busy);
    }
    return 0;
}
