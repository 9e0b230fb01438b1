#include "stream/PictureBufferPool.h"

#include <algorithm>

namespace zv {

std::shared_ptr<PictureBufferPool> PictureBufferPool::create(size_t keep, Clock::duration hold) {
    return std::make_shared<PictureBufferPool>(Passkey{}, keep, hold);
}

PictureBufferPool::Buffer PictureBufferPool::take(size_t bytes) {
    std::unique_ptr<Bytes> buffer, surplus;  // freed after the lock
    {
        std::lock_guard lk(mutex_);
        const auto now = Clock::now();
        auto it = std::find_if(free_.begin(), free_.end(), [&](const auto& b) { return b->size() == bytes; });
        if (it != free_.end()) {
            buffer = std::move(*it);
            free_.erase(it);
        } else {
            lastMade_ = now;
        }
        ++out_;
        if (!buffer) mostOut_ = std::max(mostOut_, out_);
        // Demand has been met from the free buffers for a while: one surplus buffer goes.
        if (now - lastMade_ >= hold_ && free_.size() > keep_) {
            surplus = std::move(free_.front());
            free_.erase(free_.begin());
            mostOut_ = std::max(keep_, out_);
        }
    }
    if (!buffer) buffer = std::make_unique<Bytes>(bytes);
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
    if (out_ > 0) --out_;
    const bool busy = Clock::now() - lastMade_ < hold_;
    const size_t limit = busy ? std::max(keep_, mostOut_) : keep_;
    // Buffers of another size are of a size no longer asked for: the newest goes in their place.
    if (free_.size() >= limit) {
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

}  // namespace zv
