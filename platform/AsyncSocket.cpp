/*
 * Runs a TCP client connection on its own thread and reports to a delegate on a dispatch queue.
 * connectToHost starts run, which connects and then stays in ioLoop; callers add requests under
 * the core's mutex and wake that thread through an eventfd. Results become events that drain hands
 * out one at a time with the mutex released, so handlers may call the socket again. The first of
 * disconnect, an error, a time-out or the peer's hang-up closes a Conn and queues its single
 * Disconnect event. Core and Conn are shared, so threads and queued work can outlive the
 * AsyncSocket.
 */
#include "platform/AsyncSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr size_t kRecvChunk = 64 * 1024;
constexpr size_t kKeptBuffer = 1024 * 1024;

// Negative seconds mean no deadline. The result is a point in time, not a length, so repeated
// polls do not start the wait afresh.
Deadline deadlineAfter(double seconds) {
    if (seconds < 0) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

SocketError errnoError(int e) { return SocketError{e, strerror(e)}; }

struct ReadRequest {
    size_t length;
    Deadline deadline;
    long tag;
};

struct WriteRequest {
    std::vector<uint8_t> data;
    Deadline deadline;
    long tag;
};

// One connection attempt and, when it succeeds, the connection itself. The fields below the
// wake descriptor are guarded by the core's mutex.
struct Conn {
    // The fields down to the wake descriptor are set before the thread starts and then stay
    // unchanged, so they are read without the mutex.
    std::string host;
    uint16_t port = 0;
    Deadline connectDeadline;
    int wakeFd = -1;

    bool connected = false;
    bool closed = false;      // no further event of this connection except its disconnect
    bool userClosed = false;  // closed by disconnect(): queued events are dropped
    bool peerHungUp = false;  // the peer closed its side; inbuf holds all it will ever send
    int pendingEvents = 0;    // events queued for the delegate or being handled by it
    std::deque<ReadRequest> reads;
    std::deque<WriteRequest> writes;
    // Bytes received and not yet handed out lie in inbuf[inStart, inEnd). The buffer only grows
    // (zero-filling once) and is given back when empty after a very large read.
    std::vector<uint8_t> inbuf;
    size_t inStart = 0, inEnd = 0;

    // Set by the thread after its last use of the mutex, so connectToHost can join it while
    // holding that mutex.
    std::atomic<bool> exited{false};
    std::thread thread;

    ~Conn() {
        if (wakeFd >= 0) close(wakeFd);
    }
    // Several wakes add up in the counter and are cleared by one read. The result may be ignored:
    // a write refused because the counter is full still leaves it readable.
    void wake() const {
        uint64_t one = 1;
        ssize_t r = write(wakeFd, &one, sizeof one);
        (void)r;
    }
};

struct Event {
    enum Kind { Connect, Read, Write, Disconnect } kind;
    std::shared_ptr<Conn> conn;
    std::vector<uint8_t> data;
    long tag = 0;
    SocketError error;
};

}  // namespace

// Kept apart from AsyncSocket because queued drains and I/O threads may hold it after the socket
// is gone; owner is null from then on. Methods ending in Locked expect the caller to hold the
// mutex.
struct AsyncSocket::Core : std::enable_shared_from_this<AsyncSocket::Core> {
    mutable std::mutex mutex;
    AsyncSocket* owner = nullptr;
    std::weak_ptr<AsyncSocketDelegate> delegate;
    dispatch::QueuePtr queue;
    std::shared_ptr<Conn> current;
    std::vector<std::shared_ptr<Conn>> conns;  // every connection whose thread is not joined yet
    std::deque<Event> events;
    // True from queuing a drain until it finds no events, so at most one drain runs and events
    // stay in order even on a concurrent queue.
    bool draining = false;
    std::string userData;

