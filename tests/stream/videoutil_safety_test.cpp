// Misuse and surprises: unopened objects, failed opens, pictures that differ from the stream
// header, buffers that are too small, and several decoders at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "stream/VideoUtil.h"
#include "tests/stream/codec_test_pictures.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

using zvtest::Bytes;
using zvtest::Rgb;

namespace {

constexpr uint8_t kGuard = 0xEE;
const std::array<Rgb, 4> kQuadrants = {Rgb{230, 30, 30}, Rgb{30, 230, 30}, Rgb{30, 30, 230},
                                       Rgb{240, 240, 240}};

// From 0 it shows that a buffer is wholly untouched; from the picture's byte count it checks only
// the tail behind the picture. The offset must not pass the end of the buffer, as nothing here
// checks it.
bool guardIntact(const Bytes& b, size_t from) {
    return std::all_of(b.begin() + static_cast<ptrdiff_t>(from), b.end(),
                       [](uint8_t x) { return x == kGuard; });
}

Bytes quadrantPacket(int w, int h) {
    std::vector<Bytes> packets = zvtest::encodePictures(w, h, {zvtest::quadrantPicture(w, h, kQuadrants)});
    return packets.empty() ? Bytes{} : packets[0];
}

// The capacity is passed apart from out.size(), so a test can offer less room than the buffer has
// and then look for writes past the offer.
int decode(zv::VideoUtil& dec, const Bytes& unit, Bytes& out, size_t capacity) {
    return dec.DecodeWithIn(unit.data(), static_cast<int>(unit.size()), out.data(), capacity);
}

}  // namespace

TEST(VideoUtilSafety, UnopenedObjectsRefuseWorkQuietly) {
    zv::VideoUtil v;
    v.DecodeEnd();  // never opened: nothing happens
    v.DecodeEnd();
    v.encodeEnd();
    EXPECT_FALSE(v.flag());
    // A start code and one header byte: the unit is not empty, so a negative answer comes from the
    // unopened decoder and differs from the 0 an open one gives for an empty unit.
    Bytes in = {0, 0, 0, 1, 0x67}, out(64);
    EXPECT_LT(v.DecodeWithIn(in.data(), static_cast<int>(in.size()), out.data(), out.size()), 0);
    EXPECT_EQ(v.EncodeRgb(out.data(), static_cast<int>(out.size()), out.data(), out.size()), -1);
}

TEST(VideoUtilSafety, FailedOpensAreReportedAndTheProcessGoesOn) {
    zv::DecodeFrames frames;
    EXPECT_FALSE(zv::h264DecoderOpen(AV_CODEC_ID_NONE, 720, 1280, &frames));
    // A failed open has to leave both pointers null, because the same struct goes on to a close
    // and then to two encoder opens.
    EXPECT_EQ(frames.avCodecContext, nullptr);
    EXPECT_EQ(frames.avFrame, nullptr);
    zv::h264DecoderClose(&frames);  // closing what never opened is harmless

    EXPECT_EQ(zv::h264EncoderOpen(AV_CODEC_ID_NONE, 64, 64, 35, &frames), -1);
    EXPECT_EQ(zv::h264EncoderOpen(AV_CODEC_ID_H264, 0, 0, 35, &frames), -3);
    EXPECT_EQ(frames.avCodecContext, nullptr);

    // The object's encoder open still answers 1; encoding afterwards is an error, not a crash.
    zv::VideoUtil enc;
    EXPECT_EQ(enc.EncodeInitWidth(0, 0), 1);
    Bytes picture = zvtest::solidPicture(4, 4, {1, 2, 3}), out(1024);
    EXPECT_EQ(enc.EncodeRgb(picture.data(), static_cast<int>(picture.size()), out.data(), out.size()), -1);
}

