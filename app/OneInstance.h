#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace zv {

// One Zorvel a user, as phones can be reached by one application only. The first start holds a
// lock in the user's runtime folder for its whole life and listens on a local socket beside it;
// a later start finds the lock held, asks the running one through the socket to bring its phone
// list to the front, and ends. A lock left by a process that died goes with it, so a start after
// a crash takes over at once (the dead process's socket file is replaced).
//
// The lock's descriptor is not inherited by the programs Zorvel starts (the adb server stays
// behind when Zorvel ends and must not keep the lock).
class OneInstance {
  public:
    enum class Claim {
        First,     // this process is the user's Zorvel
        Shown,     // another one runs and brought its phone list to the front
        NoAnswer,  // another one holds the lock but did not answer in time
        Unusable,  // the runtime folder cannot hold the lock: run without the rule
    };
    static constexpr const char* kLockName = "com.zorvel.Zorvel.lock";
    static constexpr const char* kSocketName = "com.zorvel.Zorvel.socket";
    // How long a later start waits for the running one's answer (it answers from its main loop,
    // which may still be starting).
    static constexpr int kAnswerTimeoutMs = 5000;

    explicit OneInstance(std::string runtimeFolder);
    ~OneInstance();
    OneInstance(const OneInstance&) = delete;
    OneInstance& operator=(const OneInstance&) = delete;

    // Takes the lock, or asks the holder to show itself. `message` gets a line for the user
    // (Shown, NoAnswer) or for the log (Unusable).
    Claim claim(std::string* message, int answerTimeoutMs = kAnswerTimeoutMs);
    // The pid the holder of the lock wrote into it (0 when unknown).
    pid_t holder() const;
    // After Claim::First, with an application object: listens for later starts; each one's
    // request runs `show` on the main thread before it is answered. Returns false (and says why
    // in `error`) when the socket cannot be made; the lock is still held.
    bool listen(std::function<void()> show, std::string* error);

    std::string lockPath() const { return folder_ + "/" + kLockName; }
    std::string socketPath() const { return folder_ + "/" + kSocketName; }

  private:
    bool askToShow(int timeoutMs);
    std::string folder_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> show_;
};

}  // namespace zv
