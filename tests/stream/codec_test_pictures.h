#pragma once
// Pictures and streams for the codec tests: packed R,G,B,A pictures of known colours, H.264
// streams made from them with our own encoder, and Annex-B splitting.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stream/VideoUtil.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zvtest {

// Keeps the encoder's statistics out of the test output; warnings and errors still show.
inline const bool kQuietCodecLog = (av_log_set_level(AV_LOG_WARNING), true);

using Rgb = std::array<uint8_t, 3>;
using Bytes = std::vector<uint8_t>;

inline Bytes solidPicture(int w, int h, Rgb c) {
    Bytes p(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < p.size(); i += 4) {
        p[i] = c[0];
        p[i + 1] = c[1];
        p[i + 2] = c[2];
        p[i + 3] = 255;
    }
    return p;
}

// Quadrants in the order top left, top right, bottom left, bottom right.
inline Bytes quadrantPicture(int w, int h, const std::array<Rgb, 4>& q) {
    Bytes p(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb& c = q[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
            uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
            px[0] = c[0];
            px[1] = c[1];
            px[2] = c[2];
            px[3] = 255;
        }
    }
    return p;
}

inline const uint8_t* pixelAt(const uint8_t* picture, int w, int x, int y) {
    return picture + (static_cast<size_t>(y) * w + x) * 4;
}
inline const uint8_t* pixelAt(const Bytes& picture, int w, int x, int y) { return pixelAt(picture.data(), w, x, y); }

// Largest difference of the R, G, B bytes of a pixel from a colour.
inline int colourDistance(const uint8_t* px, Rgb c) {
    int d = 0;
    for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(int{px[i]} - int{c[i]}));
    return d;
}

// Encodes each picture with a fresh encoder of that size; one packet per picture.
inline std::vector<Bytes> encodePictures(int w, int h, const std::vector<Bytes>& pictures) {
    zv::VideoUtil enc;
    enc.EncodeInitWidth(w, h);
    std::vector<Bytes> packets;
    Bytes out(static_cast<size_t>(w) * h * 4 + 4096);
    for (const Bytes& p : pictures) {
        int n = enc.EncodeRgb(p.data(), static_cast<int>(p.size()), out.data(), out.size());
        if (n > 0) packets.emplace_back(out.begin(), out.begin() + n);
    }
    enc.encodeEnd();
    return packets;
}

struct Nal {
    int type;
    Bytes bytes;  // with its start code
};

// Splits an Annex-B access unit at its start codes (00 00 01, or 00 00 00 01).
inline std::vector<Nal> splitNals(const Bytes& au) {
    std::vector<size_t> starts;  // start code offsets
    for (size_t i = 0; i + 2 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
        Bytes b(au.begin() + starts[k], au.begin() + end);
        size_t header = b[2] == 1 ? 3 : 4;
        nals.push_back({b.size() > header ? (b[header] & 0x1F) : -1, b});
    }
    return nals;
}

}  // namespace zvtest