TEST(VideoUtilSafety, EncoderRefusesShortPicturesAndSmallBuffers) {
    const int w = 64, h = 32;
    zv::VideoUtil enc;
    ASSERT_EQ(enc.EncodeInitWidth(w, h), 1);
    Bytes picture = zvtest::solidPicture(w, h, {90, 90, 90});
    // The buffer has 80 bytes, of which the second call offers 16. Checking the guard from 0 shows
    // that the refused calls wrote nothing, not even the first bytes of a packet.
    Bytes out(16 + 64, kGuard);
    EXPECT_EQ(enc.EncodeRgb(picture.data(), w * h * 4 - 1, out.data(), out.size()), -1);
    EXPECT_EQ(enc.EncodeRgb(picture.data(), w * h * 4, out.data(), 16), -1);  // a keyframe is longer than 16
    EXPECT_TRUE(guardIntact(out, 0));
    Bytes big(w * h * 4);
    EXPECT_GT(enc.EncodeRgb(picture.data(), w * h * 4, big.data(), big.size()), 0);
}

TEST(VideoUtilSafety, PresentationTimeStepsAfterEveryEncodeCall) {
    const int w = 64, h = 32;
    zv::DecodeFrames frames;
    ASSERT_GE(zv::h264EncoderOpen(AV_CODEC_ID_H264, w, h, 35, &frames), 0);
    Bytes i420(zv::i420BufferSize(w, h), 128), out(w * h * 4), tiny(4);
    EXPECT_EQ(frames.avFrame->pts, 0);
    EXPECT_GT(zv::h264EncodeFrame(&frames, i420.data(), out.data(), out.size()), 0);
    EXPECT_EQ(zv::h264EncodeFrame(&frames, i420.data(), tiny.data(), tiny.size()),
              -1);  // failed, still counted
    EXPECT_GT(zv::h264EncodeFrame(&frames, i420.data(), out.data(), out.size()), 0);
    // Each call moves pts by 90000 / 60 = 1500, so three calls end at 4500. If the failed one did
    // not count, this would be 3000.
    EXPECT_EQ(frames.avFrame->pts, 3 * 90000 / 60);  // three 60ths of a second
    zv::h264EncoderClose(&frames);
    EXPECT_EQ(frames.avFrame, nullptr);
    EXPECT_EQ(frames.avCodecContext, nullptr);
}

TEST(VideoUtilSafety, PictureHeldBackByTheEncoderIsNotAnError) {
    // Our encoder never holds pictures back (zero-latency tuning); an x264 encoder with its
    // default look-ahead does, and the encode call must then answer 0.
    const int w = 64, h = 32;
    zv::DecodeFrames frames;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr);
    frames.avCodecContext = avcodec_alloc_context3(codec);
    frames.avCodecContext->width = w;
    frames.avCodecContext->height = h;
    frames.avCodecContext->time_base = AVRational{1, 10};
    frames.avCodecContext->pix_fmt = AV_PIX_FMT_YUV420P;
    // One thread keeps frame threading from adding a delay that depends on the machine's cores.
    frames.avCodecContext->thread_count = 1;
    ASSERT_EQ(avcodec_open2(frames.avCodecContext, codec, nullptr), 0);
    frames.avFrame = av_frame_alloc();
    frames.avFrame->format = AV_PIX_FMT_YUV420P;
    frames.avFrame->width = w;
    frames.avFrame->height = h;
    frames.avFrame->pts = 0;
    ASSERT_GE(av_image_alloc(frames.avFrame->data, frames.avFrame->linesize, w, h, AV_PIX_FMT_YUV420P, 32),
              0);
    frames.avPacket = av_packet_alloc();

    Bytes i420(zv::i420BufferSize(w, h), 128), out(w * h * 4);
    // Three pictures are far fewer than x264 looks ahead by default, so no packet is ready yet in
    // any of these calls.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(zv::h264EncodeFrame(&frames, i420.data(), out.data(), out.size()), 0);
    // A call that yields no packet still counts its picture: with this time base pts rises by one
    // a call, from 0 to 3.
    EXPECT_EQ(frames.avFrame->pts, 3);
    zv::h264EncoderClose(&frames);
}

