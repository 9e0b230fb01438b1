// Screenshots of the phone's picture, and recordings of an Android phone's frames re-encoded to
// H.264 on a thread of their own and written to an MP4 file in the picture folder.
#include <pthread.h>

#include <cerrno>

#include <QCoreApplication>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/FileUtils.h"
#include "core/LogManager.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "phone_window/ZVAlertView.h"
#include "phone_window/ZVMainViewController+Recording.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Workspace.h"
#include "stream/Mp4Util.h"
#include "stream/PictureFit.h"
#include "stream/VideoUtil.h"

namespace zv {

namespace {

// Sample times in the 90 kHz ticks of video: milliseconds would round every picture's moment
// (a 60 Hz stream's 16.7 ms), which players then take for an uneven or another frame rate.
constexpr int32_t kMp4TimeScale = 90000;
constexpr int32_t kMp4FrameRate = 15;
constexpr std::chrono::microseconds kRepeatInterval{1000000 / kMp4FrameRate};

// A toast over the phone view, centred, 68 points above its bottom edge, gone after 1.5 s.
void showToast(View* phoneView, const std::string& text) {
    if (!phoneView) return;
    ZVAlertView* toast = ZVAlertView::sharedAlertView();
    toast->setText(text);
    toast->showAlert(Rect(phoneView->frame().width() / 2 - 40, 68, 80, 18), phoneView);
    toast->dismissWithDelay(1.5);
}

// A longer message in the toast's look, over the phone view's width less a margin, four lines
// high, 68 points above its bottom edge, gone after 4 s. Paths break anywhere.
void showNotice(View* phoneView, const std::string& text) {
    if (!phoneView) return;
    ZVAlertView* toast = ZVAlertView::sharedAlertView();
    toast->setText(text);
    toast->label->setWraps(true);
    toast->label->setBreaksAnywhere(true);
    const double width = std::max(80.0, phoneView->frame().width() - 20);
    toast->showAlert(Rect(phoneView->frame().width() / 2 - width / 2, 68, width, 72), phoneView);
    toast->dismissWithDelay(4);
}

// "mm:ss" text of a recording clock: the two "%02ld" of `format` get minutes and seconds.
std::string clockText(const std::string& format, int64_t seconds) {
    char part[32];
    std::string out = format;
    for (int64_t value : {seconds / 60, seconds % 60}) {
        size_t at = out.find("%02ld");
        if (at == std::string::npos) break;
        std::snprintf(part, sizeof part, "%02ld", static_cast<long>(value));
        out.replace(at, 5, part);
    }
    return out;
}

// Recordings that run, so that quitting the application finishes their files.
std::mutex& recordersMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::weak_ptr<ZVMainViewController>>& recorders() {
    static std::vector<std::weak_ptr<ZVMainViewController>> list;
    return list;
}

void finishAllRecordings() {
    std::vector<std::weak_ptr<ZVMainViewController>> running;
    {
        std::lock_guard lk(recordersMutex());
        running.swap(recorders());
    }
    for (const auto& weak : running)
        if (auto controller = weak.lock()) controller->finishRecording();
}

void registerRecorder(const std::weak_ptr<ZVMainViewController>& controller) {
    static bool hooked = false;
    if (!hooked && QCoreApplication::instance()) {
        hooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &finishAllRecordings);
    }
    if (controller.expired()) return;
    std::lock_guard lk(recordersMutex());
    auto& list = recorders();
    std::erase_if(list, [&](const auto& w) {
        return w.expired() || (!w.owner_before(controller) && !controller.owner_before(w));
    });
    list.push_back(controller);
}

}  // namespace

struct ZVMainViewController::Recording::Run {
    // What the thread needs of the window, taken on the main thread when the recording starts.
    std::shared_ptr<ScreensList> list;
    int32_t width = 0, height = 0;
    ScreensList::Clock::time_point started;  // the first picture's time counts from here

    std::atomic<bool> failed{false};
    std::string words;  // what the window says; written before `failed` is set
    bool told = false;  // the window said it (main thread)
};

std::string ZVMainViewController::Recording::failureText(int error, bool creating, const std::string& folder) {
    if (error == ENOSPC || error == EDQUOT) return L("录像失败：磁盘已满");
    if (error == EFBIG) return L("录像失败：文件太大");
    if (creating) return folder.empty() ? L("录像失败：没有图片文件夹") : L("录像失败：无法写入文件夹") + "\n" + folder;
    return L("录像失败：无法写入文件");
}

