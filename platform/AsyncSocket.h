#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace zv {

class AsyncSocket;

// Why a connection ended. An empty error (code 0) means the socket was disconnected on request.
struct SocketError {
    int code = 0;  // errno value, or one of the codes below
    std::string message;

    static constexpr int kClosedByPeer = -1;
    static constexpr int kTimedOut = -2;
    static constexpr int kBadAddress = -3;

    explicit operator bool() const { return code != 0; }
    // The message, or "(null)" for the empty error.
    std::string text() const { return code ? message : std::string("(null)"); }
};

// Receives the socket's events, one at a time and in order, on the socket's delegate queue.
class AsyncSocketDelegate {
  public:
    virtual ~AsyncSocketDelegate() = default;
    virtual void didConnectToHost(AsyncSocket* sock, const std::string& host, uint16_t port) {}
    // One completed readDataToLength: exactly the asked number of bytes.
    virtual void didReadData(AsyncSocket* sock, const std::vector<uint8_t>& data, long tag) {}
    virtual void didWriteDataWithTag(AsyncSocket* sock, long tag) {}
    // Once per connection attempt that was accepted: after a refused or failed connect, a lost
    // connection (error set) or disconnect() (empty error).
    virtual void socketDidDisconnect(AsyncSocket* sock, const SocketError& error) {}
};

// An asynchronous TCP client socket. Every connection has an I/O thread of its own (POSIX
// sockets and poll); the delegate's events are handed to the delegate queue one after the other,
// so a delegate never sees two events of one socket at the same time.
//
// - Reads are exact-length and served in the order asked; a read asked for from inside an event
//   of a connection that has since been disconnected is dropped, so a late handler never reads
//   from the next connection.
// - A hang-up of the peer ends the connection (kClosedByPeer) once no read can take anything
//   more from it, also while no read is asked for: bytes it sent before stay readable to reads
//   asked for from the delegate's events, and when an event's handler returns without asking
//   for them (and no other event waits) the connection ends with them unread.
// - Writes are queued and sent in order. A write asked for while the socket is neither connected
//   nor connecting is discarded; one asked for while connecting leaves once connected.
// - After disconnect() no read, write or connect event of that connection reaches the delegate
//   any more; its socketDidDisconnect does. The same object can connect again at once.
// - All operations may be called from any thread. SIGPIPE is never raised.
class AsyncSocket {
  public:
    static constexpr double kNoTimeout = -1;

    // The delegate is held weakly: events for a delegate that is gone are dropped.
    AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, dispatch::QueuePtr delegateQueue);
    ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate);
    void setDelegateQueue(dispatch::QueuePtr queue);

    // Starts connecting. Returns false (with a reason in `error` when given) when the socket is
    // already connected or connecting, or the host is empty.
    bool connectToHost(const std::string& host, uint16_t port, double timeout = kNoTimeout,
                       SocketError* error = nullptr);
    void disconnect();

    void readDataToLength(size_t length, double timeout, long tag);
    void writeData(std::vector<uint8_t> data, double timeout, long tag);

    bool isConnected() const;
    bool isDisconnected() const;
    // True inside an event of the connection that is still the socket's own (not disconnected
    // since); outside events, whether the socket is connecting or connected.
    bool isCurrentConnection() const;

    void setUserData(std::string data);
    std::string userData() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace zv
