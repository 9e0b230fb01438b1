#include "stream/ZorvelVidoSocket.h"

#include <algorithm>
#include <cstring>

#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr long kInputTag = 0;

int32_t int32At(const std::vector<uint8_t>& d, size_t at) { return agent::getInt32(d.data() + at); }

bool hasTag(const std::vector<uint8_t>& d, const char* tag) {
    return d.size() >= agent::kTagSize && memcmp(d.data(), tag, agent::kTagSize) == 0;
}

}  // namespace

std::shared_ptr<ZorvelVidoSocket> ZorvelVidoSocket::create() {
    auto client = std::make_shared<ZorvelVidoSocket>(Passkey{});
    client->socket_->setDelegate(client);
    return client;
}

ZorvelVidoSocket::ZorvelVidoSocket(Passkey)
    : socket_(std::make_shared<AsyncSocket>(std::weak_ptr<AsyncSocketDelegate>(),
                                            dispatch::globalQueue(dispatch::Priority::Default))) {}

ZorvelVidoSocket::~ZorvelVidoSocket() = default;

std::string ZorvelVidoSocket::connDeviceId() const {
    std::lock_guard lk(stateMutex_);
    return connDeviceId_;
}

std::shared_ptr<ScreensList> ZorvelVidoSocket::cacheArray() const {
    std::lock_guard lk(stateMutex_);
    return cacheArray_;
}

std::shared_ptr<VideoUtil> ZorvelVidoSocket::videoCodec() const {
    std::lock_guard lk(decodeMutex_);
    return videoCodec_;
}

bool ZorvelVidoSocket::socketConnectHost(const std::string& deviceId, std::shared_ptr<ScreensList> cacheArry,
                                         int32_t port, double firstConnectPatience) {
    {
        std::lock_guard lk(stateMutex_);
        connDeviceId_ = deviceId;
        cacheArray_ = std::move(cacheArry);
    }
    port_ = port;
    firstConnectDeadline_ = firstConnectPatience > 0
                                ? std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(firstConnectPatience))
                                : std::chrono::steady_clock::time_point{};
    return connectToAgent();
}

bool ZorvelVidoSocket::connectToAgent() {
    connectionGeneration_ = ++generation_;
    retryPending_ = false;
    standingError_ = 0;
    socket_->setDelegate(weak_from_this());
    SystemLog::logf("======start==========%d", port_.load());
    return socket_->connectToHost(kHost, static_cast<uint16_t>(port_ & 0xffff), AsyncSocket::kNoTimeout);
}

void ZorvelVidoSocket::closeSocket() {
    {
        std::lock_guard end(endMutex_);
        generation_++;
        firstConnectDeadline_ = std::chrono::steady_clock::time_point{};
        standingError_ = 0;
        const bool wasWaitingToRetry = retryPending_.exchange(false);
        socket_->disconnect();
        // Between a "999" and the reconnect there is no connection whose end would report the
        // close.
        if (wasWaitingToRetry) post(kDeviceConnSocketFailureNotification);
    }
    std::lock_guard lk(decodeMutex_);
    if (videoCodec_) videoCodec_->DecodeEnd();
}

void ZorvelVidoSocket::writePacket(int32_t a, int32_t b, int32_t c) {
    const agent::InputPacketBytes bytes = agent::encodeInputPacket({a, b, c});
    socket_->writeData(std::vector<uint8_t>(bytes.begin(), bytes.end()), AsyncSocket::kNoTimeout, kInputTag);
}

void ZorvelVidoSocket::sendMouseEvents(int32_t type, int32_t x, int32_t y) { writePacket(type, x, y); }

void ZorvelVidoSocket::sendKeyboardEvents(int32_t type, int32_t code) { writePacket(type, code, 0); }

void ZorvelVidoSocket::post(const char* name) const {
    NotificationCenter::defaultCenter().post(name, {}, UserInfo{{kStreamDeviceIdKey, connDeviceId()}});
}

void ZorvelVidoSocket::failStream(const std::string& why) {
    SystemLog::logf("stream %s (port %d): %s; closing the stream", connDeviceId().c_str(), port_.load(),
                    why.c_str());
    closeSocket();
}

void ZorvelVidoSocket::endedByAgent(bool retry, bool atOnce) {
    std::lock_guard end(endMutex_);
    // Closed since this header came: the close's disconnect reports the end, and no reconnect
    // may follow it.
    if (!socket_->isCurrentConnection()) return;
    endReported_ = true;
    socket_->disconnect();
    if (retry) scheduleRetry(atOnce);
    post(kDeviceConnSocketFailureNotification);
    post(kDeviceConnSocketFailureNotification);
}

