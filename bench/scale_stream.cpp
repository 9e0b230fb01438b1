// Records the stream the replaying agent of bench/run-scale-bench plays: the phone-like screen of
// bench/PhoneStream.h (a feed scrolling under a playing video) as a phone's encoder sends it, one
// access unit per picture, each written as a 4-byte little-endian length and its bytes.
//
//   zv_bench_scale_stream OUT [WIDTH HEIGHT FRAMES [FPS [BITS_PER_SECOND]]]   (720 1280 300 30 8000000)
//   zv_bench_scale_stream --picture OUT.ppm WIDTH HEIGHT SECONDS              (one picture, to look at)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/PhoneStream.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: zv_bench_scale_stream OUT [WIDTH HEIGHT FRAMES [FPS [BITS_PER_SECOND]]]\n"
                     "       zv_bench_scale_stream --picture OUT.ppm WIDTH HEIGHT SECONDS\n");
        return 2;
    }
    if (std::strcmp(argv[1], "--picture") == 0 && argc == 6) {
        const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
        zvbench::Bytes picture;
        zvbench::drawPhoneScreen(picture, w, h, std::atof(argv[5]));
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << "P6\n" << w << " " << h << "\n255\n";
        for (size_t i = 0; i < picture.size(); i += 4)
            out.write(reinterpret_cast<const char*>(&picture[i]), 3);
        return out ? 0 : 1;
    }
    zvbench::PhoneStreamOptions o;
    o.width = argc > 3 ? std::atoi(argv[2]) : 720;
    o.height = argc > 3 ? std::atoi(argv[3]) : 1280;
    o.frames = argc > 4 ? std::atoi(argv[4]) : 300;
    o.fps = argc > 5 ? std::atof(argv[5]) : 30;
    if (argc > 6) o.bitRate = std::atoi(argv[6]);
    if (o.width <= 0 || o.height <= 0 || o.frames <= 0 || o.fps <= 0 || o.bitRate <= 0) {
        std::fprintf(stderr, "zv_bench_scale_stream: bad size, length, rate or bit rate\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const auto units = zvbench::encodePhoneStream(o);
    if (static_cast<int>(units.size()) != o.frames) {
        std::fprintf(stderr, "zv_bench_scale_stream: %zu access units for %d pictures\n", units.size(),
                     o.frames);
        return 1;
    }
    return zvbench::writeUnits(argv[1], units) ? 0 : 1;
}
