#pragma once

namespace zv {

// Where FFmpeg's own messages go (the codec and the muxer, x264's through them). Left alone, they
// land on standard error: x264's settings when an encoder opens and its statistics when it
// closes, on every recording.
class CodecLog {
  public:
    // From now on errors (and worse) go to the system log, one entry per line; notes,
    // statistics and warnings are dropped. Process-wide; call once at start.
    static void sendErrorsToSystemLog();
};

}  // namespace zv
