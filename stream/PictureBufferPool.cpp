/*
 * Recycles memory-mapped buffers by exact size: take() hands one out in a shared pointer whose
 * deleter returns it through giveBack(). The mutex guards the free list and the counts, and recent
 * peaks of buffers in use decide how many free ones stay. New buffers are mapped, and unwanted
 * ones unmapped, outside that lock.
 */
#include "stream/PictureBufferPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace zv {

PictureBufferPool::Bytes::Bytes(size_t size) : size_(size) {
    // A mapping of length 0 is refused, so an empty buffer maps one byte; the destructor must
    // unmap by the same rule.
    void* p =
        mmap(nullptr, std::max<size_t>(size, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    bytes_ = static_cast<uint8_t*>(p);
}

PictureBufferPool::Bytes::~Bytes() { munmap(bytes_, std::max<size_t>(size_, 1)); }

std::shared_ptr<PictureBufferPool> PictureBufferPool::create(size_t keep, Clock::duration hold, Now now) {
    return std::make_shared<PictureBufferPool>(Passkey{}, keep, hold, std::move(now));
}

void PictureBufferPool::nextPeriod() {
    const auto now = now_();
    if (now - periodStart_ < hold_) return;
    // With a hold of 2 s, a call 3 s after the period began passes its peak on; after 5 s that
    // peak is too old and the present count replaces it.
    lastPeak_ = now - periodStart_ >= 2 * hold_ ? out_ : peak_;
    peak_ = out_;
    periodStart_ = now;
}

size_t PictureBufferPool::wanted() const {
    const size_t recent = std::max(peak_, lastPeak_);
    // With keep 3 and a recent peak of 10, 4 buffers out leave 6 worth keeping; 9 out would leave
    // 1, so keep wins. The comparison stops the unsigned subtraction from wrapping.
    return std::max(keep_, recent > out_ ? recent - out_ : 0);
}

void PictureBufferPool::takeSurplus(std::vector<std::unique_ptr<Bytes>>& out) {
    const size_t keep = wanted();
    while (free_.size() > keep) {
        out.push_back(std::move(free_.front()));
        free_.erase(free_.begin());
    }
}

void PictureBufferPool::trim() {
    std::vector<std::unique_ptr<Bytes>> surplus;  // freed after the lock
    std::lock_guard lk(mutex_);
    nextPeriod();
    takeSurplus(surplus);
}

PictureBufferPool::Buffer PictureBufferPool::take(size_t bytes) {
    std::unique_ptr<Bytes> buffer;                // freed after the lock
    std::vector<std::unique_ptr<Bytes>> surplus;  // likewise
    {
        std::lock_guard lk(mutex_);
        nextPeriod();
        auto it = std::find_if(free_.begin(), free_.end(), [&](const auto& b) { return b->size() == bytes; });
        if (it != free_.end()) {
            buffer = std::move(*it);
            free_.erase(it);
        }
        // Counted before the surplus is worked out, so that wanted() already sees this buffer as
        // out.
        peak_ = std::max(peak_, ++out_);
        takeSurplus(surplus);
    }
    if (!buffer) buffer = std::make_unique<Bytes>(bytes);
    // The deleter holds the pool weakly, so a buffer still in use does not keep the pool alive.
    std::weak_ptr<PictureBufferPool> pool = weak_from_this();
    return Buffer(buffer.release(), [pool](Bytes* b) {
        if (auto p = pool.lock())
            p->giveBack(b);
        else
            delete b;
    });
}

void PictureBufferPool::giveBack(Bytes* buffer) {
    std::unique_ptr<Bytes> owned(buffer);
    std::lock_guard lk(mutex_);
    // Lowered before wanted() is asked, which makes room for this very buffer: at a peak of 10,
    // going from 10 out to 9 makes one free buffer worth keeping.
    if (out_ > 0) --out_;
    nextPeriod();
    // Buffers of another size are of a size no longer asked for: the newest goes in their place.
    if (free_.size() >= wanted()) {
        auto other = std::find_if(free_.begin(), free_.end(),
                                  [&](const auto& b) { return b->size() != owned->size(); });
        if (other != free_.end()) other->swap(owned);
        return;  // whatever `owned` holds now is freed after the lock
    }
    free_.push_back(std::move(owned));
}

size_t PictureBufferPool::freeCount() const {
    std::lock_guard lk(mutex_);
    return free_.size();
}

size_t PictureBufferPool::freeBytes() const {
    std::lock_guard lk(mutex_);
    size_t bytes = 0;
    for (const auto& b : free_) bytes += b->size();
    return bytes;
}

}  // namespace zv