// Every read of the stream has the stall time-out: a header that does not come, or a frame
// that does not come, ends the connection like a lost one.
void ZorvelVidoSocket::readNext(size_t length, long tag) {
    socket_->readDataToLength(length, stallTimeout_, tag);
}

void ZorvelVidoSocket::scheduleRetry(bool atOnce) {
    double delay = retryDelay_;
    if (atOnce) {
        delay = 0;
    } else {
        retryDelay_ = std::min(delay * 2, kRetryMaxDelay);
    }
    SystemLog::logf("stream %s (port %d): the agent ends the stream; connecting again in %.1f s",
                    connDeviceId().c_str(), port_.load(), delay);
    connectAgainAfter(delay);
}

void ZorvelVidoSocket::connectAgainAfter(double delay) {
    const uint64_t generation = generation_;
    retryPending_ = true;
    std::weak_ptr<ZorvelVidoSocket> weak = weak_from_this();
    dispatch::after(delay, dispatch::globalQueue(dispatch::Priority::Default), [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard end(self->endMutex_);
        if (self->generation_ != generation) return;  // closed or connected anew meanwhile
        self->connectToAgent();
    });
}

void ZorvelVidoSocket::didConnectToHost(AsyncSocket* sock, const std::string& host, uint16_t port) {
    SystemLog::logf("didConnectToHost  %d", port);
    socket_->setUserData(connDeviceId());
    SystemLog::logf("===connected===%d", port_.load());
    readNext(kStreamHeaderLength, kTagStreamHeader);
}

void ZorvelVidoSocket::didReadData(AsyncSocket* sock, const std::vector<uint8_t>& data, long tag) {
    switch (tag) {
        case kTagStreamHeader:
            readStreamHeader(data);
            break;
        case kTagFrameHeader:
            readFrameHeader(data);
            break;
        case kTagPayload:
            readPayload(data);
            break;
        default:
            break;
    }
}

void ZorvelVidoSocket::readStreamHeader(const std::vector<uint8_t>& data) {
    firstConnectDeadline_ = std::chrono::steady_clock::time_point{};  // the agent listens: from now on a lost stream is lost
    if (data.size() < kStreamHeaderLength) {
        SystemLog::log("链接出错。。。。。");
        post(kDeviceConnSocketFailureNotification);
        return;
    }
    if (hasTag(data, agent::kTagH264)) {
        const int32_t w = int32At(data, agent::kStreamWidthAt);
        const int32_t h = int32At(data, agent::kStreamHeightAt);
        // Each side is bounded first, so the product cannot overflow.
        if (w <= 0 || h <= 0 || w > kMaxVideoSide || h > kMaxVideoSide ||
            static_cast<int64_t>(w) * h * 4 > static_cast<int64_t>(kCDataSize)) {
            failStream("stream header announces an unusable video size " + std::to_string(w) + "x" +
                       std::to_string(h));
            return;
        }
        v_width_ = w;
        v_height_ = h;
        bool opened = false;
        {
            std::lock_guard lk(decodeMutex_);
            // A header read just before closeSocket must not open a decoder nobody ends. One
            // that the agent hung up after is still this stream's: its success comes before the
            // failure of the hang-up (the socket no longer counts the connection as its own once
            // the hang-up's end is queued, even while this event runs).
            if (generation_ != connectionGeneration_) return;
            if (videoCodec_) videoCodec_->DecodeEnd();
            videoCodec_ = std::make_shared<VideoUtil>();
            opened = videoCodec_->DecodeInitWidth(w, h);
        }
        if (!opened) {
            failStream("the H.264 decoder could not be opened");
            return;
        }
        streamStart_ = std::chrono::steady_clock::now();
        post(kDeviceConnSocketSuccessNotification);
        readNext(kFrameHeaderLength, kTagFrameHeader);
    } else if (hasTag(data, agent::kTagError) &&
               (int32At(data, agent::kStreamErrorAt) == agent::kStreamErrorNoCapture ||
                int32At(data, agent::kStreamErrorAt) == agent::kStreamErrorCannotTellPeer)) {
        // Connecting again brings the same answer: the failure stands until the user starts
        // the phone again.
        const int32_t reason = int32At(data, agent::kStreamErrorAt);
        SystemLog::logf(reason == agent::kStreamErrorNoCapture
                            ? "stream %s (port %d): the phone can capture its screen neither with screenrecord nor "
                              "with screencap; not connecting again"
                            : "stream %s (port %d): the phone does not let the agent tell this connection from "
                              "another app's; not connecting again",
                        connDeviceId().c_str(), port_.load());
        standingError_ = reason;
        endedByAgent(false, false);
    } else if (hasTag(data, agent::kTagError)) {
        // Connecting again at once would let an agent that keeps answering "999" drive
        // hundreds of connects a second: the client waits first.
        endedByAgent(true, false);
        SystemLog::log("链接错误，正在重练");
    } else {
        // Any other tag: the stream stops here and the connection stays open, silent, until
        // the stall time-out, after which it counts as a connect that got no stream header.
        const uint64_t generation = generation_;
        std::weak_ptr<ZorvelVidoSocket> weak = weak_from_this();
        dispatch::after(stallTimeout_, dispatch::globalQueue(dispatch::Priority::Default),
                        [weak, generation] {
                            auto self = weak.lock();
                            if (self && self->generation_ == generation && self->socket_->isConnected())
                                self->failStream("the stream header's tag is neither \"264\" nor \"999\"");
                        });
    }
}

