/*
 * Plays the client end of the agent's wire format and brings up the phone that the agent runs on.
 * The set-up builds in one order: X server, screen program, fake adb with the phone, agent, then a
 * loopback connection that has already read its stream header. From there a test alternates
 * reading frames and sending input on that connection, and hands frames to the decoder to get
 * pixels it can compare. The set-up steps share the display name, the private folder and the port,
 * so a step run early finds these unset.
 */
#include "tests/agent/AgentPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/AgentProtocol.h"
#include "tests/support/TestSupport.h"

namespace zvtest {

// Tries every 20 ms for up to 10 s, with a new socket each time because one whose connect failed
// cannot portably be used again. If time runs out, fd_ stays -1 and connected() is false.
AgentConnection::AgentConnection(int port) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            // Makes a silent agent end a recv with an error after 30 s, which the readers below
            // turn into false.
            timeval timeout{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            fd_ = fd;
            return;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

AgentConnection::~AgentConnection() {
    if (fd_ >= 0) close(fd_);
}

// TCP may deliver a header or payload in several parts, so this loops until size reaches 0. An
// end, an error or a time-out midway returns false, with the bytes read so far already in the
// buffer.
bool AgentConnection::readExact(uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd_, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The tag is handed over unchecked: a "999" header also returns true, so the caller has to compare
// the tag.
bool AgentConnection::readHeader(StreamHeader* header) {
    uint8_t bytes[zv::agent::kStreamHeaderSize];
    if (!readExact(bytes, sizeof(bytes))) return false;
    header->tag.assign(reinterpret_cast<char*>(bytes), zv::agent::kTagSize);
    header->width = zv::agent::getInt32(bytes + zv::agent::kStreamWidthAt);
    header->height = zv::agent::getInt32(bytes + zv::agent::kStreamHeightAt);
    return true;
}

// *was999 is only ever set to true, so the caller must initialise it to false to tell a "999" from
// a plain end.
bool AgentConnection::readFrame(Frame* frame, bool* was999) {
    uint8_t bytes[zv::agent::kFrameHeaderSize];
    if (!readExact(bytes, sizeof(bytes))) return false;
    if (std::memcmp(bytes, zv::agent::kTagError, zv::agent::kTagSize) == 0) {
        if (was999) *was999 = true;
        return false;
    }
    int32_t length = zv::agent::getInt32(bytes + zv::agent::kFrameLengthAt);
    // Checked before the resize, so a garbled length cannot ask for a huge buffer; the limit is 64
    // << 20 = 67,108,864 bytes.
    if (length <= 0 || length > (64 << 20)) return false;
    frame->type = bytes[zv::agent::kFrameTypeAt];
    frame->payload.resize(static_cast<size_t>(length));
    return readExact(frame->payload.data(), frame->payload.size());
}

bool AgentConnection::sendInput(int32_t type, int32_t x, int32_t y) {
    const zv::agent::InputPacketBytes packet = zv::agent::encodeInputPacket({type, x, y});
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test process.
    return send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

bool AgentConnection::waitForClose() {
    uint8_t buffer[65536];
    while (true) {
        ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        if (n == 0) return true;
        // A reset counts as a close, since TCP may send one when the far end closes with input
        // still unread. A time-out gives another errno and so false.
        if (n < 0) return errno == ECONNRESET;
    }
}

struct StreamDecoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

StreamDecoder::StreamDecoder() : codec_(new Codec) {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    codec_->context = avcodec_alloc_context3(h264);
    // With one thread and low delay the decoder does not hold pictures back to fill frame threads.
    // Both must be set before avcodec_open2.
    codec_->context->thread_count = 1;
    codec_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(codec_->context, h264, nullptr);
    codec_->packet = av_packet_alloc();
    codec_->frame = av_frame_alloc();
}

StreamDecoder::~StreamDecoder() {
    av_frame_free(&codec_->frame);
    av_packet_free(&codec_->packet);
    avcodec_free_context(&codec_->context);
    delete codec_;
}

bool StreamDecoder::decode(const Frame& frame, std::vector<uint8_t>* bgra, int* width, int* height) {
    // The packet only borrows the payload: it has no buffer reference of its own, so freeing the
    // packet later leaves the vector's memory alone.
    codec_->packet->data = const_cast<uint8_t*>(frame.payload.data());
    codec_->packet->size = static_cast<int>(frame.payload.size());
    if (avcodec_send_packet(codec_->context, codec_->packet) < 0) return false;
    // Also negative when the decoder merely needs more input, so false can mean "feed the next
    // frame" and not just an error.
    if (avcodec_receive_frame(codec_->context, codec_->frame) < 0) return false;
    const AVFrame* f = codec_->frame;
    *width = f->width;
    *height = f->height;
    bgra->resize(static_cast<size_t>(f->width) * f->height * 4);
    // libyuv names ARGB after the little-endian word, so the bytes in memory are B, G, R, A. Rows
    // are packed at width * 4 bytes, while the source planes keep their own line sizes.
    libyuv::I420ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                       bgra->data(), f->width * 4, f->width, f->height);
    return true;
}

AgentPeer::AgentPeer(int width, int height, int depth) : xvfb(width, height, depth) {
    dir = makeTempDir("agent");
    eventsFile = dir + "/events.txt";
}

// The X server has to be up first, as phonescreen is given its display name. Set animate before
// this call; it is read only here.
bool AgentPeer::startScreen(std::string* error) {
    if (!xvfb.start(error)) return false;
    std::vector<std::string> args = {ZV_TEST_PHONESCREEN, "--display", xvfb.display(), "--events", eventsFile};
    if (animate) args.push_back("--animate");
    if (!screen.start(args, {}, dir + "/phonescreen.log", error))
        return false;
    if (!waitUntil([&] { return readFile(eventsFile).find("ready") != std::string::npos; }, 15)) {
        *error = "phonescreen did not come up on " + xvfb.display() + " (Xvfb pid " +
                 std::to_string(xvfb.pid()) + "): " + readFile(dir + "/phonescreen.log");
        return false;
    }
    return true;
}

bool AgentPeer::startPhone(FakeAdb::Phone phone, const QJsonObject& settings, std::string* error) {
    if (!adb.start(dir + "/adb", error)) return false;
    phone.serial = kSerial;
    if (!phone.env.count("DISPLAY")) phone.env["DISPLAY"] = xvfb.display();
    QJsonObject all = settings;
    // A test's own "display" setting wins; otherwise the phone reports the X server's size, such
    // as "720x1280".
    if (!all.contains("display")) all.insert("display", QString("%1x%2").arg(xvfb.width()).arg(xvfb.height()));
    if (!adb.addPhone(phone) || !adb.configure(kSerial, all)) {
        *error = "the fake adb did not take the phone";
        return false;
    }
    return true;
}

bool AgentPeer::startAgent() {
    if (!adb.installAgent(kSerial, ZV_TEST_RESOURCES_DIR)) return false;
    port = adb.startAgent(kSerial, kPhonePort, &agentLog);
    return port > 0;
}

std::string AgentPeer::agentOutput() const { return readFile(agentLog); }

std::unique_ptr<AgentConnection> AgentPeer::connect(StreamHeader* header) {
    auto c = std::make_unique<AgentConnection>(port);
    // The short circuit keeps readHeader off an unconnected socket. The failure is recorded
    // without stopping the test, so callers must check for nullptr.
    if (!c->connected() || !c->readHeader(header)) {
        ADD_FAILURE() << "no stream header: " << agentOutput();
        return nullptr;
    }
    return c;
}

std::unique_ptr<AgentConnection> AgentPeer::startConnected(FakeAdb::Phone phone, const QJsonObject& settings,
                                                           StreamHeader* header) {
    std::string error;
    // startPhone reads the X server's display name, so it runs only once startScreen has
    // succeeded; either one leaves its reason in error.
    if (!startScreen(&error) || !startPhone(phone, settings, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    if (!startAgent()) {
        ADD_FAILURE() << "the agent did not start: " << agentOutput();
        return nullptr;
    }
    return connect(header);
}

std::string AgentPeer::stateFile(const std::string& name) {
    return adb.phone(kSerial).value("dir").toString().toStdString() + "/phone-state/" + name;
}

std::vector<size_t> AgentPeer::recordedPictures() {
    std::vector<size_t> sizes;
    std::istringstream in(readFile(stateFile("screenrecord-pictures.log")));
    // Reading stops at the first word that is not a number: "10 20 x 30" gives 10 and 20.
    for (size_t size; in >> size;) sizes.push_back(size);
    return sizes;
}

std::vector<std::string> AgentPeer::events() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(eventsFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace zvtest
