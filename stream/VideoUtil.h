#pragma once
// H.264 decoding and encoding over libavcodec, with the pixel conversions over libyuv.
// Pictures enter and leave as packed 32-bit pixels, bytes R, G, B, A; the codecs work on
// contiguous I420 (Y plane, then U, then V, no gaps).
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "stream/PictureBufferPool.h"
#include "stream/PictureScaler.h"
#include "stream/ScreenFrame.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zv {

// One decoder or one encoder: its codec context, its frame and the packet it reuses.
struct DecodeFrames {
    AVCodecContext* avCodecContext = nullptr;
    AVFrame* avFrame = nullptr;
    AVPacket* avPacket = nullptr;
};

// What h264DecodeFrame returns for a picture that came out in a form this layer cannot convert
// (anything but 8-bit 4:2:0): AVERROR(ENOTSUP).
inline constexpr int kDecodeUnsupportedPicture = -ENOTSUP;

// Size of the contiguous I420 layout of a w x h picture (0 for an empty picture).
size_t i420BufferSize(int w, int h);

// Opens an H.264 decoder. Returns false (with the message on standard error) when it cannot;
// the frames are then left empty.
bool h264DecoderOpen(int codecId, int width, int height, DecodeFrames* out);
// Decodes one access unit into `out` (packed R,G,B,A). `yuv` is the decoder's contiguous I420
// picture; it grows when a decoded picture needs more. At most `outCapacity` bytes are written
// to `out`. Returns w*h*4 of the decoded picture, 0 when no picture came out (or it does not fit
// `out`), kDecodeUnsupportedPicture for a picture of another format, or a negative library
// error code. The decoded picture's size is stored in
// *decodedWidth / *decodedHeight (when given) whenever a picture came out.
int h264DecodeFrame(DecodeFrames* frames, std::vector<uint8_t>* yuv, const uint8_t* in, int inLength,
                    uint8_t* out, size_t outCapacity, int* decodedWidth = nullptr,
                    int* decodedHeight = nullptr);
// Decodes one access unit into frames->avFrame. Returns 1 when a picture came out (the caller
// takes it or unrefs it), 0 when none did, or a negative library error code.
int h264ReceivePicture(DecodeFrames* frames, const uint8_t* in, int inLength);
void h264DecoderClose(DecodeFrames* frames);

// Returns the size of the picture buffer (>= 0) on success, -1 to -5 on failure.
int h264EncoderOpen(int codecId, int width, int height, int q, DecodeFrames* out);
// Returns the packet length, 0 when the encoder kept the picture back, or -1 (also when the
// packet is longer than `outCapacity`; nothing is written then).
int h264EncodeFrame(DecodeFrames* frames, const uint8_t* i420, uint8_t* out, size_t outCapacity = SIZE_MAX);
int h264EncodeRgb(DecodeFrames* frames, const uint8_t* packed, uint8_t* i420, uint8_t* out,
                  size_t outCapacity = SIZE_MAX);
void h264EncoderClose(DecodeFrames* frames);

void i420ToAbgr(const uint8_t* i420, uint8_t* out, int w, int h);
// The same from three planes with their own strides.
void planesToAbgr(const uint8_t* const planes[3], const int linesizes[3], uint8_t* out, int w, int h);
size_t packedToI420(const uint8_t* packed, uint8_t* i420, int w, int h);
void splitI420Planes(const uint8_t* i420, uint8_t* const planes[3], const int linesizes[3], int w, int h);
void joinI420Planes(const uint8_t* const planes[3], const int linesizes[3], int w, int h, uint8_t* i420);

class VideoUtil {
  public:
    // `poolHold`: how long the buffers of a pile-up of pictures are kept after it, for the next
    // one (a painter that stays behind piles up again and again, within half a second at 30
    // pictures a second); a large phone's pile-up holds a hundred megabytes.
    explicit VideoUtil(PictureBufferPool::Clock::duration poolHold = std::chrono::milliseconds(500));
    ~VideoUtil();
    VideoUtil(const VideoUtil&) = delete;
    VideoUtil& operator=(const VideoUtil&) = delete;

