#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentProtocol.h"
#include "platform/AsyncSocket.h"
#include "stream/ScreensList.h"
#include "stream/VideoUtil.h"

namespace zv {

// Whether a phone's stream is up, posted on the socket's queue: no object, the phone's serial
// under kStreamDeviceIdKey.
inline constexpr const char* kDeviceConnSocketSuccessNotification = "deviceConnSocketSuccess";
inline constexpr const char* kDeviceConnSocketFailureNotification = "deviceConnSocketFailure";
inline constexpr const char* kStreamDeviceIdKey = "deviceId";

// The desktop end of one Android phone's agent connection: reads the agent's stream header and
// H.264 frames from the locally forwarded port, decodes every frame into an R,G,B,A picture that
// is appended to the phone's frame list, reports through "deviceConnSocketSuccess" and
// "deviceConnSocketFailure" (user info "deviceId") whether the stream is up, and writes the
// user's input to the agent as 12-byte packets.
//
// Wire format: agent/AgentProtocol.h, shared with the agent. Of the stream header this client
// reads the tag, width and height (the frames a second are not interpreted), of the frame header
// the payload length (the type is not interpreted); "999" in place of a frame header ends the
// stream as a "999" header does (the agent's display turned: the next connection brings the new
// size). A "999" header whose reason is kStreamErrorNoCapture (the phone cannot capture its
// screen at all) or kStreamErrorCannotTellPeer (the agent cannot tell this connection from
// another app's) ends the stream without connecting again: the failure stands, and
// standingError() tells the window why, until the client is connected or closed anew.
//
// Made with create(); one client lives as long as its phone window and is connected again for
// every start of streaming. Socket events run on the global default-priority queue, one at a time.
class ZorvelVidoSocket : public AsyncSocketDelegate, public std::enable_shared_from_this<ZorvelVidoSocket> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Largest picture a stream may announce: 7,372,800 pixels (2560 x 2880, for example) of 4 bytes.
    static constexpr size_t kCDataSize = 29491200;
    // A frame header announcing more than this is taken for a broken stream.
    static constexpr int32_t kMaxFrameLength = 16 * 1024 * 1024;
    // The largest side of a video a phone screen can have.
    static constexpr int32_t kMaxVideoSide = 8192;
    // A connection with no stream header this long after it came up, or a stream with no frame
    // this long, counts as lost.
    static constexpr double kStallTimeout = 10;
    // The agent may not listen yet when its start has been issued: the start's connect is given
    // this patience (see socketConnectHost), with this pause between two connects.
    static constexpr double kFirstConnectPatience = 6;
    static constexpr double kFirstConnectPause = 0.25;
    // After a "999" header the client connects again after a pause that starts here, doubles
    // with every further "999" up to the maximum, and starts here again with the first picture.
    static constexpr double kRetryFirstDelay = 0.5;
    static constexpr double kRetryMaxDelay = 5;
    // A stream that the agent ends with "999" after running this long is connected again at once.
    static constexpr std::chrono::seconds kStreamRanAWhile{2};
    static constexpr size_t kStreamHeaderLength = agent::kStreamHeaderSize;
    static constexpr size_t kFrameHeaderLength = agent::kFrameHeaderSize;
    enum ReadTag : long { kTagStreamHeader = 1, kTagFrameHeader = 2, kTagPayload = 3 };

    static std::shared_ptr<ZorvelVidoSocket> create();
    explicit ZorvelVidoSocket(Passkey);
    ~ZorvelVidoSocket() override;

    // Stores the three values and connects to 127.0.0.1 on the port's low 16 bits. Returns
    // whether the socket accepted the request. With a patience (seconds), a connection that the
    // far end closes or refuses before any stream header came is made again after
    // kFirstConnectPause, quietly, until that long after this call; only then does it count as
    // lost.
    bool socketConnectHost(const std::string& deviceId, std::shared_ptr<ScreensList> cacheArry, int32_t port,
                           double firstConnectPatience = 0);
    // Disconnects, or drops the reconnect waiting after a "999" (either way one failure
    // notification follows, and it is the last of the connections closed), then ends the decoder
    // once no frame of this client is being decoded.
    void closeSocket();
    // True from a "999" header until the client connects again by itself (or is closed or
    // connected anew): the failures posted meanwhile are not the end of the stream.
    bool isReconnecting() const { return retryPending_; }
    // The reason of a "999" header after which connecting again brings the same answer
    // (agent::kStreamErrorNoCapture, agent::kStreamErrorCannotTellPeer), from that header until
    // the client is connected or closed anew; 0 otherwise.
    int32_t standingError() const { return standingError_; }
    // True from a "999" header that says nothing on the phone can capture its screen until the
    // client is connected or closed anew.
    bool cannotCapture() const { return standingError_ == agent::kStreamErrorNoCapture; }
    // Shortens the stall time-out for tests.
    void setStallTimeoutForTesting(double seconds) { stallTimeout_ = seconds; }
    // Sets the first pause after a "999" for tests.
    void setRetryFirstDelayForTesting(double seconds) { retryFirstDelay_ = retryDelay_ = seconds; }
    void sendMouseEvents(int32_t type, int32_t x, int32_t y);
    void sendKeyboardEvents(int32_t type, int32_t code);

