#include "stream/ScreenFrame.h"

#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace zv {

ScreenFrame::ScreenFrame(Passkey) {}

ScreenFrame::~ScreenFrame() { av_frame_free(&decoded_); }

std::shared_ptr<const ScreenFrame> ScreenFrame::fromPacked(std::vector<uint8_t> bytes) {
    auto f = std::make_shared<ScreenFrame>(Passkey{});
    f->size_ = bytes.size();
    f->packedBytes_ = std::move(bytes);
    f->packed_ = f->packedBytes_.data();
    std::call_once(f->packedOnce_, [] {});
    return f;
}

std::shared_ptr<const ScreenFrame> ScreenFrame::fromDecoded(AVFrame* picture, Scaled scaled,
                                                            std::weak_ptr<PictureBufferPool> pool) {
    auto f = std::make_shared<ScreenFrame>(Passkey{});
    f->decoded_ = av_frame_alloc();
    if (!f->decoded_) return nullptr;
    av_frame_move_ref(f->decoded_, picture);
    f->width_ = f->decoded_->width;
    f->height_ = f->decoded_->height;
    f->size_ = static_cast<size_t>(f->width_) * static_cast<size_t>(f->height_) * 4;
    f->scaled_ = std::move(scaled);
    f->pool_ = std::move(pool);
    return f;
}

const uint8_t* ScreenFrame::data() const {
    std::call_once(packedOnce_, [this] {
        if (!decoded_ || size_ == 0) return;
        uint8_t* out = nullptr;
        if (auto pool = pool_.lock()) {
            packedBuffer_ = pool->take(size_);
            out = packedBuffer_->data();
        } else {
            packedBytes_.resize(size_);
            out = packedBytes_.data();
        }
        libyuv::I420ToABGR(decoded_->data[0], decoded_->linesize[0], decoded_->data[1], decoded_->linesize[1],
                           decoded_->data[2], decoded_->linesize[2], out, 4 * width_, width_, height_);
        packed_ = out;
    });
    return packed_;
}

}  // namespace zv
