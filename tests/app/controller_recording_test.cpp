// Screenshots and recordings of a phone window: file names, the recording clock and its toasts,
// and MP4 files made from the frames of the screen view's frame list.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QImage>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "core/LogManager.h"
#include "phone_window/ZVAlertView.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"
#include "tests/stream/mp4_probe.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavutil/log.h>
}

using zv::ZVMainViewController;

namespace {

// Keeps the encoder's statistics out of the test output; warnings and errors still show.
const bool kQuietCodecLog = (av_log_set_level(AV_LOG_WARNING), true);

// A built phone window (an iOS row, which starts no connection) whose picture folder is a
// temporary folder named in Chinese, as on a Chinese desktop.
class ControllerRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        pictures_ = zvtest::makeTempDir("rec") + "/图片";
        env_.set("XDG_PICTURES_DIR", pictures_);
        bundle_ = std::make_unique<zvtest::ScopedBundle>(std::map<std::string, std::string>{
            {"CFBundleExecutable", "Zorvel"}, {"CFBundleIdentifier", "com.example.zorvel"}});
        folder_ = pictures_ + "/com.example.zorvel";
        list_ = std::make_shared<zv::ZVListenerViewController>();
        zv::AppDelegate::shared().setZvListenerVC(list_);
        auto record = std::make_shared<zv::BaseDeviceModel>();
        record->setDeviceId("udid-1");
        record->setDeviceType(zv::DeviceTypeIOS);
        list_->addDevicesAtStart({record});
        list_->addDicToPhoneVCSizeDict("udid-1");
        c_ = std::make_shared<ZVMainViewController>("ZVMainViewController", "", "udid-1", list_);
        c_->view();
    }
    void TearDown() override {
        if (c_) {
            c_->finishRecording();
            c_->cancelRegisterNotifications();
            c_->window()->orderOut();
        }
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
    }
    std::vector<std::string> files(const std::string& pattern) {
        std::vector<std::string> out;
        for (const std::string& f : zvtest::listFolder(folder_))
            if (std::regex_match(f, std::regex(pattern))) out.push_back(f);
        return out;
    }
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (auto* t : c_->mainV()->findChildren<zv::ZVAlertView*>()) out.push_back(t->label->text());
        return out;
    }
    // Frames of the stream size in the screen view's list while a recording runs; a frame of
    // another size waits at the head first.
    void feedFrames(int w, int h) {
        zv::ZorvelAndroidScreenView* screen = c_->mainV()->imageBG;
        screen->screensList()->putScreensData(zv::ScreenFrame::fromPacked(std::vector<uint8_t>(100, 7)));
        zv::dispatch::sleepFor(0.05);
        screen->screensList()->removeFirst();
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 4, 255);
            for (size_t p = 0; p < frame.size(); p += 4) frame[p] = static_cast<uint8_t>(i * 20);
            screen->screensList()->putScreensData(zv::ScreenFrame::fromPacked(std::move(frame)));
            zv::dispatch::sleepFor(0.03);
            screen->screensList()->removeFirst();
        }
    }
    zvtest::ScopedEnv env_;
    std::string pictures_, folder_;
    std::unique_ptr<zvtest::ScopedBundle> bundle_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    std::shared_ptr<ZVMainViewController> c_;
};

