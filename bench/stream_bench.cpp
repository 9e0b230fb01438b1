// The screen stream end to end on loopback: a sender thread plays a pre-encoded 720x1280 stream
// at 60 frames per second as the phone's agent would, the real stream client receives and
// decodes it into a frame list, and a painter thread takes the pictures off the list. Every
// picture carries its frame number in a row of black and white blocks, so each one is matched
// with the moment its frame was sent. Also measures the decoding alone. Run through
// bench/run-stream-bench; `--frames N` changes the length of the run (default 600).
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "stream/ScreensList.h"
#include "stream/VideoUtil.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/stream/stream_fake_agent.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using zvtest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int W = 720;
constexpr int H = 1280;
constexpr int kFps = 60;
constexpr int kPaintW = 252, kPaintH = 440;  // a phone window at its usual size
constexpr int kBits = 12;                    // frame numbers up to 4095
constexpr int kBlock = 40, kBlockStep = 56, kBlockTop = 24;

// A picture with scrolling stripes, a moving square and the frame number in blocks.
Bytes drawPicture(int frame) {
    Bytes p(static_cast<size_t>(W) * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * W + x) * 4];
            const int band = ((y + frame * 6) / 24) % 8;
            px[0] = static_cast<uint8_t>(60 + band * 20);
            px[1] = static_cast<uint8_t>(90 + (x * 100) / W);
            px[2] = static_cast<uint8_t>(((x / 9 + band) % 4) ? 200 : 120);
            px[3] = 255;
        }
    }
    const int side = 160, sx = (frame * 11) % (W - side), sy = 300 + (frame * 7) % (H - 300 - side);
    for (int y = sy; y < sy + side; ++y) {
        for (int x = sx; x < sx + side; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * W + x) * 4];
            px[0] = 230, px[1] = 40, px[2] = 40;
        }
    }
    for (int b = 0; b < kBits; ++b) {
        const uint8_t v = (frame >> b) & 1 ? 255 : 0;
        for (int y = kBlockTop; y < kBlockTop + kBlock; ++y) {
            for (int x = 16 + b * kBlockStep; x < 16 + b * kBlockStep + kBlock; ++x) {
                uint8_t* px = &p[(static_cast<size_t>(y) * W + x) * 4];
                px[0] = px[1] = px[2] = v;
            }
        }
    }
    return p;
}

int frameNumberOf(const uint8_t* picture) {
    int n = 0;
    for (int b = 0; b < kBits; ++b) {
        const uint8_t* px =
            &picture[(static_cast<size_t>(kBlockTop + kBlock / 2) * W + 16 + b * kBlockStep + kBlock / 2) *
                     4];
        if (px[0] + px[1] + px[2] > 3 * 128) n |= 1 << b;
    }
    return n;
}

std::vector<Bytes> encodeStream(int frames) {
    zv::VideoUtil enc;
    enc.EncodeInitWidth(W, H);
    std::vector<Bytes> aus;
    Bytes out(static_cast<size_t>(W) * H * 4);
    for (int i = 0; i < frames; ++i) {
        Bytes pic = drawPicture(i);
        int n = enc.EncodeRgb(pic.data(), static_cast<int>(pic.size()), out.data(), out.size());
        if (n <= 0) {
            std::fprintf(stderr, "encoder gave no packet for frame %d\n", i);
            std::exit(1);
        }
        aus.emplace_back(out.begin(), out.begin() + n);
    }
    enc.encodeEnd();
    return aus;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double median, p99, max;
};

Stats statsOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zv::dispatch::setMainThread();
    av_log_set_level(AV_LOG_ERROR);
    int frames = 600;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::clamp(std::atoi(argv[i + 1]), 10, (1 << kBits) - 1);
    }
    std::printf("encoding %d frames of %dx%d...\n", frames, W, H);
    const std::vector<Bytes> aus = encodeStream(frames);
    size_t total = 0;
    for (const auto& a : aus) total += a.size();
    std::printf("stream: %zu bytes, %.1f KiB per frame on average\n", total, total / 1024.0 / frames);

    // Decoding alone, into the frame the painter uses (scaled to the size a phone window shows).
    std::vector<double> decodeMs;
    {
        zv::VideoUtil dec;
        dec.DecodeInitWidth(W, H);
        for (const auto& a : aus) {
            auto t0 = Clock::now();
            auto f = dec.DecodeFrame(a.data(), static_cast<int>(a.size()), kPaintW, kPaintH);
            decodeMs.push_back(ms(Clock::now() - t0));
            if (!f) std::fprintf(stderr, "decode alone: a frame gave no picture\n");
        }
        dec.DecodeEnd();
    }

    // The agent's side: one connection, header, then a frame every 1/60 s; it hangs up at the end.
    std::vector<Clock::time_point> sentAt(frames);
    std::atomic<int> sent{0};
    zvtest::FakeAgent agent([&](int fd, int index) {
        if (index > 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        zvtest::sendAll(fd, zvtest::streamHeader("264", W, H));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kFps));
            const Bytes msg = zvtest::framed(aus[i]);
            sentAt[i] = Clock::now();
            sent.store(i + 1, std::memory_order_release);
            if (!zvtest::sendAll(fd, msg)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    agent.start();

    // The phone window's side: the client appends, a painter takes each picture off the list.
    auto list = std::make_shared<zv::ScreensList>();
    list->setPaintSize(kPaintW, kPaintH);
    std::vector<double> latencyMs(frames, -1);
    std::atomic<bool> stop{false};
    std::atomic<int> received{0}, misnumbered{0};
    std::thread painter([&] {
        while (!stop) {
            auto f = list->takeFirst();
            if (!f) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            auto now = Clock::now();
            int n = frameNumberOf(f->data());
            if (n >= sent.load(std::memory_order_acquire)) {
                misnumbered++;
                continue;
            }
            latencyMs[n] = ms(now - sentAt[n]);
            received++;
        }
    });
    std::atomic<bool> failed{false};
    zv::NotificationCenter::defaultCenter().addObserver(&failed, zv::kDeviceConnSocketFailureNotification,
                                                        [&](const zv::Notification&) { failed = true; });
    auto client = zv::ZorvelVidoSocket::create();
    client->socketConnectHost("bench", list, agent.port());
    while (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    painter.join();
    client->closeSocket();
    zv::NotificationCenter::defaultCenter().removeObserver(&failed);

    std::vector<double> got;
    for (double v : latencyMs) {
        if (v >= 0) got.push_back(v);
    }
    Stats d = statsOf(decodeMs);
    std::printf(
        "decode alone (VideoUtil::DecodeFrame, %dx%d scaled to %dx%d): median %.2f ms, p99 %.2f ms, max %.2f "
        "ms\n",
        W, H, kPaintW, kPaintH, d.median, d.p99, d.max);
    if (got.empty()) {
        std::printf("end to end: no picture arrived\n");
        return 1;
    }
    Stats e = statsOf(got);
    std::printf(
        "end to end at %d fps (send -> picture in the list, taken by a painter polling every 0.1 ms): "
        "median %.2f ms, p99 %.2f ms, max %.2f ms\n",
        kFps, e.median, e.p99, e.max);
    std::printf("frames sent %d, pictures received %d, dropped %d, misnumbered %d\n", sent.load(),
                received.load(), sent.load() - received.load(), misnumbered.load());
    return 0;
}
