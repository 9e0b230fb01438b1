#pragma once
// The phone of the agent tests: a private X server with phonescreen on it and the agent program
// serving it, plus a client end that speaks the agent's wire format.
#include <cstdint>
#include <string>
#include <vector>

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

// One client connection to the agent; reads time out after 10 s instead of hanging the test.
class AgentConnection {
  public:
    explicit AgentConnection(int port);  // retries for up to 10 s while the agent starts
    ~AgentConnection();
    bool connected() const { return fd_ >= 0; }
    bool readHeader(StreamHeader* header);
    bool readFrame(Frame* frame);
    bool sendInput(int32_t type, int32_t x, int32_t y);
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

class AgentPeer {
  public:
    // The size and depth of the private X server.
    explicit AgentPeer(int width = 720, int height = 1280, int depth = 24);
    std::string dir;         // private folder of the test
    std::string eventsFile;  // phonescreen's event log
    std::string agentLog;    // the agent's standard output and error
    XvfbSession xvfb;
    PeerProcess screen;
    PeerProcess agent;
    int port = 0;

    // Starts the X server and phonescreen and waits for its "ready" line.
    bool startScreen(std::string* error);
    // Starts the agent with the application's argument list; env adds "NAME=VALUE" entries
    // (KAVRID_DISPLAY is set to the private server unless given).
    bool startAgent(std::vector<std::string> env = {}, const std::string& program = "");
    std::string agentOutput() const;
    std::vector<std::string> events() const;
    // Whether a key of the X server's current keyboard map gives the keysym.
    bool keyboardHas(unsigned long keysym) const;

    static std::string agentProgram();
};

}  // namespace zvtest
