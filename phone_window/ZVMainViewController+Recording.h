#pragma once
#include <QPointer>
#include <memory>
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
// Every write of a recording is checked: when the file cannot be made or written (no picture
// folder, a folder that cannot be written, a full disk, a file too large), the clock stops, the
// window says so in a few words over the phone, the phone's log and the system log say why, and
// what reached the disk stays playable up to its last whole picture.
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
    // One recording, as its thread and the main thread share it.
    struct Run;
    void saveMp4ThreadAction(const std::shared_ptr<Run>& run);
    // The window's words for a recording that failed: the system's error number, and whether
    // the file could not even be made (in `folder`).
    static std::string failureText(int error, bool creating, const std::string& folder);
    bool bVideoFlag() const { return bVideoFlag_; }
    int64_t recordTime() const { return recordTime_; }
    void finishRecording();
    void endRecordingWithWindow();
    std::string screenShotPath(std::time_t when) const;

  private:
    void endRecording();
    // Main thread: the recording's thread found that it cannot write (once per recording).
    void recordingFailed(const std::shared_ptr<Run>& run);
    // Recording thread: tells the failure to the logs and the main thread.
    void reportFailure(const std::shared_ptr<Run>& run, const std::string& words, const std::string& why);

    ZVMainViewController& owner_;
    std::atomic<bool> bVideoFlag_{false};
    std::mutex saveMp4Mutex_;  // guards saveMp4Thread_
    std::thread saveMp4Thread_;
    std::shared_ptr<Run> run_;  // the latest recording (main thread)
    QPointer<QObject> recordTimer_;  // a QTimer owned by the phone view
    int64_t recordTime_ = 0;
};

}  // namespace zv
