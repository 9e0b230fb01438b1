// The stream client against agents that misbehave: valid, truncated, overflowing, stalled,
// closed and mutated streams, pictures the header does not describe, and "999" storms. Whatever
// the agent sends, the client posts success only for a usable header, ends every stream that
// cannot go on with a failure (leaving no connection or thread behind) and keeps a live stream up.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <random>

#include "tests/stream/stream_client_support.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

using zv::ZorvelVidoSocket;
using zvtest::Bytes;
using zvtest::cat;
using zvtest::AcceptTimes;
using zvtest::FakeAgent;
using namespace zvtest::stream;

namespace {

// Short enough for the suite, long against the pace of the live agent below.
constexpr double kStall = 0.5;

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

// Agent scripts. The pause lets the client take in what was sent before the hang-up comes.
FakeAgent::Script sendThenHangUp(Bytes bytes, double pause = 0.2) {
    return [bytes, pause](int fd, int) {
        zvtest::sendAll(fd, bytes);
        zv::dispatch::sleepFor(pause);
    };
}

FakeAgent::Script sendThenWait(Bytes bytes) {
    return [bytes](int fd, int) {
        zvtest::sendAll(fd, bytes);
        zvtest::recvUntilClosed(fd);
    };
}

// A live agent: the header, then a picture every 50 ms until the client goes.
FakeAgent::Script live() {
    const std::vector<Bytes>& moving = knownStream().moving;  // made before the header goes
    return [&moving](int fd, int) {
        if (!zvtest::sendAll(fd, zvtest::streamHeader("264", W, H))) return;
        for (size_t i = 0;; ++i) {
            if (!zvtest::sendAll(fd, zvtest::framed(moving[i % moving.size()]))) return;
            zv::dispatch::sleepFor(0.05);
        }
    };
}

// Pictures in 4:4:4, which the decoder gives out as planar 4:4:4.
std::vector<Bytes> encode444(int w, int h, int count) {
    std::vector<Bytes> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx) return out;
    ctx->width = w;
    ctx->height = h;
    ctx->time_base = {1, 30};
    ctx->pix_fmt = AV_PIX_FMT_YUV444P;
    av_opt_set(ctx->priv_data, "preset", "superfast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0 && frame && pkt) {
        frame->format = ctx->pix_fmt;
        frame->width = w;
        frame->height = h;
        av_frame_get_buffer(frame, 0);
        for (int i = 0; i < count; ++i) {
            av_frame_make_writable(frame);
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < h; ++y)
                    memset(frame->data[p] + y * frame->linesize[p], 60 + 40 * p + i, static_cast<size_t>(w));
            frame->pts = i;
            if (avcodec_send_frame(ctx, frame) < 0) break;
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                out.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

struct Case {
    std::string name;
    std::function<FakeAgent::Script()> agent;
    int successes;  // "deviceConnSocketSuccess" posted
    int failures;   // "deviceConnSocketFailure" posted
    bool pictures;  // pictures reach the frame list
    std::string log = {};
    bool up = false;  // the stream is still up at the end
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// The streams are made when a case runs, not when the cases are listed.
Bytes header() { return zvtest::streamHeader("264", W, H); }
Bytes cutFrame() {
    const Bytes& params = knownStream().params;
    return cat({header(), zvtest::frameHeader(10000), head(params, std::min<size_t>(3000, params.size()))});
}
Bytes threeFrames() {
    const auto& moving = knownStream().moving;
    return cat({header(), zvtest::framed(moving[0]), zvtest::framed(moving[1]), zvtest::framed(moving[2])});
}

std::vector<Case> cases() {
    using S = FakeAgent::Script;
    const std::string timedOut = "链接关闭 Read operation timed out";
    auto size = [](int32_t w, int32_t h) {
        return "stream header announces an unusable video size " + std::to_string(w) + "x" +
               std::to_string(h);
    };
    auto length = [](int32_t l) {
        return "frame header announces a payload of " + std::to_string(l) + " bytes";
    };
    auto headerOnly = [](int32_t w, int32_t h) {
        return [w, h] { return sendThenWait(zvtest::streamHeader("264", w, h)); };
    };
    auto frameLength = [](int32_t l) {
        return [l] { return sendThenWait(cat({header(), zvtest::frameHeader(l)})); };
    };
    return {
        // valid
        {"valid_live_stream", [] { return live(); }, 1, 0, true, "", true},
        {"agent_error_then_a_live_stream",
         [] {
             return S([stream = live()](int fd, int index) {
                 if (index == 0) return sendThenWait(zvtest::streamHeader("999", 0, 0))(fd, index);
                 stream(fd, index);
             });
         },
         1, 2, true, "链接错误，正在重练", true},
        // truncated
        {"header_cut_then_hang_up", [] { return sendThenHangUp(head(header(), 10)); }, 0, 1, false},
        {"frame_cut_then_hang_up", [] { return sendThenHangUp(cutFrame()); }, 1, 1, false},
        {"frame_cut_then_silence", [] { return sendThenWait(cutFrame()); }, 1, 1, false, timedOut},
        // overflowing
        {"size_int_max_squared", headerOnly(INT_MAX, INT_MAX), 0, 1, false, size(INT_MAX, INT_MAX)},
        {"width_over_8192", headerOnly(8193, 2), 0, 1, false, size(8193, 2)},
        {"height_over_8192", headerOnly(2, 65536), 0, 1, false, size(2, 65536)},
        {"picture_larger_than_the_buffer", headerOnly(4000, 4000), 0, 1, false},
        {"width_0", headerOnly(0, H), 0, 1, false},
        {"height_negative", headerOnly(W, -5), 0, 1, false},
        {"size_int_min", headerOnly(INT_MIN, INT_MIN), 0, 1, false},
        {"frame_length_0", frameLength(0), 1, 1, false, length(0)},
        {"frame_length_negative", frameLength(-1), 1, 1, false},
        {"frame_length_int_min", frameLength(INT_MIN), 1, 1, false},
        {"frame_length_over_16_mib", frameLength(ZorvelVidoSocket::kMaxFrameLength + 1), 1, 1, false},
        // stalled
        {"no_header", [] { return sendThenWait({}); }, 0, 1, false, timedOut},
        {"header_then_silence", [] { return sendThenWait(header()); }, 1, 1, false, timedOut},
        {"frames_then_silence", [] { return sendThenWait(threeFrames()); }, 1, 1, true, timedOut},
        {"other_tag_then_silence", [] { return sendThenWait(zvtest::streamHeader("abc", W, H)); }, 0, 1,
         false, "the stream header's tag is neither"},
        {"half_a_header_then_silence", [] { return sendThenWait(head(header(), 7)); }, 0, 1, false, timedOut},
        // closed
        {"closed_at_once", [] { return sendThenHangUp({}); }, 0, 1, false},
        {"closed_after_the_header", [] { return sendThenHangUp(header()); }, 1, 1, false},
        {"closed_right_after_the_header", [] { return sendThenHangUp(header(), 0); }, 1, 1, false},
        {"closed_after_frames", [] { return sendThenHangUp(threeFrames()); }, 1, 1, true},
        {"other_tag_then_closed", [] { return sendThenHangUp(zvtest::streamHeader("abc", W, H)); }, 0, 1,
         false, "链接关闭 Socket closed by remote peer"},
        {"other_tag_and_a_byte_then_closed",
         [] {
             return sendThenHangUp(cat({zvtest::streamHeader("abc", W, H), {7}}));
         },
         0, 1, false},
        {"other_tag_and_a_frame_then_closed",
         [] {
             return sendThenHangUp(
                 cat({zvtest::streamHeader("x y", W, H), zvtest::framed(knownStream().moving[0])}));
         },
         0, 1, false},
        // pictures the header does not describe
        {"pictures_of_another_size",
         [] {
             auto small = zvtest::encodePictures(64, 64, {zvtest::solidPicture(64, 64, kRed)});
             return sendThenWait(cat({header(), zvtest::framed(small.at(0))}));
         },
         1, 1, false, "the decoded picture is 64x64, the stream header said 720x1280"},
        {"pictures_in_4_4_4",
         [] {
             auto full444 = encode444(W, H, 2);
             return sendThenWait(cat({header(), zvtest::framed(full444.empty() ? Bytes{} : full444[0])}));
         },
         1, 1, false, "is not 8-bit 4:2:0 and cannot be shown"},
    };
}

class StreamFuzz : public ::testing::TestWithParam<Case> {};

TEST_P(StreamFuzz, EndsInAFailureOrStaysUp) {
    const Case& k = GetParam();
    const int threadsBefore = zvtest::threadsNamed(kIoThread);
    LogLines log;
    FakeAgent agent(k.agent());
    agent.start();
    Client c("serial-fuzz-" + k.name);
    c.zvs->setStallTimeoutForTesting(kStall);
    ASSERT_TRUE(c.connect(agent));
    auto reached = [&] {
        return c.notes.success() >= k.successes && c.notes.failure() >= k.failures &&
               (!k.pictures || c.list->count() > 0);
    };
    ASSERT_TRUE(zvtest::waitUntil(reached, 5)) << "successes " << c.notes.success() << ", failures "
                                               << c.notes.failure() << ", pictures " << c.list->count();
    // Longer than the stall time-out: a live stream stays up, an ended one posts nothing more.
    zv::dispatch::sleepFor(2 * kStall);
    EXPECT_EQ(c.notes.success(), k.successes);
    EXPECT_EQ(c.notes.failure(), k.failures);
    EXPECT_EQ(c.list->count() > 0, k.pictures);
    EXPECT_LE(c.zvs->v_width(), ZorvelVidoSocket::kMaxVideoSide);
    EXPECT_LE(c.zvs->v_height(), ZorvelVidoSocket::kMaxVideoSide);
    if (!k.log.empty()) {
        EXPECT_TRUE(log.has(k.log)) << k.log;
    }
    // A stream that failed leaves no connection open; a live one is still connected.
    EXPECT_EQ(c.zvs->socket()->isConnected(), k.up);
    c.zvs->closeSocket();
    EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::threadsNamed(kIoThread) == threadsBefore; }));
}

