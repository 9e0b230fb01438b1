#pragma once
// The agent's TCP service on 127.0.0.1:PORT, where the application's adb forward arrives. Only
// connections from adbd (the agent's own uid) are taken; any other app's, and any whose owner
// cannot be told, are closed at once. One
// client at a time: a newer connection from adbd replaces the current one. Per connection it learns how the
// display is turned, starts a video source (the phone's screen recorder, else screencap pictures
// and its own encoder), sends the stream header once the first access unit is there, then one
// frame per access unit and a keep-alive unit once a second while the screen is still, and
// performs the input packets it reads. When the display turns or changes size, or the source
// fails, the client gets "999" and the connection closes; the application then connects again
// and the new connection streams the display as it now is. A client that cannot be served at all
// (nothing captures the screen) gets "999" with kStreamErrorNoCapture after a pause. Where the
// phone does not let the agent read its socket listing, no connection can be told from another
// app's: each gets "999" with kStreamErrorCannotTellPeer and is closed.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentProtocol.h"
#include "agent/InputTool.h"
#include "agent/LiveInjector.h"
#include "agent/PhoneFacts.h"

namespace zv::agent {

class VideoSource;

// What the agent knows of the phone, learnt from its tools once and again after the display
// changed. Thread-safe.
class PhoneInfo {
  public:
    int sdk();
    // The display's size in its natural orientation, when the phone's tools tell it.
    std::optional<Size> naturalSize();
    // The display as the phone's input system has it now (rotation and, where printed, the
    // built-in display's viewport, which wins over `wm size`: the size streamed and the size
    // watched come from one source). False when neither wm nor dumpsys tells a size.
    bool display(DisplayGeometry* display);
    // The recorder's arguments for its longest run (--time-limit), as its --help tells them.
    std::vector<std::string> recorderTimeLimit();
    // The touch screen the agent may write, if any.
    std::optional<InputDevice> touchscreen();
    // The display changed: its size is read again before the next stream.
    void forgetDisplay();
    // The phone's recorder ran but never gave a picture: later streams use screencap.
    void recorderFails() { recorderFails_ = true; }
    bool recorderFailed() const { return recorderFails_; }
    // Runs dumpsys input once and returns its output (empty when it did not run).
    static std::string dumpsysInput();

  private:
    std::mutex mutex_;
    int sdk_ = -1;
    bool sizeKnown_ = false;
    std::optional<Size> natural_;
    bool touchKnown_ = false;
    std::optional<InputDevice> touch_;
    std::atomic<bool> recorderFails_{false};
    bool timeLimitKnown_ = false;
    std::vector<std::string> timeLimit_;
    bool disagreementTold_ = false;
};

class AgentServer {
  public:
    explicit AgentServer(std::string programDir);
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    bool listen(int port, std::string* error);
    // Serves clients until the process ends.
    void run();

    // The bit rate asked of the phone's encoder, and the largest sides it records at.
    static constexpr int kBitRate = 8000000;
    static constexpr int kMaxLong = 1920, kMaxShort = 1080;
    // When the first size is refused: a smaller one.
    static constexpr int kFallbackLong = 1280, kFallbackShort = 720;
    // screencap pictures: at most this long a side after making them smaller, this many a second.
    static constexpr int kCapMaxLong = 1280, kCapFps = 15;
    static constexpr int kKeepAliveMs = 1000;
    static constexpr int kWatchPeriodMs = 1000;

  private:
    struct Session;
    void accept();
    void endSession();
    void stream(Session* session);
    void readInput(Session* session);
    void watchDisplay(Session* session);
    // Attempt 0: the phone's recorder at the size for the display; 1: at a smaller size; 2:
    // screencap pictures. Null when the attempt does not apply or failed to start.
    std::unique_ptr<VideoSource> openSource(int attempt, DisplayGeometry* display, std::string* why);
    // Answers "999" with kStreamErrorNoCapture: no source gives a picture.
    void refuse(Session* session, const std::string& why);
    // Answers a connection that is not taken with "999" and this reason, and closes it.
    static void refuseAtOnce(int fd, StreamError reason);
    // The phone's persistent injector, when the agent may not write the touch device; decided (and
    // started) once, at the first call.
    LiveInjector* liveInjector();

    const std::string programDir_;
    PhoneInfo phone_;
    std::string inputDir_;
    std::unique_ptr<InputTool> tool_;
    std::mutex liveMutex_;
    bool liveDecided_ = false;
    std::unique_ptr<LiveInjector> live_;
    // live_ once it is decided and made: what a session's end clears without waiting for the
    // decision (the phone's tools are asked meanwhile; no input can be queued before it).
    std::atomic<LiveInjector*> liveMade_{nullptr};
    int listenFd_ = -1;
    std::unique_ptr<Session> session_;
    // The uids whose connections were refused, each told once.
    static constexpr size_t kMaxRefusedUids = 64;
    std::set<long long> refusedUids_;
    // Whether the log has told that the socket listing cannot be read.
    bool unreadableTold_ = false;
};

}  // namespace zv::agent
