#include "stream/ScreensList.h"

#include <algorithm>

namespace zv {

namespace {

template <typename T>
void raise(std::atomic<T>& peak, T value) {
    T seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

void ScreensList::putScreensData(Frame frame) {
    std::shared_ptr<const std::function<void()>> observer;
    size_t waiting = 0;
    {
        std::deque<Frame> dropped;          // released after the lock
        PictureBufferPool::Buffer unshown;  // likewise
        ScreenFrame::Released unread;       // likewise
        std::lock_guard lk(mutex_);
        const bool wasEmpty = frames_.empty();
        if (frames_.size() >= kMaxFrames) dropped.swap(frames_);
        // The painter takes the newest frame: the one before this will never be painted, and its
        // scaled picture goes back to the stream's pool at once (the recorder reads full size).
        if (!frames_.empty()) unshown = frames_.back()->releaseScaled();
        // Nor will anyone read it at all when it is not the oldest, which the recorder reads.
        if (frames_.size() >= 2 && painterTakesNewest_.load()) unread = frames_.back()->releasePictures();
        if (wasEmpty) firstAppended_ = Clock::now();
        frames_.push_back(std::move(frame));
        ++appends_;
        waiting = frames_.size();
        observer = observer_;
    }
    appended_.notify_all();
    decoded_.fetch_add(1, std::memory_order_relaxed);
    raise(waitingPeak_, waiting);
    if (observer && *observer) (*observer)();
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

ScreensList::Frame ScreensList::takeNewest(size_t* dropped, Clock::time_point* firstAppended) {
    std::deque<Frame> older;  // released after the lock
    std::lock_guard lk(mutex_);
    if (dropped) *dropped = frames_.empty() ? 0 : frames_.size() - 1;
    if (frames_.empty()) return nullptr;
    if (firstAppended) *firstAppended = firstAppended_;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    older.swap(frames_);
    return f;
}

void ScreensList::setAppendObserver(std::function<void()> observer) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(observer));
    std::lock_guard lk(mutex_);
    observer_ = std::move(shared);
}

uint64_t ScreensList::appends() const {
    std::lock_guard lk(mutex_);
    return appends_;
}

void ScreensList::waitForAppend(uint64_t seen, Clock::duration timeout, const std::atomic<bool>& go) const {
    std::unique_lock lk(mutex_);
    appended_.wait_for(lk, timeout, [&] { return appends_ != seen || !go.load(); });
}

void ScreensList::wakeWaiters() {
    { std::lock_guard lk(mutex_); }  // a waiter between its look at `go` and its wait is asleep now
    appended_.notify_all();
}

void ScreensList::setPainterTakesNewest(bool takesNewest) { painterTakesNewest_.store(takesNewest); }

void ScreensList::setPaintSize(int width, int height) {
    if (width <= 0 || height <= 0) width = height = 0;
    paintSize_.store(uint64_t(uint32_t(width)) << 32 | uint32_t(height), std::memory_order_relaxed);
}

std::pair<int, int> ScreensList::paintSize() const {
    const uint64_t v = paintSize_.load(std::memory_order_relaxed);
    return {int(uint32_t(v >> 32)), int(uint32_t(v))};
}

void ScreensList::countPainted(size_t dropped, Clock::duration waited) {
    const auto us = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
    painted_.fetch_add(1, std::memory_order_relaxed);
    dropped_.fetch_add(dropped, std::memory_order_relaxed);
    waitedUs_.fetch_add(us, std::memory_order_relaxed);
    raise(waitedPeakUs_, us);
}

ScreensList::Counts ScreensList::counts() const {
    return {received_.load(std::memory_order_relaxed), decoded_.load(std::memory_order_relaxed),
            painted_.load(std::memory_order_relaxed),  dropped_.load(std::memory_order_relaxed),
            passes_.load(std::memory_order_relaxed),   waitedUs_.load(std::memory_order_relaxed)};
}

ScreensList::Peaks ScreensList::takePeaks() {
    return {waitingPeak_.exchange(0, std::memory_order_relaxed),
            waitedPeakUs_.exchange(0, std::memory_order_relaxed)};
}

}  // namespace zv
