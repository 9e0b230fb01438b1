// The MP4 writer: NAL unit finding, duration shares, the track made at the first SPS, the
// refusals, and whole recordings read back with ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "stream/Mp4Util.h"
#include "tests/stream/codec_test_pictures.h"
#include "tests/stream/mp4_probe.h"
#include "tests/support/TestSupport.h"

using zv::MP4ENC_NaluUnit;
using zv::Mp4Util;
using zvtest::Bytes;

namespace {

// A unit of `total` bytes with a 4-byte start code: the header byte, then filler free of zeros.
Bytes unit(uint8_t header, size_t total) {
    Bytes b{0, 0, 0, 1, header};
    b.resize(total, 0x11);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0x11, 0x22};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};

// The encoder's packets for `frames` pictures of changing colour.
std::vector<Bytes> encodedFrames(int w, int h, int frames) {
    std::vector<Bytes> pictures;
    for (int i = 0; i < frames; ++i)
        pictures.push_back(zvtest::quadrantPicture(
            w, h,
            {zvtest::Rgb{uint8_t(i * 8), 0, 0}, {0, 200, 0}, {0, 0, uint8_t(255 - i * 5)}, {90, 90, 90}}));
    return zvtest::encodePictures(w, h, pictures);
}

struct Sample {
    Bytes data;
    int64_t duration, offset;
    bool sync;
};

// A writer on a fresh file that records what it hands to the muxer.
struct Writer {
    std::string path = zvtest::makeTempDir("mp4") + "/out.mp4";
    Mp4Util mp4;
    zv::MP4FileHandle file = nullptr;
    std::vector<Sample> samples;
    Writer() {
        file = mp4.createMp4File(path, 320, 240, 1000, 15);
        mp4.onSample = [this](const uint8_t* d, int n, int64_t dur, int64_t off, bool sync) {
            samples.push_back({Bytes(d, d + n), dur, off, sync});
        };
    }
    void write(const Bytes& packet, int dts) {
        mp4.writeH264Data(file, packet.data(), static_cast<int>(packet.size()), dts);
    }
};

TEST(Mp4Nalu, FindsUnitsByTheStartCodeScan) {
    struct Case {
        Bytes buf;
        uint32_t from;
        int32_t result, type, begin, size;
    };
    for (const Case& c : std::vector<Case>{
             {{0, 0, 1, 0x65, 9, 9, 0, 0, 0, 1, 0x41}, 0, 6, 5, 3, 3},   // 3-byte code; next is 4 bytes
             {{0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68}, 0, 6, 7, 4, 2},      // 4-byte code
             {{0, 0, 0, 7, 0x41, 5}, 0, 6, 1, 4, 2},                     // fourth byte not examined
             {{7, 0, 3, 0, 0, 2, 0, 0, 1, 0x41, 0, 0}, 0, 12, 1, 9, 3},  // 00 03 and 00 00 02 skipped
             {{0, 0, 1, 0x65, 9, 0, 0, 1, 0x41}, 5, 9, 1, 8, 1},         // search from an offset
             {{0, 0, 1}, 0, 3, 0, 3, 0},                                 // code at the very end: empty
             {{9, 9, 0, 0, 0}, 0, 0, 0, 0, 0},                           // 4-byte code cut off
             {{9, 0, 0, 2, 9}, 0, 0, 0, 0, 0},                           // no start code
         }) {
        MP4ENC_NaluUnit nalu;
        int32_t r = Mp4Util::ReadOneNaluFromBuf(c.buf.data(), c.buf.size(), c.from, nalu);
        EXPECT_EQ(r, c.result) << ::testing::PrintToString(c.buf);
        if (r == 0) continue;
        EXPECT_EQ(nalu.type, c.type) << ::testing::PrintToString(c.buf);
        EXPECT_EQ(nalu.data - c.buf.data(), c.begin) << ::testing::PrintToString(c.buf);
        EXPECT_EQ(nalu.size, c.size) << ::testing::PrintToString(c.buf);
    }
}

