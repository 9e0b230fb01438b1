#pragma once
// The phone of the agent tests, and a client end that speaks the agent's wire format.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"

namespace zvtest {

struct StreamHeader {
    std::string tag;
    int32_t width = 0;
    int32_t height = 0;
};

struct Frame {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

// One client connection to the agent; reads time out after 30 s instead of hanging the test (an
// agent under qemu on a busy machine takes seconds to its header).
class AgentConnection {
  public:
    explicit AgentConnection(int port);  // retries for up to 10 s while the agent starts
    ~AgentConnection();
    bool connected() const { return fd_ >= 0; }
    bool readHeader(StreamHeader* header);
    // False at the stream's end; *was999 tells a "999" that came in place of the frame header.
    bool readFrame(Frame* frame, bool* was999 = nullptr);
    bool sendInput(int32_t type, int32_t x, int32_t y);
    // The same packet `count` times in one write: input that arrives at once, as a flick's does.
    bool sendInputs(int count, int32_t type, int32_t x, int32_t y);
    // Reads and drops data until the agent closes the connection; false on time-out.
    bool waitForClose();

  private:
    bool readExact(uint8_t* data, size_t size);
    int fd_ = -1;
};

// Decodes frames with libavcodec until a picture comes out; the picture as B, G, R, A rows.
class StreamDecoder {
  public:
    StreamDecoder();
    ~StreamDecoder();
    bool decode(const Frame& frame, std::vector<uint8_t>* bgra, int* width, int* height);

  private:
    struct Codec;
    Codec* codec_;
};

// A phone for the agent tests: a private X server with phonescreen on it as the phone's screen, and
// the fake adb playing a phone whose own tools (screenrecord, input, getevent, ...) work on that
// screen. The agent's files are installed on it and started as the application starts them.
class AgentPeer {
  public:
    static constexpr const char* kSerial = "AGENT1";
    // The phone port the agent is started with (the fake maps it to a free local one).
    static constexpr int kPhonePort = 18858;

    // The size and depth of the private X server: the display in its natural orientation.
    explicit AgentPeer(int width = 720, int height = 1280, int depth = 24);
    std::string dir;         // private folder of the test
    std::string eventsFile;  // phonescreen's event log
    std::string agentLog;    // the agent's standard output and error
    XvfbSession xvfb;
    PeerProcess screen;
    FakeAdb adb;
    int port = 0;            // where this machine reaches the agent
    bool animate = false;    // phonescreen moves a square across the screen (pictures all the time)

    // Starts the X server and phonescreen and waits for its "ready" line.
    bool startScreen(std::string* error);
    // Starts the fake adb with the phone (its serial and DISPLAY are set here) and applies the
    // settings of FakeAdb::configure.
    bool startPhone(FakeAdb::Phone phone, const QJsonObject& settings, std::string* error);
    // Installs the agent's files on the phone and starts it; sets port.
    bool startAgent();
    // Connects to the agent and reads the stream header into *header; nullptr after a test
    // failure that says why.
    std::unique_ptr<AgentConnection> connect(StreamHeader* header);
    // startScreen, startPhone, startAgent and connect, each failure a test failure.
    std::unique_ptr<AgentConnection> startConnected(FakeAdb::Phone phone, const QJsonObject& settings,
                                                    StreamHeader* header);
    std::string agentOutput() const;
    std::vector<std::string> events() const;
    // The phone's tools that ran ("input [tap] [10] [20]").
    std::vector<std::string> calls() { return adb.calls(kSerial); }
    // The sizes of the pictures the phone's screenrecord wrote, in order (each with the
    // parameter sets that left with it).
    std::vector<size_t> recordedPictures();
    // A file of the phone's state folder (phone-state/NAME).
    std::string stateFile(const std::string& name);
};

}  // namespace zvtest
