// The agent stream client against a fake agent on 127.0.0.1 that sends streams made with our
// own encoder.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "platform/NotificationCenter.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/stream/stream_client_support.h"
#include "tests/support/TestSupport.h"

using zv::ScreensList;
using zv::ZorvelVidoSocket;
using zvtest::Bytes;
using zvtest::FakeAgent;
using zvtest::Rgb;
using namespace zvtest::stream;

namespace {

// The access unit padded with a filler-data unit to exactly `size` bytes.
Bytes paddedTo(const Bytes& au, size_t size) {
    Bytes b = au;
    b.insert(b.end(), {0, 0, 0, 1, 0x0C});
    b.resize(size - 1, 0xFF);
    b.push_back(0x80);
    return b;
}

void expectQuadrants(const ScreensList::Frame& f, const std::array<Rgb, 4>& q) {
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), size_t(W) * H * 4);
    const int xs[2] = {W / 4, 3 * W / 4}, ys[2] = {H / 4, 3 * H / 4};
    for (int i = 0; i < 4; ++i) {
        const uint8_t* px = zvtest::pixelAt(f->data(), W, xs[i % 2], ys[i / 2]);
        EXPECT_LE(zvtest::colourDistance(px, q[i]), 12) << "quadrant " << i;
        EXPECT_EQ(px[3], 255) << "quadrant " << i;
    }
}

// Hands a socket's events on to the stream client and counts the reads the client handled, by
// tag: what the client did with a read is done once the count has gone up. Reads of the tag
// kProbe are the test's own and stay with the watch.
class EventWatch : public zv::AsyncSocketDelegate {
  public:
    static constexpr long kProbe = 99;
    explicit EventWatch(std::shared_ptr<ZorvelVidoSocket> client) : client_(std::move(client)) {}
    int handled(long tag) const {
        std::lock_guard lk(mutex_);
        return handled_.count(tag) ? handled_.at(tag) : 0;
    }
    void didConnectToHost(zv::AsyncSocket* sock, const std::string& host, uint16_t port) override {
        client_->didConnectToHost(sock, host, port);
    }
    void didReadData(zv::AsyncSocket* sock, const std::vector<uint8_t>& data, long tag) override {
        if (tag != kProbe) client_->didReadData(sock, data, tag);
        std::lock_guard lk(mutex_);
        ++handled_[tag];
    }
    void didWriteDataWithTag(zv::AsyncSocket* sock, long tag) override {
        client_->didWriteDataWithTag(sock, tag);
    }
    void socketDidDisconnect(zv::AsyncSocket* sock, const zv::SocketError& error) override {
        client_->socketDidDisconnect(sock, error);
    }

  private:
    std::shared_ptr<ZorvelVidoSocket> client_;
    mutable std::mutex mutex_;
    std::map<long, int> handled_;
};

}  // namespace

TEST(StreamClient, HeaderFramesAndColoursReachTheList) {
    const KnownStream& ks = knownStream();
    ASSERT_LT(ks.second.size() + 6, 10000u);
    FakeAgent agent([&](int fd, int) {
        // "264", width 720, height 1280, four bytes not interpreted.
        zvtest::sendAll(fd, {0x32, 0x36, 0x34, 0xD0, 0x02, 0, 0, 0x00, 0x05, 0, 0, 9, 9, 9, 9});
        zvtest::sendAll(fd, zvtest::framed(ks.params));  // parameter sets alone: no picture
        zvtest::sendAll(fd, zvtest::framed(ks.first));
        zvtest::sendAll(fd, {0x05, 0x10, 0x27, 0x00, 0x00});  // 10,000 bytes follow
        zvtest::sendAll(fd, paddedTo(ks.second, 10000));
        zvtest::sendAll(fd, zvtest::framed(ks.second));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    LogLines log;
    Client c("serial-colours");
    c.list->setPaintSize(252, 440);  // what a phone window shows: the client scales to it
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.list->count() == 3; }));
    EXPECT_EQ(c.notes.success(), 1);
    EXPECT_EQ(c.notes.failure(), 0);
    EXPECT_EQ(c.zvs->v_width(), W);
    EXPECT_EQ(c.zvs->v_height(), H);
    EXPECT_EQ(c.zvs->socket()->userData(), "serial-colours");
    const ScreensList::Counts counts = c.list->counts();
    EXPECT_EQ(counts.received, 4u);  // the parameter sets alone are received but give no picture
    EXPECT_EQ(counts.decoded, 3u);
    const ScreensList::Frame frames[3] = {c.list->takeFirst(), c.list->takeFirst(), c.list->takeFirst()};
    // The newest is the one the painter shows, scaled; the older ones gave their scaled pictures
    // back when the next joined behind them.
    EXPECT_EQ(frames[2]->scaled().width, 252);
    EXPECT_EQ(frames[2]->scaled().height, 440);
    EXPECT_FALSE(frames[0]->scaled() || frames[1]->scaled());
    expectQuadrants(frames[0], {kRed, kGreen, kBlue, kWhite});
    expectQuadrants(frames[1], {kYellow, kCyan, kMagenta, kBlack});
    expectQuadrants(frames[2], {kYellow, kCyan, kMagenta, kBlack});
    EXPECT_TRUE(log.has("======start==========" + std::to_string(agent.port())));
    EXPECT_TRUE(log.has("===connected===" + std::to_string(agent.port())));

    c.zvs->closeSocket();
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1; }));
    EXPECT_FALSE(c.zvs->videoCodec()->flag());  // the decoder was ended
    EXPECT_TRUE(log.has("serial-colours ：" + std::to_string(agent.port()) + " 链接关闭 (null)"));
}

