// Decoded pictures brought to a screen view's size: geometry kept, fine detail averaged.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stream/PictureScaler.h"

namespace {

// An I420 picture with rows longer than the picture (as the decoder's are), their ends filled
// with bytes that would show if the scaler read them.
struct Picture {
    int w, h, stride[3];
    std::vector<uint8_t> planes[3];

    Picture(int width, int height) : w(width), h(height) {
        for (int p = 0; p < 3; ++p) {
            stride[p] = planeWidth(p) + 40;
            planes[p].assign(static_cast<size_t>(stride[p]) * planeHeight(p), 255);
        }
    }
    int planeWidth(int p) const { return p == 0 ? w : (w + 1) / 2; }
    int planeHeight(int p) const { return p == 0 ? h : (h + 1) / 2; }
    uint8_t& at(int p, int x, int y) { return planes[p][static_cast<size_t>(y) * stride[p] + x]; }
    uint8_t at(int p, int x, int y) const { return planes[p][static_cast<size_t>(y) * stride[p] + x]; }
};

// Scales `src` to dw x dh; the destination rows have the room the scaler asks for.
Picture scaled(const Picture& src, int dw, int dh) {
    Picture dst(dw, dh);
    const uint8_t* const s[3] = {src.planes[0].data(), src.planes[1].data(), src.planes[2].data()};
    uint8_t* const d[3] = {dst.planes[0].data(), dst.planes[1].data(), dst.planes[2].data()};
    for (int p = 0; p < 3; ++p) EXPECT_GE(dst.stride[p], zv::PictureScaler::rowStride(dst.planeWidth(p)));
    zv::PictureScaler scaler;
    scaler.scaleI420(s, src.stride, src.w, src.h, d, dst.stride, dw, dh);
    return dst;
}

struct Case {
    int w, h, dw, dh;
    bool averagesDetail;  // a downscale whose every source pixel counts
};

const Case kCases[] = {
    {720, 1280, 252, 448, true},    {1080, 2340, 378, 818, true},
    {1440, 2560, 252, 448, true},   {720, 1280, 500, 888, false},  // bilinear alone
    {1080, 2340, 202, 440, true},   // chroma of 1170 rows: a narrow box row at the top and bottom
    {1100, 2340, 202, 430, true},   // and chroma of 550 columns: narrow box columns at both sides
    {720, 1280, 1000, 1800, false},                                // larger than the stream
    {721, 1281, 252, 448, false},                                  // odd planes
    {2400, 1000, 100, 100, false},                                 // more than eight to one
};

}  // namespace

// Smooth waves come out as libyuv's area average (its slow box filter) makes them: nothing
// shifted or lost, to the last row and column.
TEST(PictureScaler, WavesMatchTheAreaAverage) {
    for (const Case& c : kCases) {
        Picture src(c.w, c.h);
        for (int p = 0; p < 3; ++p) {
            for (int y = 0; y < src.planeHeight(p); ++y) {
                for (int x = 0; x < src.planeWidth(p); ++x) {
                    const double v = std::sin((x + 7 * p) / 25.0) * std::cos((y + 3 * p) / 29.0);
                    src.at(p, x, y) = static_cast<uint8_t>(std::lround(128 + 100 * v));
                }
            }
        }
        const Picture out = scaled(src, c.dw, c.dh);
        for (int p = 0; p < 3; ++p) {
            Picture ref(c.dw, c.dh);
            libyuv::ScalePlane(src.planes[p].data(), src.stride[p], src.planeWidth(p), src.planeHeight(p),
                               ref.planes[p].data(), ref.stride[p], ref.planeWidth(p), ref.planeHeight(p),
                               libyuv::kFilterBox);
            double sum = 0;
            int worst = 0;
            for (int y = 0; y < out.planeHeight(p); ++y) {
                for (int x = 0; x < out.planeWidth(p); ++x) {
                    const int d = std::abs(out.at(p, x, y) - ref.at(p, x, y));
                    sum += d;
                    worst = std::max(worst, d);
                }
            }
            const double mean = sum / (out.planeWidth(p) * out.planeHeight(p));
            EXPECT_LE(mean, 2.5) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh << " plane " << p;
            EXPECT_LE(worst, 8) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh << " plane " << p;
        }
    }
}