TEST(Mp4Writer, SpsPpsIdrPacketMakesTheTrackAndOneSample) {
    Writer w;
    ASSERT_NE(w.file, nullptr);
    EXPECT_EQ(w.mp4.m_videoId, 0u);
    Bytes idr{0, 0, 1, 0x65, 0x88, 0x84};
    w.write(join({kSps, kPps, idr}), 100);
    EXPECT_EQ(w.mp4.m_videoId, 1u);
    ASSERT_EQ(w.samples.size(), 1u);
    EXPECT_EQ(w.samples[0].data, (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
    EXPECT_TRUE(w.samples[0].sync);  // an IDR slice is where playback can start
    w.mp4.closeMp4File(w.file);
}

TEST(Mp4Writer, UnitsTakeTheirBytesShareOfThePacketsTime) {
    Writer w;
    w.write(join({kSps, kPps}), 0);
    w.write(join({unit(0x65, 30), unit(0x41, 10), unit(0x41, 960)}), 100);
    ASSERT_EQ(w.samples.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w.samples[i].duration, (std::vector<int64_t>{3, 1, 96}[i]));
        EXPECT_EQ(w.samples[i].offset, 0);  // shown at its own moment: no picture waits for a later one
    }
    EXPECT_FALSE(w.samples[1].sync);
    w.mp4.closeMp4File(w.file);
}

TEST(Mp4Writer, UnitWithoutPictureSharesTheNextSlicesSample) {
    Writer w;
    w.write(join({kSps, kPps}), 0);
    w.write(join({unit(0x06, 30), unit(0x65, 10), unit(0x41, 960)}), 100);
    ASSERT_EQ(w.samples.size(), 2u);
    EXPECT_EQ(w.samples[0].duration, 4);
    EXPECT_EQ(w.samples[0].data.size(), 4 + 26 + 4 + 6u);
    EXPECT_EQ(w.samples[0].data[4], 0x06);
    EXPECT_EQ(w.samples[0].data[34], 0x65);
    EXPECT_TRUE(w.samples[0].sync);
    EXPECT_EQ(w.samples[1].duration, 96);
    w.mp4.closeMp4File(w.file);
}

TEST(Mp4Writer, LaterParameterSetsTravelInBandAndUnitsHeldAtTheCloseAreKept) {
    Writer w;
    w.write(join({kSps, kPps, unit(0x65, 20)}), 30);
    // A new SPS and PPS after the header: they go into the file ahead of the next slice.
    const Bytes sps2 = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0x33}, pps2 = {0, 0, 0, 1, 0x68, 0xEE, 0x3C};
    w.write(join({sps2, pps2, unit(0x65, 20)}), 30);
    ASSERT_EQ(w.samples.size(), 2u);
    const Bytes inBand = join({Bytes{0, 0, 0, 5}, Bytes(sps2.begin() + 4, sps2.end()), Bytes{0, 0, 0, 3},
                               Bytes(pps2.begin() + 4, pps2.end())});
    ASSERT_GT(w.samples[1].data.size(), inBand.size());
    EXPECT_EQ(Bytes(w.samples[1].data.begin(), w.samples[1].data.begin() + inBand.size()), inBand);
    EXPECT_EQ(w.samples[1].data[inBand.size() + 4], 0x65);
    // Units still waiting for a slice when the file closes make its last sample, with their time.
    const Bytes sei = unit(0x06, 12);
    w.write(sei, 40);
    w.mp4.closeMp4File(w.file);
    ASSERT_EQ(w.samples.size(), 3u);
    EXPECT_EQ(w.samples[2].data, join({Bytes{0, 0, 0, 8}, Bytes(sei.begin() + 4, sei.end())}));
    EXPECT_EQ(w.samples[2].duration, 40);
}

TEST(Mp4Writer, StreamWhosePpsFollowsItsFirstSliceIsPlayable) {
    const int w = 320, h = 240, frames = 20;
    std::vector<Bytes> packets = encodedFrames(w, h, frames);
    ASSERT_EQ(packets.size(), size_t(frames));
    // The first packet's PPS moves behind its IDR slice; the keyframe after it has all it needs.
    Bytes first, pps;
    for (const zvtest::Nal& nal : zvtest::splitNals(packets[0])) {
        if (nal.type == 8)
            pps = nal.bytes;
        else
            first.insert(first.end(), nal.bytes.begin(), nal.bytes.end());
    }
    ASSERT_FALSE(pps.empty());
    packets[0] = first;
    packets[1] = join({pps, packets[1]});
    packets[10] = join({pps, packets[10]});  // the set again, later: it goes in-band

    Writer rec;
    for (const Bytes& p : packets) rec.write(p, 66);
    rec.mp4.closeMp4File(rec.file);
    zvtest::Mp4Probe probe = zvtest::probeMp4(rec.path);
    EXPECT_EQ(probe.width, w);
    EXPECT_EQ(probe.frames, frames) << probe.text;
}

