#pragma once
#include <sys/types.h>

#include <string>

#include "tests/peers/PeerProcess.h"

namespace zvtest {

// A private X server (Xvfb) for one test: a phone's screen for the agent, or a display for GUI
// tests. start() takes the first free display number from 90 upward (several tests may start
// servers at the same time), waits until clients can connect, and the server is stopped by its
// pid in stop() or the destructor.
//
//   zvtest::XvfbSession x;                       // 720 x 1280, 24 bits
//   ASSERT_TRUE(x.start(&error)) << error;
//   ... DISPLAY=x.display() (":90") ...
class XvfbSession {
  public:
    explicit XvfbSession(int width = 720, int height = 1280, int depth = 24);
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    bool start(std::string* error = nullptr);
    void stop();
    bool running() { return server_.running(); }

    int number() const { return number_; }
    std::string display() const { return number_ < 0 ? "" : ":" + std::to_string(number_); }
    pid_t pid() const { return server_.pid(); }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    bool waitReady(int number);
    int width_;
    int height_;
    int depth_;
    int number_ = -1;
    PeerProcess server_;
};

}  // namespace zvtest