// The screenshot-folder button hands the folder to the desktop's opener (xdg-open); when there is
// none, or it fails, the window says so with where the screenshots are. The opener's errors go to
// the system log, nothing to the terminal.
TEST_F(ControllerRecording, ScreenshotFolderButtonOpensTheFolderOrSaysWhyItCannot) {
    struct Case {
        const char* what;
        const char* opener;  // the script of a stand-in xdg-open, or none
        bool opened;
    };
    const Case cases[] = {
        {"no opener", nullptr, false},
        {"an opener that opens it", "printf '%s' \"$1\" > \"$0.url\"", true},
        {"an opener that fails",
         "printf '%s' \"$1\" > \"$0.url\"; echo 'xdg-open: no method available' >&2; exit 3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto* t : c_->mainV()->findChildren<zv::ZVAlertView*>()) t->dismiss();
        const std::string bin = zvtest::makeTempDir("bin");
        zvtest::ScopedEnv env;
        env.set("PATH", bin);
        const std::string opener = bin + "/xdg-open";
        if (c.opener) {
            zvtest::writeFile(opener, std::string("#!/bin/sh\n") + c.opener + "\n");
            chmod(opener.c_str(), 0755);
        }
        zvtest::SystemLogCapture log;
        zvtest::CapturedOutput terminal;
        c_->toolFileAct();
        if (c.opener) {
            EXPECT_TRUE(zvtest::waitUntil([&] { return !zvtest::readFile(opener + ".url").empty(); }, 10));
            EXPECT_EQ(zvtest::readFile(opener + ".url"), "file://" + folder_);
        }
        auto notice = [&] {
            for (const std::string& t : toasts())
                if (t.rfind("无法打开截图文件夹", 0) == 0) return t;
            return std::string();
        };
        if (c.opened) {
            // The opener ended well: nothing to say (what it says would come right after its end).
            EXPECT_FALSE(zvtest::waitUntil([&] { return !notice().empty(); }, 0.5));
        } else {
            EXPECT_TRUE(zvtest::waitUntil([&] { return !notice().empty(); }, 10));
            EXPECT_EQ(notice(), "无法打开截图文件夹，截图在：\n" + folder_);
        }
        log.stop();
        EXPECT_EQ(terminal.text(), "");
        if (std::string(c.what) == "an opener that fails") {
            const std::vector<std::string> logged = log.lines();
            EXPECT_NE(std::find(logged.begin(), logged.end(), "xdg-open: xdg-open: no method available"),
                      logged.end());
        }
    }
}

TEST_F(ControllerRecording, ScreenshotNamesCarryTheSecondAndTheSafeDeviceId) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    EXPECT_EQ(c_->screenShotPath(t), folder_ + "/ZRV20260304050607udid-1.jpg");
    EXPECT_EQ(c_->screenShotPath(t + 1), folder_ + "/ZRV20260304050608udid-1.jpg");

    ZVMainViewController odd("", "", "../x/y", list_);
    std::string path = odd.screenShotPath(t);
    ASSERT_EQ(path.rfind(folder_ + "/ZRV20260304050607", 0), 0u) << path;
    EXPECT_EQ(path.find('/', folder_.size() + 1), std::string::npos) << path;
    // One name per phone: "a/b" and "a_b" do not overwrite each other's screenshots.
    EXPECT_NE(ZVMainViewController("", "", "a/b", list_).screenShotPath(t),
              ZVMainViewController("", "", "a_b", list_).screenShotPath(t));
}

TEST_F(ControllerRecording, ScreenshotInTheSameSecondReplacesTheFirst) {
    c_->toolScreenShotAct();  // no picture yet: nothing saved, nothing shown
    EXPECT_TRUE(files("ZRV.*\\.jpg").empty());
    EXPECT_TRUE(toasts().empty());

    for (int attempt = 0; attempt < 3; ++attempt) {
        for (const std::string& f : files(".*")) std::remove((folder_ + "/" + f).c_str());
        for (auto* t : c_->mainV()->findChildren<zv::ZVAlertView*>()) delete t;  // an earlier attempt's
        std::time_t before = std::time(nullptr);
        for (QColor colour : {QColor(Qt::red), QColor(Qt::green)}) {
            QImage image(64, 96, QImage::Format_RGB32);
            image.fill(colour);
            c_->mainV()->imageScreenView->setImage(zv::Image::fromQImage(image));
            c_->toolScreenShotAct();
        }
        if (std::time(nullptr) != before) continue;  // the second struck between the shots
        std::vector<std::string> shots = files("ZRV[0-9]{14}udid-1\\.jpg");
        ASSERT_EQ(shots.size(), 1u);
        QImage saved(QString::fromStdString(folder_ + "/" + shots[0]));
        ASSERT_FALSE(saved.isNull());
        EXPECT_GT(saved.pixelColor(32, 48).green(), 200);
        EXPECT_LT(saved.pixelColor(32, 48).red(), 50);
        EXPECT_EQ(toasts(), std::vector<std::string>({"截图成功!", "截图成功!"}));
        zv::ZVAlertView* toast = c_->mainV()->findChildren<zv::ZVAlertView*>().front();
        EXPECT_EQ(toast->frame(), zv::Rect(c_->mainV()->frame().width() / 2 - 40, 68, 80, 18));
        return;
    }
    FAIL() << "no two screenshots within one second";
}

