#pragma once
// Cuts an H.264 Annex-B byte stream, as the phone's screen recorder writes it, into access units.
//
// A unit is complete when the first unit of the next one arrives (an access unit delimiter, a
// parameter set or SEI after a picture, or the first slice of the next picture). The recorder
// writes each encoded picture with one fwrite and an fflush and then waits for the screen to
// change, so waiting for the next picture would hold the last one back for as long as the screen
// stands still. The phone's C library writes such a buffer in pieces of its own buffer's size
// and then the shorter rest at the flush: once the bytes of the pending picture, counted from
// where its buffer began, are not a whole number of pieces, its last piece has come and it is
// whole (pending()). When they are, the writer may be between two pieces, however long it
// pauses, and only the next bytes or the writer's own state can tell. flush() hands over the
// pending unit; should bytes arrive after a flush that continue the unit instead of beginning a
// new one, they are dropped up to the next start code and counted as torn.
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
    enum class Pending {
        NoPicture,  // nothing to hand over
        Whole,      // the writer's last piece of the picture has come
        Unsure,     // the writer may be between two pieces of `piece` bytes
    };
    // What the pending bytes are, for a writer whose C library writes in pieces of `piece` bytes.
    Pending pending(size_t piece) const;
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
    // Offsets in pending_ where the writer's buffer may have begun: the unit's first start code
    // and each one up to the picture's first slice (an encoder hands parameter sets over in a
    // buffer of their own, flushed or not).
    std::vector<size_t> bufferStarts_;
    size_t torn_ = 0;
};

}  // namespace zv::agent