void ZorvelVidoSocket::readFrameHeader(const std::vector<uint8_t>& data) {
    if (hasTag(data, agent::kTagError)) {
        // The agent ends a stream this way when the phone's display turned or changed size: the
        // next connection's header has the new size. A stream that ran for a while is connected
        // again at once; one that ends this way as soon as it began waits as after a "999" header.
        const bool ranAWhile = std::chrono::steady_clock::now() - streamStart_ >= kStreamRanAWhile;
        SystemLog::logf("stream %s (port %d): the agent ended the stream with 999", connDeviceId().c_str(),
                        port_.load());
        endedByAgent(true, ranAWhile);
        return;
    }
    int32_t length = data.size() >= kFrameHeaderLength ? int32At(data, agent::kFrameLengthAt) : 0;
    if (length <= 0 || length > kMaxFrameLength) {
        failStream("frame header announces a payload of " + std::to_string(length) + " bytes");
        return;
    }
    readNext(static_cast<size_t>(length), kTagPayload);
}

void ZorvelVidoSocket::readPayload(const std::vector<uint8_t>& data) {
    const int32_t w = v_width_;
    const int32_t h = v_height_;
    std::shared_ptr<ScreensList> list = cacheArray();
    if (list) list->countReceived();
    // Each picture is also brought to the size its screen view shows it at, here on the stream's
    // thread, so that the painter only copies it.
    const auto [paintWidth, paintHeight] = list ? list->paintSize() : std::pair<int, int>{0, 0};
    ScreensList::Frame frame;
    std::string problem;
    {
        std::lock_guard lk(decodeMutex_);
        if (videoCodec_ && videoCodec_->flag()) {
            int status = 0;
            frame = videoCodec_->DecodeFrame(data.data(), static_cast<int>(data.size()), paintWidth,
                                             paintHeight, &status);
            const int dw = videoCodec_->decodedWidth(), dh = videoCodec_->decodedHeight();
            // The window is laid out, and the painter and the recorder read, for the header's
            // size: a picture of another size or form would leave a connected window black.
            if (status == kDecodeUnsupportedPicture) {
                problem = "the decoded picture (" + std::to_string(dw) + "x" + std::to_string(dh) +
                          ") is not 8-bit 4:2:0 and cannot be shown";
            } else if (dw != 0 && (dw != w || dh != h)) {
                problem = "the decoded picture is " + std::to_string(dw) + "x" + std::to_string(dh) +
                          ", the stream header said " + std::to_string(w) + "x" + std::to_string(h);
                frame = nullptr;
            }
        }
    }
    if (!problem.empty()) {
        failStream(problem);
        return;
    }
    if (frame) {
        retryDelay_ = retryFirstDelay_.load();
        if (list) list->putScreensData(std::move(frame));
    }
    readNext(kFrameHeaderLength, kTagFrameHeader);
}

void ZorvelVidoSocket::didWriteDataWithTag(AsyncSocket* sock, long tag) {}

void ZorvelVidoSocket::socketDidDisconnect(AsyncSocket* sock, const SocketError& error) {
    std::string who = socket_->userData();
    SystemLog::logf("%s ：%d 链接关闭 %s", who.empty() ? "(null)" : who.c_str(), port_.load(),
                    error.text().c_str());
    std::lock_guard end(endMutex_);
    if (endReported_) {
        endReported_ = false;  // the "999" that asked for this disconnect posted its failures
        return;
    }
    // A start's connection that the far end closed (or refused) before any header: the agent
    // does not listen yet. Connected again quietly while the start's patience lasts.
    if (error && error.code != SocketError::kTimedOut &&
        std::chrono::steady_clock::now() < firstConnectDeadline_.load()) {
        SystemLog::logf("stream %s (port %d): the agent does not answer yet; connecting again in %.2f s",
                        connDeviceId().c_str(), port_.load(), kFirstConnectPause);
        connectAgainAfter(kFirstConnectPause);
        return;
    }
    firstConnectDeadline_ = std::chrono::steady_clock::time_point{};
    post(kDeviceConnSocketFailureNotification);
}

}  // namespace zv
