// The agent stream client against a fake agent on 127.0.0.1 that sends streams made with our
// own encoder.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <random>

#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/stream/codec_test_pictures.h"
#include "tests/stream/stream_fake_agent.h"
#include "tests/support/TestSupport.h"

using zv::ScreensList;
using zv::ZorvelVidoSocket;
using zvtest::Bytes;
using zvtest::FakeAgent;
using zvtest::Rgb;

namespace {

constexpr int W = 720;
constexpr int H = 1280;
constexpr char kIoThread[] = "zvsock-io";

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
const Rgb kYellow{255, 255, 0}, kCyan{0, 255, 255}, kMagenta{255, 0, 255}, kBlack{0, 0, 0};

// A 720 x 1280 stream of two pictures of known colours: the parameter sets alone, the first
// picture's slices, the second picture.
struct KnownStream {
    Bytes params, first, second;
    std::vector<Bytes> moving;  // 30 pictures, the first with its parameter sets
};

const KnownStream& knownStream() {
    static const KnownStream s = [] {
        KnownStream k;
        auto aus =
            zvtest::encodePictures(W, H,
                                   {zvtest::quadrantPicture(W, H, {kRed, kGreen, kBlue, kWhite}),
                                    zvtest::quadrantPicture(W, H, {kYellow, kCyan, kMagenta, kBlack})});
        for (const auto& nal : zvtest::splitNals(aus.at(0))) {
            Bytes& to = (nal.type == 1 || nal.type == 5) ? k.first : k.params;
            to.insert(to.end(), nal.bytes.begin(), nal.bytes.end());
        }
        k.second = aus.at(1);
        std::vector<Bytes> pictures;
        for (int i = 0; i < 30; ++i) {
            pictures.push_back(zvtest::quadrantPicture(
                W, H, {Rgb{uint8_t(i * 8), 40, 80}, kGreen, kBlue, Rgb{200, uint8_t(i * 8), 10}}));
        }
        k.moving = zvtest::encodePictures(W, H, pictures);
        return k;
    }();
    return s;
}

// Counts the stream notifications of one device.
struct Notes {
    struct Counts {
        std::atomic<int> success{0}, failure{0};
    };
    std::shared_ptr<Counts> c = std::make_shared<Counts>();
    explicit Notes(const std::string& deviceId) {
        auto& nc = zv::NotificationCenter::defaultCenter();
        for (const char* name : {"deviceConnSocketSuccess", "deviceConnSocketFailure"}) {
            bool ok = std::string(name) == "deviceConnSocketSuccess";
            nc.addObserver(this, name, [c = c, deviceId, ok](const zv::Notification& n) {
                if (n.stringFor("deviceId") == deviceId) (ok ? c->success : c->failure)++;
            });
        }
    }
    ~Notes() { zv::NotificationCenter::defaultCenter().removeObserver(this); }
    int success() const { return c->success; }
    int failure() const { return c->failure; }
};

// Collects the system log.
struct LogLines {
    struct Lines {
        std::mutex m;
        std::vector<std::string> v;
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    int sink;
    LogLines() {
        sink = zv::SystemLog::addSink([l = lines](const std::string& s) {
            std::lock_guard lk(l->m);
            l->v.push_back(s);
        });
    }
    ~LogLines() { zv::SystemLog::removeSink(sink); }
    bool has(const std::string& part) const {
        std::lock_guard lk(lines->m);
        for (const auto& s : lines->v) {
            if (s.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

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

// A client connected to the agent, and what it tells.
struct Client {
    std::string id;
    Notes notes;
    std::shared_ptr<ScreensList> list = std::make_shared<ScreensList>();
    std::shared_ptr<ZorvelVidoSocket> zvs = ZorvelVidoSocket::create();
    explicit Client(std::string deviceId) : id(std::move(deviceId)), notes(id) {}
    bool connect(const FakeAgent& agent) { return zvs->socketConnectHost(id, list, agent.port()); }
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
    const auto scaled = c.list->first()->scaled();
    EXPECT_EQ(scaled.width, 252);
    EXPECT_EQ(scaled.height, 440);
    const ScreensList::Counts counts = c.list->counts();
    EXPECT_EQ(counts.received, 4u);  // the parameter sets alone are received but give no picture
    EXPECT_EQ(counts.decoded, 3u);
    expectQuadrants(c.list->takeFirst(), {kRed, kGreen, kBlue, kWhite});
    expectQuadrants(c.list->takeFirst(), {kYellow, kCyan, kMagenta, kBlack});
    expectQuadrants(c.list->takeFirst(), {kYellow, kCyan, kMagenta, kBlack});
    EXPECT_TRUE(log.has("======start==========" + std::to_string(agent.port())));
    EXPECT_TRUE(log.has("===connected===" + std::to_string(agent.port())));

    c.zvs->closeSocket();
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1; }));
    EXPECT_FALSE(c.zvs->videoCodec()->flag());  // the decoder was ended
    EXPECT_TRUE(log.has("serial-colours ：" + std::to_string(agent.port()) + " 链接关闭 (null)"));
}

TEST(StreamClient, AgentErrorReconnectsAtOnceWithTwoFailures) {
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
    zv::dispatch::sleepFor(0.2);
    EXPECT_EQ(c.notes.failure(), 2);
    c.zvs->closeSocket();
    EXPECT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 3; }));
}

