#include "stream/PictureBufferPool.h"

#include <algorithm>

namespace zv {

std::shared_ptr<PictureBufferPool> PictureBufferPool::create(size_t keep) {
    return std::make_shared<PictureBufferPool>(Passkey{}, keep);
}

PictureBufferPool::Buffer PictureBufferPool::take(size_t bytes) {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(free_.begin(), free_.end(), [&](const auto& b) { return b->size() == bytes; });
        if (it != free_.end()) {
            buffer = std::move(*it);
            free_.erase(it);
        }
    }
    if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>(bytes);
    std::weak_ptr<PictureBufferPool> pool = weak_from_this();
    return Buffer(buffer.release(), [pool](std::vector<uint8_t>* b) {
        if (auto p = pool.lock())
            p->giveBack(b);
        else
            delete b;
    });
}

void PictureBufferPool::giveBack(std::vector<uint8_t>* buffer) {
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    std::lock_guard lk(mutex_);
    // Buffers of another size are of a size no longer asked for: the newest goes in their place.
    if (free_.size() >= keep_) {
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