TEST_F(ControllerRecording, ClockCountsFromOneAndTheStopToastShowsItsTime) {
    c_->mainV()->imageBG->setWidth(160);
    c_->mainV()->imageBG->setHeight(120);
    c_->toolRecordAct(nullptr);
    EXPECT_TRUE(c_->bVideoFlag());
    EXPECT_EQ(c_->toolV()->recordTimeField->text(), "00:01");
    EXPECT_FALSE(c_->toolV()->recordTimeField->isHidden());
    for (int second = 0; second < 62; ++second) c_->timeAction();  // 62 whole seconds
    EXPECT_EQ(c_->toolV()->recordTimeField->text(), "01:03");
    c_->toolRecordAct(nullptr);
    EXPECT_FALSE(c_->bVideoFlag());
    EXPECT_EQ(c_->recordTime(), 0);
    EXPECT_TRUE(c_->toolV()->recordTimeField->isHidden());
    EXPECT_EQ(toasts(), std::vector<std::string>({"开始录像!", "已录制01:03"}));
}

TEST_F(ControllerRecording, RecordingOfQueuedFramesIsAReadableMp4) {
    const int w = 160, h = 120;
    c_->mainV()->imageBG->setWidth(w);
    c_->mainV()->imageBG->setHeight(h);
    c_->toolRecordAct(nullptr);
    feedFrames(w, h);
    c_->toolRecordAct(nullptr);
    c_->finishRecording();

    std::vector<std::string> movies = files("ZRV_udid-1_Video_[0-9]+\\.[0-9]{6}\\.mp4");
    ASSERT_EQ(movies.size(), 1u) << ::testing::PrintToString(zvtest::listFolder(folder_));
    zvtest::Mp4Probe probe = zvtest::probeMp4(folder_ + "/" + movies[0]);
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_EQ(probe.width, w);
    EXPECT_EQ(probe.height, h);
    EXPECT_GT(probe.frames, 0) << probe.text;
}

TEST_F(ControllerRecording, WithoutAStreamSizeNoRecordingStartsAndNoClockRuns) {
    c_->toolRecordAct(nullptr);
    EXPECT_FALSE(c_->bVideoFlag());
    EXPECT_TRUE(c_->toolV()->recordTimeField->isHidden());
    EXPECT_EQ(c_->recordTime(), 0);
    EXPECT_TRUE(toasts().empty());
    c_->finishRecording();
    EXPECT_TRUE(files(".*\\.mp4").empty());
}

TEST_F(ControllerRecording, RecordingEndsAndItsFileIsFinishedWhenTheWindowClosesOrThePhoneStops) {
    const int w = 160, h = 120;
    c_->mainV()->imageBG->setWidth(w);
    c_->mainV()->imageBG->setHeight(h);
    const std::vector<std::pair<std::string, std::function<void()>>> ends = {
        {"close", [&] { c_->closeAct(); }},
        {"stop", [&] { c_->setIsStop(true); }},
    };
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        for (const std::string& f : files(".*")) std::remove((folder_ + "/" + f).c_str());
        c_->toolRecordAct(nullptr);
        ASSERT_TRUE(c_->bVideoFlag());
        feedFrames(w, h);
        end();
        EXPECT_FALSE(c_->bVideoFlag());
        EXPECT_EQ(c_->recordTime(), 0);
        EXPECT_TRUE(c_->toolV()->recordTimeField->isHidden());
        // The recording thread finishes the file by itself: its index ends it.
        std::vector<std::string> movies = files("ZRV_udid-1_Video_.*\\.mp4");
        ASSERT_EQ(movies.size(), 1u);
        const std::string path = folder_ + "/" + movies[0];
        EXPECT_TRUE(zvtest::waitUntil(
            [&] {
                std::string bytes = zvtest::readFile(path);
                return bytes.size() > 16 && bytes.compare(bytes.size() - 12, 4, "mfro") == 0;
            },
            10));
        zvtest::Mp4Probe probe = zvtest::probeMp4(path);
        ASSERT_TRUE(probe.ok) << probe.text;
        EXPECT_GT(probe.frames, 0) << probe.text;
    }
}

