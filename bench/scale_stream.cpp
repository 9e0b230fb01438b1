// Records the stream the replaying agent of bench/run-scale-bench plays: the moving phone
// picture, encoded like the agent does (x264 superfast, zero latency, parameter sets before each
// keyframe), one access unit per picture, each written as a 4-byte little-endian length and
// its bytes.
//
//   zv_bench_scale_stream OUT [WIDTH HEIGHT FRAMES]   (720 1280 300)
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/PhonePicture.h"
#include "stream/VideoUtil.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zv_bench_scale_stream OUT [WIDTH HEIGHT FRAMES]\n");
        return 2;
    }
    const int w = argc > 3 ? std::atoi(argv[2]) : 720, h = argc > 3 ? std::atoi(argv[3]) : 1280;
    const int frames = argc > 4 ? std::atoi(argv[4]) : 300;
    av_log_set_level(AV_LOG_ERROR);
    zv::VideoUtil enc;
    enc.EncodeInitWidth(w, h);
    zvbench::Bytes picture(static_cast<size_t>(w) * h * 4), out(picture.size());
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    int written = 0;
    for (int f = 0; f < frames; ++f) {
        zvbench::drawFrame(picture, w, h, f);
        const int n = enc.EncodeRgb(picture.data(), static_cast<int>(picture.size()), out.data(), out.size());
        if (n <= 0) continue;
        const uint32_t len = static_cast<uint32_t>(n);
        const unsigned char le[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
        file.write(reinterpret_cast<const char*>(le), 4);
        file.write(reinterpret_cast<const char*>(out.data()), n);
        ++written;
    }
    enc.encodeEnd();
    return written == frames && file ? 0 : 1;
}
