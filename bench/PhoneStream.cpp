/*
 * Draws a synthetic phone screen from nothing but a size and a time, encodes a run of such screens
 * with x264 and writes the resulting units to a file. Colours, letters and layout come from
 * integer hashes of card, letter and pixel numbers, so the same arguments give the same picture.
 * encodePhoneStream() steps the time by one frame, has drawPhoneScreen() fill an RGBA buffer,
 * converts that to I420 and collects the packets. The screen is drawn row by row, each row
 * belonging to one of four bands.
 */
#include "bench/PhoneStream.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace zvbench {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// Scrambles the bits of a number without losing any: each step can be undone, so different inputs
// give different results. Zero stays zero, which makes card 0's seed 0.
uint32_t mix(uint32_t a) {
    a ^= a >> 16;
    a *= 0x7feb352dU;
    a ^= a >> 15;
    a *= 0x846ca68bU;
    a ^= a >> 16;
    return a;
}
// The order of the arguments matters. The constant added to b keeps b = 0 from hashing to 0.
uint32_t mix2(uint32_t a, uint32_t b) { return mix(a * 0x9E3779B1U ^ mix(b + 0x632BE5ABU)); }

// One row of the picture being drawn.
struct Row {
    uint8_t* px;
    int w;
    // Paints the half-open span x0 to x1, clipped to the row, so callers may pass spans that reach
    // past either edge; an empty or reversed span paints nothing.
    void fill(int x0, int x1, Rgb c) const {
        x0 = std::max(x0, 0);
        x1 = std::min(x1, w);
        for (int x = x0; x < x1; ++x) {
            uint8_t* p = px + static_cast<size_t>(x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    }
};

// Glyph row `gy` (0..6) of a line of text-like glyphs, 5 x 7 dots of `cell` pixels each, 6 dots
// apart, words of 2 to 9 letters. `seed` chooses the line's letters.
void textRow(const Row& row, int x0, int xMax, int cell, int gy, uint32_t seed, int letters, Rgb c) {
    int k = 0;
    for (int i = 0; i < letters; ++i) {
        const uint32_t letter = mix2(seed, static_cast<uint32_t>(i));
        const int x = x0 + k * 6 * cell;
        // Text ends before the first glyph that would cross xMax, so no letter is cut in half.
        if (x + 5 * cell > xMax) break;
        ++k;
        if (letter % 7 == 0) continue;  // a space between words
        // The dots depend only on the letter's number (0 to 60) and the glyph row, so a letter has
        // the same shape wherever it appears. The low five bits are the row's five dots.
        const uint32_t bits = mix2(letter % 61, static_cast<uint32_t>(gy)) & 31;
        for (int b = 0; b < 5; ++b)
            if (bits >> b & 1) row.fill(x + b * cell, x + (b + 1) * cell, c);
    }
}

// Scroll position of the list in points: flings every 2.5 s that slow down to a crawl.
double scrollPoints(double t) {
    constexpr double kPeriod = 2.5, kDecay = 0.6, kStart = 2400, kCrawl = 40;
    // Distance covered tau seconds into a fling: the integral of a speed that starts at 2400
    // points a second and decays exponentially, plus a steady crawl of 40. A full 2.5 s period
    // covers about 1518 points.
    const auto flung = [&](double tau) {
        return kStart * kDecay * (1 - std::exp(-tau / kDecay)) + kCrawl * tau;
    };
    const double cycles = std::floor(t / kPeriod);
    // Whole periods add their full distance and flung(0) is 0, so the list doesn't jump when a new
    // fling starts.
    return cycles * flung(kPeriod) + flung(t - cycles * kPeriod);
}

}  // namespace

void drawPhoneScreen(Bytes& picture, int w, int h, double t) {
    picture.resize(static_cast<size_t>(w) * h * 4);
    const double s = w / 360.0;  // pixels a point
    const auto pt = [&](double points) { return static_cast<int>(std::lround(points * s)); };
    // For 1080 x 2340, s is 3: the status bar ends at row 72, the video at 680, and the navigation
    // bar starts at 2196.
    const int statusBottom = pt(24), videoBottom = statusBottom + pt(202.5), navTop = h - pt(48);

    static int sinTable[1024];
    // Filled once, on the first call. Entries run from 0 to 63, and the size is a power of two so
    // that an index can be wrapped with & 1023.
    static const bool tabled = [] {
        for (int i = 0; i < 1024; ++i)
            sinTable[i] = static_cast<int>(std::lround(31.5 + 31.5 * std::sin(i * 2 * M_PI / 1024)));
        return true;
    }();
    (void)tabled;

    // The video plays at 30 pictures a second.
    const int vf = static_cast<int>(std::floor(t * 30));
    struct Disc {
        double x, y, r;
        Rgb c;
    } discs[3];
    for (int i = 0; i < 3; ++i) {
        const double a = vf * (0.021 + 0.013 * i) + i * 2.1;
        // The centre's y counts from the top of the video, not of the screen, to match vy below.
        discs[i] = {w * (0.5 + 0.38 * std::sin(a)),
                    (videoBottom - statusBottom) * (0.5 + 0.35 * std::cos(a * 1.3)), double(pt(22 + 9 * i)),
                    Rgb{uint8_t(200 + 20 * i), uint8_t(90 + 60 * i), uint8_t(60 + 70 * i)}};
    }

    const int pitch = pt(104), gap = pt(8);
    // Rounded once for the whole picture, so all rows of the list move by the same number of
    // pixels.
    const int offset = pt(scrollPoints(t));
    const int titleCell = std::max(1, pt(2)), bodyCell = std::max(1, pt(1.5));
    for (int y = 0; y < h; ++y) {
        const Row row{picture.data() + static_cast<size_t>(y) * w * 4, w};
        if (y < statusBottom) {
            row.fill(0, w, Rgb{24, 24, 28});
            const int gy = (y - pt(7)) / bodyCell;
            if (y >= pt(7) && gy < 7) {
                textRow(row, pt(14), w, bodyCell, gy, 12, 5, Rgb{240, 240, 240});
                textRow(row, w - pt(70), w, bodyCell, gy, 99, 4, Rgb{240, 240, 240});
            }
        } else if (y < videoBottom) {
            const int vy = y - statusBottom;
            for (int x = 0; x < w; ++x) {
                const int u = static_cast<int>(x * 3 / s), v = static_cast<int>(vy * 3 / s);
                // Three waves drift at different speeds. The second index can be negative, and &
                // 1023 still wraps it into the table. The sum lies between 0 and 189.
                const int base = sinTable[(u + vf * 9) & 1023] + sinTable[(v * 2 - vf * 6) & 1023] +
                                 sinTable[((u + v) / 2 + vf * 13) & 1023];
                int r = 30 + base / 2, g = 50 + base / 3, b = 80 + base / 2;
                for (const Disc& d : discs) {
                    const double dx = x - d.x, dy = vy - d.y;
                    if (dx * dx + dy * dy < d.r * d.r) r = d.c.r, g = d.c.g, b = d.c.b;
                }
                // Grain of -3 to 4, the same for all three channels. It is keyed by pixel and
                // video picture, so it changes only when vf does, not on every frame of a 60 fps
                // stream.
                const int grain =
                    static_cast<int>(mix2(static_cast<uint32_t>(vy * w + x), static_cast<uint32_t>(vf)) & 7) -
                    3;
                uint8_t* p = row.px + static_cast<size_t>(x) * 4;
                p[0] = static_cast<uint8_t>(std::clamp(r + grain, 0, 255));
                p[1] = static_cast<uint8_t>(std::clamp(g + grain, 0, 255));
                p[2] = static_cast<uint8_t>(std::clamp(b + grain, 0, 255));
                p[3] = 255;
            }
        } else if (y < navTop) {
            // Row within the endless list. The time must not be negative, or the card number and
            // the remainder could be too.
            const int v = y - videoBottom + offset;
            const int card = v / pitch, cy = v % pitch;
            const uint32_t seed = mix(static_cast<uint32_t>(card));
            if (cy >= pitch - gap) {
                row.fill(0, w, Rgb{228, 228, 234});
                continue;
            }
            row.fill(0, w, Rgb{255, 255, 255});
            if (cy >= pt(12) && cy < pt(52)) {  // the avatar, a disc
                const int dy = cy - pt(32), rad = pt(20);
                // Half the disc's width on this row. At 1080 wide the radius is 60: the middle row
                // spans 48 to 168, and the top row, where dy is -60, is empty.
                const int half = static_cast<int>(std::sqrt(std::max(0, rad * rad - dy * dy)));
                row.fill(pt(36) - half, pt(36) + half,
                         Rgb{uint8_t(seed), uint8_t(seed >> 8), uint8_t(160 + (seed >> 16) % 90)});
            }
            const bool hasPicture = seed % 3 == 0;
            // Text stops short of the picture: at 1080 wide it ends by 816 and the picture starts
            // at 840.
            const int textEnd = hasPicture ? w - pt(88) : w - pt(16);
            if (hasPicture && cy >= pt(14) && cy < pt(78)) {  // a picture: a gradient
                const int x0 = w - pt(80);
                for (int x = x0; x < w - pt(16); ++x) {
                    const int gx = (x - x0) * 255 / pt(64), gy = (cy - pt(14)) * 255 / pt(64);
                    // The red sum is cut to 8 bits, so it can wrap from 255 to 0 partway across
                    // the gradient.
                    row.fill(x, x + 1,
                             Rgb{uint8_t((seed >> 4) + gx / 2), uint8_t(gy), uint8_t(255 - gx / 2)});
                }
            }
            const int titleTop = pt(14);
            // The first test is needed because integer division rounds towards zero: a row just
            // above the title would otherwise count as glyph row 0.
            if (cy >= titleTop && (cy - titleTop) / titleCell < 7)
                textRow(row, pt(68), textEnd, titleCell, (cy - titleTop) / titleCell, seed, 8 + seed % 12,
                        Rgb{20, 20, 24});
            const int lines = 2 + static_cast<int>(seed >> 5 & 1);
            for (int l = 0; l < lines; ++l) {
                const int top = pt(36 + 16 * l);
                // The seed is shifted so that each line has letters of its own. Lines ask for 20
                // to 49 letters, but at 1080 wide at most 20 fit beside a picture and 27 without
                // one.
                if (cy >= top && (cy - top) / bodyCell < 7)
                    textRow(row, pt(68), textEnd, bodyCell, (cy - top) / bodyCell, seed + 7 + l,
                            20 + mix(seed + l) % 30, Rgb{96, 96, 100});
            }
        } else {
            row.fill(0, w, Rgb{0, 0, 0});
            const int cy = y - navTop;
            if (cy >= pt(18) && cy < pt(30)) {
                // Three squares 12 points wide, centred at 1/6, 1/2 and 5/6 of the width.
                for (int i = 0; i < 3; ++i)
                    row.fill(w * (2 * i + 1) / 6 - pt(6), w * (2 * i + 1) / 6 + pt(6), Rgb{170, 170, 170});
            }
        }
    }
}

std::vector<Bytes> encodePhoneStream(const PhoneStreamOptions& o) {
    std::vector<Bytes> units;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const int fps = static_cast<int>(std::lround(o.fps));
    bool open = false;
    if (c && frame && packet) {
        c->width = o.width;
        c->height = o.height;
        c->time_base = AVRational{1, fps};
        c->framerate = AVRational{fps, 1};
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->gop_size = std::max(o.frames, 1);  // phones send a keyframe every 10 s or so
        c->max_b_frames = 0;
        c->bit_rate = o.bitRate;
        // The peak rate equals the average, with a buffer of half a second's bits: 4,000,000 at
        // the default rate.
        c->rc_max_rate = o.bitRate;
        c->rc_buffer_size = o.bitRate / 2;
        c->thread_count = 0;
        av_opt_set(c->priv_data, "preset", "veryfast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "profile", "main", 0);
        // One slice a picture (the encoder threads work on whole pictures), two reference pictures.
        av_opt_set(c->priv_data, "x264-params", "sliced-threads=0:ref=2:repeat-headers=1", 0);
        open = avcodec_open2(c, codec, nullptr) >= 0;
    }
    if (open) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = o.width;
        frame->height = o.height;
        // From here open also covers the frame's buffer, so a failed allocation takes the same
        // error path as an encoder that did not open.
        open = av_frame_get_buffer(frame, 64) >= 0;
    }
    if (!open) {
        std::fprintf(stderr, "PhoneStream: cannot open the x264 encoder\n");
    } else {
        Bytes picture;
        // Takes whatever packets are ready, possibly none, since encoding whole pictures in
        // parallel delays output. The bytes are copied because the packet is released for the next
        // one.
        const auto take = [&] {
            while (avcodec_receive_packet(c, packet) >= 0) {
                units.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        };
        for (int f = 0; f < o.frames; ++f) {
            drawPhoneScreen(picture, o.width, o.height, f / o.fps);
            // The encoder may still hold a reference to the last picture's buffer; this gives the
            // frame one that can be overwritten.
            if (av_frame_make_writable(frame) < 0) break;
            // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory, as
            // drawn above.
            libyuv::ABGRToI420(picture.data(), o.width * 4, frame->data[0], frame->linesize[0],
                               frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2],
                               o.width, o.height);
            frame->pts = f;
            if (avcodec_send_frame(c, frame) < 0) break;
            take();
        }
        // A null frame tells the encoder that no more input follows, so the last take() gets the
        // pictures it still holds. This also runs after an early break, and the units made so far
        // are returned.
        avcodec_send_frame(c, nullptr);
        take();
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return units;
}

bool writeUnits(const std::string& path, const std::vector<Bytes>& units) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const Bytes& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        // Shifts fix the byte order whatever the machine's: a length of 70000 is written as 70 11
        // 01 00 in hex.
        const unsigned char le[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        file.write(reinterpret_cast<const char*>(le), 4);
        file.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
    // Stream errors stick, so a failed open or an earlier failed write still shows here. With no
    // units the file is empty and the result true.
    return static_cast<bool>(file);
}

}  // namespace zvbench
