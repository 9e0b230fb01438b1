// The asynchronous TCP socket against plain sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/AsyncSocket.h"
#include "tests/stream/stream_fake_agent.h"
#include "tests/support/TestSupport.h"

using zv::AsyncSocket;
using zv::SocketError;
using zvtest::Bytes;
using zvtest::FakeAgent;

namespace {

// Drives an AsyncSocket against a scripted agent on loopback and checks which events its delegate
// was told of, in which order and with which errors. Handlers run on a dispatch queue while the
// test thread polls with waitUntil, so the two sides meet in the Recorder, whose lists are read
// under its mutex through locked(). Where a connect has to stay in progress, the test fills the
// agent's listen queue first and calls start() only when the connect may go through.
constexpr char kIoThread[] = "zvsock-io";

// Records the events; hooks let a test act inside them.
struct Recorder : zv::AsyncSocketDelegate {
    std::mutex m;
    int connects = 0;
    std::vector<std::pair<long, Bytes>> reads;
    std::vector<long> writes;
    std::vector<SocketError> disconnects;
    std::vector<std::string> queues;
    // Handlers running at this moment. Atomic, as tests read it without taking m.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Both hooks are read without the lock, so a test sets them before it connects.
    std::function<void(AsyncSocket*)> onConnect;
    std::function<void(AsyncSocket*, const Bytes&, long)> onRead;

    // Scope guard that each handler makes first. If a second handler enters while one is still
    // running, the count it finds is 1 rather than 0, and overlapped stays true from then on. The
    // guard goes last, so the time spent in a hook counts as inside.
    struct Inside {
        Recorder& r;
        explicit Inside(Recorder& rec) : r(rec) {
            if (r.inside++ > 0) r.overlapped = true;
            // Released when the constructor ends; the handler then locks the same mutex, which is
            // not recursive.
            std::lock_guard lk(r.m);
            r.queues.push_back(zv::dispatch::currentQueueLabel());
        }
        ~Inside() { r.inside--; }
    };
    void didConnectToHost(AsyncSocket* s, const std::string&, uint16_t) override {
        Inside in(*this);
        {
            // The lock ends with this block, before the hook runs: a hook may sleep or wait, and
            // the test thread's polls through locked() would be stuck behind it.
            std::lock_guard lk(m);
            connects++;
        }
        if (onConnect) onConnect(s);
    }
    void didReadData(AsyncSocket* s, const Bytes& d, long tag) override {
        Inside in(*this);
        {
            std::lock_guard lk(m);
            reads.emplace_back(tag, d);
        }
        // The read is already recorded here, so a test that sees it in reads cannot assume that
        // the hook has returned.
        if (onRead) onRead(s, d, tag);
    }
    void didWriteDataWithTag(AsyncSocket*, long tag) override {
        Inside in(*this);
        std::lock_guard lk(m);
        writes.push_back(tag);
    }
    void socketDidDisconnect(AsyncSocket*, const SocketError& e) override {
        Inside in(*this);
        std::lock_guard lk(m);
        disconnects.push_back(e);
    }
    // Returns f's result by value: a list is copied while the lock is held and can be compared
    // afterwards. f must not call locked() or disconnectCount() itself, since the mutex is not
    // recursive.
    template <class F>
    auto locked(F f) {
        std::lock_guard lk(m);
        return f();
    }
    size_t disconnectCount() {
        return locked([&] { return disconnects.size(); });
    }
};

struct Fixture {
    // Must stay above sock, whose initialiser uses it; members are initialised in the order
    // declared.
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    AsyncSocket sock{rec, zv::dispatch::globalQueue()};
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Connects a plain socket to the port (filling an agent's listen queue of one that does not
// accept yet); -1 on failure.
int takeListenQueue(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the kernel reports of this machine's IPv4 connections: true when one whose far end is
// 127.0.0.1:`port` is in `state` (the st column of /proc/net/tcp: 02 SYN_SENT, 08 CLOSE_WAIT).
bool connectionToPortIn(uint16_t port, const std::string& state) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char far[32];
    std::snprintf(far, sizeof far, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        // Only the connecting side matches: a socket the agent accepted has this port in its local
        // column.
        if (remote == far && st == state) return true;
    }
    return false;
}
constexpr char kSynSent[] = "02";
constexpr char kCloseWait[] = "08";

}  // namespace

TEST(SocketAsync, ExactLengthReadsArriveInOrderAcrossSegmentsOneEventAtATime) {
    Bytes big(100000);
    // Cut to a byte, multiples of 7 run through all 256 values before repeating, so a lost byte
    // shifts the pattern and the comparison fails.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    FakeAgent agent([&](int fd, int) {
        for (char c : std::string("ABCDEFGH")) {  // trickled, one byte per segment
            zvtest::sendAll(fd, Bytes{static_cast<uint8_t>(c)});
            zv::dispatch::sleepFor(0.002);
        }
        zvtest::sendAll(fd, big);
        zvtest::recvUntilClosed(fd);
    });
    agent.start();
    Fixture f;
    // The lengths 1 + 5 + 2 use up the eight trickled letters as A, BCDEF and GH; the last read
    // takes all of big.
    const std::vector<std::pair<size_t, long>> plan = {{1, 10}, {5, 11}, {2, 12}, {big.size(), 13}};
    std::atomic<size_t> next{0};
    auto askNext = [&](AsyncSocket* s) {
        // Counts the call even when nothing is left to ask: the handler of the fourth read moves
        // next from 4 to 5, and the wait at the end of the test looks for that value.
        size_t i = next++;
        if (i < plan.size()) s->readDataToLength(plan[i].first, AsyncSocket::kNoTimeout, plan[i].second);
    };
    f.rec->onConnect = askNext;
    f.rec->onRead = [&](AsyncSocket* s, const Bytes&, long) {
        zv::dispatch::sleepFor(0.001);  // a slow handler must still not overlap the next event
        askNext(s);
    };
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", agent.port()));
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->locked([&] { return f.rec->reads.size() == 4; }); }));
    f.rec->locked([&] {
        EXPECT_EQ(f.rec->reads[0], (std::pair<long, Bytes>{10, text("A")}));
        EXPECT_EQ(f.rec->reads[1], (std::pair<long, Bytes>{11, text("BCDEF")}));
        EXPECT_EQ(f.rec->reads[2], (std::pair<long, Bytes>{12, text("GH")}));
        EXPECT_EQ(f.rec->reads[3].first, 13);
        EXPECT_TRUE(f.rec->reads[3].second == big);
        for (const auto& q : f.rec->queues) EXPECT_EQ(q, "global.default");
        return 0;
    });
    EXPECT_FALSE(f.rec->overlapped);
    EXPECT_TRUE(f.sock.isConnected());
    // The hooks use this test's locals: let the last handler finish.
    EXPECT_TRUE(zvtest::waitUntil([&] { return next == plan.size() + 1 && f.rec->inside == 0; }));
}

