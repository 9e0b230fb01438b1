#pragma once
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "phone_window/ZVMainViewController.h"

namespace zv {

class Button;

// A phone window's screenshots and recording: the screenshot button (the picture saved to the
// picture folder and put on the pasteboard), the folder button, and the recording of an Android
// phone's frames, re-encoded to H.264 on a thread of its own and written to an MP4 file in the
// picture folder while a clock runs in the tool bar.
//
// Held by its controller for the controller's whole life. Main thread, except the recording's
// own thread and finishRecording (any thread but the recording's own).
class ZVMainViewController::Recording {
  public:
    explicit Recording(ZVMainViewController& owner) : owner_(owner) {}
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    void toolScreenShotAct();
    void toolFileAct();
    void toolRecordAct(Button* sender);
    void timeAction();
    void saveMp4ThreadAction();
    bool bVideoFlag() const { return bVideoFlag_; }
    int64_t recordTime() const { return recordTime_; }
    void finishRecording();
    void endRecordingWithWindow();
    std::string screenShotPath(std::time_t when) const;

  private:
    void endRecording();

    ZVMainViewController& owner_;
    std::atomic<bool> bVideoFlag_{false};
    std::mutex saveMp4Mutex_;  // guards saveMp4Thread_
    std::thread saveMp4Thread_;
    QPointer<QObject> recordTimer_;  // a QTimer owned by the phone view
    int64_t recordTime_ = 0;
};

}  // namespace zv