INSTANTIATE_TEST_SUITE_P(Agents, StreamFuzz, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Streams of our encoder with bytes changed, cut short or both, from a seeded generator; the
// agent hangs up after sending. Every one ends in a failure and leaves nothing behind.
TEST(StreamFuzzMutated, EveryMutantEndsInAFailure) {
    const KnownStream& ks = knownStream();
    Bytes valid = zvtest::streamHeader("264", W, H);
    for (int i = 0; i < 6; ++i) {
        Bytes f = zvtest::framed(ks.moving[static_cast<size_t>(i)]);
        valid.insert(valid.end(), f.begin(), f.end());
    }
    const int threadsBefore = zvtest::threadsNamed(kIoThread);
    std::mt19937 rng(20261217);
    for (int m = 0; m < 40; ++m) {
        Bytes bytes = valid;
        // Early mutants hit the headers, later ones anywhere.
        const size_t span = m < 20 ? 40 : bytes.size();
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) bytes[rng() % span] = static_cast<uint8_t>(rng());
        if (m % 3 == 0) bytes.resize(rng() % bytes.size());
        SCOPED_TRACE("mutant " + std::to_string(m));
        FakeAgent agent(sendThenHangUp(bytes, 0));
        agent.start();
        Client c("serial-mutant-" + std::to_string(m));
        c.zvs->setStallTimeoutForTesting(kStall);
        ASSERT_TRUE(c.connect(agent));
        ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() >= 1; }, 5));
        EXPECT_LE(c.notes.success(), 1);
        EXPECT_LE(c.zvs->v_width(), ZorvelVidoSocket::kMaxVideoSide);
        EXPECT_LE(c.zvs->v_height(), ZorvelVidoSocket::kMaxVideoSide);
        c.zvs->closeSocket();
    }
    EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::threadsNamed(kIoThread) == threadsBefore; }));
}