TEST(SocketAsync, WritesWhileDisconnectedAreDiscardedAndWritesWhileConnectingLeaveInOrder) {
    std::promise<Bytes> got;
    // A listen queue of one that is already taken: our connect stays in progress until the
    // agent starts accepting.
    FakeAgent agent(
        [&](int fd, int index) {
            // Connection 0 is the blocker, which was queued first; the socket under test comes as
            // 1. Had the discarded write been kept, these six bytes would read "lostab".
            if (index == 1) got.set_value(zvtest::recvExactly(fd, 6));
        },
        0);
    const int blocker = takeListenQueue(agent.port());
    ASSERT_GE(blocker, 0);

    Fixture f;
    f.sock.writeData(text("lost"), AsyncSocket::kNoTimeout, 1);  // neither connected nor connecting
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", agent.port()));
    // Once the kernel shows our SYN unanswered, the three writes below are sure to be made before
    // there is a connection.
    ASSERT_TRUE(zvtest::waitUntil([&] { return connectionToPortIn(agent.port(), kSynSent); }));
    ASSERT_FALSE(f.sock.isConnected());
    f.sock.writeData(text("ab"), AsyncSocket::kNoTimeout, 2);
    f.sock.writeData(text("cd"), AsyncSocket::kNoTimeout, 3);
    f.sock.writeData(text("ef"), AsyncSocket::kNoTimeout, 4);
    agent.start();
    auto fut = got.get_future();
    // An unanswered SYN is sent again after growing pauses, so the connect can complete well after
    // the agent starts; the longer limit leaves room for that.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
    EXPECT_EQ(fut.get(), text("abcdef"));
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->locked([&] { return f.rec->writes.size() == 3; }); }));
    // Tag 1 is absent: a discarded write brings no event.
    EXPECT_EQ(f.rec->locked([&] { return f.rec->writes; }), (std::vector<long>{2, 3, 4}));
    close(blocker);
}

