#pragma once
// The moving picture the benchmarks encode: a phone-like screen.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace zvbench {

using Bytes = std::vector<uint8_t>;

// A phone-like moving picture: a list of cards with text-like stripes scrolling up by 8 pixels
// a frame, and a square moving across it.
inline void drawFrame(Bytes& picture, int w, int h, int frame) {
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

}  // namespace zvbench
