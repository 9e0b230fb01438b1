#include "stream/ScreensList.h"

namespace zv {

void ScreensList::putScreensData(Frame frame) {
    std::deque<Frame> dropped;  // released after the lock
    std::lock_guard lk(mutex_);
    if (frames_.size() >= kMaxFrames) dropped.swap(frames_);
    frames_.push_back(std::move(frame));
}

size_t ScreensList::count() const {
    std::lock_guard lk(mutex_);
    return frames_.size();
}

ScreensList::Frame ScreensList::first() const {
    std::lock_guard lk(mutex_);
    return frames_.empty() ? nullptr : frames_.front();
}

void ScreensList::removeFirst() {
    Frame dropped;
    std::lock_guard lk(mutex_);
    if (frames_.empty()) return;
    dropped = std::move(frames_.front());
    frames_.pop_front();
}

ScreensList::Frame ScreensList::takeFirst() {
    std::lock_guard lk(mutex_);
    if (frames_.empty()) return nullptr;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
}

}  // namespace zv