// SIGTERM, SIGINT and SIGHUP end the application through its quit path: the delegate hears of
// the end and a running recording is finished.
class ControllerRecordingSignal : public ControllerRecording, public ::testing::WithParamInterface<int> {};

TEST_P(ControllerRecordingSignal, EndsTheApplicationThroughItsQuitPathAndFinishesTheRecording) {
    struct Delegate : zv::ApplicationDelegate {
        bool ended = false;
        void applicationWillTerminate() override { ended = true; }
    } delegate;
    const int w = 160, h = 120;
    c_->mainV()->imageBG->setWidth(w);
    c_->mainV()->imageBG->setHeight(h);
    c_->toolRecordAct(nullptr);
    feedFrames(w, h);

    zv::Application& app = zv::Application::shared();
    app.setDelegate(&delegate);
    app.terminateOnSignals();
    const int signal = GetParam();
    QTimer::singleShot(0, [signal] { raise(signal); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(3); });  // the signal did nothing
    EXPECT_EQ(app.run(), 0);
    app.setDelegate(nullptr);
    EXPECT_TRUE(delegate.ended);
    EXPECT_FALSE(c_->bVideoFlag());

    std::vector<std::string> movies = files("ZRV_udid-1_Video_.*\\.mp4");
    ASSERT_EQ(movies.size(), 1u);
    std::string bytes = zvtest::readFile(folder_ + "/" + movies[0]);
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(bytes.size() - 12, 4), "mfro");  // the index that ends a finished file
    zvtest::Mp4Probe probe = zvtest::probeMp4(folder_ + "/" + movies[0]);
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_GT(probe.frames, 0) << probe.text;
}

