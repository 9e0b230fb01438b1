#pragma once
// The wire between the phone's agent and the application, the one description both ends, the
// tests and the benchmarks build on (all integers little-endian):
//   stream header, 15 bytes, once per connection: tag "264" (H.264 follows) or "999" (an error),
//     int32 width, int32 height, int32 frames a second; in a "999" header the width's place holds
//     a StreamError (0, as agents before it sent: the application connects again) and the rest
//     is 0;
//   frame header, 5 bytes: type (1 when the unit holds an IDR picture, else 0), int32 length L;
//   payload: L bytes, one H.264 access unit in Annex-B form;
//   input packet, 12 bytes, application to agent: int32 type, int32 x (or key code), int32 y
//     (encodeInputPacket, decodeInputPacket; the key codes are InputKeyCode).
// While streaming, a "999" header in place of a frame header ends the stream the same way (the
// display turned or changed size: the next connection gets a header with the new size).
#include <array>
#include <cstddef>
#include <cstdint>

namespace zv::agent {

constexpr size_t kStreamHeaderSize = 15;
constexpr size_t kFrameHeaderSize = 5;
constexpr size_t kInputPacketSize = 12;
// The tags that open a stream header (and a "999" that stands in place of a frame header).
constexpr char kTagH264[] = "264";
constexpr char kTagError[] = "999";
constexpr size_t kTagSize = 3;
// Where the header's fields sit.
constexpr size_t kStreamWidthAt = 3, kStreamHeightAt = 7, kStreamFpsAt = 11;
constexpr size_t kFrameTypeAt = 0, kFrameLengthAt = 1;
// Where a "999" stream header keeps its StreamError.
constexpr size_t kStreamErrorAt = kStreamWidthAt;

// Why the agent answers "999".
enum StreamError : int32_t {
    // Passing (the display turned, a source failed): the application connects again.
    kStreamErrorPassing = 0,
    // Neither screenrecord (at any size) nor screencap gives a picture on this phone: connecting
    // again brings the same answer, so the application shows the failure and waits for the user.
    kStreamErrorNoCapture = 1,
    // The phone does not let the agent read its socket listing (/proc/net/tcp), so the agent
    // cannot tell the application's connection from another app's and takes none: connecting
    // again brings the same answer, so the application shows the failure and waits for the user.
    kStreamErrorCannotTellPeer = 2,
};

enum InputType : int32_t {
    kInputHome = 1,
    kInputBack = 2,
    kInputMenu = 3,
    kInputPower = 13,
    kInputChar = 21,  // x = UTF-16 code unit
    kInputKey = 22,   // x = Windows virtual-key code; 38 and 40 also stand for the wheel
    kInputMouseMove = 512,
    kInputMouseDown = 513,
    kInputMouseUp = 514,
};

// The Windows virtual-key codes a kInputKey packet carries. The window sends the wheel as the
// up and down arrows: one step up, one step down.
enum InputKeyCode : int32_t {
    kKeyCodeBackspace = 8,
    kKeyCodeTab = 9,
    kKeyCodeEnter = 13,
    kKeyCodeEscape = 27,
    kKeyCodeSpace = 32,
    kKeyCodeLeft = 37,
    kKeyCodeUp = 38,  // also the wheel turned up
    kKeyCodeRight = 39,
    kKeyCodeDown = 40,  // also the wheel turned down
    kKeyCodeDelete = 46,
};

// Where an input packet's fields sit.
constexpr size_t kInputTypeAt = 0, kInputXAt = 4, kInputYAt = 8;

// An access unit holding only a delimiter: a valid unit that makes no picture. Sent once a second
// while the screen stands still, so the application can tell a still phone from a dead agent.
constexpr uint8_t kKeepAliveUnit[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

inline void putInt32(uint8_t* at, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline int32_t getInt32(const uint8_t* at) {
    return static_cast<int32_t>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24);
}

// One input packet: its InputType, and x (the key code or the character for keys and
// characters) and y.
struct InputPacket {
    int32_t type = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const InputPacket&) const = default;
};
using InputPacketBytes = std::array<uint8_t, kInputPacketSize>;

inline InputPacketBytes encodeInputPacket(const InputPacket& packet) {
    InputPacketBytes bytes{};
    putInt32(bytes.data() + kInputTypeAt, packet.type);
    putInt32(bytes.data() + kInputXAt, packet.x);
    putInt32(bytes.data() + kInputYAt, packet.y);
    return bytes;
}

// Reads kInputPacketSize bytes.
inline InputPacket decodeInputPacket(const uint8_t* bytes) {
    return {getInt32(bytes + kInputTypeAt), getInt32(bytes + kInputXAt), getInt32(bytes + kInputYAt)};
}

}  // namespace zv::agent