    // Opens the decoder for a stream of that size. Returns false when it could not be opened
    // (the stream is then failed by its caller; the process goes on).
    bool DecodeInitWidth(int width, int height);
    // Decodes one access unit into `out`, which holds `outCapacity` bytes. Returns w*h*4 of the
    // decoded picture, 0 when no picture came (or it does not fit `out`), or a negative code.
    // May be called while another thread calls DecodeEnd: the end waits for the decode.
    int DecodeWithIn(const uint8_t* in, int length, uint8_t* out, size_t outCapacity);
    // Decodes one access unit into a frame for the frame list: the decoded picture in I420 (in a
    // buffer of this decoder's pool), and, when paintWidth x paintHeight is positive, the picture scaled to
    // that size in the painter's pixel format, in a buffer of this decoder's pool. Null when no
    // picture came out; *status (when given) is 1 for a picture, 0 for none,
    // kDecodeUnsupportedPicture for a picture of another form, another negative code on an error.
    // Same locking as DecodeWithIn.
    std::shared_ptr<const ScreenFrame> DecodeFrame(const uint8_t* in, int length, int paintWidth,
                                                   int paintHeight, int* status = nullptr);
    void DecodeEnd();
    // Bytes of picture buffers kept free for later pictures (for tests and benchmarks).
    size_t spareBytes() const;
    // Size of the last decoded picture (0 before the first one).
    int decodedWidth() const { return decodedWidth_; }
    int decodedHeight() const { return decodedHeight_; }

    int EncodeInitWidth(int width, int height);  // always 1
    // Encodes a packed picture of the encoder's size (`length` must cover it) into `out`.
    // Returns the packet length, 0 when the encoder kept the picture back, -1 on error
    // (encoder not open, picture too short, packet longer than `outCapacity`).
    int EncodeRgb(const uint8_t* packed, int length, uint8_t* out, size_t outCapacity = SIZE_MAX);
    void encodeEnd();

    bool flag() const { return flag_; }

  private:
    // The decoder's hooks (its opaque is this object): picture buffers from the stream's pool,
    // and rows of a picture that are final.
    static int pictureBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
    static void pictureBand(AVCodecContext* ctx, const AVFrame* picture, int* offsets, int top, int type,
                            int height);
    // Whether a picture of w x h gets a picture for the painter at paintWidth x paintHeight, and
    // whether that one is scaled (rather than converted as it is).
    static bool paintsAt(int w, int h, int paintWidth, int paintHeight);
    static bool scalesTo(int w, int h, int paintWidth, int paintHeight);
    // The planes a picture for the painter is scaled into.
    struct ScaledPlanes {
        uint8_t* planes[3];
        int strides[3];
    };
    ScaledPlanes scaledPlanes(int paintWidth, int paintHeight);

    std::mutex decodeMutex_;
    std::atomic<bool> flag_{false};
    std::vector<uint8_t> YUV;
    std::vector<uint8_t> enYUV;
    DecodeFrames deFrame;
    DecodeFrames enFrame;
    std::atomic<int> decodedWidth_{0};
    std::atomic<int> decodedHeight_{0};
    // Pictures handed on with their frames: the scaled ones and, when asked for, the packed ones.
    // A painter that keeps up holds one picture and finds one waiting while the next is made.
    std::shared_ptr<PictureBufferPool> scaledPool_;
    std::shared_ptr<PictureBufferPool> packedPool_;
    // The decoder's pictures (it keeps its reference pictures besides the frames that wait). It
    // takes the buffer of a picture before it lets go of the oldest reference: one free buffer
    // then goes round.
    std::shared_ptr<PictureBufferPool> i420Pool_;
    PictureScaler scaler_;
    int bandWidth_ = 0, bandHeight_ = 0;  // the painted size while a decode runs (0: none)
    std::vector<uint8_t> scaledYUV_;      // the scaler's I420 picture at the painted size
};

// Opening and closing codecs are serialised across the whole process.
std::mutex& codecOpenCloseMutex();

}  // namespace zv