    // Size from the last "264" stream header.
    int32_t v_width() const { return v_width_; }
    int32_t v_height() const { return v_height_; }
    int32_t port() const { return port_; }
    std::string connDeviceId() const;
    std::shared_ptr<ScreensList> cacheArray() const;
    std::shared_ptr<VideoUtil> videoCodec() const;
    const std::shared_ptr<AsyncSocket>& socket() const { return socket_; }

    // Socket events.
    void didConnectToHost(AsyncSocket* sock, const std::string& host, uint16_t port) override;
    void didReadData(AsyncSocket* sock, const std::vector<uint8_t>& data, long tag) override;
    void didWriteDataWithTag(AsyncSocket* sock, long tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const SocketError& error) override;

  private:
    void readStreamHeader(const std::vector<uint8_t>& data);
    void readFrameHeader(const std::vector<uint8_t>& data);
    void readPayload(const std::vector<uint8_t>& data);
    // Closes a stream that cannot go on; the disconnect reports the failure.
    void failStream(const std::string& why);
    // The agent ended the stream with "999": disconnects, connects again later when `retry`
    // (after the pause, or at once), and posts the two failures of such an end (the agent's and
    // the disconnect's) here, so that they are in before anything else is told of this client.
    void endedByAgent(bool retry, bool atOnce);
    void post(const char* name) const;
    void readNext(size_t length, long tag);
    // Connects again after the current pause (which then doubles), or at once.
    void scheduleRetry(bool atOnce);
    // Connects again after `delay` seconds unless the client was closed or connected anew.
    void connectAgainAfter(double delay);
    bool connectToAgent();
    void writePacket(int32_t a, int32_t b, int32_t c);

    const std::shared_ptr<AsyncSocket> socket_;
    std::atomic<int32_t> port_{0};
    std::atomic<int32_t> v_width_{0};
    std::atomic<int32_t> v_height_{0};
    std::atomic<double> stallTimeout_{kStallTimeout};
    // Every connect and close starts a new generation; a reconnect scheduled in an older one
    // is dropped.
    std::atomic<uint64_t> generation_{0};
    // The generation of the current connection: a close since then has changed generation_.
    std::atomic<uint64_t> connectionGeneration_{0};
    std::atomic<bool> retryPending_{false};
    // Held while a connection's end is decided and reported (a "999", a disconnect event, a
    // close), so that a close on another thread comes wholly before or wholly after it: the
    // failures of the connection it closes are then all posted before the close's own, and a
    // reconnect is never put in store after a close. Recursive: an observer of the failure may
    // close the client.
    std::recursive_mutex endMutex_;
    // Set when a "999" has already posted the failures of its connection's end: that
    // connection's disconnect event then posts none.
    bool endReported_ = false;
    std::atomic<int32_t> standingError_{0};
    std::atomic<double> retryFirstDelay_{kRetryFirstDelay};
    std::atomic<double> retryDelay_{kRetryFirstDelay};
    // Until when a connection lost before its stream header is connected again: set by a connect
    // with patience, cleared (to the clock's epoch) once a header comes or the stream is given up.
    std::atomic<std::chrono::steady_clock::time_point> firstConnectDeadline_{};
    // When the current stream's "264" header came (read on the socket's queue only).
    std::chrono::steady_clock::time_point streamStart_{};

    mutable std::mutex stateMutex_;  // connDeviceId_, cacheArray_
    std::string connDeviceId_;
    std::shared_ptr<ScreensList> cacheArray_;

    // Held around every decode and around the end of the decoder, so closeSocket never ends a
    // decoder in the middle of a frame.
    mutable std::mutex decodeMutex_;
    std::shared_ptr<VideoUtil> videoCodec_;
};

}  // namespace zv
