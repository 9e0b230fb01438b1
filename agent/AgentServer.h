#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/KavridModule.h"

namespace zv {

struct AgentOptions {
    std::string display;  // X display to capture and drive
    int fps = 30;         // pictures per second
    std::string bindAddress = "127.0.0.1";
};

// The agent's TCP service: one client at a time, a newer connection replaces the current one.
// Per connection it opens the screen through the agent library, sends the stream header and then
// one frame header plus one H.264 access unit per captured picture, and performs the 12-byte input
// packets it reads. When the screen cannot be opened or captured before streaming starts, the
// client gets a "999" header and the connection closes.
class AgentServer {
  public:
    // module may be null (library missing): every client then gets "999"; moduleProblem says why.
    AgentServer(const KavridModuleApi* module, std::string moduleProblem, AgentOptions options);
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    bool listen(int port, std::string* error);
    // Serves clients until stop() is called from another thread.
    void run();
    void stop() { stopping_ = true; }

    // Byte layouts of the connection.
    static constexpr size_t kStreamHeaderSize = 15;
    static constexpr size_t kFrameHeaderSize = 5;
    static constexpr size_t kInputPacketSize = 12;

  private:
    struct Session;
    void accept();
    void endSession();
    void stream(Session* session);
    void readInput(Session* session);
    void refuse(Session* session, const std::string& why);

    const KavridModuleApi* module_;
    std::string moduleProblem_;
    AgentOptions options_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Session> session_;
};

}  // namespace zv
