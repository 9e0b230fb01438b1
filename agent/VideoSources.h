#pragma once
// Where a connection's access units come from.
//
// ScreenRecordSource runs the phone's `screenrecord` with its hardware encoder writing H.264 to a
// pipe (Android 5 and later) and cuts that stream into access units, each handed over only when
// it is whole (see AccessUnitSplitter: the recorder's C library writes a picture in pieces, and a
// busy phone may pause between them for milliseconds). It sends a picture only when the screen
// changes, and most versions stop after three minutes: a run that ends is started again at once,
// without a break in the connection (the new run's parameter sets and IDR picture travel in the
// stream). A run that is killed or crashes in the middle of a picture leaves that picture out: the
// next run's first picture, a keyframe, follows at once; one that ends by itself has flushed its
// last picture, which is handed over. The recorder's standard error goes to the log.
//
// ScreenCapSource takes `screencap` pictures as fast as the phone gives them (at most `fps` a
// second), and encodes those that differ from the one before with the agent's own encoder.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/AccessUnitSplitter.h"
#include "agent/PhoneFacts.h"
#include "agent/PhoneTools.h"
#include "agent/ScreenEncoder.h"

namespace zv::agent {

class VideoSource {
  public:
    enum class Next {
        Unit,    // *unit holds the next access unit
        Idle,    // nothing new within the time given
        Failed,  // the source cannot go on (told on the agent's output)
    };
    virtual ~VideoSource() = default;
    virtual Next next(int timeoutMs, std::vector<uint8_t>* unit, bool* keyframe) = 0;
    virtual Size size() const = 0;
    virtual int fps() const = 0;
};

class ScreenRecordSource : public VideoSource {
  public:
    // While the pending picture may lack its last piece, the writer's state is looked at this
    // often: once it sleeps (waiting for its encoder) with nothing more in the pipe, the picture
    // is whole.
    static constexpr int kWriterCheckUs = 1000;
    // When the writer's state cannot be read, a picture that may lack its last piece is taken as
    // whole after this long without a byte (and mended with a new run should the rest come).
    static constexpr int kUnknownWriterPauseUs = 100000;
    // Room in the pipe for the recorder's pictures while the agent sends the one before.
    static constexpr int kPipeSize = 1 << 20;
    // Runs that end without a picture, this many times in a row, fail the source.
    static constexpr int kEmptyRunsAllowed = 3;
    // A run that goes on with a picture already handed over as whole is started again for a
    // fresh keyframe; when that happens more than this many times, each within this long of the
    // one before, the recorder's writes are not what its pictures are told whole by (pieces of
    // its C library's buffer), and the source fails for good (unusable()).
    static constexpr int kTearsAllowed = 3;
    static constexpr int kTearWindowMs = 10000;
    // A run whose output ended while its last picture was a whole number of pieces: how long its
    // exit is waited for, to tell a recorder that ended by itself from one that was killed (as
    // long as any ended run is waited for before the next starts).
    static constexpr int kEndReapMs = 2000;

    // extraArgs go before the output file (e.g. the recorder's time limit).
    ScreenRecordSource(Size size, int bitRate, std::vector<std::string> extraArgs = {},
                       std::string program = "screenrecord");
    bool start(std::string* error);
    // Until the first picture a run that ends without one fails the source at once (the size
    // may be one the phone's encoder refuses); after it, runs are started again as above.
    void settle() { emptyRunsAllowed_ = kEmptyRunsAllowed; }
    // The source failed because the recorder's pictures cannot be cut whole on this phone: later
    // streams should not use it.
    bool unusable() const { return unusable_; }
    Next next(int timeoutMs, std::vector<uint8_t>* unit, bool* keyframe) override;
    Size size() const override { return size_; }
    int fps() const override { return 60; }

  private:
    bool launch(std::string* error);
    // The current run ended: reap it and start the next. False when runs keep failing.
    bool relaunch();
    // The pending picture may lack its last piece: whether the writer is done with it.
    bool writerDone();

    struct Unit {
        std::vector<uint8_t> bytes;
        bool keyframe;
    };
    const Size size_;
    const int bitRate_;
    const std::vector<std::string> extraArgs_;
    const std::string program_;
    Child child_;
    AccessUnitSplitter splitter_;
    size_t piece_ = 4096;  // the size of the recorder's stdio buffer: the pipe's block size
    std::deque<Unit> ready_;
    std::vector<uint8_t> buffer_;
    long long runStartMs_ = 0;
    long long lastReadUs_ = 0;
    bool runGavePicture_ = false;
    int emptyRuns_ = 0;
    int emptyRunsAllowed_ = 1;
    size_t tornSeen_ = 0;
    int tearsInARow_ = 0;
    long long lastTearMs_ = 0;
    bool unusable_ = false;
    // The current run's exit status when it was reaped as its output ended.
    std::optional<int> ended_;
};

class ScreenCapSource : public VideoSource {
  public:
    ScreenCapSource(int maxLong, int fps, std::string program = "screencap");
    // Takes a first picture to learn the screen's size and opens the encoder.
    bool start(std::string* error);
    Next next(int timeoutMs, std::vector<uint8_t>* unit, bool* keyframe) override;
    Size size() const override { return size_; }
    int fps() const override { return fps_; }
    // The size of the screen's pictures before they were made smaller.
    Size screenSize() const { return screen_; }

  private:
    bool capture(std::string* error);

    const int maxLong_;
    const int fps_;
    const std::string program_;
    Size screen_, size_;
    int factor_ = 1;
    ScreenEncoder encoder_;
    std::vector<uint8_t> current_, previous_;
    bool fresh_ = false;  // current_ is a picture not yet encoded
    long long nextCaptureMs_ = 0;
};

}  // namespace zv::agent
