#pragma once
#include <chrono>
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
//
// The pool keeps `keep` free buffers. While pictures pile up (a painter that fell behind, a
// hidden window), more are out at once: the pool then also keeps what comes back, up to the
// most that were out at a time, for as long as it had to make new buffers within the last
// `hold`; after that it lets one surplus buffer go with every take.
class PictureBufferPool : public std::enable_shared_from_this<PictureBufferPool> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Bytes of one picture; their contents are left from earlier use (never cleared).
    class Bytes {
      public:
        explicit Bytes(size_t size) : bytes_(new uint8_t[size]), size_(size) {}
        uint8_t* data() { return bytes_.get(); }
        const uint8_t* data() const { return bytes_.get(); }
        size_t size() const { return size_; }
        uint8_t& operator[](size_t i) { return bytes_[i]; }
        uint8_t operator[](size_t i) const { return bytes_[i]; }

      private:
        std::unique_ptr<uint8_t[]> bytes_;
        size_t size_;
    };
    using Buffer = std::shared_ptr<Bytes>;
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<PictureBufferPool> create(size_t keep,
                                                     Clock::duration hold = std::chrono::seconds(2));
    PictureBufferPool(Passkey, size_t keep, Clock::duration hold) : keep_(keep), hold_(hold) {}

    // A buffer of exactly `bytes` bytes: a free one of that size, else a new one.
    Buffer take(size_t bytes);
    size_t freeCount() const;

  private:
    void giveBack(Bytes* buffer);

    const size_t keep_;
    const Clock::duration hold_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Bytes>> free_;
    size_t out_ = 0;      // buffers handed out and not back yet
    size_t mostOut_ = 0;  // the most out at a time since the last new buffer was made
    Clock::time_point lastMade_{};
};

}  // namespace zv
