#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "stream/PictureBufferPool.h"

struct AVFrame;

namespace zv {

// One picture of a phone's screen as the frame list hands it on.
//
// At the stream's own size it is the packed picture of width x height x 4 bytes, R, G, B, A,
// rows from the top (data(), size()): what the recorder encodes and a screenshot saves. A
// decoded picture keeps the decoder's I420 picture instead (a reference to it: the decoder
// writes its pictures into buffers of the stream's pool, so nothing is copied and the decoder's
// own buffers are never held) and makes the packed bytes only when someone asks for them.
//
// scaled() is the same picture already brought to the size at which the screen view shows it,
// in the painter's own pixel format, so that painting is a plain copy: bytes B, G, R, 255 per
// pixel (Qt's RGB32), 4 x width bytes a row. It is empty when the stream did not know the
// view's size yet, and for pictures made from packed bytes.
class ScreenFrame {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    struct Scaled {
        int width = 0;
        int height = 0;
        PictureBufferPool::Buffer pixels;
        explicit operator bool() const { return pixels && width > 0 && height > 0; }
    };

    // A picture from packed R, G, B, A bytes (any length; the painter checks it against the
    // stream size).
    static std::shared_ptr<const ScreenFrame> fromPacked(std::vector<uint8_t> bytes);
    // The decoder's picture (an I420 frame), kept by reference. Packed bytes are made in a buffer
    // of `packedPool`, when there still is one.
    static std::shared_ptr<const ScreenFrame> fromDecoded(const AVFrame* picture, Scaled scaled,
                                                          std::weak_ptr<PictureBufferPool> packedPool);

    explicit ScreenFrame(Passkey);
    ScreenFrame(const ScreenFrame&) = delete;
    ScreenFrame& operator=(const ScreenFrame&) = delete;

    // Size of a decoded picture (0 for one made from packed bytes).
    int width() const { return width_; }
    int height() const { return height_; }
    // Bytes of the packed picture.
    size_t size() const { return size_; }
    // The packed picture; made on the first call for a decoded one. Any thread.
    const uint8_t* data() const;
    const Scaled& scaled() const { return scaled_; }
    // Hands the scaled picture's buffer back (scaled() is empty from then on). Only the frame
    // list calls it, under its lock, for a frame that a newer one has joined behind: the painter
    // takes the newest frame, so that picture will never be painted.
    PictureBufferPool::Buffer releaseScaled() const;
    // What a frame gives back when it will never be read at all: its pictures, to be freed by the
    // caller after its lock.
    struct Released {
        std::unique_ptr<AVFrame, void (*)(AVFrame*)> picture{nullptr, nullptr};
        Scaled scaled;
        std::vector<uint8_t> packedBytes;
        PictureBufferPool::Buffer packedBuffer;
    };
    // Lets every picture of the frame go: from then on size() is 0, data() null and scaled()
    // empty, as for a frame too short to paint. Only the frame list calls it, under its lock, for
    // a frame no reader can reach any more (see ScreensList::setPainterTakesNewest).
    Released releasePictures() const;

  private:
    int width_ = 0;
    int height_ = 0;
    mutable size_t size_ = 0;
    mutable std::unique_ptr<AVFrame, void (*)(AVFrame*)> picture_{nullptr, nullptr};  // a decoded picture
    mutable Scaled scaled_;
    std::weak_ptr<PictureBufferPool> pool_;
    mutable std::once_flag packedOnce_;
    mutable std::vector<uint8_t> packedBytes_;
    mutable PictureBufferPool::Buffer packedBuffer_;
    mutable const uint8_t* packed_ = nullptr;
};

}  // namespace zv