    void enqueueLocked(Event ev);
    void drain();
    void finish(const std::shared_ptr<Conn>& conn, const SocketError& error);
    void finishLocked(std::shared_ptr<Conn> conn, const SocketError& error);
    void run(const std::shared_ptr<Conn>& conn);
    bool connectPhase(const std::shared_ptr<Conn>& conn, int* fdOut, SocketError* error);
    void ioLoop(const std::shared_ptr<Conn>& conn, int fd);
    void completeReadsLocked(const std::shared_ptr<Conn>& conn);
    void eventDoneLocked(const std::shared_ptr<Conn>& conn);
    static void appendReceivedLocked(Conn& c, const uint8_t* data, size_t got);
};

namespace {
// The event being handed to a delegate on this thread, if any.
thread_local const AsyncSocket::Core* tl_core = nullptr;
// Compared by address only, to let a call made inside a handler find out which connection the
// handler belongs to.
thread_local const Conn* tl_conn = nullptr;
}  // namespace

void AsyncSocket::Core::enqueueLocked(Event ev) {
    ev.conn->pendingEvents++;
    events.push_back(std::move(ev));
    if (draining) return;
    draining = true;
    queue->async([self = shared_from_this()] { self->drain(); });
}

void AsyncSocket::Core::drain() {
    for (;;) {
        Event ev;
        // Declared outside the lock so that this reference is dropped with the mutex free: if it
        // is the last one and the delegate owns the socket, the socket's destructor takes the same
        // mutex.
        std::shared_ptr<AsyncSocketDelegate> d;
        AsyncSocket* sock = nullptr;
        {
            std::lock_guard lk(mutex);
            // Emptiness is checked and draining cleared under one lock, so an event added just
            // after starts a new drain instead of being left behind.
            if (events.empty()) {
                draining = false;
                return;
            }
            ev = std::move(events.front());
            events.pop_front();
            // After disconnect() waiting results are dropped and only the Disconnect event goes
            // out. When the peer or an error ended the connection, earlier results are still
            // delivered first.
            if (ev.kind != Event::Disconnect && ev.conn->userClosed) {
                eventDoneLocked(ev.conn);
                continue;
            }
            d = delegate.lock();
            sock = owner;
        }
        if (!d || !sock) {
            std::lock_guard lk(mutex);
            eventDoneLocked(ev.conn);
            continue;
        }
        tl_core = this;
        tl_conn = ev.conn.get();
        switch (ev.kind) {
            case Event::Connect:
                d->didConnectToHost(sock, ev.conn->host, ev.conn->port);
                break;
            case Event::Read:
                d->didReadData(sock, ev.data, ev.tag);
                break;
            case Event::Write:
                d->didWriteDataWithTag(sock, ev.tag);
                break;
            case Event::Disconnect:
                d->socketDidDisconnect(sock, ev.error);
                break;
        }
        tl_core = nullptr;
        tl_conn = nullptr;
        std::lock_guard lk(mutex);
        eventDoneLocked(ev.conn);
    }
}

// Called once for each event taken from the queue, dropped ones included. If a hung-up peer left
// 10 bytes and the last handler asks for 4, the Read event for those 4 is handled next; if its
// handler asks for nothing, the connection ends with 6 bytes unread.
void AsyncSocket::Core::eventDoneLocked(const std::shared_ptr<Conn>& conn) {
    // The last event handled without asking for the bytes a hung-up peer left: nobody will.
    if (--conn->pendingEvents == 0 && conn->peerHungUp) completeReadsLocked(conn);
}

void AsyncSocket::Core::finish(const std::shared_ptr<Conn>& conn, const SocketError& error) {
    std::lock_guard lk(mutex);
    finishLocked(conn, error);
}

// Only the first call for a connection has an effect, which keeps the Disconnect event single.
// conn is taken by value, so resetting current cannot free it during the call.
void AsyncSocket::Core::finishLocked(std::shared_ptr<Conn> conn, const SocketError& error) {
    if (conn->closed) return;
    conn->closed = true;
    if (current == conn) current.reset();
    enqueueLocked(Event{Event::Disconnect, conn, {}, 0, error});
    conn->wake();  // an I/O thread waiting for a request sees the end
}

