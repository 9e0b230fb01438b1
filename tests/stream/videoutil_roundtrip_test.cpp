// Pictures of known colours encoded with our encoder and decoded with our decoder.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <thread>

#include "agent/AgentProtocol.h"
#include "stream/PictureScaler.h"
#include "stream/VideoUtil.h"
#include "tests/stream/codec_test_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

using zvtest::Bytes;
using zvtest::Rgb;

namespace {

// Colour error allowed after encoding at quantizer 35 to 45 and back.
constexpr int kTolerance = 16;

// Each access unit of a low-delay stream gives its own picture in the same call.
std::vector<Bytes> decodeAll(int w, int h, const std::vector<Bytes>& packets, zv::VideoUtil& dec) {
    std::vector<Bytes> pictures;
    Bytes out(static_cast<size_t>(w) * h * 4);
    for (const Bytes& p : packets) {
        int n = dec.DecodeWithIn(p.data(), static_cast<int>(p.size()), out.data(), out.size());
        EXPECT_EQ(n, w * h * 4);
        if (n > 0) pictures.push_back(out);
    }
    return pictures;
}

// Solid pictures of eight colours, encoded one packet each.
constexpr int kSolidW = 64, kSolidH = 48;
const std::vector<Rgb> kSolidColours = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},    {255, 255, 255},
                                        {0, 0, 0},   {128, 128, 128}, {250, 200, 40}, {20, 120, 220}};
const std::vector<Bytes>& solidPackets() {
    static const std::vector<Bytes> packets = [] {
        std::vector<Bytes> pictures;
        for (const Rgb& c : kSolidColours) pictures.push_back(zvtest::solidPicture(kSolidW, kSolidH, c));
        return zvtest::encodePictures(kSolidW, kSolidH, pictures);
    }();
    return packets;
}

}  // namespace

TEST(VideoUtilRoundTrip, SolidColoursComeBack) {
    const int w = kSolidW, h = kSolidH;
    const std::vector<Rgb>& colours = kSolidColours;
    const std::vector<Bytes>& packets = solidPackets();
    ASSERT_EQ(packets.size(), colours.size());  // zero latency: one packet per picture

    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    EXPECT_TRUE(dec.flag());
    std::vector<Bytes> decoded = decodeAll(w, h, packets, dec);
    ASSERT_EQ(decoded.size(), colours.size());
    EXPECT_EQ(dec.decodedWidth(), w);
    EXPECT_EQ(dec.decodedHeight(), h);
    for (size_t i = 0; i < colours.size(); ++i) {
        for (auto [x, y] : {std::pair{0, 0}, std::pair{w - 1, h - 1}, std::pair{w / 2, h / 2}}) {
            const uint8_t* px = zvtest::pixelAt(decoded[i], w, x, y);
            EXPECT_LE(zvtest::colourDistance(px, colours[i]), kTolerance)
                << "colour " << i << " at " << x << "," << y;
            EXPECT_EQ(px[3], 255);
        }
    }
    dec.DecodeEnd();
    EXPECT_FALSE(dec.flag());
}

TEST(VideoUtilRoundTrip, QuadrantsKeepTheirPlaceAtPhoneSize) {
    // 720x1280: the decoded picture is the packed size, 3,686,400 bytes.
    const int w = 720, h = 1280;
    const std::array<Rgb, 4> q = {Rgb{230, 30, 30}, Rgb{30, 230, 30}, Rgb{30, 30, 230}, Rgb{240, 240, 240}};
    std::vector<Bytes> packets = zvtest::encodePictures(w, h, {zvtest::quadrantPicture(w, h, q)});
    ASSERT_EQ(packets.size(), 1u);

    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    Bytes out(29491200);  // the stream client's picture buffer
    int n = dec.DecodeWithIn(packets[0].data(), static_cast<int>(packets[0].size()), out.data(), out.size());
    ASSERT_EQ(n, 3686400);
    for (int i = 0; i < 4; ++i) {
        int x = (i % 2) * w / 2 + w / 4, y = (i / 2) * h / 2 + h / 4;
        EXPECT_LE(zvtest::colourDistance(zvtest::pixelAt(out, w, x, y), q[i]), kTolerance)
            << "quadrant " << i;
    }
}