INSTANTIATE_TEST_SUITE_P(Signals, ControllerRecordingSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

TEST_F(ControllerRecording, RecordingStillRunningWhenTheWindowGoesIsFinished) {
    const int w = 160, h = 120;
    c_->mainV()->imageBG->setWidth(w);
    c_->mainV()->imageBG->setHeight(h);
    c_->toolRecordAct(nullptr);
    feedFrames(w, h);
    c_->cancelRegisterNotifications();
    c_.reset();

    std::vector<std::string> movies = files("ZRV_udid-1_Video_.*\\.mp4");
    ASSERT_EQ(movies.size(), 1u);
    zvtest::Mp4Probe probe = zvtest::probeMp4(folder_ + "/" + movies[0]);
    ASSERT_TRUE(probe.ok) << probe.text;
    EXPECT_GT(probe.frames, 0) << probe.text;
}

// A recording that cannot be written: its folder cannot be made (a regular file stands in its
// way, which stops root too), or its writes fail once the file has some bytes (the process's file
// size limit, as when a file system takes no larger file). The clock stops, the record button
// comes back, the window says what happened, the phone's log says why, nothing reaches the
// terminal, and what stays of the file plays to its last whole picture.
TEST_F(ControllerRecording, RecordingThatCannotBeWrittenStopsItsClockAndSaysWhy) {
    const int w = 160, h = 120;
    c_->mainV()->imageBG->setWidth(w);
    c_->mainV()->imageBG->setHeight(h);
    env_.set("XDG_STATE_HOME", zvtest::makeTempDir("state"));
    zv::LogManager::sharedLogManager().creatLogWithDeviceId("udid-1");
    const std::string log = zv::LogManager::getPathFromDeviceId("udid-1");

    struct Case {
        const char* what;
        bool folderBlocked;
        rlim_t sizeLimit;  // bytes a file may have, 0 for no limit
        std::string notice, logged;
    };
    const Case cases[] = {
        {"a regular file where the folder belongs", true, 0, "录像失败：无法写入文件夹\n" + folder_,
         "ERROR:Open file fialed. " + folder_ + "/ZRV_udid-1_Video_"},
        {"writes fail once the file has some bytes", false, 8000, "录像失败：文件太大", "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::run({"/bin/rm", "-rf", folder_});
        zvtest::run({"/bin/mkdir", "-p", pictures_});
        if (c.folderBlocked) {
            ASSERT_TRUE(zvtest::writeFile(folder_, "not a folder"));
        }
        for (auto* t : c_->mainV()->findChildren<zv::ZVAlertView*>()) t->dismiss();
        zvtest::CapturedOutput terminal;
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        auto oldSignal = signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG
        if (c.sizeLimit) {
            rlimit limit{c.sizeLimit, before.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }

        c_->toolRecordAct(nullptr);
        ASSERT_TRUE(c_->bVideoFlag());
        auto told = [&] {
            const std::vector<std::string> shown = toasts();
            return std::find(shown.begin(), shown.end(), c.notice) != shown.end();
        };
        // Pictures come until the window tells of the failure.
        zv::ZorvelAndroidScreenView* screen = c_->mainV()->imageBG;
        for (int i = 0; !told() && i < 1000; ++i) {
            std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 4, 255);
            for (size_t p = 0; p < frame.size(); p += 4) frame[p] = static_cast<uint8_t>(i * 20 + p / (w * 4));
            screen->screensList()->putScreensData(zv::ScreenFrame::fromPacked(std::move(frame)));
            QCoreApplication::processEvents();
            zv::dispatch::sleepFor(0.01);
            screen->screensList()->removeFirst();
        }
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, oldSignal);
        EXPECT_TRUE(told()) << ::testing::PrintToString(toasts());
        EXPECT_FALSE(c_->bVideoFlag());
        EXPECT_EQ(c_->recordTime(), 0);
        EXPECT_TRUE(c_->toolV()->recordTimeField->isHidden());
        c_->finishRecording();
        EXPECT_EQ(terminal.text(), "");
        const std::string logged = zvtest::readFile(log);
        EXPECT_NE(logged.find("recording of udid-1 failed: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;

        // The stop that follows claims no length: nothing runs any more, a press starts anew.
        const std::vector<std::string> shown = toasts();
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& t) { return t.rfind("已录制", 0) == 0; }),
                  0);
        if (c.folderBlocked) {
            struct stat st {};
            ASSERT_EQ(stat(folder_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            continue;
        }
        std::vector<std::string> movies = files("ZRV_udid-1_Video_.*\\.mp4");
        ASSERT_EQ(movies.size(), 1u);
        const std::string path = folder_ + "/" + movies[0];
        EXPECT_LE(zvtest::readFile(path).size(), c.sizeLimit);
        zvtest::Mp4Probe probe = zvtest::probeMp4(path);
        ASSERT_TRUE(probe.ok) << probe.text;
        EXPECT_GT(probe.frames, 0) << probe.text;
        // Every picture kept decodes whole (pictures closer than the output's rate are no fault).
        EXPECT_EQ(zvtest::run({"/bin/sh", "-c",
                               "/usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -i \"$0\" -enc_time_base 1:90000 -fps_mode passthrough -f rawvideo -y /dev/null 2>&1",
                               path}),
                  "");
    }
    zvtest::run({"/bin/rm", "-rf", folder_});
}

// The window's words for a recording that failed, by the system's reason.
TEST(RecordingFailureText, SaysWhatHappenedInAFewWords) {
    struct Case {
        int error;
        bool creating;
        const char* folder;
        const char* words;
    };
    for (const Case& c : {Case{ENOSPC, false, "/p", "录像失败：磁盘已满"}, Case{EDQUOT, true, "/p", "录像失败：磁盘已满"},
                          Case{EFBIG, false, "/p", "录像失败：文件太大"},
                          Case{EACCES, true, "/p", "录像失败：无法写入文件夹\n/p"},
                          Case{ENOTDIR, true, "", "录像失败：没有图片文件夹"},
                          Case{EIO, false, "/p", "录像失败：无法写入文件"}})
        EXPECT_EQ(ZVMainViewController::recordingFailureText(c.error, c.creating, c.folder), c.words) << c.error;
}

}  // namespace
