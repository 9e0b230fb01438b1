#include "stream/Mp4Util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace zv {

namespace {

// The file under the muxer: our own descriptor, so that every write is checked to its last byte
// (a write that stops short is carried on, and the first one that fails is remembered).
struct Output {
    int fd = -1;
    int error = 0;  // the system's error number of the first write that failed
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int writeOutput(void* opaque, const uint8_t* buf, int size) {
#else
int writeOutput(void* opaque, uint8_t* buf, int size) {
#endif
    auto* out = static_cast<Output*>(opaque);
    if (out->error) return AVERROR(out->error);
    int done = 0;
    while (done < size) {
        ssize_t n = ::write(out->fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out->error = n < 0 ? errno : EIO;
            return AVERROR(out->error);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t seekOutput(void* opaque, int64_t offset, int whence) {
    auto* out = static_cast<Output*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return fstat(out->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(out->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

std::string systemText(int error) {
    char text[256];
    return strerror_r(error, text, sizeof text);
}

uint64_t bigEndian(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Cuts a file whose writing failed back to its last whole fragment: the header boxes, then
// fragments (a moof and its mdat) read whole from the start. What stays plays up to its last
// whole picture. Returns the bytes kept: 0 when no whole fragment was there (the caller removes
// the file), -1 when the output is no regular file (a device, a pipe: nothing to cut).
int64_t cutToWholeFragments(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int64_t size = st.st_size;
    int64_t at = 0, keep = 0;
    bool header = false, fragment = false;
    while (at + 8 <= size) {
        uint8_t box[16];
        ssize_t got = pread(fd, box, sizeof box, at);
        if (got < 8) break;
        uint64_t length = bigEndian(box, 4);
        if (length == 1) {
            if (got < 16) break;
            length = bigEndian(box + 8, 8);
        }
        // A box that runs to the end of the file (length 0) was never finished here.
        if (length < 8 || length > static_cast<uint64_t>(size - at)) break;
        const std::string type(reinterpret_cast<const char*>(box + 4), 4);
        if (type == "moov") header = true;
        if (type == "mdat" && header && fragment) keep = at + static_cast<int64_t>(length);
        fragment = type == "moof";
        at += static_cast<int64_t>(length);
    }
    if (keep > 0 && keep < size && ftruncate(fd, keep) != 0) return size;
    return keep;
}

}  // namespace

// The state of one file: the muxer, its one video stream, the parameter sets met so far and the
// running decoding time. The muxer's header waits for the first slice after an SPS and a PPS,
// so that the decoder configuration holds the sets the first pictures need; slices before the
// first PPS wait for it (a few at most). Sets met after the header go in-band.
struct Mp4File {
    AVFormatContext* ctx = nullptr;
    Output out;
    std::string path;
    AVStream* stream = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t timeScale = 1000;
    std::vector<std::vector<uint8_t>> sps;
    std::vector<std::vector<uint8_t>> pps;
    bool headerWritten = false;
    bool failed = false;  // the file could not be written: no sample is taken
    int error = 0;        // why, the system's error number
    std::string errorText;
    // Each packet's time is the sum of the times since the previous one: the moment its picture
    // was taken, counted from the recording's start. The file's timeline starts at the first
    // picture; a sample is shown at its own moment (decoding and presentation times alike, as no
    // picture waits for a later one) and lasts until the next one's.
    int64_t ticks = 0;             // the latest sample's moment, time-scale ticks
    int64_t origin = INT64_MIN;    // the first sample's moment
    int64_t lastTime = INT64_MIN;  // the moment of the sample waiting below, stream time base
    int64_t lastGap = 0;           // its distance from the one before, stream time base
    AVPacket* waiting = nullptr;   // the latest sample, written once the next one's moment is known
    // Units without a picture (SEI, access unit delimiter, ...) wait for the next slice and
    // share its sample: a sample is an access unit, and one without a picture does not decode.
    std::vector<uint8_t> pending;
    int64_t pendingDuration = 0;
    struct Held {
        std::vector<uint8_t> bytes;
        int64_t duration;
        bool sync;
    };
    std::vector<Held> held;  // samples made before the first PPS, in order
};

namespace {
// Samples that wait for a late first PPS; beyond them the header goes out without one.
constexpr size_t kMaxHeldSamples = 60;
}  // namespace

namespace {

void addParameterSet(std::vector<std::vector<uint8_t>>& sets, const MP4ENC_NaluUnit& nalu) {
    // The configuration's length fields are 16 bits wide.
    size_t size = static_cast<size_t>(nalu.size) & 0xFFFF;
    std::vector<uint8_t> unit(nalu.data, nalu.data + size);
    for (const auto& known : sets)
        if (known == unit) return;
    sets.push_back(std::move(unit));
}

// AVCDecoderConfigurationRecord with the profile bytes of the first SPS and 4-byte lengths.
std::vector<uint8_t> avcC(const Mp4File& f) {
    const std::vector<uint8_t>& first = f.sps.front();
    std::vector<uint8_t> out{1, first[1], first[2], first[3], 0xFF};
    size_t spsCount = std::min<size_t>(f.sps.size(), 31), ppsCount = std::min<size_t>(f.pps.size(), 255);
    out.push_back(static_cast<uint8_t>(0xE0 | spsCount));
    auto put = [&out](const std::vector<uint8_t>& unit) {
        out.push_back(static_cast<uint8_t>(unit.size() >> 8));
        out.push_back(static_cast<uint8_t>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
    };
    for (size_t i = 0; i < spsCount; ++i) put(f.sps[i]);
    out.push_back(static_cast<uint8_t>(ppsCount));
    for (size_t i = 0; i < ppsCount; ++i) put(f.pps[i]);
    return out;
}

// Marks the file as failed (the first failure is the one told): `rc` is what FFmpeg returned;
// the output's own error number, when a write failed, says more than FFmpeg's code.
void failFile(Mp4File& f, const std::string& what, int rc = 0) {
    if (f.failed) return;
    f.failed = true;
    int error = f.out.error;
    if (!error) error = rc < 0 && -rc < 4096 ? -rc : EIO;
    f.error = error;
    f.errorText = what + " " + f.path + ": " + systemText(error);
}

bool writeHeader(Mp4File& f) {
    if (f.headerWritten) return true;
    if (f.failed) return false;
    std::vector<uint8_t> config = avcC(f);
    AVCodecParameters* par = f.stream->codecpar;
    av_freep(&par->extradata);
    par->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) {
        failFile(f, "the MP4 header could not be made for", AVERROR(ENOMEM));
        return false;
    }
    std::memcpy(par->extradata, config.data(), config.size());
    par->extradata_size = static_cast<int>(config.size());
    // A fragmented file: a fragment reaches the disk at each keyframe and at least once a
    // second, so a recording whose process is killed keeps all but its last second. It is still
    // an ordinary .mp4 that players read.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    f.ctx->flush_packets = 1;
    int rc = avformat_write_header(f.ctx, &options);
    av_dict_free(&options);
    if (rc < 0) {
        failFile(f, "the MP4 header could not be written to", rc);
        return false;
    }
    f.headerWritten = true;
    return true;
}

// Position and length of the start code at or after `from`, when one lies wholly inside.
bool findStartCode(const uint8_t* buf, uint32_t size, uint32_t from, uint32_t& pos, uint32_t& length) {
    uint32_t p = from;
    while (static_cast<uint64_t>(p) + 3 <= size) {
        if (buf[p] != 0) {
            p += 1;
        } else if (buf[p + 1] != 0) {
            p += 2;
        } else if (buf[p + 2] >= 2) {
            p += 3;
        } else {
            length = buf[p + 2] == 1 ? 3 : 4;
            if (static_cast<uint64_t>(p) + length > size) return false;
            pos = p;
            return true;
        }
    }
    return false;
}

}  // namespace

Mp4Util::~Mp4Util() = default;

MP4FileHandle Mp4Util::createMp4File(const std::string& path, int32_t width, int32_t height,
                                     int32_t timeScale, int32_t frameRate) {
    // The path is taken as UTF-8: a picture folder named in another script than ASCII
    // ("~/图片") is an ordinary place for recordings.
    error_ = 0;
    errorText_.clear();
    keptBytes_ = 0;
    auto refuse = [&](int error) -> MP4FileHandle {
        error_ = error;
        errorText_ = "ERROR:Open file fialed. " + path + ": " + systemText(error);
        return nullptr;
    };
    if (path.empty() || timeScale <= 0 || path.find('\0') != std::string::npos) return refuse(EINVAL);
    AVFormatContext* ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, nullptr, "mp4", path.c_str()) < 0 || !ctx) return refuse(ENOMEM);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        avformat_free_context(ctx);
        return refuse(error);
    }
    auto* file = new Mp4File;
    file->out.fd = fd;
    file->path = path;
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    ctx->pb = buffer ? avio_alloc_context(buffer, kBufferSize, 1, &file->out, nullptr, writeOutput, seekOutput)
                     : nullptr;
    if (!ctx->pb) {
        av_free(buffer);
        avformat_free_context(ctx);
        ::close(fd);
        ::unlink(path.c_str());
        delete file;
        return refuse(ENOMEM);
    }
    // A pipe or socket cannot go back; the muxer then writes straight on.
    struct stat st {};
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) ctx->pb->seekable = 0;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    file->ctx = ctx;
    file->width = width;
    file->height = height;
    file->timeScale = timeScale;
    m_nWidth = width;
    m_nHeight = height;
    m_nTimeScale = timeScale;
    m_nFrameRate = frameRate;
    m_videoId = 0;
    return file;
}

int32_t Mp4Util::ReadOneNaluFromBuf(const uint8_t* buffer, uint32_t bufferSize, uint32_t offSet,
                                    MP4ENC_NaluUnit& nalu) {
    uint32_t start = 0, startLength = 0;
    if (!buffer || !findStartCode(buffer, bufferSize, offSet, start, startLength)) return 0;
    uint32_t begin = start + startLength;
    uint32_t next = 0, nextLength = 0;
    uint32_t end = findStartCode(buffer, bufferSize, begin, next, nextLength) ? next : bufferSize;
    nalu.data = buffer + begin;
    nalu.size = static_cast<int32_t>(end - begin);
    nalu.type = nalu.size > 0 ? (buffer[begin] & 0x1F) : 0;
    return static_cast<int32_t>(end);
}

bool Mp4Util::writeH264Data(MP4FileHandle handle, const uint8_t* buf, int32_t size, int32_t dts) {
    if (!handle) return false;
    if (!buf || size <= 0) return !handle->failed;
    MP4ENC_NaluUnit nalu;
    int64_t previousEnd = 0;
    int32_t end = ReadOneNaluFromBuf(buf, static_cast<uint32_t>(size), 0, nalu);
    while (end > 0) {
        // Each unit, with its start code, takes its bytes' share of the packet's time.
        nalu.duration = static_cast<int32_t>(static_cast<int64_t>(dts) * (end - previousEnd) / size);
        if (nalu.size > 0 && WriteH264Nalu(handle, nalu) < 1) break;
        previousEnd = end;
        end = end < size
                  ? ReadOneNaluFromBuf(buf, static_cast<uint32_t>(size), static_cast<uint32_t>(end), nalu)
                  : 0;
    }
    if (handle->failed && !error_) fail(*handle, 0, {});
    return !handle->failed;
}

int32_t Mp4Util::WriteH264Nalu(MP4FileHandle handle, const MP4ENC_NaluUnit& nalu) {
    if (!handle) return -1;
    Mp4File& f = *handle;
    if (!nalu.data || nalu.size <= 0) return 0;
    if (nalu.type == 7) {
        if (!f.stream) {
            AVStream* st = nalu.size >= 4 ? avformat_new_stream(f.ctx, nullptr) : nullptr;
            if (!st) {
                fail(f, ENOMEM, "add video track failed.");
                return 0;
            }
            st->time_base = AVRational{1, f.timeScale};
            st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            st->codecpar->codec_id = AV_CODEC_ID_H264;
            st->codecpar->width = f.width & 0xFFFF;
            st->codecpar->height = f.height & 0xFFFF;
            st->codecpar->profile = nalu.data[1];
            st->codecpar->level = nalu.data[3];
            f.stream = st;
            m_videoId = static_cast<uint32_t>(st->index + 1);
        }
        if (!f.headerWritten) {
            addParameterSet(f.sps, nalu);
            return 1;
        }
    }
    if (nalu.type == 8 && !f.headerWritten) {
        addParameterSet(f.pps, nalu);
        return 1;
    }
    if (!f.stream || f.sps.empty()) return 0;
    // Parameter sets met once the header is out travel in-band, in the next slice's sample.
    bool parameterSet = nalu.type == 7 || nalu.type == 8;
    bool picture = nalu.type >= 1 && nalu.type <= 5;
    if (f.failed) return 0;

    // 4-byte big-endian length, then the unit.
    uint32_t n = static_cast<uint32_t>(nalu.size);
    std::vector<uint8_t>& sample = f.pending;
    sample.insert(sample.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    sample.insert(sample.end(), nalu.data, nalu.data + n);
    f.pendingDuration += nalu.duration > 0 ? nalu.duration : 0;
    if (!picture) return parameterSet ? 1 : nalu.size;
    return writePending(f, nalu.type == 5) ? nalu.size : 0;
}

bool Mp4Util::writePending(Mp4File& f, bool sync) {
    Mp4File::Held sample{std::move(f.pending), f.pendingDuration, sync};
    f.pending.clear();
    f.pendingDuration = 0;
    if (!f.headerWritten && f.pps.empty() && f.held.size() < kMaxHeldSamples) {
        f.held.push_back(std::move(sample));
        return true;
    }
    if (!writeHeader(f)) return false;
    std::vector<Mp4File::Held> held;
    held.swap(f.held);
    for (const Mp4File::Held& h : held) muxSample(f, h.bytes, h.duration, h.sync);
    return muxSample(f, sample.bytes, sample.duration, sample.sync);
}

bool Mp4Util::muxSample(Mp4File& f, const std::vector<uint8_t>& sample, int64_t duration, bool sync) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, static_cast<int>(sample.size())) < 0) {
        av_packet_free(&pkt);
        return false;
    }
    std::memcpy(pkt->data, sample.data(), sample.size());

    // Times are time-scale ticks; the muxer keeps a time base of its own choosing. The times
    // must grow strictly, so a sample of no duration still moves one step on.
    f.ticks += std::max<int64_t>(duration, 0);
    if (f.origin == INT64_MIN) f.origin = f.ticks;
    AVRational scale{1, f.timeScale}, tb = f.stream->time_base;
    int64_t time = av_rescale_q(f.ticks - f.origin, scale, tb);
    if (f.lastTime != INT64_MIN && time <= f.lastTime) time = f.lastTime + 1;
    pkt->dts = time;
    pkt->pts = time;
    pkt->stream_index = f.stream->index;
    if (sync) pkt->flags |= AV_PKT_FLAG_KEY;
    if (onSample) onSample(pkt->data, pkt->size, duration, 0, sync);
    // The sample before this one lasts until this one's moment.
    bool written = true;
    if (f.waiting) written = writeWaiting(f, time - f.lastTime);
    if (f.lastTime != INT64_MIN) f.lastGap = time - f.lastTime;
    f.lastTime = time;
    f.waiting = pkt;
    return written;
}

bool Mp4Util::writeWaiting(Mp4File& f, int64_t duration) {
    if (!f.waiting) return true;
    f.waiting->duration = std::max<int64_t>(duration, 1);
    int rc = av_write_frame(f.ctx, f.waiting);
    av_packet_free(&f.waiting);
    // A refused sample costs that sample; a write that failed costs the file.
    if (rc < 0 && f.out.error) failFile(f, "a sample could not be written to", rc);
    return rc >= 0;
}

bool Mp4Util::closeMp4File(MP4FileHandle handle) {
    if (!handle) return false;
    Mp4File* f = handle;
    if (f->stream && !f->sps.empty() && !f->failed) {
        // Units still waiting for a slice close the file as a sample of their own; samples
        // still waiting for a PPS go out without it.
        if (!f->pending.empty()) writePending(*f, false);
        if (writeHeader(*f)) {
            std::vector<Mp4File::Held> held;
            held.swap(f->held);
            for (const Mp4File::Held& h : held) muxSample(*f, h.bytes, h.duration, h.sync);
            // The last sample lasts as long as the gap before it (one frame's time).
            writeWaiting(*f, f->lastGap);
            if (!f->failed) {
                int rc = av_write_trailer(f->ctx);
                if (rc < 0 && f->out.error) failFile(*f, "the MP4 index could not be written to", rc);
            }
        }
    }
    av_packet_free(&f->waiting);
    if (f->ctx && f->ctx->pb) {
        if (!f->failed) {
            avio_flush(f->ctx->pb);
            if (f->out.error) failFile(*f, "the end of the recording could not be written to");
        }
        av_freep(&f->ctx->pb->buffer);
        avio_context_free(&f->ctx->pb);
    }
    if (f->failed && f->out.error) {
        // What reached the disk stays, up to its last whole fragment; a file without a picture goes.
        keptBytes_ = cutToWholeFragments(f->out.fd);
        if (keptBytes_ == 0) {
            struct stat mine {}, named {};
            if (fstat(f->out.fd, &mine) == 0 && stat(f->path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
                mine.st_ino == named.st_ino)
                ::unlink(f->path.c_str());
        }
        if (keptBytes_ < 0) keptBytes_ = 0;
    }
    if (f->out.fd >= 0 && ::close(f->out.fd) != 0 && !f->failed) {
        f->out.error = errno == EINTR ? EIO : errno;
        failFile(*f, "the last bytes could not be written to");
    }
    if (f->ctx) avformat_free_context(f->ctx);
    const bool whole = !f->failed;
    if (f->failed && !error_) fail(*f, 0, {});
    delete f;
    return whole;
}

void Mp4Util::fail(Mp4File& f, int error, const std::string& what) {
    if (!what.empty()) {
        // A failure of the writer itself (not of a write): the file takes nothing more.
        if (!f.failed) {
            f.failed = true;
            f.error = error;
            f.errorText = what + " " + f.path + ": " + systemText(error);
        }
    }
    error_ = f.error;
    errorText_ = f.errorText;
}

}  // namespace zv