void ZVMainViewController::Recording::reportFailure(const std::shared_ptr<Run>& run, const std::string& words,
                                                    const std::string& why) {
    const std::string line = "recording of " + owner_.deviceId_ + " failed: " + why;
    LogManager::sharedLogManager().writeLogWithDeviceId(owner_.deviceId_, line);
    SystemLog::log(line);
    run->words = words;
    run->failed = true;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::mainQueue()->async([weak, run] {
        if (auto self = weak.lock()) self->recording_->recordingFailed(run);
    });
}

void ZVMainViewController::Recording::recordingFailed(const std::shared_ptr<Run>& run) {
    if (run->told) return;  // the stop said it already
    run->told = true;
    if (run == run_) endRecordingWithWindow();
    showNotice(owner_.mainV_, run->words);
}

std::string ZVMainViewController::Recording::screenShotPath(std::time_t when) const {
    std::string folder = FileUtils::getPicturePath();
    if (folder.empty()) return {};
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    return folder + "/ZRV" + stamp + FileUtils::safeFileName(owner_.deviceId_) + ".jpg";
}

void ZVMainViewController::Recording::toolScreenShotAct() {
    std::string path = screenShotPath(std::time(nullptr));
    QImage image;
    if (owner_.mainV_ && owner_.deviceType_ == DeviceTypeIOS) {
        image = owner_.iOSScreenshotImage();  // the device's picture as it came, not scaled for the window
    } else if (owner_.mainV_ && owner_.mainV_->imageBG) {
        image = owner_.mainV_->imageBG->lastScreensImage();
    }
    if (!image.isNull()) {
        bool saved = !path.empty() && FileUtils::saveImage(image, BitmapJPEG, path);
        Pasteboard::generalPasteboard().clearContents();
        Pasteboard::generalPasteboard().writeImage(image);
        if (saved) {
            showToast(owner_.mainV_, L("截图成功!"));
        } else {
            SystemLog::log("screenshot of " + owner_.deviceId_ + " could not be saved to " +
                           (path.empty() ? std::string("(no picture folder)") : path));
            showToast(owner_.mainV_, L("截图失败!"));
        }
    }
    owner_.sendMenuActAndToolAct(kDeviceControlScreenShotNotification);
}

void ZVMainViewController::Recording::toolFileAct() {
    std::string folder = FileUtils::getPicturePath();
    // A folder that cannot be opened (no picture folder, no program that opens folders, or one
    // that failed) is said over the phone, with where the screenshots are.
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    auto tell = [weak, folder](const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        showNotice(self->mainV_, folder.empty() ? L("无法打开截图文件夹：没有图片文件夹")
                                                : L("无法打开截图文件夹，截图在：") + "\n" + folder);
    };
    std::string why;
    if (folder.empty() || !Workspace::sharedWorkspace().openFile(folder, &why, tell)) tell(why);
}

void ZVMainViewController::Recording::toolRecordAct(Button*) {
    owner_.sendMenuActAndToolAct(kDeviceControlRecordNotification);
    std::string text;
    if (!bVideoFlag_) {
        ZorvelAndroidScreenView* screen = owner_.mainV_ ? owner_.mainV_->imageBG : nullptr;
        if (!screen || screen->width() <= 0 || screen->height() <= 0) {
            // Nothing could be written: no recording starts, and no clock runs.
            SystemLog::log("recording of " + owner_.deviceId_ + " not started: the stream has no size yet");
            return;
        }
        {
            std::lock_guard lk(saveMp4Mutex_);
            // The previous recording was told to stop; it is at most finishing its file.
            if (saveMp4Thread_.joinable()) saveMp4Thread_.join();
            bVideoFlag_ = true;
            run_ = std::make_shared<Run>();
            run_->list = screen->screensList();
            run_->width = screen->width();
            run_->height = screen->height();
            run_->started = ScreensList::Clock::now();
            // From now on the list hands the thread every picture that comes.
            run_->list->startHanding();
            saveMp4Thread_ = std::thread([this, run = run_] { saveMp4ThreadAction(run); });
        }
        registerRecorder(owner_.weak_from_this());
        auto* timer = new QTimer(owner_.mainV_);
        timer->setInterval(1000);
        std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
        QObject::connect(timer, &QTimer::timeout, timer, [weak] {
            if (auto self = weak.lock()) self->timeAction();
        });
        timer->start();
        recordTimer_ = timer;
        timeAction();
        text = L("开始录像!");
    } else if (run_ && run_->failed && !run_->told) {
        // The file could not be written: the stop claims no length, it says what happened.
        recordingFailed(run_);
        return;
    } else {
        text = clockText(L("已录制%02ld:%02ld"), recordTime_);
        endRecording();
    }
    if (owner_.toolV_) owner_.toolV_->toolRecordStateChange(bVideoFlag_);
    showToast(owner_.mainV_, text);
}

