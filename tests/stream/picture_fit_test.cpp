// Pictures of any size brought to a recording's size: proportions kept, centred on black.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/PictureFit.h"

namespace {

using Placement = zv::PictureFit::Placement;

// A picture whose left half is red and right half blue, R, G, B, A.
std::vector<uint8_t> halves(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
            px[0] = x < w / 2 ? 255 : 0;
            px[2] = x < w / 2 ? 0 : 255;
            px[3] = 255;
        }
    return p;
}

TEST(PictureFit, PlacesAPictureWholeAndCentred) {
    struct Case {
        int targetW, targetH, w, h;
        Placement expected;
    } cases[] = {
        {720, 1280, 720, 1280, {0, 0, 720, 1280}},    // its own size
        {720, 1280, 1280, 720, {0, 437, 720, 405}},   // turned: as wide as the recording
        {720, 1280, 1080, 1920, {0, 0, 720, 1280}},   // larger, same proportions
        {720, 1280, 1080, 2400, {72, 0, 576, 1280}},  // longer: as high as the recording
        {720, 1280, 360, 480, {0, 160, 720, 960}},    // smaller: made larger
        {720, 1280, 0, 480, {}},                      // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Placement p = zv::PictureFit(c.targetW, c.targetH).placementOf(c.w, c.h);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
    }
}

TEST(PictureFit, FitsPicturesOfAnotherSizeOnBlackAndPassesItsOwnSizeThrough) {
    zv::PictureFit fit(40, 80);
    std::vector<uint8_t> own = halves(40, 80);
    EXPECT_EQ(fit.fit(own.data(), 40, 80), own.data());
    EXPECT_EQ(fit.fit(nullptr, 40, 80), nullptr);

    // Turned: 80x40 becomes 40x20 in rows 30 to 49; above and below it black.
    for (int round = 0; round < 2; ++round) {  // the second one reuses the canvas
        std::vector<uint8_t> turned = halves(80, 40);
        const uint8_t* out = fit.fit(turned.data(), 80, 40);
        ASSERT_NE(out, nullptr);
        auto pixel = [&](int x, int y) { return out + (static_cast<size_t>(y) * 40 + x) * 4; };
        for (int y : {0, 29, 50, 79}) {
            EXPECT_EQ(pixel(20, y)[0], 0) << y;
            EXPECT_EQ(pixel(20, y)[2], 0) << y;
            EXPECT_EQ(pixel(20, y)[3], 255) << y;
        }
        for (int y : {31, 40, 48}) {
            EXPECT_GT(pixel(5, y)[0], 200) << y;   // red on the left
            EXPECT_GT(pixel(35, y)[2], 200) << y;  // blue on the right
        }
    }
    // A picture placed elsewhere leaves no trace of the one before.
    std::vector<uint8_t> wide = halves(80, 20);
    const uint8_t* out = fit.fit(wide.data(), 80, 20);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[(static_cast<size_t>(32) * 40 + 5) * 4], 0);  // row 32: black now
}

}  // namespace