namespace {
SocketError closedByPeer() { return SocketError{SocketError::kClosedByPeer, "Socket closed by remote peer"}; }
}  // namespace

// Waits for the descriptor (and the wake descriptor); returns the descriptor's poll events,
// 0 on a time-out, -1 when woken with nothing on the descriptor.
static int waitFor(int fd, short events, int wakeFd, const Deadline& deadline) {
    int ms = -1;
    if (deadline) {
        // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on zero waits; a passed
        // deadline gives 0. The one-hour cap keeps the value within an int, and ioLoop checks the
        // clock again after a 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        ms = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, ms);
    if (n < 0) return errno == EINTR ? -1 : POLLERR;
    if (fds[1].revents) {
        uint64_t v;
        ssize_t r = read(wakeFd, &v, sizeof v);
        (void)r;
    }
    if (fds[0].revents) return fds[0].revents;
    return n == 0 ? 0 : -1;
}

// Tries the resolved addresses in turn until one connects. On success the open descriptor passes
// to the caller, who must close it; on failure error holds a reason. One deadline covers the
// attempts on all addresses together.
bool AsyncSocket::Core::connectPhase(const std::shared_ptr<Conn>& conn, int* fdOut, SocketError* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(conn->host.c_str(), std::to_string(conn->port).c_str(), &hints, &res);
    if (gai != 0) {
        *error = SocketError{SocketError::kBadAddress, gai_strerror(gai)};
        return false;
    }
    *error = SocketError{ECONNREFUSED, strerror(ECONNREFUSED)};
    bool ok = false;
    auto closed = [&] {
        std::lock_guard lk(mutex);
        return conn->closed;
    };
    for (addrinfo* ai = res; ai && !ok && !closed(); ai = ai->ai_next) {
        // Non-blocking, so that disconnect() can break off the wait for the connection through the
        // wake descriptor.
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            *error = errnoError(errno);
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            while (!closed()) {
                int ev = waitFor(fd, POLLOUT, conn->wakeFd, conn->connectDeadline);
                if (ev == 0) {
                    *error = SocketError{SocketError::kTimedOut, "Attempt to connect to host timed out"};
                    break;
                }
                if (ev < 0) continue;
                // Writable only means that the attempt is over; SO_ERROR tells whether it
                // succeeded.
                int soErr = 0;
                socklen_t len = sizeof soErr;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
                if (soErr == 0) {
                    ok = true;
                } else {
                    *error = errnoError(soErr);
                }
                break;
            }
        } else {
            *error = errnoError(errno);
        }
        if (ok) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            *fdOut = fd;
        } else {
            close(fd);
        }
        // The shared deadline has passed, so the remaining addresses would have no time left.
        if (error->code == SocketError::kTimedOut) break;
    }
    freeaddrinfo(res);
    return ok;
}

// Hands out every read that the received bytes can serve, in order.
void AsyncSocket::Core::completeReadsLocked(const std::shared_ptr<Conn>& conn) {
    Conn& c = *conn;
    // Reads are served strictly in order and only whole. With 10 bytes held and reads of 4, 4 and
    // 4 waiting, two are served and 2 bytes stay for the third; if the peer has hung up, the third
    // can never be filled and the connection ends below.
    while (!c.closed && !c.reads.empty() && c.inEnd - c.inStart >= c.reads.front().length) {
        const ReadRequest& r = c.reads.front();
        auto first = c.inbuf.begin() + static_cast<ptrdiff_t>(c.inStart);
        Event ev{Event::Read,
                 conn,
                 std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(r.length)),
                 r.tag,
                 {}};
        c.inStart += r.length;
        c.reads.pop_front();
        enqueueLocked(std::move(ev));
    }
    // Both marks go back to the start without moving bytes. The swap frees the memory, which
    // clear() would keep.
    if (c.inStart == c.inEnd) {
        c.inStart = c.inEnd = 0;
        if (c.inbuf.size() > kKeptBuffer) std::vector<uint8_t>().swap(c.inbuf);
    }
    // After the peer's hang-up nothing more arrives: the connection ends once no read can take
    // anything from it any more, or once no event is left whose handler could ask for the rest.
    if (c.peerHungUp && (c.inStart == c.inEnd || !c.reads.empty() || c.pendingEvents == 0))
        finishLocked(conn, closedByPeer());
}