TEST(Mp4Writer, SlicesWaitForALatePpsOnlyAFewAtATime) {
    Writer w;
    w.write(kSps, 0);
    for (int i = 0; i < 59; ++i) w.write(unit(0x41, 20), 10);
    EXPECT_TRUE(w.samples.empty());  // waiting for a PPS
    w.write(unit(0x41, 20), 10);
    w.write(unit(0x41, 20), 10);
    EXPECT_EQ(w.samples.size(), 61u);  // no PPS came: the header went out without one
    w.mp4.closeMp4File(w.file);
    EXPECT_EQ(w.samples.size(), 61u);
}

TEST(Mp4Writer, RecordingOfAKilledProcessIsPlayableUpToItsLastSecond) {
    const int w = 320, h = 240, frames = 45;  // 3 seconds at 66 ms a frame
    std::vector<Bytes> packets = encodedFrames(w, h, frames);
    ASSERT_EQ(packets.size(), size_t(frames));
    const std::string path = zvtest::makeTempDir("mp4") + "/killed.mp4";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Mp4Util mp4;
        zv::MP4FileHandle file = mp4.createMp4File(path, w, h, 1000, 15);
        for (const Bytes& p : packets) mp4.writeH264Data(file, p.data(), static_cast<int>(p.size()), 66);
        raise(SIGKILL);  // never closed
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    zvtest::Mp4Probe probe = zvtest::probeMp4(path);
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.width, w);
    EXPECT_GE(probe.frames, frames - 16) << probe.text;  // all but the last second
}

TEST(Mp4Writer, PacketsWithoutStartCodeOrBeforeAnySpsWriteNothing) {
    Writer w;
    w.write(Bytes{0x65, 1, 2, 3, 0, 0, 2, 0, 0}, 50);
    EXPECT_TRUE(w.samples.empty());
    EXPECT_EQ(w.mp4.m_videoId, 0u);
    // The slice is refused, and the SPS and PPS after it in the same packet are skipped.
    w.write(join({unit(0x65, 20), kSps, kPps}), 50);
    EXPECT_TRUE(w.samples.empty());
    EXPECT_EQ(w.mp4.m_videoId, 0u);
    MP4ENC_NaluUnit nalu;
    Mp4Util::ReadOneNaluFromBuf(kSps.data(), kSps.size(), 0, nalu);
    EXPECT_EQ(w.mp4.WriteH264Nalu(nullptr, nalu), -1);
    // The next packet starts the track.
    w.write(join({kSps, kPps, unit(0x65, 20)}), 50);
    EXPECT_EQ(w.samples.size(), 1u);
    w.mp4.closeMp4File(w.file);
}

TEST(Mp4Writer, SampleIsBigEndianLengthThenTheUnitInTheFile) {
    Writer w;
    Bytes slice = unit(0x65, 4 + 1234);
    w.write(join({kSps, kPps, slice}), 66);
    ASSERT_EQ(w.samples.size(), 1u);
    ASSERT_EQ(w.samples[0].data.size(), 1238u);
    EXPECT_EQ(Bytes(w.samples[0].data.begin(), w.samples[0].data.begin() + 5), (Bytes{0, 0, 4, 0xD2, 0x65}));
    w.mp4.closeMp4File(w.file);

    std::string file = zvtest::readFile(w.path);
    size_t mdat = file.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::string expected = std::string("\x00\x00\x04\xD2", 4) + std::string(slice.begin() + 4, slice.end());
    EXPECT_EQ(file.substr(mdat + 4, expected.size()), expected);
    EXPECT_NE(file.find("avcC"), std::string::npos);
}

TEST(Mp4Writer, CreationFailsWithItsMessageAndTakesUtf8Paths) {
    Mp4Util mp4;
    // The message is the writer's to give to its caller: nothing reaches the terminal.
    zvtest::CapturedOutput terminal;
    EXPECT_EQ(mp4.createMp4File("/nonexistent-folder/x.mp4", 320, 240, 1000, 15), nullptr);
    EXPECT_EQ(terminal.text(), "");
    EXPECT_EQ(mp4.error(), ENOENT);
    EXPECT_EQ(mp4.errorText(), "ERROR:Open file fialed. /nonexistent-folder/x.mp4: No such file or directory");
    EXPECT_FALSE(mp4.writeH264Data(nullptr, kSps.data(), static_cast<int>(kSps.size()), 10));  // no file: nothing

    std::string dir = zvtest::makeTempDir("mp4") + "/图片";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    zv::MP4FileHandle file = mp4.createMp4File(dir + "/录像.mp4", 320, 240, 1000, 15);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(mp4.m_nTimeScale, 1000);
    EXPECT_EQ(mp4.m_nFrameRate, 15);
    mp4.closeMp4File(file);
}