TEST(VideoUtilSafety, PictureLargerThanTheHeaderNeverOverflows) {
    // The stream says 720x1280 but its pictures are 1080x1920.
    Bytes unit = quadrantPacket(1080, 1920);
    ASSERT_FALSE(unit.empty());
    zv::VideoUtil dec;
    ASSERT_TRUE(dec.DecodeInitWidth(720, 1280));

    // 3,686,400 bytes are offered, while the 1080x1920 picture needs 8,294,400. The 4096 bytes
    // behind the offer would show an overrun.
    const size_t small = 720 * 1280 * 4;
    Bytes out(small + 4096, kGuard);
    int n = decode(dec, unit, out, small);
    // Too little room is answered by 0, not by a negative error, and no part of the picture is
    // written. The decoded size is recorded all the same.
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(guardIntact(out, 0));
    EXPECT_EQ(dec.decodedWidth(), 1080);
    EXPECT_EQ(dec.decodedHeight(), 1920);

    // With room enough the same decoder gives the whole picture (its I420 buffer grew).
    Bytes big(29491200 + 64, kGuard);
    ASSERT_EQ(decode(dec, unit, big, 29491200), 1080 * 1920 * 4);
    EXPECT_TRUE(guardIntact(big, 1080 * 1920 * 4));
    for (int i = 0; i < 4; ++i) {
        int x = (i % 2) * 540 + 270, y = (i / 2) * 960 + 480;
        EXPECT_LE(zvtest::colourDistance(zvtest::pixelAt(big, 1080, x, y), kQuadrants[i]), 16)
            << "quadrant " << i;
    }
}

TEST(VideoUtilSafety, PictureSizeIsTheStreamsNotTheHeaders) {
    Bytes unit = quadrantPacket(96, 64);
    ASSERT_FALSE(unit.empty());
    // A header larger than the picture, one with a negative width and one of zeros must all open,
    // because the size is taken from the decoded picture.
    for (auto [w, h] : {std::pair{1080, 1920}, std::pair{-5, 100000}, std::pair{0, 0}}) {
        zv::VideoUtil dec;
        ASSERT_TRUE(dec.DecodeInitWidth(w, h)) << w << "x" << h;
        Bytes out(96 * 64 * 4 + 64, kGuard);
        EXPECT_EQ(decode(dec, unit, out, 96 * 64 * 4), 96 * 64 * 4) << w << "x" << h;
        EXPECT_TRUE(guardIntact(out, 96 * 64 * 4));
        EXPECT_EQ(dec.decodedWidth(), 96);
        EXPECT_EQ(dec.decodedHeight(), 64);
    }
}