void AsyncSocket::Core::appendReceivedLocked(Conn& c, const uint8_t* data, size_t got) {
    // Room is made first by moving the held bytes to the front, then by growing. With a size of
    // 100, bytes in [60, 90) and 30 new ones, the move leaves 70 free and no growth is needed.
    // Growing at least doubles the size, so many small arrivals cause few copies.
    if (c.inbuf.size() - c.inEnd < got) {
        if (c.inStart > 0) {
            std::memmove(c.inbuf.data(), c.inbuf.data() + c.inStart, c.inEnd - c.inStart);
            c.inEnd -= c.inStart;
            c.inStart = 0;
        }
        if (c.inbuf.size() - c.inEnd < got) c.inbuf.resize(std::max(c.inEnd + got, 2 * c.inbuf.size()));
    }
    std::memcpy(c.inbuf.data() + c.inEnd, data, got);
    c.inEnd += got;
}

// Each turn copies what it needs under the mutex, waits without it, then acts on what poll
// reports, so callers can add requests during the wait. Returning leaves fd to run, which closes
// it.
void AsyncSocket::Core::ioLoop(const std::shared_ptr<Conn>& conn, int fd) {
    std::vector<uint8_t> chunk(kRecvChunk);
    std::optional<WriteRequest> writing;  // the write being sent, owned by this thread
    size_t written = 0;
    for (;;) {
        bool wantRead = false;
        bool watchHangUp = false;
        Deadline deadline;
        Deadline readDeadline;
        {
            std::lock_guard lk(mutex);
            if (conn->closed) return;
            if (!writing && !conn->writes.empty()) {
                writing = std::move(conn->writes.front());
                conn->writes.pop_front();
                written = 0;
            }
            if (!conn->reads.empty()) {
                wantRead = true;
                deadline = readDeadline = conn->reads.front().deadline;
            } else {
                // With no read asked for the bytes stay in the kernel, but a hang-up of the
                // peer must still end the connection.
                watchHangUp = !conn->peerHungUp;
            }
            // The earlier of the two deadlines limits the wait. Writes still queued are not looked
            // at until their turn comes.
            if (writing && writing->deadline && (!deadline || *writing->deadline < *deadline)) {
                deadline = writing->deadline;
            }
        }
        // Only what can be acted on is asked for. POLLOUT without a write would make poll return
        // at once whenever the socket is writable, and POLLRDHUP stays raised after a hang-up, so
        // either would make the loop spin.
        short events = static_cast<short>((wantRead ? POLLIN : 0) | (writing ? POLLOUT : 0) |
                                          (watchHangUp ? POLLRDHUP : 0));
        int rev = waitFor(fd, events, conn->wakeFd, deadline);
        if (rev < 0) continue;
        if (rev == 0) {
            // A 0 may come from the one-hour cap, so the clock decides. Equal deadlines are
            // reported as a late read.
            if (deadline && Clock::now() >= *deadline) {
                bool readLate = wantRead && deadline == readDeadline;
                finish(conn, SocketError{SocketError::kTimedOut, readLate ? "Read operation timed out"
                                                                          : "Write operation timed out"});
                return;
            }
            continue;
        }
        if (rev & POLLERR) {
            int soErr = 0;
            socklen_t len = sizeof soErr;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
            finish(conn, soErr ? errnoError(soErr) : SocketError{SocketError::kClosedByPeer, "Socket error"});
            return;
        }
        // POLLHUP is included because received bytes may still be waiting; recv returns 0 once
        // they are used up.
        if (wantRead && (rev & (POLLIN | POLLHUP))) {
            ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
            if (n == 0) {
                finish(conn, closedByPeer());
                return;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                finish(conn, errnoError(errno));
                return;
            }
            if (n > 0) {
                std::lock_guard lk(mutex);
                appendReceivedLocked(*conn, chunk.data(), static_cast<size_t>(n));
                completeReadsLocked(conn);
            }
        } else if (rev & POLLHUP) {
            finish(conn, closedByPeer());
            return;
        } else if (watchHangUp && (rev & POLLRDHUP)) {
            // Take in what the peer sent before it hung up (no more can come), for the reads
            // still to be asked for.
            for (;;) {
                ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
                if (n > 0) {
                    std::lock_guard lk(mutex);
                    appendReceivedLocked(*conn, chunk.data(), static_cast<size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    finish(conn, errnoError(errno));
                    return;
                } else {
                    break;
                }
            }
            std::lock_guard lk(mutex);
            // Set only after the last bytes are stored, because completeReadsLocked then ends the
            // connection if nothing is left or if no event is pending whose handler could still
            // read.
            conn->peerHungUp = true;
            completeReadsLocked(conn);
        }
        if (writing && (rev & POLLOUT)) {
            // send may take only part: if it takes 60 of 100 bytes, written becomes 60 and a later
            // turn sends the other 40. MSG_NOSIGNAL turns a broken connection into an error code
            // instead of a SIGPIPE, which by default ends the process.
            ssize_t n =
                send(fd, writing->data.data() + written, writing->data.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                finish(conn, errnoError(errno));
                return;
            }
            if (n > 0) written += static_cast<size_t>(n);
            if (written == writing->data.size()) {
                std::lock_guard lk(mutex);
                // Tells that the kernel has taken all the bytes, not that the peer has received
                // them.
                if (!conn->closed) enqueueLocked(Event{Event::Write, conn, {}, writing->tag, {}});
                writing.reset();
            }
        }
    }
}

void AsyncSocket::Core::run(const std::shared_ptr<Conn>& conn) {
    pthread_setname_np(pthread_self(), "zvsock-io");
    int fd = -1;
    SocketError error;
    if (connectPhase(conn, &fd, &error)) {
        bool go = false;
        {
            std::lock_guard lk(mutex);
            // disconnect() may have come while the connect succeeded; then no Connect event is
            // sent and the descriptor is just closed.
            if (!conn->closed) {
                go = true;
                conn->connected = true;
                enqueueLocked(Event{Event::Connect, conn, {}, 0, {}});
            }
        }
        if (go) ioLoop(conn, fd);
        // Only this thread closes the descriptor, after its last use, so its number cannot be
        // reused under a running poll.
        close(fd);
    } else {
        // A failed attempt is reported as a Disconnect event with no Connect before it; after
        // disconnect() this does nothing.
        finish(conn, error);
    }
    conn->exited = true;
}

AsyncSocket::AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, dispatch::QueuePtr delegateQueue)
    : core_(std::make_shared<Core>()) {
    core_->owner = this;
    core_->delegate = std::move(delegate);
    core_->queue = delegateQueue ? std::move(delegateQueue) : dispatch::globalQueue();
}

