// The codec settings that live mirroring and recording rely on.
#include <gtest/gtest.h>

#include "stream/VideoUtil.h"
#include "tests/stream/codec_test_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace {

std::string privateOption(AVCodecContext* c, const char* name) {
    uint8_t* value = nullptr;
    if (av_opt_get(c->priv_data, name, 0, &value) < 0 || !value) return "";
    std::string s(reinterpret_cast<char*>(value));
    av_free(value);
    return s;
}

}  // namespace

TEST(CodecSettings, DecoderGivesOnePictureOutPerUnitIn) {
    zv::DecodeFrames d;
    ASSERT_TRUE(zv::h264DecoderOpen(AV_CODEC_ID_H264, 720, 1280, &d));
    EXPECT_EQ(d.avCodecContext->thread_count, 1);
    EXPECT_TRUE(d.avCodecContext->flags & AV_CODEC_FLAG_LOW_DELAY);
    EXPECT_TRUE(d.avCodecContext->flags2 & AV_CODEC_FLAG2_FAST);
    zv::h264DecoderClose(&d);
    EXPECT_EQ(d.avCodecContext, nullptr);
}

TEST(CodecSettings, EncoderFavoursSpeedAndSmallDelay) {
    zv::DecodeFrames e;
    ASSERT_GE(zv::h264EncoderOpen(AV_CODEC_ID_H264, 64, 32, 35, &e), 0);
    AVCodecContext* c = e.avCodecContext;
    EXPECT_STREQ(c->codec->name, "libx264");
    // A 90 kHz clock, which tells players no rate (1/10 made every recording 10 pictures a
    // second to them), and the phone's highest picture rate for the level.
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 90000);
    EXPECT_EQ(c->framerate.num, 60);
    EXPECT_EQ(c->framerate.den, 1);
    EXPECT_EQ(c->gop_size, 100);
    EXPECT_EQ(c->max_b_frames, 0);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(c->thread_count, 1);
    EXPECT_EQ(c->qmin, 35);
    EXPECT_EQ(c->qmax, 45);
    EXPECT_EQ(c->refs, 1);
    EXPECT_EQ(privateOption(c, "preset"), "superfast");
    EXPECT_EQ(privateOption(c, "tune"), "zerolatency");
    EXPECT_EQ(e.avFrame->width, 64);
    EXPECT_EQ(e.avFrame->height, 32);
    EXPECT_EQ(e.avFrame->format, AV_PIX_FMT_YUV420P);
    zv::h264EncoderClose(&e);
}

TEST(CodecSettings, FirstPacketCarriesItsParameterSetsInAnnexB) {
    // The decoder is opened without out-of-band parameter sets: they travel in the stream.
    std::vector<zvtest::Bytes> packets = zvtest::encodePictures(
        64, 32, {zvtest::solidPicture(64, 32, {1, 2, 3}), zvtest::solidPicture(64, 32, {4, 5, 6})});
    ASSERT_EQ(packets.size(), 2u);
    std::vector<int> types;
    for (const zvtest::Nal& n : zvtest::splitNals(packets[0])) types.push_back(n.type);
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
}
