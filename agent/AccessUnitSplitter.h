#pragma once
// Cuts an H.264 Annex-B byte stream, as the phone's screen recorder writes it, into access units.
//
// A unit is complete when the first unit of the next one arrives (an access unit delimiter, a
// parameter set or SEI after a picture, or the first slice of the next picture). The recorder
// writes each encoded picture in one go and then waits for the screen to change, so waiting for
// the next picture would hold the last one back for as long as the screen stands still: when the
// writer pauses, flush() hands over the pending unit if it holds a picture. Should bytes arrive
// after such a flush that continue the unit instead of beginning a new one (the writer had only
// stalled), they are dropped up to the next start code and counted as torn.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zv::agent {

class AccessUnitSplitter {
  public:
    // One whole access unit, start codes included; keyframe when it holds an IDR picture.
    using Sink = std::function<void(const uint8_t* data, size_t size, bool keyframe)>;

    // Takes the next bytes of the stream and hands over every unit they complete.
    void feed(const uint8_t* data, size_t size, const Sink& sink);
    // The writer paused: hands over the pending unit when it holds a picture. True if it did.
    bool flush(const Sink& sink);
    // Whether the pending bytes hold a picture (a flush would hand them over).
    bool holdsPicture() const { return hasPicture_; }
    // How many times bytes continued a unit that had already been flushed.
    size_t tornCount() const { return torn_; }
    // Forgets everything pending (the writer was restarted).
    void reset();

  private:
    void emit(size_t end, const Sink& sink);

    std::vector<uint8_t> pending_;  // from the current unit's first start code on
    size_t scanned_ = 0;            // start codes before this offset have been looked at
    bool hasPicture_ = false;
    bool keyframe_ = false;
    bool afterFlush_ = false;       // the next bytes must begin a new unit
    bool synced_ = false;           // a start code has been seen since the last reset or tear
    size_t torn_ = 0;
};

}  // namespace zv::agent