// Events drained after owner is null are dropped without calling the delegate. The threads are
// joined without the mutex, since they need it to finish.
AsyncSocket::~AsyncSocket() {
    disconnect();
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lk(core_->mutex);
        core_->owner = nullptr;
        conns.swap(core_->conns);
    }
    for (auto& c : conns) {
        c->wake();
        if (c->thread.get_id() == std::this_thread::get_id()) {
            c->thread.detach();
        } else if (c->thread.joinable()) {
            c->thread.join();
        }
    }
}

void AsyncSocket::setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate) {
    std::lock_guard lk(core_->mutex);
    core_->delegate = std::move(delegate);
}

// A null queue is ignored. A drain already queued stays on the old queue; the next one uses the
// new.
void AsyncSocket::setDelegateQueue(dispatch::QueuePtr queue) {
    std::lock_guard lk(core_->mutex);
    if (queue) core_->queue = std::move(queue);
}

// True means only that the attempt has begun; its outcome comes as a Connect or Disconnect event.
// False means nothing was started and no event follows.
bool AsyncSocket::connectToHost(const std::string& host, uint16_t port, double timeout, SocketError* error) {
    auto fail = [&](const char* why) {
        if (error) *error = SocketError{SocketError::kBadAddress, why};
        return false;
    };
    if (host.empty()) return fail("Invalid host parameter (empty)");
    std::lock_guard lk(core_->mutex);
    if (core_->current) return fail("Attempting to connect while connected or connecting. Disconnect first.");
    // Connections that have ended leave their threads to be joined here.
    std::erase_if(core_->conns, [](const std::shared_ptr<Conn>& c) {
        if (!c->exited) return false;
        if (c->thread.joinable()) c->thread.join();
        return true;
    });
    auto conn = std::make_shared<Conn>();
    conn->host = host;
    conn->port = port;
    conn->connectDeadline = deadlineAfter(timeout);
    conn->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (conn->wakeFd < 0) return fail("Cannot create the wake descriptor");
    try {
        // The thread can start before current is set, but it needs the mutex held here before it
        // can report anything.
        conn->thread = std::thread([core = core_, conn] { core->run(conn); });
    } catch (const std::system_error&) {
        return fail("Cannot start the socket thread");
    }
    core_->current = conn;
    core_->conns.push_back(conn);
    return true;
}