// An agent that answers "999" to every connection: the client connects again after 0.5 s, then
// 1 s, 2 s, ... instead of at once, and a close drops the reconnect it has in store. The pauses
// are read from what the client logs when it decides on one; the agent's clock only shows that
// none was cut short (a busy machine makes them longer, never shorter).
TEST(StreamFuzzAgentError, StormsAreSlowedDownAndEndWithTheClose) {
    AcceptTimes accepts;
    FakeAgent agent(accepts.around(sendThenWait(zvtest::streamHeader("999", 0, 0))));
    agent.start();
    LogLines log;
    Client c("serial-storm");
    ASSERT_TRUE(c.connect(agent));
    // Each "999" brings two failures (the agent's and the disconnect's), posted after the pause
    // is chosen: once they are in, the count stands still until the pause ends.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            const size_t pauses = log.pausesOf(c.id).size();
            return pauses >= 3 && c.notes.failure() >= static_cast<int>(2 * pauses);
        },
        30));
    // The third pause (2 s) has just begun: the client waits to connect again.
    EXPECT_TRUE(c.zvs->isReconnecting());
    const std::vector<double> pauses = log.pausesOf(c.id);
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 3), (std::vector<double>{0.5, 1, 2}));
    const std::vector<AcceptTimes::Clock::time_point> accepted = accepts.list();
    ASSERT_GE(accepted.size(), 3u);
    EXPECT_GE(accepted[1] - accepted[0], std::chrono::milliseconds(450));
    EXPECT_GE(accepted[2] - accepted[1], std::chrono::milliseconds(950));
    const int failuresBefore = c.notes.failure();
    c.zvs->closeSocket();
    EXPECT_FALSE(c.zvs->isReconnecting());
    const int atClose = agent.connections();
    // Longer than the pause that was in store: a reconnect it still held would have come.
    zv::dispatch::sleepFor(log.pausesOf(c.id).back() + 0.5);
    EXPECT_EQ(agent.connections(), atClose);
    EXPECT_EQ(c.notes.failure(), failuresBefore + 1);  // the close is reported as any close is
}