// A picture that is its own mirror image, left to right and top to bottom, stays so: every
// output pixel is taken from where it lies, not a pixel to one side.
TEST(PictureScaler, MirrorImagesStayMirrorImages) {
    for (const Case& c : kCases) {
        Picture src(c.w, c.h);
        for (int p = 0; p < 3; ++p) {
            const int pw = src.planeWidth(p), ph = src.planeHeight(p);
            for (int y = 0; y < ph; ++y) {
                for (int x = 0; x < pw; ++x) {
                    const unsigned mx = std::min(x, pw - 1 - x), my = std::min(y, ph - 1 - y);
                    src.at(p, x, y) = static_cast<uint8_t>((mx * 2654435761u ^ my * 40503u) >> 7);
                }
            }
        }
        const Picture out = scaled(src, c.dw, c.dh);
        for (int p = 0; p < 3; ++p) {
            const int pw = out.planeWidth(p), ph = out.planeHeight(p);
            int worst = 0;
            for (int y = 0; y < ph; ++y) {
                for (int x = 0; x < pw; ++x) {
                    worst = std::max(worst, std::abs(out.at(p, x, y) - out.at(p, pw - 1 - x, y)));
                    worst = std::max(worst, std::abs(out.at(p, x, y) - out.at(p, x, ph - 1 - y)));
                }
            }
            EXPECT_LE(worst, 4) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh << " plane " << p;
        }
    }
}

// A checkerboard of single pixels, the finest detail there is, turns into its average grey
// rather than into stripes or moire when the picture is made smaller.
TEST(PictureScaler, DownscalesAverageFineDetail) {
    for (const Case& c : kCases) {
        if (!c.averagesDetail) continue;
        Picture src(c.w, c.h);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < src.planeHeight(p); ++y)
                for (int x = 0; x < src.planeWidth(p); ++x) src.at(p, x, y) = (x + y) % 2 ? 200 : 40;
        const Picture out = scaled(src, c.dw, c.dh);
        for (int p = 0; p < 3; ++p) {
            int lo = 255, hi = 0;
            for (int y = 0; y < out.planeHeight(p); ++y) {
                for (int x = 0; x < out.planeWidth(p); ++x) {
                    lo = std::min<int>(lo, out.at(p, x, y));
                    hi = std::max<int>(hi, out.at(p, x, y));
                }
            }
            EXPECT_GE(lo, 120 - 12) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh << " plane " << p;
            EXPECT_LE(hi, 120 + 12) << c.w << "x" << c.h << " to " << c.dw << "x" << c.dh << " plane " << p;
        }
    }
}

// Noise brought to an eighth of its size, exactly: boxes of four, then halved by blending box
// pairs, give every output pixel the mean of its 8x8 source pixels (within rounding), in its
// place; a box put in the wrong place or summed from the wrong columns shows at once.
TEST(PictureScaler, AnEighthIsTheMeanOfEachEightByEight) {
    const int w = 1088, h = 512;
    Picture src(w, h);
    uint32_t seed = 12345;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < src.planeHeight(p); ++y)
            for (int x = 0; x < src.planeWidth(p); ++x) {
                seed = seed * 1664525u + 1013904223u;
                src.at(p, x, y) = static_cast<uint8_t>(seed >> 24);
            }
    const Picture out = scaled(src, w / 8, h / 8);
    for (int p = 0; p < 3; ++p) {
        int worst = 0;
        for (int y = 0; y < out.planeHeight(p); ++y)
            for (int x = 0; x < out.planeWidth(p); ++x) {
                int sum = 0;
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) sum += src.at(p, 8 * x + i, 8 * y + j);
                worst = std::max(worst, std::abs(out.at(p, x, y) - (sum + 32) / 64));
            }
        EXPECT_LE(worst, 1) << "plane " << p;
    }
}