// Does not wait for the thread. As current is cleared at once, connectToHost may follow directly
// while the old thread is still ending.
void AsyncSocket::disconnect() {
    std::lock_guard lk(core_->mutex);
    auto conn = std::move(core_->current);
    core_->current.reset();
    if (!conn || conn->closed) return;
    conn->closed = true;
    conn->userClosed = true;
    core_->enqueueLocked(Event{Event::Disconnect, conn, {}, 0, {}});
    conn->wake();
}

// Asks for exactly length bytes. May be called while still connecting, with the time-out already
// running; a length of 0 or no connection is ignored without an event.
void AsyncSocket::readDataToLength(size_t length, double timeout, long tag) {
    if (length == 0) return;
    std::lock_guard lk(core_->mutex);
    const auto conn = core_->current;  // a copy: serving the read may end the connection
    if (!conn) return;
    if (tl_core == core_.get() && tl_conn != conn.get()) return;  // a late handler of an ended connection
    conn->reads.push_back(ReadRequest{length, deadlineAfter(timeout), tag});
    // Bytes already received serve the read at once, without a round through the I/O thread.
    core_->completeReadsLocked(conn);
    // The I/O thread must learn of an unserved read, to start polling for data and to respect its
    // deadline.
    if (!conn->closed && !conn->reads.empty()) conn->wake();
}

void AsyncSocket::writeData(std::vector<uint8_t> data, double timeout, long tag) {
    if (data.empty()) return;
    std::lock_guard lk(core_->mutex);
    const auto& conn = core_->current;
    if (!conn) return;
    conn->writes.push_back(WriteRequest{std::move(data), deadlineAfter(timeout), tag});
    conn->wake();
}

bool AsyncSocket::isConnected() const {
    std::lock_guard lk(core_->mutex);
    // Connected once the connect event has been queued; the I/O loop then runs.
    return core_->current && core_->current->connected;
}

// While connecting, both this and isConnected return false.
bool AsyncSocket::isDisconnected() const {
    std::lock_guard lk(core_->mutex);
    return !core_->current;
}

// Inside a handler it tells whether the event's own connection is still the current one;
// elsewhere, whether there is any. In a handler of an ended connection it is false even if a new
// one has begun.
bool AsyncSocket::isCurrentConnection() const {
    std::lock_guard lk(core_->mutex);
    if (tl_core == core_.get()) return tl_conn == core_->current.get();
    return core_->current != nullptr;
}

// Belongs to the socket, not to a connection, so it survives reconnecting.
void AsyncSocket::setUserData(std::string data) {
    std::lock_guard lk(core_->mutex);
    core_->userData = std::move(data);
}

std::string AsyncSocket::userData() const {
    std::lock_guard lk(core_->mutex);
    return core_->userData;
}

}  // namespace zv
