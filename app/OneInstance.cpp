/*
 * Keeps one running instance per runtime folder with a file lock and a local socket. claim() comes
 * first: it either takes the lock, which is then held until destruction, or connects to the
 * holder's socket, sends a request line and waits for the answer. The process that got the lock
 * then calls listen(), which serves those requests from the event loop. The lock alone decides who
 * is first; the socket only carries the request.
 */
#include "app/OneInstance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <chrono>
#include <cstring>
#include <thread>

namespace zv {

namespace {
// A later start writes this line; the running one answers with the second once its phone list
// was brought to the front.
constexpr char kRequest[] = "show\n";
constexpr char kAnswer[] = "shown\n";
// A request longer than this is no request of ours.
constexpr qint64 kMaxRequest = 64;

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever". A deadline 120 ms in
// the past gives 0, and poll() then returns at once.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

OneInstance::OneInstance(std::string runtimeFolder) : folder_(std::move(runtimeFolder)) {}

OneInstance::~OneInstance() {
    // The server closes while the lock is still held. The other way round, a new start could take
    // the lock and make its socket, and this close could then remove that socket's file.
    if (server_) server_->close();
    if (lockFd_ >= 0) close(lockFd_);
}

OneInstance::Claim OneInstance::claim(std::string* message, int answerTimeoutMs) {
    const std::string path = lockPath();
    // There is no O_TRUNC, since the file may hold the pid of the running instance, which holder()
    // reads further down. O_NOFOLLOW makes the open fail on a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (message)
            *message = "cannot open " + path + ": " + strerror(errno) + "; more than one Zorvel may run";
        return Claim::Unusable;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking this start until
    // the other process ends.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lockFd_ = fd;
        // The holder's pid, for the message of a later start that gets no answer.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 ||
            pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // The pid is only for messages: the lock holds without it.
        }
        return Claim::First;
    }
    // Saved before close(), which may change errno.
    const int lockError = errno;
    close(fd);
    // Only EWOULDBLOCK means that another process has the lock. Other errors mean that locking
    // does not work here, so there is nobody to ask.
    if (lockError != EWOULDBLOCK) {
        if (message)
            *message = "cannot lock " + path + ": " + strerror(lockError) + "; more than one Zorvel may run";
        return Claim::Unusable;
    }
    if (askToShow(answerTimeoutMs)) {
        if (message) *message = "zorvel: Zorvel is running already: its phone list was brought to the front";
        return Claim::Shown;
    }
    if (message) {
        const pid_t pid = holder();
        const std::string who = pid > 0 ? "process " + std::to_string(pid) : "the holder of " + path;
        *message = "zorvel: Zorvel is running already (" + who + ") but does not answer: quit it, or end it" +
                   (pid > 0 ? " (kill " + std::to_string(pid) + ")" : std::string()) + ", and start again";
    }
    return Claim::NoAnswer;
}

pid_t OneInstance::holder() const {
    int fd = open(lockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    // Zero-filled and read one byte short, so strtol finds a terminated string.
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = strtol(buf, &end, 10);
    // "4711\n" gives 4711. Text without leading digits leaves end at buf and gives 0, as do zero
    // and negative numbers.
    return pid > 0 && end != buf ? static_cast<pid_t>(pid) : 0;
}

bool OneInstance::askToShow(int timeoutMs) {
    // One deadline covers connecting, sending and receiving, so the whole exchange stays within
    // timeoutMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath();
    // The path needs room for its terminating zero too: with a sun_path of 108 bytes, 107
    // characters are the most that fit.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The running one may be starting still: its socket comes a moment after its lock.
    int fd = -1;
    while (true) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS ||
            errno == EAGAIN)
            break;
        // A missing socket file or one without a listener ends up here. Each try takes a new
        // socket, 50 ms apart, so a timeout of 5000 ms allows about 100 tries.
        close(fd);
        fd = -1;
        if (remainingMs(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto waitFor = [&](short events) {
        pollfd p{fd, events, 0};
        while (true) {
            // The time left is worked out again after an interrupted poll, so signals cannot
            // stretch the wait.
            int r = poll(&p, 1, remainingMs(deadline));
            if (r > 0) return (p.revents & events) != 0;
            if (r == 0 || errno != EINTR) return false;
        }
    };
    size_t sent = 0;
    // Leaves out the terminating zero: the five bytes of "show\n" go over the socket.
    const size_t requestSize = sizeof kRequest - 1;
    while (sent < requestSize && waitFor(POLLOUT)) {
        // MSG_NOSIGNAL turns a connection closed by the other side into an EPIPE error; without
        // it, SIGPIPE would end this process.
        ssize_t n = send(fd, kRequest + sent, requestSize - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    std::string answer;
    // Reads only after the whole request went out, and stops at a newline, at 64 bytes, at the
    // deadline or when the other side closes.
    while (sent == requestSize && answer.find('\n') == std::string::npos && answer.size() < kMaxRequest &&
           waitFor(POLLIN)) {
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            answer.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    close(fd);
    // The answer must match in full; a piece such as "sho" counts as no answer.
    return answer == kAnswer;
}

// Call it only while holding the lock: removeServer deletes whatever socket file is there, and
// without the lock that could belong to a running instance.
bool OneInstance::listen(std::function<void()> show, std::string* error) {
    show_ = std::move(show);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock: a socket file there is a dead run's.
    QLocalServer::removeServer(QString::fromStdString(socketPath()));
    if (!server_->listen(QString::fromStdString(socketPath()))) {
        if (error) *error = "cannot listen on " + socketPath() + ": " + server_->errorString().toStdString();
        server_.reset();
        return false;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        // Takes every pending connection, since several may be waiting when the signal is handled.
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // The line may arrive in pieces. An incomplete one waits for the next readyRead,
                // unless more than 64 bytes have come without a newline.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > kMaxRequest) socket->abort();
                    return;
                }
                const QByteArray line = socket->readLine(kMaxRequest);
                if (line == kRequest && show_) {
                    // Runs before the answer is written, so "shown" tells the other process that
                    // the work is done.
                    show_();
                    socket->write(kAnswer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

}  // namespace zv