TEST(VideoUtilRoundTrip, ParameterSetsAloneGiveNoPicture) {
    const int w = 64, h = 64;
    std::vector<Bytes> packets = zvtest::encodePictures(w, h, {zvtest::solidPicture(w, h, {200, 100, 50})});
    ASSERT_EQ(packets.size(), 1u);
    // The keyframe holds SPS and PPS first; cut it into parameter sets and the rest.
    Bytes paramSets, rest;
    for (const zvtest::Nal& nal : zvtest::splitNals(packets[0])) {
        Bytes& to = (nal.type == 7 || nal.type == 8) ? paramSets : rest;
        to.insert(to.end(), nal.bytes.begin(), nal.bytes.end());
    }
    ASSERT_FALSE(paramSets.empty());
    ASSERT_FALSE(rest.empty());

    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    Bytes out(w * h * 4, 0xAB);
    EXPECT_EQ(dec.DecodeWithIn(paramSets.data(), static_cast<int>(paramSets.size()), out.data(), out.size()),
              0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
    EXPECT_EQ(dec.decodedWidth(), 0);
    // The slice that follows decodes with the parameter sets already taken in.
    EXPECT_EQ(dec.DecodeWithIn(rest.data(), static_cast<int>(rest.size()), out.data(), out.size()),
              w * h * 4);
    EXPECT_LE(zvtest::colourDistance(zvtest::pixelAt(out, w, 10, 10), {200, 100, 50}), kTolerance);
}

TEST(VideoUtilRoundTrip, EmptyUnitNeitherDecodesNorEndsTheStream) {
    const int w = 32, h = 32;
    std::vector<Bytes> packets = zvtest::encodePictures(
        w, h, {zvtest::solidPicture(w, h, {255, 0, 0}), zvtest::solidPicture(w, h, {0, 0, 255})});
    ASSERT_EQ(packets.size(), 2u);
    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    Bytes out(w * h * 4);
    EXPECT_EQ(
        dec.DecodeWithIn(packets[0].data(), static_cast<int>(packets[0].size()), out.data(), out.size()),
        w * h * 4);
    EXPECT_EQ(dec.DecodeWithIn(packets[1].data(), 0, out.data(), out.size()), 0);
    EXPECT_EQ(dec.DecodeWithIn(nullptr, 100, out.data(), out.size()), 0);
    // Garbage is refused or skipped, and the stream goes on.
    Bytes garbage = {0, 0, 0, 1, 0x65, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_LE(dec.DecodeWithIn(garbage.data(), static_cast<int>(garbage.size()), out.data(), out.size()), 0);
    EXPECT_EQ(
        dec.DecodeWithIn(packets[1].data(), static_cast<int>(packets[1].size()), out.data(), out.size()),
        w * h * 4);
    EXPECT_LE(zvtest::colourDistance(zvtest::pixelAt(out, w, 16, 16), {0, 0, 255}), kTolerance);
}

namespace {
// A pixel of a scaled picture (bytes B, G, R, 255) as R, G, B, A.
std::array<uint8_t, 4> scaledPixel(const zv::ScreenFrame& f, int x, int y) {
    const uint8_t* px = zvtest::pixelAt(f.scaled().pixels->data(), f.scaled().width, x, y);
    return {px[2], px[1], px[0], px[3]};
}
}  // namespace

TEST(VideoUtilRoundTrip, FramesCarryThePictureAndACopyAtThePaintedSize) {
    const int w = 720, h = 1280;
    const std::array<Rgb, 4> q = {Rgb{230, 30, 30}, Rgb{30, 230, 30}, Rgb{30, 30, 230}, Rgb{240, 240, 240}};
    std::vector<Bytes> packets = zvtest::encodePictures(w, h, {zvtest::quadrantPicture(w, h, q)});
    ASSERT_EQ(packets.size(), 1u);
    Bytes packed(size_t(w) * h * 4);
    {
        zv::VideoUtil dec;
        ASSERT_TRUE(dec.DecodeInitWidth(w, h));
        ASSERT_EQ(dec.DecodeWithIn(packets[0].data(), int(packets[0].size()), packed.data(), packed.size()),
                  int(packed.size()));
    }
    struct Case {
        int paintW, paintH;
    };
    for (const Case& c : {Case{252, 440}, Case{720, 1280}, Case{1000, 1800}, Case{0, 0}}) {
        zv::VideoUtil dec;
        ASSERT_TRUE(dec.DecodeInitWidth(w, h));
        int status = -1;
        auto frame = dec.DecodeFrame(packets[0].data(), int(packets[0].size()), c.paintW, c.paintH, &status);
        ASSERT_TRUE(frame) << c.paintW;
        EXPECT_EQ(status, 1);
        EXPECT_EQ(frame->width(), w);
        EXPECT_EQ(frame->height(), h);
        EXPECT_EQ(frame->size(), packed.size());
        // The stream-size picture is exactly what the packed decode gives.
        EXPECT_EQ(0, std::memcmp(frame->data(), packed.data(), packed.size())) << c.paintW;
        if (c.paintW == 0) {
            EXPECT_FALSE(frame->scaled());
            continue;
        }
        ASSERT_TRUE(frame->scaled());
        EXPECT_EQ(frame->scaled().width, c.paintW);
        EXPECT_EQ(frame->scaled().height, c.paintH);
        for (int i = 0; i < 4; ++i) {
            const int x = (i % 2) * c.paintW / 2 + c.paintW / 4, y = (i / 2) * c.paintH / 2 + c.paintH / 4;
            const auto px = scaledPixel(*frame, x, y);
            EXPECT_LE(zvtest::colourDistance(px.data(), q[i]), kTolerance) << c.paintW << " quadrant " << i;
            EXPECT_EQ(px[3], 255);
        }
    }
}

TEST(VideoUtilRoundTrip, HeldFramesKeepTheirPicturesWhileDecodingGoesOn) {
    const int w = kSolidW, h = kSolidH;
    const std::vector<Rgb>& colours = kSolidColours;
    const std::vector<Bytes>& packets = solidPackets();
    ASSERT_EQ(packets.size(), colours.size());

    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    std::vector<std::shared_ptr<const zv::ScreenFrame>> held;
    // Every other frame is let go at once: its buffers go back and serve later frames.
    for (size_t i = 0; i < packets.size(); ++i) {
        auto f = dec.DecodeFrame(packets[i].data(), int(packets[i].size()), 16, 12);
        ASSERT_TRUE(f);
        if (i % 2 == 0) held.push_back(f);
    }
    dec.DecodeEnd();  // frames outlive their decoder too
    for (size_t k = 0; k < held.size(); ++k) {
        const Rgb& c = colours[2 * k];
        EXPECT_LE(zvtest::colourDistance(zvtest::pixelAt(held[k]->data(), w, w / 2, h / 2), c), kTolerance)
            << k;
        EXPECT_LE(zvtest::colourDistance(scaledPixel(*held[k], 8, 6).data(), c), kTolerance) << k;
    }
}

namespace {
// What the agent sends once a second while its phone's screen stands still.
const Bytes kKeepAlive(std::begin(zv::agent::kKeepAliveUnit), std::end(zv::agent::kKeepAliveUnit));

std::atomic<int> g_codecErrors{0};
void countCodecErrors(void*, int level, const char*, va_list) {
    if (level <= AV_LOG_ERROR) ++g_codecErrors;
}
}  // namespace

// While a phone's screen stands still its agent sends, once a second, an access unit that holds
// only an access unit delimiter. It gives no picture and no error (not even in the codec's log,
// which the application keeps: one line a second for every still phone), and the stream goes on.
TEST(VideoUtilRoundTrip, KeepAliveUnitsGiveNoPictureAndLeaveTheStreamWhole) {
    const int w = kSolidW, h = kSolidH;
    const std::vector<Bytes>& packets = solidPackets();
    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    g_codecErrors = 0;
    av_log_set_callback(countCodecErrors);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(dec.DecodeFrame(packets[i].data(), int(packets[i].size()), 16, 12));
        for (int k = 0; k < 2; ++k) {
            int status = -1;
            EXPECT_EQ(dec.DecodeFrame(kKeepAlive.data(), int(kKeepAlive.size()), 16, 12, &status), nullptr);
            EXPECT_EQ(status, 0) << "after picture " << i;
        }
    }
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(g_codecErrors.load(), 0);
    auto next = dec.DecodeFrame(packets[3].data(), int(packets[3].size()), 16, 12);
    ASSERT_TRUE(next);
    EXPECT_LE(zvtest::colourDistance(zvtest::pixelAt(next->data(), w, w / 2, h / 2), kSolidColours[3]),
              kTolerance);
}

// Pictures that piled up (a painter behind) leave buffers in the stream's pools for a while. A
// screen that then stands still sends no picture that could take them, only keep-alives: those
// let them go, so a phone left still for an hour holds no more than a phone streaming.
TEST(VideoUtilRoundTrip, KeepAlivesLetTheBuffersOfAPileUpGo) {
    using namespace std::chrono_literals;
    const int w = kSolidW, h = kSolidH;
    const std::vector<Bytes>& packets = solidPackets();
    zv::VideoUtil dec(50ms);
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    {
        std::vector<std::shared_ptr<const zv::ScreenFrame>> piled;
        for (const Bytes& p : packets) piled.push_back(dec.DecodeFrame(p.data(), int(p.size()), 16, 12));
        for (const auto& f : piled) ASSERT_TRUE(f && f->data());
    }
    const size_t piledUp = dec.spareBytes();
    ASSERT_GT(piledUp, 0u);
    // Keep-alives a tenth of a second apart, until the pools have let the pile-up go.
    size_t spare = piledUp;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         spare > piledUp / 4 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(dec.DecodeFrame(kKeepAlive.data(), int(kKeepAlive.size()), 16, 12), nullptr);
        spare = dec.spareBytes();
    }
    EXPECT_LE(spare, piledUp / 4);
}