// The window stops the phone just after a "999", before the disconnect it asked for has been
// handled: the failures of the "999" all come before the close's, and the close's is the one
// failure the window takes for the end (the phone list then shows the phone stopped, not failed).
// An observer holds the "999"'s handling until the close has returned, or for a second when the
// close has to wait for that handling; the reconnect's pause is longer than that.
TEST(StreamFuzzAgentError, AStopJustAfterAnAgentErrorIsTheLastFailure) {
    FakeAgent agent(sendThenWait(zvtest::streamHeader("999", 0, 0)));
    agent.start();
    Client c("serial-stop-after-999");
    c.zvs->setRetryFirstDelayForTesting(60);
    std::mutex m;
    std::condition_variable cv;
    bool firstSeen = false, closed = false;
    std::vector<bool> reconnecting;  // isReconnecting() at each failure, as the window reads it
    struct Unobserve {
        const void* owner;
        ~Unobserve() { zv::NotificationCenter::defaultCenter().removeObserver(owner); }
    } unobserve{&m};
    zv::NotificationCenter::defaultCenter().addObserver(
        &m, zv::kDeviceConnSocketFailureNotification, [&](const zv::Notification& n) {
            if (n.stringFor(zv::kStreamDeviceIdKey) != c.id) return;
            std::unique_lock lk(m);
            reconnecting.push_back(c.zvs->isReconnecting());
            if (firstSeen) return;
            firstSeen = true;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(1), [&] { return closed; });
        });
    ASSERT_TRUE(c.connect(agent));
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return firstSeen; }));
    }
    c.zvs->closeSocket();
    {
        std::lock_guard lk(m);
        closed = true;
    }
    cv.notify_all();
    // Two for the "999", one for the close.
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() >= 3; }));
    std::lock_guard lk(m);
    EXPECT_EQ(reconnecting, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(agent.connections(), 1);
    EXPECT_FALSE(c.zvs->isReconnecting());
}

// A "999" that says the phone cannot capture its screen at all, or that the agent cannot tell
// this connection from another app's: connecting again would bring the same answer, so the
// failure stands, with its reason, until the client is connected anew.
TEST(StreamFuzzAgentError, APhoneThatCannotCaptureIsNotConnectedAgain) {
    for (const int32_t reason : {zv::agent::kStreamErrorNoCapture, zv::agent::kStreamErrorCannotTellPeer}) {
        SCOPED_TRACE(reason);
        const bool noCapture = reason == zv::agent::kStreamErrorNoCapture;
        FakeAgent agent(sendThenWait(zvtest::streamHeader("999", reason, 0)));
        agent.start();
        Client c("serial-no-capture");
        ASSERT_TRUE(c.connect(agent));
        ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() >= 1; }, 10));
        EXPECT_EQ(c.zvs->cannotCapture(), noCapture);
        EXPECT_EQ(c.zvs->standingError(), reason);
        EXPECT_FALSE(c.zvs->isReconnecting());  // no reconnect in store: none will come
        EXPECT_EQ(agent.connections(), 1);
        EXPECT_EQ(c.notes.success(), 0);
        // The user starts the phone again: the connect forgets the reason, the new answer brings it.
        ASSERT_TRUE(c.connect(agent));
        ASSERT_TRUE(zvtest::waitUntil([&] { return agent.connections() == 2 && c.zvs->standingError() == reason; }, 10));
        EXPECT_EQ(c.zvs->cannotCapture(), noCapture);
        EXPECT_FALSE(c.zvs->isReconnecting());
        c.zvs->closeSocket();
        EXPECT_FALSE(c.zvs->cannotCapture());
        EXPECT_EQ(c.zvs->standingError(), 0);
    }
}

// The pause doubles with every "999" and starts at 0.5 s again once a picture came.
TEST(StreamFuzzAgentError, ThePauseDoublesAndStartsAgainWithAPicture) {
    AcceptTimes accepts;
    const FakeAgent::Script stream = live();
    FakeAgent agent(accepts.around([&](int fd, int index) {
        if (index == 2) return stream(fd, index);
        sendThenWait(zvtest::streamHeader("999", 0, 0))(fd, index);
    }));
    agent.start();
    LogLines log;
    Client c("serial-backoff");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.list->count() > 0; }));
    // The window starts the phone again; the agent answers "999" once more.
    c.zvs->closeSocket();
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return agent.connections() == 5; }));
    c.zvs->closeSocket();
    // 0.5 s and 1 s before the pictures, 0.5 s again after them.
    const std::vector<double> pauses = log.pausesOf(c.id);
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 3), (std::vector<double>{0.5, 1, 0.5}));
    const std::vector<AcceptTimes::Clock::time_point> accepted = accepts.list();
    auto gap = [&](size_t i) { return std::chrono::duration<double>(accepted[i] - accepted[i - 1]).count(); };
    EXPECT_GE(gap(1), 0.45);
    EXPECT_GE(gap(2), 0.95);
    EXPECT_GE(gap(4), 0.45);
}

}  // namespace
