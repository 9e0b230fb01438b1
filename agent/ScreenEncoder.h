#pragma once
// The agent's own encoder, for phones whose screen recorder cannot write H.264 to a pipe (before
// Android 5) or fails: screencap pictures are made smaller by whole-pixel boxes, turned into I420
// and encoded with x264 (superfast, zero latency, baseline, SPS and PPS before every key frame).
#include <cstdint>
#include <string>
#include <vector>

struct x264_t;

namespace zv::agent {

// A screencap picture: rows of width pixels, no padding, in one of the phone's pixel formats.
struct RawPicture {
    int width = 0, height = 0, format = 0;
    const uint8_t* pixels = nullptr;
    int bytesPerPixel() const;
};

// screencap's output: a header of width, height and format (and, from Android 8, a colour space)
// as 32-bit little-endian words, then the pixels. False when the bytes are not such a picture.
bool parseScreencap(const std::string& bytes, RawPicture* picture);

// Box-averages the picture down by `factor` in each direction into I420 (BT.601, video range).
// The output is (width / factor) x (height / factor), each rounded down to even.
void pictureToI420(const RawPicture& picture, int factor, std::vector<uint8_t>* i420, int* width, int* height);

class ScreenEncoder {
  public:
    ScreenEncoder() = default;
    ~ScreenEncoder();
    ScreenEncoder(const ScreenEncoder&) = delete;
    ScreenEncoder& operator=(const ScreenEncoder&) = delete;

    bool open(int width, int height, int fps, std::string* error);
    // One I420 picture of the opened size in, one access unit out (empty when x264 held it).
    bool encode(const uint8_t* i420, std::vector<uint8_t>* unit, bool* keyframe, std::string* error);

  private:
    x264_t* encoder_ = nullptr;
    int width_ = 0, height_ = 0;
    int64_t pts_ = 0;
};

}  // namespace zv::agent