TEST(StreamClient, AgentErrorReconnectsWithTwoFailures) {
    FakeAgent agent([&](int fd, int index) {
        zvtest::sendAll(fd,
                        index == 0 ? zvtest::streamHeader("999", 0, 0) : zvtest::streamHeader("264", W, H));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    LogLines log;
    Client c("serial-999");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.success() == 1 && c.notes.failure() >= 2; }));
    EXPECT_EQ(agent.connections(), 2);
    EXPECT_TRUE(log.has("链接错误，正在重练"));
    // No further failure within the pause the client chose, and half a second more.
    ASSERT_FALSE(log.pausesOf("serial-999").empty());
    zv::dispatch::sleepFor(log.pausesOf("serial-999").back() + 0.5);
    EXPECT_EQ(c.notes.failure(), 2);
    c.zvs->closeSocket();
    EXPECT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 3; }));
}

// The agent ends a running stream with "999" in place of a frame header when the phone's display
// turns: a stream that ran a while is connected again at once, and the new header's size is the
// client's; one that ends so right after its header waits as after a "999" header. The agent's
// clock tells how soon the client came back.
TEST(StreamClient, A999InPlaceOfAFrameHeaderConnectsAgainForTheTurnedSize) {
    const KnownStream& ks = knownStream();
    using Clock = zvtest::AcceptTimes::Clock;
    const double aWhile = std::chrono::duration<double>(ZorvelVidoSocket::kStreamRanAWhile).count();
    for (double ranFor : {aWhile + 0.2, 0.0}) {
        SCOPED_TRACE(ranFor);
        zvtest::AcceptTimes accepts;
        std::promise<Clock::time_point> turned;  // when the "999" went out
        FakeAgent agent(accepts.around([&](int fd, int index) {
            if (index == 0) {
                zvtest::sendAll(fd, zvtest::streamHeader("264", W, H));
                zvtest::sendAll(fd, zvtest::framed(ks.first));
                zv::dispatch::sleepFor(ranFor);  // the stream runs this long
                zvtest::sendAll(fd, zvtest::streamHeader("999", 0, 0));
                turned.set_value(Clock::now());
            } else {
                zvtest::sendAll(fd, zvtest::streamHeader("264", H, W));
            }
            zvtest::recvUntilClosed(fd);
        }));
        agent.start();
        LogLines log;
        Client c("serial-turned");
        ASSERT_TRUE(c.connect(agent));
        ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.success() == 2; }, 10));
        EXPECT_EQ(agent.connections(), 2);
        const std::vector<Clock::time_point> accepted = accepts.list();
        ASSERT_EQ(accepted.size(), 2u);
        const auto back = accepted[1] - turned.get_future().get();
        // At once is well within the first pause after a "999" header (0.5 s).
        if (ranFor > 0)
            EXPECT_LT(back, std::chrono::milliseconds(400)) << "not connected again at once";
        else
            EXPECT_GE(back, std::chrono::milliseconds(450)) << "connected again without the pause";
        EXPECT_EQ(c.zvs->v_width(), H);
        EXPECT_EQ(c.zvs->v_height(), W);
        EXPECT_GE(c.notes.failure(), 1);
        EXPECT_TRUE(log.has("stream serial-turned (port " + std::to_string(agent.port()) +
                            "): the agent ended the stream with 999"));
        EXPECT_TRUE(log.has("stream serial-turned (port " + std::to_string(agent.port()) +
                            "): the agent ends the stream; connecting again in " + (ranFor > 0 ? "0.0" : "0.5") +
                            " s"));
        c.zvs->closeSocket();
    }
}