TEST(VideoUtilSafety, SeveralDecodersOpenDecodeAndCloseAtOnce) {
    const int w = 48, h = 32;
    std::vector<Bytes> packets = zvtest::encodePictures(
        w, h, {zvtest::solidPicture(w, h, {10, 200, 10}), zvtest::solidPicture(w, h, {200, 10, 10})});
    ASSERT_EQ(packets.size(), 2u);
    std::atomic<int> pictures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference holds because every thread is joined before these locals go away.
        // Each thread has its own decoder and output buffer.
        threads.emplace_back([&] {
            Bytes out(w * h * 4);
            for (int round = 0; round < 10; ++round) {
                zv::VideoUtil dec;
                // A failed open is passed over here but still shows, since its two pictures are
                // then missing from the total of 80.
                if (!dec.DecodeInitWidth(w, h)) continue;
                for (const Bytes& p : packets) pictures += decode(dec, p, out, out.size()) > 0 ? 1 : 0;
                dec.DecodeEnd();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(pictures.load(), 4 * 10 * 2);
}

TEST(VideoUtilSafety, OpensAndClosesWaitForTheProcessWideCodecLock) {
    // While another thread holds the lock no codec opens or closes; all go on once it is free.
    zv::VideoUtil openDecoder, openEncoder;
    // Both are opened before the lock is taken: this thread holds it below, and a std::mutex must
    // not be locked twice by one thread.
    ASSERT_TRUE(openDecoder.DecodeInitWidth(32, 32));
    openEncoder.EncodeInitWidth(32, 32);
    std::atomic<int> done{0};
    // Zero means that a thread has not published its id yet; threadAsleep keeps polling until it
    // has.
    std::array<std::atomic<pid_t>, 4> ids{};
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> held(zv::codecOpenCloseMutex());
        threads.emplace_back([&] {
            ids[0] = gettid();
            zv::VideoUtil v;
            v.DecodeInitWidth(32, 32);
            done++;
        });
        threads.emplace_back([&] {
            ids[1] = gettid();
            zv::DecodeFrames e;
            zv::h264EncoderOpen(AV_CODEC_ID_H264, 32, 32, 35, &e);
            done++;
            zv::h264EncoderClose(&e);
        });
        threads.emplace_back([&] {
            ids[2] = gettid();
            openDecoder.DecodeEnd();
            done++;
        });
        threads.emplace_back([&] {
            ids[3] = gettid();
            openEncoder.encodeEnd();
            done++;
        });
        // Each one asleep in its open or close: waiting for the lock.
        for (const auto& id : ids) EXPECT_TRUE(zvtest::threadAsleep(id));
        // Being asleep does not tell where a thread sleeps, so the count shows as well that none
        // got through.
        EXPECT_EQ(done.load(), 0);
    }
    // Joined only after the block has released the lock: inside it, this thread would wait for
    // threads that wait for the lock.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_FALSE(openDecoder.flag());
}

TEST(VideoUtilSafety, DecodeEndFromAnotherThreadWaitsForTheDecode) {
    // The stream's reader decodes while the window's thread ends the decoder.
    const int w = 320, h = 240;
    std::vector<Bytes> packets = zvtest::encodePictures(
        w, h, {zvtest::quadrantPicture(w, h, kQuadrants), zvtest::solidPicture(w, h, {40, 40, 40})});
    ASSERT_EQ(packets.size(), 2u);
    // The decoder is ended after at least 0, 1, 2 or 3 decoded pictures in turn (round % 4), so
    // the end falls at different points of the reader's loop. The stopped flag keeps the wait from
    // spinning on if the reader quits early.
    for (int round = 0; round < 20; ++round) {
        zv::VideoUtil dec;
        ASSERT_TRUE(dec.DecodeInitWidth(w, h));
        std::atomic<int> decoded{0};
        std::atomic<bool> stopped{false};
        std::thread reader([&] {
            Bytes out(w * h * 4);
            // Only a negative answer ends this loop. After DecodeEnd every decode must therefore
            // be refused, or the join below would never return.
            for (int i = 0;; ++i) {
                int n = decode(dec, packets[i % 2], out, out.size());
                if (n < 0) break;  // ended under us: refused, not crashed
                decoded += n > 0 ? 1 : 0;
            }
            stopped = true;
        });
        while (decoded.load() < round % 4 && !stopped.load()) std::this_thread::yield();
        dec.DecodeEnd();
        reader.join();
        EXPECT_FALSE(dec.flag());
    }
}

TEST(VideoUtilSafety, DestructorReleasesOpenCodecs) {
    // Under AddressSanitizer a leak here fails the run.
    auto v = std::make_unique<zv::VideoUtil>();
    // Neither DecodeEnd nor encodeEnd is called, so the destructor alone has to release the
    // decoder and the encoder.
    ASSERT_TRUE(v->DecodeInitWidth(32, 32));
    v->EncodeInitWidth(32, 32);
    v.reset();
    SUCCEED();
}
