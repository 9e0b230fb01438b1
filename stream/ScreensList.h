#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "stream/ScreenFrame.h"

namespace zv {

// The frame list between a phone's stream and its screen: decoded pictures waiting to be
// painted, oldest first. Every operation takes the list's own lock. The list holds at most
// kMaxFrames: an append to a full list empties it first, so a slow painter drops the waiting
// frames in one sweep instead of letting the list grow. A frame that another joins behind is
// never painted (the painter takes the newest): its scaled picture is let go on that append, and
// with setPainterTakesNewest its full-size picture too unless it is the oldest or the recorder,
// which is handed every picture (startHanding), is still to read it.
//
// It also carries what the two ends tell each other: the painter publishes the pixel size at
// which it shows pictures (the stream scales each picture to it), an observer hears of every
// append (the painter marks itself dirty), and counters of received, decoded, painted and
// dropped pictures, of the painter's passes and of how long the screen was behind the stream.
class ScreensList {
  public:
    using Frame = std::shared_ptr<const ScreenFrame>;
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxFrames = 21;

    // Appends the frame; when the list already holds kMaxFrames or more it is emptied first.
    // Then tells the observer, outside the lock.
    void putScreensData(Frame frame);
    size_t count() const;
    // The oldest frame without removing it (null when empty); the frame stays valid after it
    // leaves the list.
    Frame first() const;
    void removeFirst();
    // Takes the oldest frame off the list in one locked step (null when empty).
    Frame takeFirst();
    // Takes the newest frame and drops the older ones in one locked step (null when empty);
    // *dropped (when given) is the number of older frames dropped, *firstAppended (when given)
    // the moment the oldest of the frames taken or dropped was appended: the screen has been
    // behind the stream since then.
    Frame takeNewest(size_t* dropped = nullptr, Clock::time_point* firstAppended = nullptr);

    // Called on the appending thread after every append.
    void setAppendObserver(std::function<void()> observer);

    // A reader with a thread of its own that is handed every picture appended while it reads
    // (the recorder), instead of looking at the head of the list now and then. The list keeps the
    // pictures it has handed and not yet given out, at most kMaxHanded: when the reader falls
    // behind (a slow disk, a busy encoder) the oldest of them is left out, so that neither memory
    // grows nor the stream ever waits for the reader. A picture handed, and the one the reader
    // took last, keep their pixels while the reader may still read them, even when the painter
    // would otherwise let them go (setPainterTakesNewest).
    static constexpr size_t kMaxHanded = 8;
    struct Handed {
        Frame frame;
        Clock::time_point appended;  // the picture's moment: when it joined the list
    };
    // Starts handing pictures to the reader, the frame at the head of the list first (if any;
    // its moment is now). One reader at a time; a reader that was there is replaced.
    void startHanding();
    // Hands no more pictures from now on and wakes the reader; what was handed stays to be taken.
    void stopHanding();
    // Ends the reader: what it was handed and the picture it holds are let go.
    void endHanding();
    enum class Take { Picture, TimedOut, Ended };
    // Waits up to `timeout` for the oldest picture handed and not yet taken, and gives it out:
    // Picture (in *out, which the list keeps whole until the next take or endHanding), TimedOut,
    // or Ended when nothing is left and the handing stopped (at once, without waiting).
    Take takeHanded(Clock::duration timeout, Handed* out);

    // Tells the list that its painter takes the newest frame (dropping the older ones) and that
    // the only other reader reads the oldest (first()) or what it is handed (the recorder): a
    // frame with the oldest before it and a newer one behind it, and not handed to a reader that
    // has yet to read it, can then never be read, and it lets its pictures go on the append that
    // makes it so, or when the reader is done with it (several megabytes each for a large phone
    // while pictures pile up). Off by default: a reader that takes frames oldest first reads every
    // one.
    void setPainterTakesNewest(bool takesNewest);
    bool painterTakesNewest() const { return painterTakesNewest_.load(); }

    // Pixel size at which pictures are painted; (0, 0) while unknown.
    void setPaintSize(int width, int height);
    std::pair<int, int> paintSize() const;

    struct Counts {
        uint64_t received = 0, decoded = 0, painted = 0, dropped = 0;
        uint64_t passes = 0;  // the painter's passes, with or without a new picture
        // The reader's pictures: handed, taken by it, left out while it was behind, and those
        // waiting for it now.
        uint64_t handed = 0, handedTaken = 0, handedLeftOut = 0, handedWaiting = 0;
        // Per paint, the time since the oldest picture it took or dropped came, summed.
        uint64_t waitedUs = 0;
    };
    void countReceived() { received_.fetch_add(1, std::memory_order_relaxed); }
    // A picture painted, `dropped` older ones with it, `waited` after the oldest of them came.
    void countPainted(size_t dropped, Clock::duration waited = {});
    void countPass() { passes_.fetch_add(1, std::memory_order_relaxed); }
    Counts counts() const;
    // The most frames that waited at once and the longest wait of a paint (as in Counts) since
    // the last call (both start again from 0).
    struct Peaks {
        size_t waiting = 0;
        uint64_t waitedUs = 0;
    };
    Peaks takePeaks();

  private:
    mutable std::mutex mutex_;
    std::condition_variable appended_;
    std::deque<Frame> frames_;
    std::shared_ptr<const std::function<void()>> observer_;
    Clock::time_point firstAppended_{};  // when the list last went from empty to not empty
    // Under mutex_: lets f's pictures go (into *out) when no one can read it any more: the painter
    // takes the newest, the recorder reads the oldest or what it was handed.
    void releaseIfUnreadable(const Frame& f, std::vector<ScreenFrame::Released>* out);
    bool heldForReader(const Frame& f) const;

    bool handing_ = false;           // the reader is handed every append
    std::deque<Handed> handed_;      // handed, not yet taken
    Frame readerHolds_;              // the picture the reader took last
    uint64_t handedCount_ = 0, handedTaken_ = 0, handedLeftOut_ = 0;
    std::atomic<bool> painterTakesNewest_{false};
    std::atomic<uint64_t> paintSize_{0};
    std::atomic<uint64_t> received_{0}, decoded_{0}, painted_{0}, dropped_{0}, passes_{0}, waitedUs_{0};
    std::atomic<size_t> waitingPeak_{0};
    std::atomic<uint64_t> waitedPeakUs_{0};
};

}  // namespace zv