TEST(Mp4Writer, EncodedRecordingReadsBackWithFfprobe) {
    const int w = 320, h = 240, frames = 30;
    std::vector<Bytes> packets = encodedFrames(w, h, frames);
    ASSERT_EQ(packets.size(), size_t(frames));

    Writer rec;
    for (const Bytes& p : packets) rec.write(p, 66);
    rec.mp4.closeMp4File(rec.file);

    zvtest::Mp4Probe probe = zvtest::probeMp4(rec.path);
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.width, w);
    EXPECT_EQ(probe.height, h);
    EXPECT_EQ(probe.frames, frames) << probe.text;
    EXPECT_NEAR(probe.duration, frames * 0.066, 0.2) << probe.text;
}

// A recording whose writes fail: the folder cannot be made (a regular file stands in its way,
// which stops root too), every write fails (/dev/full), or writes fail once the file has some
// bytes (the process's file size limit: a write beyond it fails, as one on a full disk does).
// The writer says what failed and takes nothing more, nothing reaches the terminal, and what
// reached the disk plays, without a complaint from the decoder, up to its last whole picture.
TEST(Mp4Writer, FailedWritesAreToldAndTheFileEndsAtItsLastWholePicture) {
    const int w = 320, h = 240, frames = 90;  // 6 seconds at 66 ms a frame: several fragments
    const std::vector<Bytes> packets = encodedFrames(w, h, frames);
    ASSERT_EQ(packets.size(), size_t(frames));
    const std::string dir = zvtest::makeTempDir("mp4fail");

    // The whole recording's size, to let the writes fail about half way.
    off_t wholeSize = 0;
    {
        Writer whole;
        for (const Bytes& p : packets) ASSERT_TRUE(whole.mp4.writeH264Data(whole.file, p.data(), int(p.size()), 66));
        ASSERT_TRUE(whole.mp4.closeMp4File(whole.file));
        struct stat st {};
        ASSERT_EQ(stat(whole.path.c_str(), &st), 0);
        wholeSize = st.st_size;
    }

    struct Case {
        const char* what;
        std::string path;
        rlim_t sizeLimit;  // bytes a file may have, 0 for no limit
        int error;
        bool created, keepsPictures;
    };
    ASSERT_TRUE(zvtest::writeFile(dir + "/com.example.zorvel", "not a folder"));
    const Case cases[] = {
        {"a regular file where the folder belongs", dir + "/com.example.zorvel/rec.mp4", 0, ENOTDIR, false, false},
        {"every write fails", "/dev/full", 0, ENOSPC, true, false},
        {"writes fail half way", dir + "/half.mp4", rlim_t(wholeSize / 2), EFBIG, true, true},
        {"writes fail before the first picture", dir + "/none.mp4", 600, EFBIG, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a child of its own: the file size limit is the process's.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        zvtest::CapturedOutput terminal;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
            if (c.sizeLimit) {
                rlimit limit{c.sizeLimit, c.sizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
            }
            Mp4Util mp4;
            zv::MP4FileHandle file = mp4.createMp4File(c.path, w, h, 1000, 15);
            int accepted = 0;  // packets written before the writer said it failed
            bool closedWhole = false;
            if (file) {
                for (const Bytes& p : packets) {
                    if (!mp4.writeH264Data(file, p.data(), int(p.size()), 66)) break;
                    ++accepted;
                }
                // Once failed, it takes nothing more.
                if (accepted < frames && mp4.writeH264Data(file, packets[0].data(), int(packets[0].size()), 66))
                    _exit(91);
                closedWhole = mp4.closeMp4File(file);
            }
            std::string line = std::to_string(file != nullptr) + " " + std::to_string(accepted) + " " +
                               std::to_string(closedWhole) + " " + std::to_string(mp4.error()) + " " +
                               std::to_string(mp4.keptBytes()) + " " + mp4.errorText();
            if (write(report[1], line.data(), line.size()) != ssize_t(line.size())) _exit(92);
            _exit(0);
        }
        close(report[1]);
        std::string line;
        char buf[512];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(terminal.text(), "");

        std::istringstream fields(line);
        int created = 0, accepted = 0, closedWhole = 0, error = 0;
        long long kept = 0;
        std::string text;
        fields >> created >> accepted >> closedWhole >> error >> kept;
        std::getline(fields, text);
        EXPECT_EQ(created, c.created) << line;
        EXPECT_EQ(error, c.error) << line;
        EXPECT_FALSE(closedWhole) << line;
        EXPECT_LT(accepted, frames) << line;  // the failure was told while packets still came
        EXPECT_NE(text.find(c.path), std::string::npos) << line;
        EXPECT_NE(text.find(strerror(c.error)), std::string::npos) << line;

        struct stat st {};
        if (c.path == "/dev/full") {
            // A device is neither cut nor removed.
            ASSERT_EQ(stat(c.path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            continue;
        }
        if (!c.keepsPictures) {
            EXPECT_NE(stat(c.path.c_str(), &st), 0) << "a file without a picture is removed";
            EXPECT_EQ(kept, 0);
            continue;
        }
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kept);
        EXPECT_LE(st.st_size, off_t(c.sizeLimit));
        zvtest::Mp4Probe probe = zvtest::probeMp4(c.path);
        ASSERT_TRUE(probe.ok) << probe.text;
        EXPECT_EQ(probe.width, w);
        EXPECT_GT(probe.frames, 10) << probe.text;
        EXPECT_LT(probe.frames, frames) << probe.text;
        // Every picture kept decodes whole.
        EXPECT_EQ(zvtest::run({"/bin/sh", "-c",
                               "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel warning -i \"$0\" -f null - 2>&1",
                               c.path}),
                  "");
    }
}

// What ffmpeg and ffprobe make of a file: the pictures' moments (seconds), the average rate, and
// whether decoding it complained about its times.
struct Timing {
    std::vector<double> moments;
    double averageRate = 0;
    std::string complaints;
};

Timing timingOf(const std::string& path) {
    Timing t;
    std::istringstream packets(zvtest::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                            "-show_entries", "packet=pts_time", "-of", "csv=p=0", path}));
    for (std::string line; std::getline(packets, line);)
        if (!line.empty()) t.moments.push_back(std::atof(line.c_str()));
    std::string rate = zvtest::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                    "-show_entries", "stream=avg_frame_rate", "-of", "csv=p=0", path});
    size_t slash = rate.find('/');
    if (slash != std::string::npos && std::atof(rate.c_str() + slash + 1) > 0)
        t.averageRate = std::atof(rate.c_str()) / std::atof(rate.c_str() + slash + 1);
    // ffmpeg tells its complaints on standard error.
    t.complaints = zvtest::run(
        {"/bin/sh", "-c", "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel warning -i \"$0\" -f null - 2>&1",
         path});
    return t;
}

