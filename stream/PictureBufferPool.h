#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zv {

// A few picture buffers of one stream, used again and again instead of allocating (and having
// the kernel zero) megabytes for every picture. A buffer is handed out by ownership: it goes
// back to the pool when its last owner lets go, from whatever thread that is. Buffers that
// outlive their pool are simply freed.
//
// The pool keeps `keep` free buffers, and more while pictures pile up (a painter that fell
// behind, a hidden window) and more are out at once: as many as were out at a time within the
// last one to two `hold` periods, so that a pile-up that comes back finds its buffers instead of
// having them freed and made anew. Once the pile-ups end, the surplus goes at the next take or
// trim: however rarely pictures come, no timer of its own is needed.
class PictureBufferPool : public std::enable_shared_from_this<PictureBufferPool> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Bytes of one picture; their contents are left from earlier use (never cleared). They are
    // mapped by themselves rather than taken from the C library's heaps: pictures are made and
    // freed on many threads, and a freed picture would stay resident in the heap of the thread
    // that made it (tens of megabytes a phone once a frame list has been full).
    class Bytes {
      public:
        explicit Bytes(size_t size);
        ~Bytes();
        Bytes(const Bytes&) = delete;
        Bytes& operator=(const Bytes&) = delete;
        uint8_t* data() { return bytes_; }
        const uint8_t* data() const { return bytes_; }
        size_t size() const { return size_; }
        uint8_t& operator[](size_t i) { return bytes_[i]; }
        uint8_t operator[](size_t i) const { return bytes_[i]; }

      private:
        uint8_t* bytes_;
        size_t size_;
    };
    using Buffer = std::shared_ptr<Bytes>;
    using Clock = std::chrono::steady_clock;
    // The clock the periods of `hold` are measured with (the steady clock; a test's own).
    using Now = std::function<Clock::time_point()>;

    static std::shared_ptr<PictureBufferPool> create(size_t keep,
                                                     Clock::duration hold = std::chrono::seconds(2),
                                                     Now now = Clock::now);
    PictureBufferPool(Passkey, size_t keep, Clock::duration hold, Now now)
        : keep_(keep), hold_(hold), now_(std::move(now)), periodStart_(now_()) {}

    // A buffer of exactly `bytes` bytes: a free one of that size, else a new one.
    Buffer take(size_t bytes);
    // Lets the free buffers go that are no longer worth keeping. The stream calls it for every
    // access unit, pictures or not, so a screen that stands still (only keep-alives arrive) lets a
    // past pile-up's buffers go too.
    void trim();
    size_t freeCount() const;
    size_t freeBytes() const;

  private:
    void giveBack(Bytes* buffer);

    const size_t keep_;
    const Clock::duration hold_;
    const Now now_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Bytes>> free_;
    size_t out_ = 0;       // buffers handed out and not back yet
    size_t peak_ = 0;      // the most out at a time in the current period of `hold`
    size_t lastPeak_ = 0;  // and in the period before
    Clock::time_point periodStart_;
    // Under the lock: starts a new period of `hold` when the current one is over, and tells the
    // free buffers worth keeping now.
    void nextPeriod();
    size_t wanted() const;
    // Under the lock: moves the free buffers beyond wanted() to `out` (freed after the lock).
    void takeSurplus(std::vector<std::unique_ptr<Bytes>>& out);
};

}  // namespace zv
