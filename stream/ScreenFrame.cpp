/*
 * Holds one picture, either as packed bytes or as a reference to a decoded frame that data()
 * converts on first demand. The flag packedOnce_ ties the paths together: fromDecoded() leaves it
 * open for data(), while fromPacked() and releasePictures() spend it on an empty call, after which
 * data() just returns packed_. The release methods are const, so they work on mutable members and
 * move the buffers out to the caller.
 */
#include "stream/ScreenFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <utility>

#include "stream/VideoUtil.h"

namespace zv {

ScreenFrame::ScreenFrame(Passkey) {}

std::shared_ptr<const ScreenFrame> ScreenFrame::fromPacked(std::vector<uint8_t> bytes) {
    auto f = std::make_shared<ScreenFrame>(Passkey{});
    f->size_ = bytes.size();
    f->packedBytes_ = std::move(bytes);
    f->packed_ = f->packedBytes_.data();
    std::call_once(f->packedOnce_, [] {});
    return f;
}

std::shared_ptr<const ScreenFrame> ScreenFrame::fromDecoded(const AVFrame* picture, Scaled scaled,
                                                            std::weak_ptr<PictureBufferPool> packedPool) {
    auto f = std::make_shared<ScreenFrame>(Passkey{});
    f->picture_ = {av_frame_clone(picture), [](AVFrame* p) { av_frame_free(&p); }};
    if (!f->picture_) return f;  // out of memory: an empty frame, dropped by the painter
    f->width_ = picture->width;
    f->height_ = picture->height;
    f->size_ = static_cast<size_t>(f->width_) * static_cast<size_t>(f->height_) * 4;
    f->scaled_ = std::move(scaled);
    f->pool_ = std::move(packedPool);
    return f;
}

PictureBufferPool::Buffer ScreenFrame::releaseScaled() const {
    // A plain move would leave the old width and height behind; the exchange resets them too.
    Scaled gone = std::exchange(scaled_, Scaled{});
    return std::move(gone.pixels);
}

ScreenFrame::Released ScreenFrame::releasePictures() const {
    Released gone;
    gone.picture = std::move(picture_);
    gone.scaled = std::exchange(scaled_, Scaled{});
    gone.packedBytes.swap(packedBytes_);
    gone.packedBuffer = std::move(packedBuffer_);
    std::call_once(packedOnce_, [] {});  // nothing is made any more
    packed_ = nullptr;
    size_ = 0;
    return gone;
}

const uint8_t* ScreenFrame::data() const {
    std::call_once(packedOnce_, [this] {
        // Returning here still spends the flag, so later calls also get null.
        if (!picture_ || size_ == 0) return;
        uint8_t* out = nullptr;
        // Locking keeps the pool alive while a buffer is taken; once the pool is gone, the frame's
        // own vector serves instead.
        if (auto pool = pool_.lock()) {
            packedBuffer_ = pool->take(size_);
            out = packedBuffer_->data();
        } else {
            packedBytes_.resize(size_);
            out = packedBytes_.data();
        }
        planesToAbgr(picture_->data, picture_->linesize, out, width_, height_);
        // Concurrent first callers wait in call_once until this is set, so none sees a
        // half-converted picture.
        packed_ = out;
    });
    return packed_;
}

}  // namespace zv