// A recording whose pictures came unevenly (every 40 or 60 ms, 20 a second on average), the
// first one half a second after the start: the file shows each picture at its own moment from the
// first one on, players see its real rate, and decoding it raises no complaint about its times.
TEST(Mp4Writer, PicturesKeepTheirMomentsAndTheRealRate) {
    const int w = 320, h = 240, frames = 60;
    std::vector<Bytes> packets = encodedFrames(w, h, frames);
    ASSERT_EQ(packets.size(), size_t(frames));
    Writer rec;
    std::vector<int> gaps;  // ms before each picture
    for (int i = 0; i < frames; ++i) gaps.push_back(i == 0 ? 500 : (i % 2 ? 40 : 60));
    for (int i = 0; i < frames; ++i) rec.write(packets[i], gaps[i]);
    rec.mp4.closeMp4File(rec.file);

    Timing t = timingOf(rec.path);
    ASSERT_EQ(t.moments.size(), size_t(frames));
    double expected = 0;
    for (int i = 0; i < frames; ++i) {
        if (i > 0) expected += gaps[i] / 1000.0;
        EXPECT_NEAR(t.moments[i], expected, 0.0011) << "picture " << i;
    }
    EXPECT_NEAR(t.averageRate, 20, 0.5);
    EXPECT_EQ(t.complaints, "");
}

}  // namespace
