#pragma once
#include <memory>
#include <string>

#include "phone_window/ZVMainViewController.h"

namespace zv {

class RunAdbCommend;
class ZorvelVidoSocket;
struct Notification;

// The Android half of a phone window: the phone's facts read through adb, the agent started on a
// global queue, the stream client (made with the window's views, for every window), the stream's
// first header taken as the connection, and the loss of the stream shown on the overlay and in
// the phone's row; the reconnect button starts the phone again through its row.
//
// Held by its controller for the controller's whole life. The agent start and the stream's
// announcements come on their own queues; everything that touches a view goes to the main queue.
class ZVMainViewController::AndroidHalf {
  public:
    explicit AndroidHalf(ZVMainViewController& owner) : owner_(owner) {}
    AndroidHalf(const AndroidHalf&) = delete;
    AndroidHalf& operator=(const AndroidHalf&) = delete;

    const std::shared_ptr<ZorvelVidoSocket>& socket() const { return socket_; }
    void makeSocket();
    void initializationAndroidPhoneInfo();
    void connectShow();
    void deviceConnSuccess(const Notification& note);
    void deviceConnFailure(const Notification& note);
    void sendAndroidConnFailure(const std::string& deviceId, bool reconnecting);
    void reconnectAndroid();
    // The adb server went away ("adbServerGone"): a window that lost its stream says so and
    // waits for the server. Its phone listed again after the server's return
    // ("adbServerPhoneBack"): it is started again as by the reconnect button.
    void adbServerGone();
    void adbServerPhoneBack(const Notification& note);
    // The window's connection starts again or stops: it no longer waits for the server.
    void stopWaitingForServer();

  private:
    // Whether adb still lists the phone (any state); unknown when no adb server answered.
    enum class Listed { Yes, No, Unknown };
    Listed stillListed(const std::string& serial) const;
    // On the main queue: the overlay's cause line says the server is gone, and the window waits
    // for it.
    void showWaitingForServer();

    ZVMainViewController& owner_;
    // Main thread: the stream was lost without being asked to stop (shown as failed), for a
    // reason the phone may be fine again after (not a phone that cannot capture its screen).
    bool lostUnplanned_ = false;
    std::shared_ptr<ZorvelVidoSocket> socket_;
    RunAdbCommend* runAdbCommend_ = nullptr;
};

}  // namespace zv
