#pragma once
// H.264 decoding and encoding over libavcodec, with the pixel conversions over libyuv.
// Pictures enter and leave as packed 32-bit pixels, bytes R, G, B, A; the codecs work on
// contiguous I420 (Y plane, then U, then V, no gaps).
#include <cstddef>
#include <cstdint>
#include <mutex>

struct AVCodecContext;
struct AVFrame;

namespace zv {

// One decoder or one encoder: its codec context and its frame.
struct DecodeFrames {
    AVCodecContext* avCodecContext = nullptr;
    AVFrame* avFrame = nullptr;
};

// Size of the contiguous I420 layout of a w x h picture.
size_t i420BufferSize(int w, int h);

// Opens an H.264 decoder. Returns false (with the message on standard error) when it cannot;
// the frames are then left empty.
bool h264DecoderOpen(int codecId, int width, int height, DecodeFrames* out);
// Decodes one access unit into `out` (packed R,G,B,A). `yuv` holds `yuvCapacity` bytes and
// `outCapacity` bounds what may be written to `out`. Returns w*h*4 of the decoded picture,
// 0 when no picture came out, or a negative library error code.
int h264DecodeFrame(DecodeFrames* frames, uint8_t* yuv, size_t yuvCapacity, const uint8_t* in, int inLength,
                    uint8_t* out, size_t outCapacity, int* decodedWidth = nullptr, int* decodedHeight = nullptr);
void h264DecoderClose(DecodeFrames* frames);

// Returns the size of the picture buffer (>= 0) on success, -1 to -5 on failure.
int h264EncoderOpen(int codecId, int width, int height, int q, DecodeFrames* out);
// Returns the packet length, 0 when the encoder kept the picture back, or -1.
int h264EncodeFrame(DecodeFrames* frames, const uint8_t* i420, uint8_t* out);
int h264EncodeRgb(DecodeFrames* frames, const uint8_t* packed, uint8_t* i420, uint8_t* out);
void h264EncoderClose(DecodeFrames* frames);

void i420ToAbgr(const uint8_t* i420, uint8_t* out, int w, int h);
size_t packedToI420(const uint8_t* packed, uint8_t* i420, int w, int h);
void splitI420Planes(const uint8_t* i420, uint8_t* const planes[3], const int linesizes[3], int w, int h);
void joinI420Planes(const uint8_t* const planes[3], const int linesizes[3], int w, int h, uint8_t* i420);

class VideoUtil {
public:
    VideoUtil();
    ~VideoUtil();
    VideoUtil(const VideoUtil&) = delete;
    VideoUtil& operator=(const VideoUtil&) = delete;

    // Opens the decoder for a stream of that size. Returns false when it could not be opened
    // (the stream is then failed by its caller; the process goes on).
    bool DecodeInitWidth(int width, int height);
    // Decodes one access unit into `out`, which holds `outCapacity` bytes. Returns w*h*4 of the
    // decoded picture, 0 when no picture came (or it does not fit `out`), or a negative code.
    int DecodeWithIn(const uint8_t* in, int length, uint8_t* out, size_t outCapacity);
    void DecodeEnd();
    // Size of the last decoded picture.
    int decodedWidth() const { return decodedWidth_; }
    int decodedHeight() const { return decodedHeight_; }

    int EncodeInitWidth(int width, int height);  // always 1
    int EncodeRgb(const uint8_t* packed, int length, uint8_t* out);
    void encodeEnd();

    bool flag() const { return flag_; }

private:
    bool flag_ = false;
    uint8_t* YUV = nullptr;
    size_t yuvSize_ = 0;
    uint8_t* enYUV = nullptr;
    DecodeFrames deFrame;
    DecodeFrames enFrame;
    int decodedWidth_ = 0;
    int decodedHeight_ = 0;
};

// Opening and closing codecs are serialised across the whole process.
std::mutex& codecOpenCloseMutex();

}  // namespace zv
