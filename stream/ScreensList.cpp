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
        std::deque<Frame> dropped;                   // released after the lock
        PictureBufferPool::Buffer unshown;           // likewise
        std::vector<ScreenFrame::Released> unread;   // likewise
        Frame leftOut;                               // likewise
        std::lock_guard lk(mutex_);
        const bool wasEmpty = frames_.empty();
        if (frames_.size() >= kMaxFrames) dropped.swap(frames_);
        // The painter takes the newest frame: the one before this will never be painted, and its
        // scaled picture goes back to the stream's pool at once (the recorder reads full size).
        if (!frames_.empty()) unshown = frames_.back()->releaseScaled();
        const Clock::time_point now = wasEmpty || handing_ ? Clock::now() : Clock::time_point{};
        if (wasEmpty) firstAppended_ = now;
        Frame before = frames_.empty() ? nullptr : frames_.back();
        frames_.push_back(frame);
        if (handing_) {
            if (handed_.size() >= kMaxHanded) {
                // The reader is that far behind: the oldest picture waiting for it is left out.
                leftOut = std::move(handed_.front().frame);
                handed_.pop_front();
                ++handedLeftOut_;
            }
            handed_.push_back({std::move(frame), now});
            ++handedCount_;
        }
        // Nor will anyone read the one before at all when it is not the oldest (which the recorder
        // reads again while no newer one comes) and the reader is not still to read it.
        releaseIfUnreadable(before, &unread);
        releaseIfUnreadable(leftOut, &unread);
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

bool ScreensList::heldForReader(const Frame& f) const {
    if (f == readerHolds_) return true;
    return std::any_of(handed_.begin(), handed_.end(), [&](const Handed& h) { return h.frame == f; });
}

void ScreensList::releaseIfUnreadable(const Frame& f, std::vector<ScreenFrame::Released>* out) {
    if (!f || !painterTakesNewest_.load() || heldForReader(f)) return;
    // Only a frame in the list with an older one before it and a newer one behind it: the oldest
    // is read again, the newest is the painter's, and one the painter took is its own.
    const auto at = std::find(frames_.begin(), frames_.end(), f);
    if (at == frames_.end() || at == frames_.begin() || at + 1 == frames_.end()) return;
    out->push_back(f->releasePictures());
}

void ScreensList::startHanding() {
    std::deque<Handed> before;  // released after the lock
    Frame held;                 // likewise
    std::vector<ScreenFrame::Released> unread;
    std::lock_guard lk(mutex_);
    before.swap(handed_);
    held = std::exchange(readerHolds_, nullptr);
    for (const Handed& h : before) releaseIfUnreadable(h.frame, &unread);
    releaseIfUnreadable(held, &unread);
    handing_ = true;
    // The picture at the head is the one a reader looking now would see first.
    if (!frames_.empty()) {
        handed_.push_back({frames_.front(), Clock::now()});
        ++handedCount_;
    }
}

void ScreensList::stopHanding() {
    {
        std::lock_guard lk(mutex_);
        handing_ = false;
    }
    appended_.notify_all();
}

void ScreensList::endHanding() {
    {
        std::deque<Handed> left;  // released after the lock
        Frame held;               // likewise
        std::vector<ScreenFrame::Released> unread;
        std::lock_guard lk(mutex_);
        handing_ = false;
        left.swap(handed_);
        held = std::exchange(readerHolds_, nullptr);
        for (const Handed& h : left) releaseIfUnreadable(h.frame, &unread);
        releaseIfUnreadable(held, &unread);
    }
    appended_.notify_all();
}

ScreensList::Take ScreensList::takeHanded(Clock::duration timeout, Handed* out) {
    Frame let;  // released after the lock
    std::vector<ScreenFrame::Released> unread;
    std::unique_lock lk(mutex_);
    appended_.wait_for(lk, timeout, [&] { return !handed_.empty() || !handing_; });
    if (handed_.empty()) return handing_ ? Take::TimedOut : Take::Ended;
    *out = std::move(handed_.front());
    handed_.pop_front();
    ++handedTaken_;
    let = std::exchange(readerHolds_, out->frame);
    releaseIfUnreadable(let, &unread);
    return Take::Picture;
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
    Counts c;
    c.received = received_.load(std::memory_order_relaxed);
    c.decoded = decoded_.load(std::memory_order_relaxed);
    c.painted = painted_.load(std::memory_order_relaxed);
    c.dropped = dropped_.load(std::memory_order_relaxed);
    c.passes = passes_.load(std::memory_order_relaxed);
    c.waitedUs = waitedUs_.load(std::memory_order_relaxed);
    std::lock_guard lk(mutex_);
    c.handed = handedCount_;
    c.handedTaken = handedTaken_;
    c.handedLeftOut = handedLeftOut_;
    c.handedWaiting = handed_.size();
    return c;
}

ScreensList::Peaks ScreensList::takePeaks() {
    return {waitingPeak_.exchange(0, std::memory_order_relaxed),
            waitedPeakUs_.exchange(0, std::memory_order_relaxed)};
}

}  // namespace zv