TEST(StreamClient, InputPacketsAreLittleEndianAndOnlyWrittenOnAConnection) {
    std::promise<Bytes> packets, rest;
    FakeAgent agent([&](int fd, int) {
        packets.set_value(zvtest::recvExactly(fd, 24));
        rest.set_value(zvtest::recvUntilClosed(fd));
    });
    agent.start();
    Client c("serial-input");
    c.zvs->sendKeyboardEvents(99, 99);  // no connection: discarded
    ASSERT_TRUE(c.connect(agent));
    c.zvs->sendKeyboardEvents(zv::agent::kInputChar, 65);  // connecting or connected: sent
    c.zvs->sendMouseEvents(1, 300, -2);
    auto first = packets.get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), (Bytes{0x15, 0, 0, 0, 0x41, 0,    0, 0, 0,    0,    0,    0,  //
                                  0x01, 0, 0, 0, 0x2C, 0x01, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
    c.zvs->closeSocket();
    c.zvs->sendKeyboardEvents(98, 98);  // closed again: discarded
    auto after = rest.get_future();
    ASSERT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(after.get().empty());
    EXPECT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1; }));
}

TEST(StreamClient, OtherTagStopsSilentlyAndShortHeaderFails) {
    const KnownStream& ks = knownStream();
    std::promise<void> watching;
    std::shared_future<void> watched = watching.get_future().share();
    FakeAgent agent([&](int fd, int) {
        if (watched.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        zvtest::sendAll(fd, zvtest::streamHeader("abc", W, H));
        zvtest::sendAll(fd, zvtest::framed(ks.moving[0]));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    LogLines log;
    Client c("serial-other");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.zvs->socket()->isConnected(); }));
    // The header comes once the socket's events pass through the watch.
    auto watch = std::make_shared<EventWatch>(c.zvs);
    c.zvs->socket()->setDelegate(watch);
    watching.set_value();
    ASSERT_TRUE(zvtest::waitUntil([&] { return watch->handled(ZorvelVidoSocket::kTagStreamHeader) == 1; }));
    // Reads are served in the order asked: a read the client asked for after the header would
    // be served before the test's own.
    c.zvs->socket()->readDataToLength(1, zv::AsyncSocket::kNoTimeout, EventWatch::kProbe);
    ASSERT_TRUE(zvtest::waitUntil([&] { return watch->handled(EventWatch::kProbe) == 1; }))
        << "the test's read waits behind one the client asked for after the header";
    EXPECT_EQ(watch->handled(ZorvelVidoSocket::kTagFrameHeader), 0);
    EXPECT_EQ(c.notes.success() + c.notes.failure(), 0);
    EXPECT_EQ(c.list->count(), 0u);
    EXPECT_EQ(c.zvs->v_width(), 0);
    EXPECT_TRUE(c.zvs->socket()->isConnected());

    // A header of 14 bytes or fewer.
    c.zvs->didReadData(c.zvs->socket().get(), Bytes(14, '2'), ZorvelVidoSocket::kTagStreamHeader);
    EXPECT_TRUE(log.has("链接出错。。。。。"));
    EXPECT_EQ(c.notes.failure(), 1);
    c.zvs->closeSocket();
    EXPECT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 2; }));
}

TEST(StreamClient, CloseDuringDecodesStress) {
    const KnownStream& ks = knownStream();
    const int before = zvtest::threadsNamed(kIoThread);
    FakeAgent agent([&](int fd, int) {
        if (!zvtest::sendAll(fd, zvtest::streamHeader("264", W, H))) return;
        for (size_t i = 0;; ++i) {
            if (!zvtest::sendAll(fd, zvtest::framed(ks.moving[i % ks.moving.size()]))) return;
        }
    });
    agent.start();
    Client c("serial-stress");
    std::mt19937 rng(7);
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(c.connect(agent)) << round;
        if (round % 4 != 3) {
            ASSERT_TRUE(zvtest::waitUntil([&] { return c.list->count() > 0; })) << round;
        }
        zv::dispatch::sleepFor(std::uniform_int_distribution<int>(0, 15)(rng) / 1000.0);
        c.zvs->closeSocket();
        while (c.list->takeFirst()) {
        }
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == kRounds; }, 30));
    EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::threadsNamed(kIoThread) == before; }));
    EXPECT_FALSE(c.zvs->videoCodec() && c.zvs->videoCodec()->flag());
}
