#include "stream/VideoUtil.h"

#include <libyuv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace zv {

namespace {

// Largest picture a stream header may have the decoder's buffer made for up front; a larger (or
// non-positive) size leaves the buffer to be sized by the first decoded picture.
constexpr int64_t kMaxPresetPixels = 4096 * 4096;

// The encoder's clock (ticks a second) and the picture rate it plans for.
constexpr int kEncoderClock = 90000;
constexpr int kEncoderFrameRate = 60;

int chromaWidth(int w) { return (w + 1) >> 1; }
int chromaHeight(int h) { return (h + 1) >> 1; }

// Copies `rows` rows of `width` bytes between two planes with their own strides.
void copyPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width, int rows) {
    for (int r = 0; r < rows; ++r) {
        std::memcpy(dst + static_cast<ptrdiff_t>(r) * dstStride, src + static_cast<ptrdiff_t>(r) * srcStride,
                    static_cast<size_t>(width));
    }
}

// The three plane starts of a contiguous I420 picture.
struct ContiguousPlanes {
    size_t y, u, v;
};

ContiguousPlanes contiguousPlanes(int w, int h) {
    size_t ySize = static_cast<size_t>(w) * h;
    size_t cSize = static_cast<size_t>(chromaWidth(w)) * chromaHeight(h);
    return {0, ySize, ySize + cSize};
}

void freeDecodeFrames(DecodeFrames* f) {
    avcodec_free_context(&f->avCodecContext);
    av_frame_free(&f->avFrame);
    av_packet_free(&f->avPacket);
}

// Whether an Annex-B unit holds a coded slice (NAL unit types 1 to 5). Units of parameter sets
// or supplemental information alone give no picture, and the decoder calls that invalid data.
bool hasSliceNal(const uint8_t* in, int length) {
    for (int i = 0; i + 3 < length; ++i) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            int type = in[i + 3] & 0x1F;
            if (type >= 1 && type <= 5) return true;
            i += 2;
        }
    }
    return false;
}

// Whether an Annex-B unit holds nothing but access unit delimiters (and filler): the keep-alive
// that an agent sends while its phone's screen stands still. Nothing in it is news to the
// decoder, which would only log an error for a unit without a picture.
bool onlyDelimiters(const uint8_t* in, int length) {
    bool any = false;
    for (int i = 0; i + 3 < length; ++i) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            const int type = in[i + 3] & 0x1F;
            if (type != 9 && type != 12) return false;
            any = true;
            i += 2;
        }
    }
    return any;
}

bool isI420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