// The painter's picture is made while the decoder finishes rows, and must be the very picture
// that comes out: the same bytes as scaling the decoded picture whole, frame after frame, while
// a bar moves down a still background (only some rows change) and decoder buffers are reused.
TEST(VideoUtilRoundTrip, PaintedPictureIsTheDecodedPictureScaledWhole) {
    const int w = 720, h = 1280, pw = 252, ph = 440;
    std::vector<Bytes> pictures;
    for (int f = 0; f < 8; ++f) {
        Bytes p = zvtest::solidPicture(w, h, {40, 90, 160});
        const int top = (f * 157) % (h - 64);
        for (int y = top; y < top + 64; ++y)
            for (int x = 0; x < w; ++x) std::memcpy(&p[(size_t(y) * w + x) * 4], "\xF0\xE0\x20\xFF", 4);
        pictures.push_back(std::move(p));
    }
    const std::vector<Bytes> packets = zvtest::encodePictures(w, h, pictures);
    ASSERT_EQ(packets.size(), pictures.size());

    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(w, h));
    zv::DecodeFrames ref;
    ASSERT_TRUE(zv::h264DecoderOpen(AV_CODEC_ID_H264, w, h, &ref));
    zv::PictureScaler scaler;
    const int strides[3] = {zv::PictureScaler::rowStride(pw), zv::PictureScaler::rowStride(pw / 2),
                            zv::PictureScaler::rowStride(pw / 2)};
    Bytes planes(size_t(strides[0]) * ph + 2 * size_t(strides[1]) * (ph / 2)), want(size_t(pw) * ph * 4);
    uint8_t* const dst[3] = {planes.data(), planes.data() + size_t(strides[0]) * ph,
                             planes.data() + size_t(strides[0]) * ph + size_t(strides[1]) * (ph / 2)};
    for (size_t i = 0; i < packets.size(); ++i) {
        auto frame = dec.DecodeFrame(packets[i].data(), int(packets[i].size()), pw, ph);
        ASSERT_TRUE(frame && frame->scaled()) << i;
        ASSERT_EQ(zv::h264ReceivePicture(&ref, packets[i].data(), int(packets[i].size())), 1) << i;
        scaler.scaleI420(ref.avFrame->data, ref.avFrame->linesize, w, h, dst, strides, pw, ph);
        libyuv::I420ToARGB(dst[0], strides[0], dst[1], strides[1], dst[2], strides[2], want.data(), pw * 4,
                           pw, ph);
        av_frame_unref(ref.avFrame);
        EXPECT_EQ(0, std::memcmp(frame->scaled().pixels->data(), want.data(), want.size()))
            << "picture " << i;
    }
    zv::h264DecoderClose(&ref);
}
