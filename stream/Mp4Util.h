#pragma once
// Writes an H.264 elementary stream, handed over one Annex-B packet at a time, into an MP4
// file (libavformat's mp4 muxer). The SPS and PPS met before the first slice go into the
// track's decoder configuration; every slice becomes one sample (4-byte big-endian length, then
// the unit), which also carries the units without a picture (SEI, later SPS and PPS, ...) met
// since the previous slice; units still held at the close make the last sample. A unit's
// duration is its share of its packet's time. The packets' times add up to the moments their
// pictures were taken: each sample is decoded and shown at its moment (the file's timeline
// starts at the first picture) and lasts until the next sample's.
// The file is fragmented (a fragment at each keyframe and at least every second): a recording
// whose process dies keeps what reached the disk, and a closed file is an ordinary .mp4.
// Every write to the file is checked. When one fails (a full disk, a file too large for its file
// system, a device error) the writer takes nothing more, and the file is cut back to its last
// whole fragment, so that it plays up to its last whole picture; a file left without any picture
// is removed. error() and errorText() then say what happened; nothing is printed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv {

// One NAL unit found in a buffer; `data` points into the caller's buffer, after the start code.
struct MP4ENC_NaluUnit {
    int32_t type = 0;      // first byte AND 0x1F
    int32_t size = 0;      // bytes of the unit without its start code
    int32_t duration = 0;  // in time-scale ticks
    const uint8_t* data = nullptr;
};

struct Mp4File;
using MP4FileHandle = Mp4File*;

class Mp4Util {
  public:
    Mp4Util() = default;
    ~Mp4Util();
    Mp4Util(const Mp4Util&) = delete;
    Mp4Util& operator=(const Mp4Util&) = delete;

    // Creates the file (UTF-8 path). Null when it cannot be created; error() and errorText()
    // then say why ("ERROR:Open file fialed." and the system's reason).
    MP4FileHandle createMp4File(const std::string& path, int32_t width, int32_t height, int32_t timeScale,
                                int32_t frameRate);
    // Writes one packet; `dts` is the packet's time (time since the previous packet) in ticks.
    // False once the file cannot be written any more (see error()); units that are refused (a
    // slice before any SPS) are no failure.
    bool writeH264Data(MP4FileHandle handle, const uint8_t* buf, int32_t size, int32_t dts);
    // -1 without a file; 1 for an SPS or PPS taken (into the configuration, or held for the next
    // slice's sample); the unit's size for another unit written (or held); 0 when the unit was
    // refused (no track yet, track creation failed, the muxer refused the sample).
    int32_t WriteH264Nalu(MP4FileHandle handle, const MP4ENC_NaluUnit& nalu);
    // Finds the unit at or after `offSet`. Returns where the next start code begins, the buffer
    // size when the unit runs to the end, 0 when there is no start code.
    static int32_t ReadOneNaluFromBuf(const uint8_t* buffer, uint32_t bufferSize, uint32_t offSet,
                                      MP4ENC_NaluUnit& nalu);
    // Writes the index and closes the file; the handle is gone afterwards. False when the file
    // could not be finished whole (a write failed, now or before): it then ends at its last whole
    // fragment, or is gone when it held no picture.
    bool closeMp4File(MP4FileHandle handle);

    // What went wrong with the file: the system's error number (ENOSPC for a full disk, EFBIG for
    // a file too large, ENOTDIR, EACCES, ... when it could not be created), 0 while nothing did.
    int error() const { return error_; }
    // The same for a log: what failed, on which file, and why, in the system's words.
    const std::string& errorText() const { return errorText_; }
    // Bytes of the file that stayed on the disk after a failed write (0 when it was removed).
    int64_t keptBytes() const { return keptBytes_; }

    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    int32_t m_nTimeScale = 0;
    int32_t m_nFrameRate = 0;
    uint32_t m_videoId = 0;

    // Sees every sample as it is made: its bytes, its time since the previous sample and its
    // composition offset (0) in time-scale ticks, and whether it is a sync sample. For checks.
    std::function<void(const uint8_t* data, int size, int64_t duration, int64_t offset, bool sync)> onSample;

  private:
    void fail(Mp4File& file, int error, const std::string& what);
    // Makes the units held since the previous sample one sample: it waits while no PPS is
    // known yet, else it goes to the muxer after the header and any samples that waited.
    bool writePending(Mp4File& file, bool sync);
    bool muxSample(Mp4File& file, const std::vector<uint8_t>& sample, int64_t duration, bool sync);
    // Hands the sample that waited for the next one's moment to the muxer, lasting `duration`.
    bool writeWaiting(Mp4File& file, int64_t duration);

    int error_ = 0;
    std::string errorText_;
    int64_t keptBytes_ = 0;
};

}  // namespace zv