// The decoder's picture buffers, taken from the stream's pool so
// that frames can keep the decoded pictures themselves: buffers the pool lets go of go back to the
// system, where the decoder's own pool would keep every picture it ever had out at once for as
// long as the stream lasts. Pictures of another form get the decoder's own buffers.
int pooledPictureBuffer(AVCodecContext* ctx, AVFrame* frame, int flags, PictureBufferPool* pool) {
    if (!pool || !isI420(frame->format) || frame->width <= 0 || frame->height <= 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);
    int w = frame->width, h = frame->height;
    int strideAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, strideAlign);
    constexpr int kAlign = 64;  // rows and planes start on 64 bytes, enough for every SIMD width
    int linesizes[4] = {};
    if (av_image_fill_linesizes(linesizes, static_cast<AVPixelFormat>(frame->format), FFALIGN(w, kAlign)) < 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);
    size_t offsets[3] = {}, total = 0;
    for (int i = 0; i < 3; ++i) {
        linesizes[i] = FFALIGN(linesizes[i], kAlign);
        offsets[i] = total;
        total += FFALIGN(static_cast<size_t>(linesizes[i]) * static_cast<size_t>(i == 0 ? h : (h + 1) / 2),
                         static_cast<size_t>(kAlign));
    }
    total += AV_INPUT_BUFFER_PADDING_SIZE + kAlign;  // the decoder may read a little past the end
    auto* held = new PictureBufferPool::Buffer(pool->take(total));
    uint8_t* base = (*held)->data();
    frame->buf[0] = av_buffer_create(
        base, total, [](void* opaque, uint8_t*) { delete static_cast<PictureBufferPool::Buffer*>(opaque); },
        held, 0);
    if (!frame->buf[0]) {
        delete held;
        return AVERROR(ENOMEM);
    }
    for (int i = 0; i < 3; ++i) {
        frame->data[i] = base + offsets[i];
        frame->linesize[i] = linesizes[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace

std::mutex& codecOpenCloseMutex() {
    static std::mutex mutex;
    return mutex;
}

size_t i420BufferSize(int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    return static_cast<size_t>(w) * h + static_cast<size_t>(chromaHeight(h)) * ((w + 1) & ~1);
}

// ---- conversions ----

void i420ToAbgr(const uint8_t* i420, uint8_t* out, int w, int h) {
    if (w <= 0 || h <= 0) return;
    ContiguousPlanes p = contiguousPlanes(w, h);
    const uint8_t* const planes[3] = {i420 + p.y, i420 + p.u, i420 + p.v};
    const int linesizes[3] = {w, chromaWidth(w), chromaWidth(w)};
    planesToAbgr(planes, linesizes, out, w, h);
}

void planesToAbgr(const uint8_t* const planes[3], const int linesizes[3], uint8_t* out, int w, int h) {
    if (w <= 0 || h <= 0) return;
    libyuv::ConvertFromI420(planes[0], linesizes[0], planes[1], linesizes[1], planes[2], linesizes[2], out,
                            4 * w, w, h, libyuv::FOURCC_ABGR);
}

size_t packedToI420(const uint8_t* packed, uint8_t* i420, int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    ContiguousPlanes p = contiguousPlanes(w, h);
    libyuv::ABGRToI420(packed, 4 * w, i420 + p.y, w, i420 + p.u, chromaWidth(w), i420 + p.v, chromaWidth(w),
                       w, h);
    return i420BufferSize(w, h);
}

void splitI420Planes(const uint8_t* i420, uint8_t* const planes[3], const int linesizes[3], int w, int h) {
    if (w <= 0 || h <= 0) return;
    ContiguousPlanes p = contiguousPlanes(w, h);
    copyPlane(i420 + p.y, w, planes[0], linesizes[0], w, h);
    copyPlane(i420 + p.u, chromaWidth(w), planes[1], linesizes[1], chromaWidth(w), chromaHeight(h));
    copyPlane(i420 + p.v, chromaWidth(w), planes[2], linesizes[2], chromaWidth(w), chromaHeight(h));
}

void joinI420Planes(const uint8_t* const planes[3], const int linesizes[3], int w, int h, uint8_t* i420) {
    if (w <= 0 || h <= 0) return;
    ContiguousPlanes p = contiguousPlanes(w, h);
    copyPlane(planes[0], linesizes[0], i420 + p.y, w, w, h);
    copyPlane(planes[1], linesizes[1], i420 + p.u, chromaWidth(w), chromaWidth(w), chromaHeight(h));
    copyPlane(planes[2], linesizes[2], i420 + p.v, chromaWidth(w), chromaWidth(w), chromaHeight(h));
}

// ---- decoder ----

bool h264DecoderOpen(int codecId, int width, int height, DecodeFrames* out) {
    *out = DecodeFrames{};
    std::lock_guard<std::mutex> lock(codecOpenCloseMutex());
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (!codec) {
        std::fputs("Codec not found\n", stderr);
        return false;
    }
    DecodeFrames f;
    f.avCodecContext = avcodec_alloc_context3(codec);
    if (!f.avCodecContext) {
        std::fputs("Could not allocate video codec context\n", stderr);
        return false;
    }
    f.avCodecContext->width = width;
    f.avCodecContext->height = height;
    // One picture out for every access unit in: no frame threads, no reordering delay.
    f.avCodecContext->thread_count = 1;
    f.avCodecContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
    f.avCodecContext->flags2 |= AV_CODEC_FLAG2_FAST;
    if (avcodec_open2(f.avCodecContext, codec, nullptr) < 0) {
        std::fputs("Could not open codec\n", stderr);
        freeDecodeFrames(&f);
        return false;
    }
    f.avFrame = av_frame_alloc();
    f.avPacket = av_packet_alloc();
    if (!f.avFrame || !f.avPacket) {
        std::fputs("Could not allocate video frame\n", stderr);
        freeDecodeFrames(&f);
        return false;
    }
    *out = f;
    return true;
}

int h264ReceivePicture(DecodeFrames* frames, const uint8_t* in, int inLength) {
    if (!frames || !frames->avCodecContext || !frames->avFrame || !frames->avPacket) {
        std::fputs("Decoder is not open\n", stderr);
        return AVERROR(EINVAL);
    }
    // An empty packet would tell the decoder the stream has ended; there is nothing to decode.
    if (!in || inLength <= 0) return 0;
    if (onlyDelimiters(in, inLength)) return 0;

    AVCodecContext* ctx = frames->avCodecContext;
    AVFrame* frame = frames->avFrame;
    AVPacket* pkt = frames->avPacket;
    // The packet borrows the caller's bytes; libavcodec copies them (with its padding) on send.
    pkt->data = const_cast<uint8_t*>(in);
    pkt->size = inLength;
    int ret = avcodec_send_packet(ctx, pkt);
    if (ret == AVERROR(EAGAIN)) {
        // A picture of an earlier unit still waits: drop it for the newer one and hand this unit
        // in once more (it was not taken). A unit that was taken is never sent again: that would
        // decode it twice.
        if (avcodec_receive_frame(ctx, frame) >= 0) av_frame_unref(frame);
        ret = avcodec_send_packet(ctx, pkt);
    }
    av_packet_unref(pkt);
    if (ret < 0) {
        // The parameter sets of a unit without slices have been taken in all the same.
        if (ret == AVERROR_INVALIDDATA && !hasSliceNal(in, inLength)) return 0;
        std::fputs("Error while decoding frame\n", stderr);
        return ret;
    }
    ret = avcodec_receive_frame(ctx, frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;  // no picture from this unit
    if (ret < 0) {
        std::fputs("Error while decoding frame\n", stderr);
        return ret;
    }
    return 1;
}

int h264DecodeFrame(DecodeFrames* frames, std::vector<uint8_t>* yuv, const uint8_t* in, int inLength,
                    uint8_t* out, size_t outCapacity, int* decodedWidth, int* decodedHeight) {
    if (!yuv) {
        std::fputs("Decoder is not open\n", stderr);
        return AVERROR(EINVAL);
    }
    if (!out) outCapacity = 0;
    int ret = h264ReceivePicture(frames, in, inLength);
    if (ret <= 0) return ret;
    AVFrame* frame = frames->avFrame;

    const int w = frame->width;
    const int h = frame->height;
    const bool sizeChanged = (decodedWidth && *decodedWidth != w) || (decodedHeight && *decodedHeight != h);
    if (decodedWidth) *decodedWidth = w;
    if (decodedHeight) *decodedHeight = h;
    int result = 0;
    const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    if (w <= 0 || h <= 0) {
        // nothing to show
    } else if (!isI420(frame->format)) {
        if (sizeChanged) std::fprintf(stderr, "Unsupported picture format %d\n", frame->format);
        result = kDecodeUnsupportedPicture;
    } else if (need > outCapacity || need > static_cast<size_t>(std::numeric_limits<int>::max())) {
        if (sizeChanged) {
            std::fprintf(stderr, "Decoded picture %dx%d does not fit the output buffer of %zu bytes\n", w, h,
                         outCapacity);
        }
    } else {
        size_t i420Size = i420BufferSize(w, h);
        if (yuv->size() < i420Size) yuv->resize(i420Size);
        joinI420Planes(frame->data, frame->linesize, w, h, yuv->data());
        i420ToAbgr(yuv->data(), out, w, h);
        result = static_cast<int>(need);
    }
    av_frame_unref(frame);
    return result;
}

void h264DecoderClose(DecodeFrames* frames) {
    if (!frames) return;
    std::lock_guard<std::mutex> lock(codecOpenCloseMutex());
    freeDecodeFrames(frames);
}

// ---- encoder ----

int h264EncoderOpen(int codecId, int width, int height, int q, DecodeFrames* out) {
    *out = DecodeFrames{};
    std::lock_guard<std::mutex> lock(codecOpenCloseMutex());
    const AVCodec* codec = nullptr;
    if (codecId == AV_CODEC_ID_H264) codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(static_cast<AVCodecID>(codecId));
    if (!codec) {
        std::fputs("Codec not found\n", stderr);
        return -1;
    }
    DecodeFrames f;
    f.avCodecContext = avcodec_alloc_context3(codec);
    if (!f.avCodecContext) {
        std::fputs("Could not allocate video codec context\n", stderr);
        return -2;
    }
    AVCodecContext* c = f.avCodecContext;
    c->width = width;
    c->height = height;
    // The stream tells the encoder's time base to decoders (the SPS's timing information):
    // with 1/10 every player took a recording for 10 pictures a second, whatever its samples'
    // times. The 90 kHz clock of video says nothing of a rate; the frame rate (the phone's
    // highest) sets the level and the rate control's sense of a picture's time.
    c->time_base = AVRational{1, kEncoderClock};
    c->framerate = AVRational{kEncoderFrameRate, 1};
    c->gop_size = 100;
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->thread_count = 1;
    c->qmin = q;
    c->qmax = q + 10;
    // The next four only matter to decoders; they are kept with the encoder's settings.
    c->skip_frame = AVDISCARD_NONREF;
    c->skip_loop_filter = AVDISCARD_ALL;
    c->skip_idct = AVDISCARD_ALL;
    c->idct_algo = FF_IDCT_INT;
    c->has_b_frames = 0;
    c->refs = 1;
    if (codecId == AV_CODEC_ID_H264) {
        av_opt_set(c->priv_data, "preset", "superfast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    }
    if (avcodec_open2(c, codec, nullptr) < 0) {
        std::fputs("Could not open codec\n", stderr);
        freeDecodeFrames(&f);
        return -3;
    }
    f.avFrame = av_frame_alloc();
    f.avPacket = av_packet_alloc();
    if (!f.avFrame || !f.avPacket) {
        std::fputs("Could not allocate video frame\n", stderr);
        freeDecodeFrames(&f);
        return -4;
    }
    f.avFrame->format = c->pix_fmt;
    f.avFrame->width = c->width;
    f.avFrame->height = c->height;
    f.avFrame->pts = 0;
    int size = av_image_alloc(f.avFrame->data, f.avFrame->linesize, c->width, c->height, c->pix_fmt, 32);
    if (size < 0) {
        std::fputs("Could not allocate raw picture buffer\n", stderr);
        freeDecodeFrames(&f);
        return -5;
    }
    *out = f;
    return size;
}

int h264EncodeFrame(DecodeFrames* frames, const uint8_t* i420, uint8_t* out, size_t outCapacity) {
    if (!frames || !frames->avCodecContext || !frames->avFrame || !frames->avPacket || !i420 || !out) {
        std::fputs("Encoder is not open\n", stderr);
        return -1;
    }
    AVCodecContext* ctx = frames->avCodecContext;
    AVFrame* frame = frames->avFrame;
    AVPacket* pkt = frames->avPacket;
    splitI420Planes(i420, frame->data, frame->linesize, frame->width, frame->height);
    int ret = avcodec_send_frame(ctx, frame);
    // One picture's time at the planned rate, in the encoder's time base (at least one tick).
    frame->pts += std::max<int64_t>(1, av_rescale_q(1, AVRational{1, kEncoderFrameRate}, ctx->time_base));
    if (ret < 0) {
        std::fputs("Error encoding frame\n", stderr);
        return -1;
    }
    ret = avcodec_receive_packet(ctx, pkt);
    if (ret == AVERROR(EAGAIN)) return 0;  // the encoder kept the picture back
    if (ret < 0) {
        std::fputs("Error encoding frame\n", stderr);
        return -1;
    }
    int size = pkt->size;
    if (size < 0 || static_cast<size_t>(size) > outCapacity) {
        std::fprintf(stderr, "Encoded frame of %d bytes does not fit the output buffer of %zu bytes\n", size,
                     outCapacity);
        av_packet_unref(pkt);
        return -1;
    }
    std::memcpy(out, pkt->data, static_cast<size_t>(size));
    av_packet_unref(pkt);
    return size;
}

int h264EncodeRgb(DecodeFrames* frames, const uint8_t* packed, uint8_t* i420, uint8_t* out,
                  size_t outCapacity) {
    if (!frames || !frames->avFrame || !packed || !i420) {
        std::fputs("Encoder is not open\n", stderr);
        return -1;
    }
    packedToI420(packed, i420, frames->avFrame->width, frames->avFrame->height);
    return h264EncodeFrame(frames, i420, out, outCapacity);
}

void h264EncoderClose(DecodeFrames* frames) {
    if (!frames) return;
    std::lock_guard<std::mutex> lock(codecOpenCloseMutex());
    if (frames->avFrame) av_freep(&frames->avFrame->data[0]);
    freeDecodeFrames(frames);
}

// ---- VideoUtil ----

VideoUtil::VideoUtil(PictureBufferPool::Clock::duration poolHold)
    : scaledPool_(PictureBufferPool::create(2, poolHold)),
      packedPool_(PictureBufferPool::create(2, poolHold)),
      i420Pool_(PictureBufferPool::create(1, poolHold)) {}

VideoUtil::~VideoUtil() {
    DecodeEnd();
    encodeEnd();
}

bool VideoUtil::DecodeInitWidth(int width, int height) {
    DecodeEnd();
    std::lock_guard<std::mutex> lock(decodeMutex_);
    decodedWidth_ = 0;
    decodedHeight_ = 0;
    const bool sane = width > 0 && height > 0 && int64_t{width} * height <= kMaxPresetPixels;
    if (!sane)
        std::fprintf(stderr, "Unusual stream size %dx%d; the decoded pictures size the decoder\n", width,
                     height);
    if (!h264DecoderOpen(AV_CODEC_ID_H264, sane ? width : 0, sane ? height : 0, &deFrame)) return false;
    deFrame.avCodecContext->opaque = this;
    deFrame.avCodecContext->get_buffer2 = pictureBuffer;
    deFrame.avCodecContext->draw_horiz_band = pictureBand;
    // Reserved, not filled: the streams' frames never pass through it (DecodeFrame), so its pages
    // are never touched and take no memory unless DecodeWithIn is used.
    if (sane) YUV.reserve(static_cast<size_t>(width) * height * 2);
    flag_ = true;
    return true;
}

int VideoUtil::pictureBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    return pooledPictureBuffer(ctx, frame, flags, static_cast<VideoUtil*>(ctx->opaque)->i420Pool_.get());
}

void VideoUtil::pictureBand(AVCodecContext* ctx, const AVFrame* picture, int* /*offsets*/, int top, int type,
                            int height) {
    auto* self = static_cast<VideoUtil*>(ctx->opaque);
    // Whole frames only (3: not a field), of a size that is scaled, without a crop at the top or
    // left: the picture that comes out then starts where this one does. Its rows are final
    // down to top + height.
    const int w = picture->width - static_cast<int>(picture->crop_left + picture->crop_right);
    const int h = picture->height - static_cast<int>(picture->crop_top + picture->crop_bottom);
    const int pw = self->bandWidth_, ph = self->bandHeight_;
    if (type != 3 || pw <= 0 || ph <= 0 || !isI420(picture->format) || picture->crop_left != 0 ||
        picture->crop_top != 0 || !self->scalesTo(w, h, pw, ph))
        return;
    if (top == 0) {
        const ScaledPlanes dst = self->scaledPlanes(pw, ph);
        self->scaler_.start(picture->data, picture->linesize, w, h, dst.planes, dst.strides, pw, ph);
    } else if (!self->scaler_.started(picture->data[0], w, h, pw, ph)) {
        return;
    }
    self->scaler_.advance(top + height);
}

bool VideoUtil::paintsAt(int w, int h, int paintWidth, int paintHeight) {
    return w > 0 && h > 0 && paintWidth > 0 && paintHeight > 0 &&
           int64_t{paintWidth} * paintHeight <= int64_t{w} * h * 4;
}

bool VideoUtil::scalesTo(int w, int h, int paintWidth, int paintHeight) {
    return paintsAt(w, h, paintWidth, paintHeight) && (paintWidth != w || paintHeight != h);
}

VideoUtil::ScaledPlanes VideoUtil::scaledPlanes(int paintWidth, int paintHeight) {
    // The scaler writes whole groups of pixels: its rows have room for them.
    const int cw = chromaWidth(paintWidth), ch = chromaHeight(paintHeight);
    ScaledPlanes p;
    p.strides[0] = PictureScaler::rowStride(paintWidth);
    p.strides[1] = p.strides[2] = PictureScaler::rowStride(cw);
    const size_t yBytes = static_cast<size_t>(p.strides[0]) * paintHeight,
                 cBytes = static_cast<size_t>(p.strides[1]) * ch;
    if (scaledYUV_.size() < yBytes + 2 * cBytes) scaledYUV_.resize(yBytes + 2 * cBytes);
    p.planes[0] = scaledYUV_.data();
    p.planes[1] = p.planes[0] + yBytes;
    p.planes[2] = p.planes[1] + cBytes;
    return p;
}

int VideoUtil::DecodeWithIn(const uint8_t* in, int length, uint8_t* out, size_t outCapacity) {
    std::lock_guard<std::mutex> lock(decodeMutex_);
    bandWidth_ = bandHeight_ = 0;
    int w = decodedWidth_, h = decodedHeight_;
    int ret = h264DecodeFrame(&deFrame, &YUV, in, length, out, outCapacity, &w, &h);
    decodedWidth_ = w;
    decodedHeight_ = h;
    return ret;
}

size_t VideoUtil::spareBytes() const {
    return i420Pool_->freeBytes() + scaledPool_->freeBytes() + packedPool_->freeBytes();
}

std::shared_ptr<const ScreenFrame> VideoUtil::DecodeFrame(const uint8_t* in, int length, int paintWidth,
                                                          int paintHeight, int* status) {
    std::lock_guard<std::mutex> lock(decodeMutex_);
    // Every access unit, a keep-alive too, lets the buffers of a pile-up that has ended go.
    i420Pool_->trim();
    scaledPool_->trim();
    packedPool_->trim();
    // The picture is scaled for the painter as the decoder finishes its rows, while they are
    // still in the processor's caches; the planes it is scaled into are made ready before. Only
    // a picture begun in this call counts as begun.
    bandWidth_ = paintWidth;
    bandHeight_ = paintHeight;
    scaler_.forget();
    if (paintWidth > 0 && paintHeight > 0) scaledPlanes(paintWidth, paintHeight);
    int ret = h264ReceivePicture(&deFrame, in, length);
    if (status) *status = ret;
    if (ret <= 0) return nullptr;
    AVFrame* picture = deFrame.avFrame;
    const int w = picture->width, h = picture->height;
    if (w <= 0 || h <= 0 || !isI420(picture->format)) {
        if (w != decodedWidth_ || h != decodedHeight_)
            std::fprintf(stderr, "Unsupported picture %dx%d of format %d\n", w, h, picture->format);
        decodedWidth_ = w;
        decodedHeight_ = h;
        av_frame_unref(picture);
        if (status) *status = w > 0 && h > 0 ? kDecodeUnsupportedPicture : 0;
        return nullptr;
    }
    decodedWidth_ = w;
    decodedHeight_ = h;

    ScreenFrame::Scaled scaled;
    if (paintsAt(w, h, paintWidth, paintHeight)) {
        scaled.width = paintWidth;
        scaled.height = paintHeight;
        scaled.pixels = scaledPool_->take(static_cast<size_t>(paintWidth) * paintHeight * 4);
        if (paintWidth == w && paintHeight == h) {
            libyuv::I420ToARGB(picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
                               picture->data[2], picture->linesize[2], scaled.pixels->data(), 4 * paintWidth,
                               paintWidth, paintHeight);
        } else {
            const ScaledPlanes p = scaledPlanes(paintWidth, paintHeight);
            // A picture the decoder did not hand over row by row, or that it mended after (a
            // damaged one), is scaled whole here.
            if (picture->decode_error_flags != 0 ||
                !scaler_.started(picture->data[0], w, h, paintWidth, paintHeight))
                scaler_.start(picture->data, picture->linesize, w, h, p.planes, p.strides, paintWidth,
                              paintHeight);
            scaler_.advance(h);
            libyuv::I420ToARGB(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2],
                               p.strides[2], scaled.pixels->data(), 4 * paintWidth, paintWidth, paintHeight);
        }
    }
    scaler_.forget();
    auto frame = ScreenFrame::fromDecoded(picture, std::move(scaled), packedPool_);
    av_frame_unref(picture);
    return frame;
}

void VideoUtil::DecodeEnd() {
    std::lock_guard<std::mutex> lock(decodeMutex_);
    if (deFrame.avCodecContext || deFrame.avFrame || deFrame.avPacket) h264DecoderClose(&deFrame);
    if (flag_) {
        std::vector<uint8_t>().swap(YUV);
        flag_ = false;
    }
}

int VideoUtil::EncodeInitWidth(int width, int height) {
    encodeEnd();
    if (h264EncoderOpen(AV_CODEC_ID_H264, width, height, 35, &enFrame) >= 0) {
        enYUV.assign(std::max(static_cast<size_t>(width) * height * 2, i420BufferSize(width, height)), 0);
    }
    return 1;
}

int VideoUtil::EncodeRgb(const uint8_t* packed, int length, uint8_t* out, size_t outCapacity) {
    if (!enFrame.avCodecContext || !enFrame.avFrame) {
        std::fputs("Encoder is not open\n", stderr);
        return -1;
    }
    const size_t need = static_cast<size_t>(enFrame.avFrame->width) * enFrame.avFrame->height * 4;
    if (!packed || length < 0 || static_cast<size_t>(length) < need) {
        std::fprintf(stderr, "Picture of %d bytes is shorter than the encoder's %dx%d\n", length,
                     enFrame.avFrame->width, enFrame.avFrame->height);
        return -1;
    }
    return h264EncodeRgb(&enFrame, packed, enYUV.data(), out, outCapacity);
}

void VideoUtil::encodeEnd() {
    if (enFrame.avCodecContext || enFrame.avFrame || enFrame.avPacket) h264EncoderClose(&enFrame);
    std::vector<uint8_t>().swap(enYUV);
}

}  // namespace zv
