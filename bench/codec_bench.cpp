// Codec speed: decoding a phone stream into packed R,G,B,A frames (our path beside the ffmpeg
// tool on the same file) and encoding at phone size. Run through bench/run-codec-bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "stream/VideoUtil.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 300;
constexpr size_t kFrameBuffer = 29491200;  // the stream client's picture buffer

struct Size {
    int w, h;
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
const Size kDecodeSizes[] = {{720, 1280}, {1080, 2340}};
const Size kEncodeSize = {1080, 2340};

// A phone-like moving picture: a list of cards with text-like stripes scrolling up by 8 pixels
// a frame, and a square moving across it.
void drawFrame(Bytes& picture, int w, int h, int frame) {
    const int scroll = frame * 8;
    std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
        const int v = y + scroll;
        const int card = v / 160, inCard = v % 160;
        const uint8_t shade = static_cast<uint8_t>(235 - (card * 37) % 60);
        const int textEnd = 120 + (card * 211) % (w - 200);
        for (int x = 0; x < w; ++x) {
            uint8_t r = shade, g = shade, b = static_cast<uint8_t>(shade + 10);
            if (inCard < 4) {
                r = g = b = 190;  // divider
            } else if (x >= 24 && x < 104 && inCard >= 40 && inCard < 120) {
                r = static_cast<uint8_t>(card * 53), g = static_cast<uint8_t>(card * 97), b = 180;  // icon
            } else if (x >= 120 && x < textEnd &&
                       ((inCard >= 50 && inCard < 66) || (inCard >= 90 && inCard < 100)) &&
                       ((x / 7 + card) % 5 != 0)) {
                r = g = b = 40;  // text
            }
            uint8_t* px = &row[static_cast<size_t>(x) * 4];
            px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
        }
        std::copy(row.begin(), row.end(), picture.begin() + static_cast<ptrdiff_t>(y) * w * 4);
    }
    const int side = w / 6, sx = (frame * 13) % (w - side), sy = h / 3 + (frame * 5) % (h / 3);
    for (int y = sy; y < sy + side; ++y) {
        for (int x = sx; x < sx + side; ++x) {
            uint8_t* px = &picture[(static_cast<size_t>(y) * w + x) * 4];
            px[0] = 250, px[1] = 120, px[2] = 20;
        }
    }
}

struct TestStream {
    std::vector<Bytes> units;  // one access unit per frame
    std::string path;          // the same stream as an Annex-B file
};

std::map<std::string, TestStream>& streams() {
    static std::map<std::string, TestStream> s;
    return s;
}

std::string benchDir() {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zv-codec-bench";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Encodes kFrames frames of the moving picture with our encoder and writes them to a file.
void makeStream(Size s) {
    TestStream t;
    t.path = benchDir() + "/stream-" + s.name() + ".h264";
    zv::VideoUtil enc;
    enc.EncodeInitWidth(s.w, s.h);
    Bytes picture(static_cast<size_t>(s.w) * s.h * 4), out(picture.size());
    std::ofstream file(t.path, std::ios::binary | std::ios::trunc);
    for (int f = 0; f < kFrames; ++f) {
        drawFrame(picture, s.w, s.h, f);
        int n = enc.EncodeRgb(picture.data(), static_cast<int>(picture.size()), out.data(), out.size());
        if (n <= 0) continue;
        t.units.emplace_back(out.begin(), out.begin() + n);
        file.write(reinterpret_cast<const char*>(out.data()), n);
    }
    enc.encodeEnd();
    size_t bytes = 0;
    for (const Bytes& u : t.units) bytes += u.size();
    std::printf("stream %s: %zu frames, %zu bytes, %s\n", s.name().c_str(), t.units.size(), bytes,
                t.path.c_str());
    streams()[s.name()] = std::move(t);
}

void decodeOurs(benchmark::State& state, Size s) {
    const TestStream& t = streams().at(s.name());
    static Bytes frameBuffer(kFrameBuffer);
    int64_t frames = 0;
    for (auto _ : state) {
        zv::VideoUtil dec;
        if (!dec.DecodeInitWidth(s.w, s.h)) {
            state.SkipWithError("decoder did not open");
            return;
        }
        for (const Bytes& u : t.units) {
            int n = dec.DecodeWithIn(u.data(), static_cast<int>(u.size()), frameBuffer.data(),
                                     frameBuffer.size());
            frames += n > 0 ? 1 : 0;
        }
        dec.DecodeEnd();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void decodeFfmpeg(benchmark::State& state, Size s) {
    const TestStream& t = streams().at(s.name());
    int64_t frames = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        zv::Process ffmpeg("/usr/bin/ffmpeg",
                           {"-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", t.path,
                            "-f", "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
        std::string error;
        if (!ffmpeg.launch(&error)) {
            state.SkipWithError(("ffmpeg did not start: " + error).c_str());
            return;
        }
        ffmpeg.readToEnd();
        int status = ffmpeg.waitForExit();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        frames += static_cast<int64_t>(t.units.size());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void encodeOurs(benchmark::State& state, Size s) {
    zv::VideoUtil enc;
    enc.EncodeInitWidth(s.w, s.h);
    Bytes picture(static_cast<size_t>(s.w) * s.h * 4), out(picture.size());
    int frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        drawFrame(picture, s.w, s.h, frame++);
        state.ResumeTiming();
        int n = enc.EncodeRgb(picture.data(), static_cast<int>(picture.size()), out.data(), out.size());
        if (n < 0) {
            state.SkipWithError("encoding failed");
            break;
        }
    }
    enc.encodeEnd();
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps each run's frames per second for the summary after the table.
class FpsReporter : public benchmark::ConsoleReporter {
  public:
    FpsReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> fps;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("fps");
            if (!r.error_occurred && it != r.counters.end()) fps[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_WARNING);
    benchmark::Initialize(&argc, argv);
    for (Size s : kDecodeSizes) makeStream(s);

    for (Size s : kDecodeSizes) {
        benchmark::RegisterBenchmark(("decode_ours/" + s.name()).c_str(), decodeOurs, s)
            ->Iterations(3)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decode_ffmpeg/" + s.name()).c_str(), decodeFfmpeg, s)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("encode_ours/" + kEncodeSize.name()).c_str(), encodeOurs, kEncodeSize)
        ->Iterations(kFrames)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

    FpsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nDecode + I420 -> RGBA, one thread, %d frames:\n", kFrames);
    for (Size s : kDecodeSizes) {
        double ours = reporter.fps["decode_ours/" + s.name()];
        double theirs = reporter.fps["decode_ffmpeg/" + s.name()];
        if (ours <= 0 || theirs <= 0) continue;  // filtered out or failed
        std::printf("  %-10s ours %8.1f fps   ffmpeg -threads 1 %8.1f fps   ratio %.2f (target >= 0.90)\n",
                    s.name().c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }
    double enc = reporter.fps["encode_ours/" + kEncodeSize.name()];
    if (enc > 0)
        std::printf("Encode (superfast, zerolatency, one thread):\n  %-10s %8.1f fps\n",
                    kEncodeSize.name().c_str(), enc);
    return 0;
}