TEST(SocketAsync, RefusedConnectIsReportedAndTheSocketConnectsAgainAfterDisconnect) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);  // a port with nobody listening
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in a is still 0, so the kernel picks a free one; getsockname reads it back before
    // the close gives it up.
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);

    Fixture f;
    EXPECT_FALSE(f.sock.connectToHost("", 1));
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", ntohs(a.sin_port)));
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == 1; }));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects[0].code; }), ECONNREFUSED);
    EXPECT_TRUE(f.sock.isDisconnected());

    FakeAgent agent([&](int fd, int) { zvtest::recvUntilClosed(fd); });
    agent.start();
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", agent.port()));
        EXPECT_FALSE(f.sock.connectToHost("127.0.0.1", agent.port()));  // already connecting
        ASSERT_TRUE(
            zvtest::waitUntil([&] { return f.rec->locked([&] { return f.rec->connects == round; }); }));
        f.sock.disconnect();
        // The refused connect was the first disconnect, so round 1 waits for two and round 2 for
        // three.
        ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == size_t(round) + 1; }));
        EXPECT_FALSE(f.rec->locked([&] { return bool(f.rec->disconnects.back()); }));  // asked for: no error
    }
    EXPECT_TRUE(zvtest::waitUntil([&] { return agent.connections() == 2; }));
}

TEST(SocketAsync, PeerClosingMidReadReportsTheLossAndEndsTheIoThread) {
    // The baseline for the last check, which waits for the count to come back to this value, not
    // to zero.
    const int before = zvtest::threadsNamed(kIoThread);
    FakeAgent agent([&](int fd, int) { zvtest::sendAll(fd, text("abc")); });
    agent.start();
    Fixture f;
    f.rec->onConnect = [](AsyncSocket* s) { s->readDataToLength(10, AsyncSocket::kNoTimeout, 1); };
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", agent.port()));
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == 1; }));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects[0].code; }), SocketError::kClosedByPeer);
    EXPECT_TRUE(f.rec->locked([&] { return f.rec->reads.empty(); }));  // a partial read is not delivered
    EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::threadsNamed(kIoThread) == before; }));
}

// The peer sends ten bytes and hangs up. A handler that asks for the rest gets it; one that
// asks for nothing more ends the connection with the bytes unread.
TEST(SocketAsync, PeerHangingUpEndsTheConnectionWhateverIsLeftUnread) {
    for (bool askForTheRest : {true, false}) {
        SCOPED_TRACE(askForTheRest ? "the handler asks for the rest" : "the handler asks for nothing");
        FakeAgent agent([&](int fd, int) { zvtest::sendAll(fd, text("0123456789")); });
        agent.start();
        Fixture f;
        f.rec->onConnect = [](AsyncSocket* s) { s->readDataToLength(4, AsyncSocket::kNoTimeout, 1); };
        f.rec->onRead = [&](AsyncSocket* s, const Bytes&, long tag) {
            // Let the hang-up arrive while no read is asked for.
            if (tag != 1) return;
            // Our end enters CLOSE_WAIT when the peer's FIN has arrived and we have not closed
            // yet. Waiting inside the handler keeps the next read from being asked for before
            // that.
            zvtest::waitUntil([&] { return connectionToPortIn(agent.port(), kCloseWait); });
            // 4 + 6 makes up the ten bytes sent, so this read is met wholly from what came before
            // the hang-up.
            if (askForTheRest) s->readDataToLength(6, AsyncSocket::kNoTimeout, 2);
        };
        ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", agent.port()));
        ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == 1; }));
        EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects[0].code; }), SocketError::kClosedByPeer);
        EXPECT_EQ(f.rec->locked([&] { return f.rec->reads.back(); }),
                  askForTheRest ? (std::pair<long, Bytes>{2, text("456789")})
                                : (std::pair<long, Bytes>{1, text("0123")}));
        EXPECT_FALSE(f.sock.isConnected());
    }
}