TEST(StreamClient, StreamCutMidFrameFailsAndLeavesNoThread) {
    const KnownStream& ks = knownStream();
    const int before = zvtest::threadsNamed(kIoThread);
    FakeAgent agent([&](int fd, int) {
        zvtest::sendAll(fd, zvtest::streamHeader("264", W, H));
        zvtest::sendAll(fd, zvtest::frameHeader(10000));
        zvtest::sendAll(
            fd, Bytes(ks.params.begin(), ks.params.begin() + std::min<size_t>(3000, ks.params.size())));
    });
    agent.start();
    LogLines log;
    Client c("serial-cut");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1; }));
    EXPECT_EQ(c.list->count(), 0u);
    EXPECT_TRUE(
        log.has("serial-cut ：" + std::to_string(agent.port()) + " 链接关闭 Socket closed by remote peer"));
    EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::threadsNamed(kIoThread) == before; }));
}

TEST(StreamClient, BrokenLengthsAndSizesCloseTheStreamWithFailure) {
    struct Case {
        const char* what;
        Bytes bytes;
        int successes;
    };
    const Bytes good = zvtest::streamHeader("264", W, H);
    auto after = [&](Bytes tail) {
        Bytes b = good;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const std::vector<Case> cases = {
        {"length 0", after(zvtest::frameHeader(0)), 1},
        {"length -1", after(zvtest::frameHeader(-1)), 1},
        {"length INT32_MIN", after(zvtest::frameHeader(INT32_MIN)), 1},
        {"length 16 MiB + 1", after(zvtest::frameHeader(ZorvelVidoSocket::kMaxFrameLength + 1)), 1},
        {"width 0", zvtest::streamHeader("264", 0, H), 0},
        {"height -5", zvtest::streamHeader("264", W, -5), 0},
        {"picture larger than the buffer", zvtest::streamHeader("264", 4000, 4000), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<bool> closedByClient{false};
        FakeAgent agent([&](int fd, int) {
            zvtest::sendAll(fd, k.bytes);
            zvtest::recvUntilClosed(fd);
            closedByClient = !agent.stopping();
        });
        agent.start();
        Client c(std::string("serial-broken-") + k.what);
        ASSERT_TRUE(c.connect(agent));
        ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1 && closedByClient; }));
        EXPECT_EQ(c.notes.success(), k.successes);
        EXPECT_EQ(c.list->count(), 0u);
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
    c.zvs->sendKeyboardEvents(21, 65);  // connecting or connected: sent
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
    FakeAgent agent([&](int fd, int) {
        zvtest::sendAll(fd, zvtest::streamHeader("abc", W, H));
        zvtest::sendAll(fd, zvtest::framed(ks.moving[0]));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    LogLines log;
    Client c("serial-other");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.zvs->socket()->isConnected(); }));
    zv::dispatch::sleepFor(0.3);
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

TEST(StreamClient, AgentGoneAfterAnOtherTagIsALostConnection) {
    FakeAgent agent([&](int fd, int) { zvtest::sendAll(fd, zvtest::streamHeader("abc", W, H)); });
    agent.start();
    LogLines log;
    Client c("serial-other-gone");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1; }));
    EXPECT_EQ(c.notes.success(), 0);
    EXPECT_TRUE(log.has("serial-other-gone ：" + std::to_string(agent.port()) +
                        " 链接关闭 Socket closed by remote peer"));
}

TEST(StreamClient, PicturesOfAnotherSizeThanTheHeaderAreNotAppended) {
    const auto small = zvtest::encodePictures(64, 64, {zvtest::solidPicture(64, 64, kRed)});
    FakeAgent agent([&](int fd, int) {
        zvtest::sendAll(fd, zvtest::streamHeader("264", W, H));
        zvtest::sendAll(fd, zvtest::framed(small.at(0)));
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    LogLines log;
    Client c("serial-size");
    ASSERT_TRUE(c.connect(agent));
    ASSERT_TRUE(zvtest::waitUntil([&] { return log.has("differs from the stream size 720x1280"); }));
    EXPECT_EQ(c.list->count(), 0u);
    c.zvs->closeSocket();
    EXPECT_TRUE(zvtest::waitUntil([&] { return c.notes.failure() == 1; }));
}

// Closing while frames are being decoded, over and over, on the same client.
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
