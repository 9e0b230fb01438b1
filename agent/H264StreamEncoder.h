#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct x264_t;

namespace zv {

// Turns screen pictures (32-bit B, G, R, X rows) into H.264 access units for the live stream:
// libyuv converts to I420, x264 encodes with the superfast preset, zero-latency tuning and the
// baseline profile, so every picture in gives one Annex-B access unit out at once, with no
// B-frames. SPS and PPS travel in the stream before every key frame, the first one included.
class H264StreamEncoder {
  public:
    H264StreamEncoder() = default;
    ~H264StreamEncoder();
    H264StreamEncoder(const H264StreamEncoder&) = delete;
    H264StreamEncoder& operator=(const H264StreamEncoder&) = delete;

    // width and height must be even and at least 2 (I420 halves both for the chroma planes).
    bool open(int width, int height, int fps, std::string* error);
    // Encodes the top-left width x height part of the picture. *accessUnit receives the encoded
    // bytes (empty when the encoder gave nothing for this picture); *keyframe tells an IDR picture.
    bool encode(const uint8_t* bgrx, int stride, std::vector<uint8_t>* accessUnit, bool* keyframe,
                std::string* error);

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int64_t pts_ = 0;
    std::vector<uint8_t> yuv_;
};

}  // namespace zv
