#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zv {

// The frame list between a phone's stream and its screen: decoded pictures (width x height x 4
// bytes, R, G, B, A) waiting to be painted, oldest first. Every operation takes the list's own
// lock. The list holds at most kMaxFrames: an append to a full list empties it first, so a slow
// painter drops the waiting frames in one sweep instead of letting the list grow.
class ScreensList {
  public:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;
    static constexpr size_t kMaxFrames = 21;

    // Appends the frame; when the list already holds kMaxFrames or more it is emptied first.
    void putScreensData(Frame frame);
    size_t count() const;
    // The oldest frame without removing it (null when empty); the frame stays valid after it
    // leaves the list.
    Frame first() const;
    void removeFirst();
    // Takes the oldest frame off the list in one locked step (null when empty).
    Frame takeFirst();

  private:
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
};

}  // namespace zv