TEST(SocketAsync, AHandlerOfADisconnectedConnectionCannotReadFromTheNextOne) {
    FakeAgent first([&](int fd, int) {
        zvtest::sendAll(fd, text("1"));
        zvtest::recvUntilClosed(fd);
    });
    FakeAgent second([&](int fd, int) {
        zvtest::sendAll(fd, text("WXYZ"));
        zvtest::recvUntilClosed(fd);
    });
    first.start();
    second.start();
    Fixture f;
    std::mutex gate;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> inHandler{false};
    f.rec->onConnect = [&](AsyncSocket* s) { s->readDataToLength(s->userData() == "second" ? 4 : 1, -1, 7); };
    f.rec->onRead = [&](AsyncSocket* s, const Bytes&, long tag) {
        if (s->userData() == "second") return;
        // Set after the userData check: the test changes userData only once it has seen this, so
        // the first connection's handler cannot take itself for the second's.
        inHandler = true;
        std::unique_lock lk(gate);
        cv.wait(lk, [&] { return released; });
        // Four bytes is just the length of WXYZ: if the second connection took up this read, they
        // could arrive under tag 99 instead of 7.
        s->readDataToLength(4, AsyncSocket::kNoTimeout, 99);  // late: its connection is gone
    };
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", first.port()));
    ASSERT_TRUE(zvtest::waitUntil([&] { return inHandler.load(); }));
    // Has to return while the handler is still blocked, as the gate is opened only further down.
    f.sock.disconnect();
    f.sock.setUserData("second");
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", second.port()));
    {
        // Changed under the mutex so that the handler cannot miss the wake-up between testing
        // released and going to sleep.
        std::lock_guard lk(gate);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->locked([&] { return f.rec->reads.size() == 2; }); }));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->reads[1]; }), (std::pair<long, Bytes>{7, text("WXYZ")}));
    EXPECT_EQ(f.rec->disconnectCount(), 1u);
}

TEST(SocketAsync, ConnectAndReadTimeOutsEndTheConnection) {
    FakeAgent silent([&](int fd, int) { zvtest::recvUntilClosed(fd); }, 0);
    const int blocker = takeListenQueue(silent.port());
    ASSERT_GE(blocker, 0);
    {
        // Its own scope, so this socket is gone before the agent starts accepting.
        Fixture f;
        ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", silent.port(), 0.3));
        ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == 1; }));
        EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects[0].code; }), SocketError::kTimedOut);
        EXPECT_EQ(f.rec->locked([&] { return f.rec->connects; }), 0);
    }
    silent.start();  // frees the queue: connects now succeed, and the agent never speaks
    Fixture f;
    f.rec->onConnect = [](AsyncSocket* s) { s->readDataToLength(4, 0.2, 1); };
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", silent.port()));
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == 1; }));
    EXPECT_EQ(f.rec->locked([&] { return f.rec->disconnects[0].message; }), "Read operation timed out");
    close(blocker);
}

TEST(SocketAsync, WritingToAPeerThatHungUpEndsTheConnectionWithTheError) {
    // The agent hangs up as soon as bytes arrive, leaving them unread: the connection is reset
    // (an orderly hang-up is seen before any write fails).
    FakeAgent agent([&](int fd, int) {
        uint8_t b;
        // MSG_PEEK waits for a byte but leaves it in the receive buffer; Linux answers a close
        // with unread data by a reset instead of a FIN.
        recv(fd, &b, 1, MSG_PEEK);
    });
    agent.start();
    Fixture f;
    ASSERT_TRUE(f.sock.connectToHost("127.0.0.1", agent.port()));
    ASSERT_TRUE(zvtest::waitUntil([&] { return agent.connections() == 1; }));
    // One write may not be enough, since the reset comes back only after bytes have reached the
    // agent. The loop gives up after 200 writes, which is 12.5 MiB and about a second of pauses.
    for (int i = 0; i < 200 && f.rec->disconnectCount() == 0; ++i) {
        f.sock.writeData(Bytes(64 * 1024, 'x'), AsyncSocket::kNoTimeout, i);
        zv::dispatch::sleepFor(0.005);
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return f.rec->disconnectCount() == 1; }));
    const int code = f.rec->locked([&] { return f.rec->disconnects[0].code; });
    // Timing decides which: ECONNRESET when a call meets the reset itself, EPIPE when a write
    // follows it.
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << code;
}
