// The contiguous I420 layout, the plane copies and the packed <-> I420 conversions.
#include <gtest/gtest.h>

#include <numeric>

#include "stream/VideoUtil.h"
#include "tests/stream/codec_test_pictures.h"

using zvtest::Bytes;
using zvtest::Rgb;

namespace {

constexpr uint8_t kGuard = 0xEE;

bool allGuard(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == kGuard; });
}

}  // namespace

TEST(CodecConversion, I420SizeOfCommonAndOddPictures) {
    struct Case {
        int w, h;
        size_t size;
    };
    for (Case c : {Case{720, 1280, 1382400}, Case{1080, 2340, 3790800}, Case{5, 3, 27}, Case{1, 1, 3},
                   Case{2, 2, 6}, Case{0, 10, 0}, Case{-4, 4, 0}}) {
        EXPECT_EQ(zv::i420BufferSize(c.w, c.h), c.size) << c.w << "x" << c.h;
    }
    // A 720x1280 packed picture is 3,686,400 bytes; its conversion fills exactly the I420 size.
    Bytes packed = zvtest::solidPicture(720, 1280, {10, 20, 30});
    EXPECT_EQ(packed.size(), 3686400u);
    Bytes i420(1382400 + 16, kGuard);
    EXPECT_EQ(zv::packedToI420(packed.data(), i420.data(), 720, 1280), 1382400u);
    EXPECT_TRUE(allGuard(i420.data() + 1382400, 16));
}

TEST(CodecConversion, OddSizedPlanesSplitAndJoinEveryRow) {
    // 5x3: Y 5x3 = 15 bytes, U and V 3x2 = 6 bytes each.
    const int w = 5, h = 3;
    Bytes contiguous(27);
    std::iota(contiguous.begin(), contiguous.end(), 1);
    // Frame planes with strides wider than the rows; the padding must stay untouched.
    const int linesizes[3] = {8, 4, 4};
    Bytes y(8 * 3, kGuard), u(4 * 2, kGuard), v(4 * 2, kGuard);
    uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    zv::splitI420Planes(contiguous.data(), planes, linesizes, w, h);
    for (int r = 0; r < 3; ++r) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(y[r * 8 + x], x < 5 ? contiguous[r * 5 + x] : kGuard) << "Y row " << r << " col " << x;
        }
    }
    for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(u[r * 4 + x], x < 3 ? contiguous[15 + r * 3 + x] : kGuard) << "U row " << r;
            EXPECT_EQ(v[r * 4 + x], x < 3 ? contiguous[21 + r * 3 + x] : kGuard) << "V row " << r;
        }
    }

    Bytes joined(27 + 8, kGuard);
    const uint8_t* cplanes[3] = {y.data(), u.data(), v.data()};
    zv::joinI420Planes(cplanes, linesizes, w, h, joined.data());
    EXPECT_TRUE(std::equal(contiguous.begin(), contiguous.end(), joined.begin()));
    EXPECT_TRUE(allGuard(joined.data() + 27, 8));

    // Nothing is copied for an empty picture.
    Bytes untouched(27, kGuard);
    zv::joinI420Planes(cplanes, linesizes, w, 0, untouched.data());
    zv::joinI420Planes(cplanes, linesizes, 0, h, untouched.data());
    EXPECT_TRUE(allGuard(untouched.data(), untouched.size()));
}

TEST(CodecConversion, OddSizedPictureConvertsEveryChromaRowAndColumn) {
    // 5x3 made of 2x2 blocks of one colour each (the last column and row are half blocks), so
    // that chroma subsampling keeps every colour and each chroma sample has its own colour.
    const int w = 5, h = 3;
    const Rgb colours[2][3] = {{{200, 30, 30}, {30, 200, 30}, {30, 30, 200}},
                               {{200, 200, 30}, {30, 200, 200}, {200, 30, 200}}};
    Bytes packed(w * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb& c = colours[y / 2][x / 2];
            uint8_t* px = &packed[(y * w + x) * 4];
            px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
        }
    }
    Bytes i420(27 + 8, kGuard);
    ASSERT_EQ(zv::packedToI420(packed.data(), i420.data(), w, h), 27u);
    EXPECT_TRUE(allGuard(i420.data() + 27, 8));

    // Each chroma sample equals that of a solid picture of its block's colour.
    for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 3; ++bx) {
            Bytes solid = zvtest::solidPicture(2, 2, colours[by][bx]);
            Bytes ref(6);
            zv::packedToI420(solid.data(), ref.data(), 2, 2);
            EXPECT_NEAR(i420[15 + by * 3 + bx], ref[4], 1) << "U " << bx << "," << by;
            EXPECT_NEAR(i420[21 + by * 3 + bx], ref[5], 1) << "V " << bx << "," << by;
        }
    }

    Bytes back(w * h * 4 + 16, kGuard);
    zv::i420ToAbgr(i420.data(), back.data(), w, h);
    EXPECT_TRUE(allGuard(back.data() + w * h * 4, 16));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* px = zvtest::pixelAt(back, w, x, y);
            EXPECT_LE(zvtest::colourDistance(px, colours[y / 2][x / 2]), 8) << "pixel " << x << "," << y;
            EXPECT_EQ(px[3], 255);
        }
    }
}

TEST(CodecConversion, PackedBytesAreRedGreenBlueAlpha) {
    Bytes red = zvtest::solidPicture(4, 4, {255, 0, 0});
    Bytes i420(zv::i420BufferSize(4, 4));
    zv::packedToI420(red.data(), i420.data(), 4, 4);
    Bytes back(4 * 4 * 4);
    zv::i420ToAbgr(i420.data(), back.data(), 4, 4);
    EXPECT_GT(back[0], 230);
    EXPECT_LT(back[1], 25);
    EXPECT_LT(back[2], 25);
    EXPECT_EQ(back[3], 255);
}
