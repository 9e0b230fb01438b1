#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zv {

// A few picture buffers of one stream, used again and again instead of allocating (and having
// the kernel zero) megabytes for every picture. A buffer is handed out by ownership: it goes
// back to the pool when its last owner lets go, from whatever thread that is. Buffers that
// outlive their pool are simply freed.
class PictureBufferPool : public std::enable_shared_from_this<PictureBufferPool> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    using Buffer = std::shared_ptr<std::vector<uint8_t>>;

    // Keeps at most `keep` free buffers.
    static std::shared_ptr<PictureBufferPool> create(size_t keep);
    PictureBufferPool(Passkey, size_t keep) : keep_(keep) {}

    // A buffer of exactly `bytes` bytes whose contents are left from earlier use: a free one of
    // that size, else a new one.
    Buffer take(size_t bytes);
    size_t freeCount() const;

  private:
    void giveBack(std::vector<uint8_t>* buffer);

    const size_t keep_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

}  // namespace zv