void ZVMainViewController::Recording::endRecording() {
    bVideoFlag_ = false;
    // The thread writes the pictures handed to it so far, finishes the file and ends.
    if (run_ && run_->list) run_->list->stopHanding();
    recordTime_ = 0;
    if (recordTimer_) recordTimer_->deleteLater();
    recordTimer_ = nullptr;
}

void ZVMainViewController::Recording::endRecordingWithWindow() {
    if (!bVideoFlag_) return;
    endRecording();
    if (owner_.toolV_) owner_.toolV_->toolRecordStateChange(false);
}

void ZVMainViewController::Recording::timeAction() {
    ++recordTime_;
    if (owner_.toolV_ && owner_.toolV_->recordTimeField)
        owner_.toolV_->recordTimeField->setText(clockText("%02ld:%02ld", recordTime_));
}

void ZVMainViewController::Recording::finishRecording() {
    bVideoFlag_ = false;
    std::lock_guard lk(saveMp4Mutex_);
    if (run_ && run_->list) run_->list->stopHanding();
    if (saveMp4Thread_.joinable()) saveMp4Thread_.join();
}

void ZVMainViewController::Recording::saveMp4ThreadAction(const std::shared_ptr<Run>& run) {
    std::string name = "Videoing " + owner_.deviceId_;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // the system keeps 15 bytes

    using Clock = ScreensList::Clock;
    auto startWall = std::chrono::system_clock::now();
    Clock::time_point previous = run->started;  // durations do not follow clock changes
    const std::shared_ptr<ScreensList>& list = run->list;
    const int32_t width = run->width, height = run->height;
    if (!list) return;
    // However the thread ends, the list hands it nothing more and lets its pictures go.
    struct EndHanding {
        ScreensList& list;
        ~EndHanding() { list.endHanding(); }
    } endHanding{*list};
    if (width <= 0 || height <= 0) {
        SystemLog::log("recording of " + owner_.deviceId_ + " not started: the stream has no size yet");
        return;
    }
    const uint64_t leftOutBefore = list->counts().handedLeftOut;
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;

    char file[64];
    std::snprintf(file, sizeof file, "_Video_%f.mp4",
                  std::chrono::duration<double>(startWall.time_since_epoch()).count());
    const std::string folder = FileUtils::getPicturePath();
    const std::string path = folder + "/ZRV_" + FileUtils::safeFileName(owner_.deviceId_) + file;

    Mp4Util mp4;
    MP4FileHandle mp4File =
        folder.empty() ? nullptr : mp4.createMp4File(path, width, height, kMp4TimeScale, kMp4FrameRate);
    if (!mp4File) {
        reportFailure(run, failureText(mp4.error(), true, folder),
                      folder.empty() ? "there is no picture folder" : mp4.errorText());
        return;
    }
    VideoUtil encoder;
    encoder.EncodeInitWidth(width, height);
    std::vector<uint8_t> buffer(static_cast<size_t>(width) * height);
    bool written = true;

    PictureFit fitter(width, height);
    bool encodeFailed = false;
    ScreensList::Frame lastEncoded;
    const uint8_t* lastPixels = nullptr;
    // The list hands the thread every picture that comes while the recording runs, in order, each
    // with the moment it came; the thread sleeps until one is there. After a stop it writes those
    // still waiting for it and ends.
    constexpr auto kIdle = std::chrono::seconds(1);
    while (written) {
        // The picture encoded last is encoded again, at the file's frame rate, while no newer one
        // comes and it is still at the head of the list (the painter has not taken it).
        const bool repeatable = lastPixels && list->first() == lastEncoded;
        const Clock::duration wait = repeatable ? previous + kRepeatInterval - Clock::now() : Clock::duration(kIdle);
        ScreensList::Handed handed;
        const ScreensList::Take took = list->takeHanded(std::max(wait, Clock::duration::zero()), &handed);
        if (took == ScreensList::Take::Ended) break;
        const uint8_t* pixels = nullptr;
        Clock::time_point moment;
        if (took == ScreensList::Take::TimedOut) {
            moment = Clock::now();
            if (!repeatable || list->first() != lastEncoded || moment - previous < kRepeatInterval) continue;
            pixels = lastPixels;
        } else {
            // A picture of another size (the phone turned, or its display changed size, and the
            // stream came back at the new size) is fitted into the recording's, upright and whole;
            // a frame that does not say its size is taken only when it has the recording's.
            const ScreensList::Frame& frame = handed.frame;
            int frameWidth = frame->width(), frameHeight = frame->height();
            if (frameWidth <= 0 && frame->size() == frameBytes) frameWidth = width, frameHeight = height;
            const bool whole = frameWidth > 0 && frameHeight > 0 &&
                               frame->size() == static_cast<size_t>(frameWidth) * frameHeight * 4;
            if (!whole) continue;  // nothing to encode in it
            pixels = fitter.fit(frame->data(), frameWidth, frameHeight);
            if (!pixels) continue;
            // The picture's moment is when it came, not when it is encoded: the encoder's own time,
            // or a wait behind a slow disk, would shift every moment by a varying amount.
            moment = handed.appended;
            lastEncoded = frame;  // the list keeps its pixels whole while it is the thread's last
        }
        lastPixels = pixels;
        double ticks = std::chrono::duration<double>(moment - previous).count() * kMp4TimeScale;
        int32_t duration =
            static_cast<int32_t>(std::clamp(ticks, 0.0, double(std::numeric_limits<int32_t>::max())));
        int length = encoder.EncodeRgb(pixels, static_cast<int>(frameBytes), buffer.data(), buffer.size());
        if (length > 0) {
            written = mp4.writeH264Data(mp4File, buffer.data(), length, duration);
        } else if (length < 0 && !encodeFailed) {
            encodeFailed = true;  // an encoder error, or a packet longer than the buffer: skipped
            SystemLog::log("recording of " + owner_.deviceId_ + ": a frame could not be encoded");
        }
        previous = std::max(previous, moment);
    }
    if (const uint64_t leftOut = list->counts().handedLeftOut - leftOutBefore)
        SystemLog::log("recording of " + owner_.deviceId_ + ": " + std::to_string(leftOut) +
                       " pictures left out, the recording fell behind the stream");
    encoder.encodeEnd();
    if (!mp4.closeMp4File(mp4File) && mp4.error()) {
        const int64_t kept = mp4.keptBytes();
        reportFailure(run, failureText(mp4.error(), false, folder),
                      mp4.errorText() + (kept > 0 ? "; " + std::to_string(kept) + " bytes kept, up to the last whole picture"
                                                  : "; no picture was kept, the file is removed"));
    }
}

// ---- the controller's operations, carried out here ---------------------------------------------

std::string ZVMainViewController::screenShotPath(std::time_t when) const {
    return recording_->screenShotPath(when);
}
void ZVMainViewController::toolScreenShotAct() { recording_->toolScreenShotAct(); }
void ZVMainViewController::toolFileAct() { recording_->toolFileAct(); }
void ZVMainViewController::toolRecordAct(Button* sender) { recording_->toolRecordAct(sender); }
void ZVMainViewController::timeAction() { recording_->timeAction(); }
bool ZVMainViewController::bVideoFlag() const { return recording_->bVideoFlag(); }
int64_t ZVMainViewController::recordTime() const { return recording_->recordTime(); }
void ZVMainViewController::finishRecording() { recording_->finishRecording(); }
void ZVMainViewController::endRecordingWithWindow() { recording_->endRecordingWithWindow(); }
std::string ZVMainViewController::recordingFailureText(int error, bool creating, const std::string& folder) {
    return Recording::failureText(error, creating, folder);
}

}  // namespace zv
