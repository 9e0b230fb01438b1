// iOS phone windows: the size and resolution at the first picture, the developer-disk-image
// download followed on the overlay of the windows whose device runs that version, and the app
// list window opened from a window, installing and uninstalling through the fake device.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "ControllerTestSupport.h"
#include "OverlayLook.h"
#include "core/LogManager.h"
#include "ios/DiskImageNotifications.h"
#include "ios/TableCell.h"
#include "ios/ZViOSAppListWindow.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZorvelMainView.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/Image.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "tests/ios/IosTestSupport.h"

using zv::ZVMainViewController;
using zvtest::waitUntil;

namespace {

TEST(ControllerIOS, SizeAtTheFirstPictureAndResolution) {
    struct Case {
        double w, h, scale;
        double width, height;
    };
    // A main screen 900 points high: the phone starts half as high with its own proportions.
    const Case cases[] = {{750, 1334, 2, 253, 450}, {1242, 2208, 3, 253, 450}, {640, 1136, 2, 254, 450}};
    for (const auto& c : cases) {
        zv::Size s = ZVMainViewController::iOSSizeAtConnection(c.w, c.h, c.scale, 900, 1600);
        EXPECT_EQ(s.width, c.width) << c.w;
        EXPECT_EQ(s.height, c.height) << c.w;
    }
    EXPECT_EQ(ZVMainViewController::iOSResolution(750, 1334), "750 * 1334");
    EXPECT_EQ(ZVMainViewController::iOSResolution(750.9, 1334.2), "750 * 1334");
}

// Phone windows of fake iOS devices, known to the device manager as the phone list would have
// them, with no developer disk image in the cache: each window waits in its connecting look.
class IosWindows : public zvtest::ControllerWindowWithPictures, protected zvtest::ios::IosPeers {
  protected:
    void SetUp() override {
        startPeers();
        if (HasFatalFailure()) return;
        ControllerWindowWithPictures::SetUp();
    }
    void TearDown() override {
        zv::OpenPanel::setResponderForTesting(nullptr);
        ZVMainViewController::setIOSShutdownSecondsForTesting(0);
        ControllerWindowWithPictures::TearDown();
    }
    // Attaches the devices and opens a window for each once the manager lists it.
    void attach(const std::vector<zvtest::FakeUsbmuxd::Device>& devices) {
        for (const auto& d : devices) ASSERT_TRUE(mux_.addDevice(d));
        open(devices);
    }
    // Opens a window for each attached device once the manager lists it.
    void open(const std::vector<zvtest::FakeUsbmuxd::Device>& devices) {
        auto* manager = zv::iKELDADeviceManager::sharedManager();
        manager->updateConnectedDevices();
        for (const auto& d : devices) {
            ASSERT_TRUE(waitUntil([&] { return manager->deviceWithUDID(d.udid) != nullptr; }, 30)) << d.udid;
            windows_[d.udid] = addPhone(d.udid);
        }
        // The windows read the versions as they start.
        for (const auto& d : devices)
            ASSERT_TRUE(waitUntil(
                [&] { return manager->deviceWithUDID(d.udid)->productVersion() == d.productVersion; }, 30));
    }
    zv::ZVUnConnectView& overlay(const std::string& udid) { return *windows_[udid]->mainV()->unconnectView; }
    // What the not-connected look gives as the cause.
    std::string causes(const std::string& udid) { return overlay(udid).textViewConnect->text(); }
    int rowState(const std::string& udid) { return list_->getModelWithDeviceId(udid)->deviceState(); }
    int pictures(const std::string& udid) { return mux_.device(udid)["screenshots"].toInt(); }
    size_t captureRequests(const std::string& udid) {
        auto all = mux_.requests(udid);
        return static_cast<size_t>(std::count(all.begin(), all.end(), "screenshotr ScreenShotRequest"));
    }
    // The device's pictures on the screen: the row connected, the overlay gone, a picture shown.
    bool mirrored(const std::string& udid) {
        auto& w = *windows_[udid];
        return rowState(udid) == zv::DeviceStateConnected && overlay(udid).isHidden() &&
               !w.mainV()->imageScreenView->isHidden() && !w.mainV()->imageScreenView->image().isNull();
    }
    // The failure shown: the overlay's not-connected look, and the row failed.
    bool failing(const std::string& udid) {
        return !overlay(udid).isHidden() && zvtest::lookOf(overlay(udid)) == zvtest::kNotConnected &&
               rowState(udid) == zv::DeviceStateFailed;
    }
    zvtest::FakeUsbmuxd::Failure failCaptures(int count) {
        zvtest::FakeUsbmuxd::Failure f;
        f.service = "screenshotr";
        f.request = "ScreenShotRequest";
        f.count = count;
        return f;
    }

    std::map<std::string, std::shared_ptr<ZVMainViewController>> windows_;
};

using zvtest::ios::kPhoneA;
using zvtest::ios::kPhoneB;

// A capture that fails shows the failure, and the window comes back by itself once captures
// work again; stop and start begin a new loop, never marking the row connected before pictures.
TEST_F(IosWindows, AFailedCaptureShowsTheFailureAndMirroringComesBackByItself) {
    installDiskImage("12.4");
    zvtest::ios::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    const std::string title = windows_[kPhoneA]->window()->title();
    EXPECT_EQ(title, "Fake iPhone (" + kPhoneA + ")") << "the title follows the device's name";

    // One capture fails: the loop starts again by itself.
    ASSERT_TRUE(mux_.fail(failCaptures(1)));
    int before = pictures(kPhoneA);
    ASSERT_TRUE(waitUntil([&] { return pictures(kPhoneA) >= before + 5 && mirrored(kPhoneA); }, 30))
        << "no pictures after one failed capture";

    // Captures keep failing: the failure shows while they do (logged once, however often the
    // window tries again), and goes when they work again.
    const size_t logged = log.countContaining("the screenshots of " + kPhoneA + " failed");
    ASSERT_TRUE(mux_.fail(failCaptures(-1)));
    ASSERT_TRUE(waitUntil([&] { return failing(kPhoneA); }, 30)) << zvtest::lookOf(overlay(kPhoneA));
    EXPECT_EQ(causes(kPhoneA), "-设备没有响应，请重新插拔数据线");
    EXPECT_TRUE(windows_[kPhoneA]->mainV()->imageScreenView->isHidden());
    const size_t tries = captureRequests(kPhoneA);
    ASSERT_TRUE(waitUntil([&] { return captureRequests(kPhoneA) >= tries + 3; }, 30)) << "no new tries";
    EXPECT_TRUE(failing(kPhoneA));
    EXPECT_EQ(log.countContaining("the screenshots of " + kPhoneA + " failed"), logged + 1);
    ASSERT_TRUE(mux_.clearFailures());
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30)) << "no pictures once captures work";

    // Stop ends the loop; start begins a new one, connected only once pictures arrive.
    auto w = windows_[kPhoneA];
    w->setIsStop(true);
    ASSERT_TRUE(mux_.fail(failCaptures(-1)));
    w->setIsStop(false);
    EXPECT_EQ(rowState(kPhoneA), zv::DeviceStateConnecting);
    EXPECT_EQ(zvtest::lookOf(overlay(kPhoneA)), zvtest::kConnecting);
    ASSERT_TRUE(waitUntil([&] { return failing(kPhoneA); }, 30)) << "a failed row started again";
    before = pictures(kPhoneA);
    ASSERT_TRUE(mux_.clearFailures());
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA) && pictures(kPhoneA) > before; }, 30));
}

// A locked device refuses the disk image: the failure shows with the device's reason in the
// logs, and the device is mirrored once it is unlocked.
TEST_F(IosWindows, ALockedDeviceShowsTheFailureAndIsMirroredOnceUnlocked) {
    installDiskImage("12.4");
    zvtest::ios::LogCapture log;
    auto d = device(kPhoneA);
    d.locked = true;
    ASSERT_NO_FATAL_FAILURE(attach({d}));
    ASSERT_TRUE(waitUntil([&] { return failing(kPhoneA); }, 30)) << zvtest::lookOf(overlay(kPhoneA));
    EXPECT_TRUE(waitUntil([&] { return log.countContaining("(DeviceLocked)") > 0; }, 10));
    EXPECT_EQ(causes(kPhoneA), "-手机已锁定，请解锁手机");
    EXPECT_EQ(pictures(kPhoneA), 0);
    ASSERT_TRUE(mux_.setLocked(kPhoneA, false));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30)) << "not mirrored once unlocked";
    EXPECT_TRUE(mux_.device(kPhoneA)["mounted"].toBool());
}

// Devices that cannot be mirrored show the failure and say why, without trying again: a version
// that names no disk image, iOS 17 and later, and an image missing with no host to fetch it
// from. A disk image put into the cache by hand is taken up by the overlay's reconnect button.
TEST_F(IosWindows, DevicesThatCannotBeMirroredSayWhyAndReconnectTakesUpAnImagePutThereByHand) {
    struct Case {
        std::string udid, version, logged;
    };
    const std::vector<Case> cases = {
        {"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3", "../../x", "names no developer disk image"},
        {"d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4", "1e9", "names no developer disk image"},
        {"e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5", "", "names no developer disk image"},
        {"f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6", "17.0", "listed but not mirrored"},
    };
    zvtest::ios::LogCapture log;
    zvtest::ios::NotificationLog unable({zv::kiOSDeviceUnableNotification});
    std::vector<zvtest::FakeUsbmuxd::Device> devices;
    for (const Case& c : cases) devices.push_back(device(c.udid, c.version));
    ASSERT_NO_FATAL_FAILURE(attach(devices));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_TRUE(waitUntil([&] { return failing(c.udid); }, 30)) << zvtest::lookOf(overlay(c.udid));
        EXPECT_TRUE(
            waitUntil([&] { return log.countContaining(c.udid) && log.countContaining(c.logged); }, 10));
        EXPECT_EQ(causes(c.udid), "-暂不支持镜像此iOS版本");
    }
    // Not tried again: once the device's properties are read (which runs beside the check that
    // fails, and may end after the failure shows on a busy machine), the devices hear nothing more.
    auto propertiesRead = [&](const std::string& udid) {
        const auto r = mux_.requests(udid);
        const auto scale =
            std::find(r.begin(), r.end(), "lockdown GetValue com.apple.mobile.iTunes ScreenScaleFactor");
        return scale != r.end() && std::find(scale, r.end(), "lockdown StopSession") != r.end();
    };
    for (const Case& c : cases)
        EXPECT_TRUE(waitUntil([&] { return propertiesRead(c.udid); }, 30)) << c.version;
    std::map<std::string, size_t> heard;
    for (const Case& c : cases) heard[c.udid] = mux_.requests(c.udid).size();
    waitUntil([] { return false; }, 2);
    for (const Case& c : cases) {
        EXPECT_EQ(mux_.device(c.udid)["screenshots"].toInt(), 0);
        EXPECT_EQ(mux_.requests(c.udid).size(), heard[c.udid]) << c.version;
    }
    EXPECT_TRUE(unable.entries().empty()) << "nothing is fetched";

    // No disk image and no host: the failure shows; an image put there by hand is mirrored
    // after a press on the reconnect button.
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA, "12.4.1")}));
    ASSERT_TRUE(waitUntil([&] { return !unable.entries().empty(); }, 30));
    zv::NotificationCenter::defaultCenter().post(zv::kDiskImageFailureNotification, {},
                                                 {{zv::kProductVersionKey, std::string("12.4")}});
    EXPECT_TRUE(failing(kPhoneA)) << "the window and the row tell different states";
    EXPECT_EQ(causes(kPhoneA), "-开发者磁盘映像未能获取，请检查网络后点击重新连接");
    installDiskImage("12.4");
    overlay(kPhoneA).buttonConnect->performClick();
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30)) << "the reconnect button did nothing";
}

// Pictures that cannot be shown (damaged, or larger than any device's screen) show the failure,
// are logged once for the device, and nothing reaches the terminal; the loop asks for the next
// picture only once the last one is handled, and sound pictures are shown again at once.
TEST_F(IosWindows, PicturesThatCannotBeShownAreLoggedOnceAndShownAsTheFailure) {
    installDiskImage("12.4");
    zvtest::ios::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    struct Case {
        const char* what;
        std::function<bool()> serve;
        const char* logged;
    };
    const Case cases[] = {
        {"garbage", [&] { return mux_.setPictureData(kPhoneA, QByteArray(5000, 'g')); },
         "neither PNG nor TIFF"},
        {"4096 x 4096", [&] { return mux_.setPicture(kPhoneA, "png", false, 4096, 4096); },
         "larger than any device's screen"},
        {"TIFF strips shorter than their rows",
         [&] { return mux_.setPictureData(kPhoneA, zvtest::ios::shortStripTiff()); }, "damaged TIFF: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::CapturedOutput out;
        ASSERT_TRUE(c.serve());
        ASSERT_TRUE(waitUntil([&] { return failing(kPhoneA); }, 30)) << zvtest::lookOf(overlay(kPhoneA));
        int seen = pictures(kPhoneA);
        ASSERT_TRUE(waitUntil([&] { return pictures(kPhoneA) >= seen + 5; }, 30)) << "the loop stopped";
        EXPECT_EQ(log.countContaining(c.logged), 1u);
        EXPECT_EQ(rowState(kPhoneA), zv::DeviceStateFailed);
        EXPECT_EQ(causes(kPhoneA), "-手机发来的画面无法显示");
        EXPECT_EQ(out.text(), "");
        ASSERT_TRUE(mux_.setPicture(kPhoneA, "png", true));
        ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    }
    // Shown at the size of its place, kept whole for screenshots.
    QImage shown = windows_[kPhoneA]->mainV()->imageScreenView->image().toQImage();
    EXPECT_LE(shown.height(), 660);
    EXPECT_EQ(windows_[kPhoneA]->iOSScreenshotImage().size(), QSize(750, 1334));
}

// A device that refuses to shut down is mirrored again, and the logs say so.
TEST_F(IosWindows, ARefusedShutdownReturnsToTheMirror) {
    installDiskImage("12.4");
    zvtest::ios::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    ASSERT_TRUE(mux_.fail({.service = "diagnostics_relay", .request = "Shutdown", .mode = "refuse"}));
    zv::Alert::setResponderForTesting([](const zv::Alert&) { return zv::Alert::kFirstButtonReturn; });
    windows_[kPhoneA]->toolPowerAct();
    zv::Alert::setResponderForTesting(nullptr);
    EXPECT_EQ(overlay(kPhoneA).textViewLoading->text(), "正在关机...");
    EXPECT_FALSE(overlay(kPhoneA).isHidden());
    ASSERT_TRUE(waitUntil([&] { return log.countContaining("was not done") == 1; }, 30));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    int before = pictures(kPhoneA);
    EXPECT_TRUE(waitUntil([&] { return pictures(kPhoneA) > before; }, 30));
    EXPECT_TRUE(mux_.device(kPhoneA)["attached"].toBool());
}

// A device that accepts the shutdown but stays attached is shown as not connected, window and
// row together, once its time to go has passed.
TEST_F(IosWindows, AnAcceptedShutdownOfADeviceThatStaysAttachedEndsNotConnected) {
    installDiskImage("12.4");
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    ASSERT_TRUE(mux_.command({{"cmd", "set_power"}, {"udid", QString::fromStdString(kPhoneA)}, {"detach", false}})
                    .value("ok")
                    .toBool());
    ZVMainViewController::setIOSShutdownSecondsForTesting(1);
    zv::Alert::setResponderForTesting([](const zv::Alert&) { return zv::Alert::kFirstButtonReturn; });
    windows_[kPhoneA]->toolPowerAct();
    zv::Alert::setResponderForTesting(nullptr);
    EXPECT_EQ(overlay(kPhoneA).textViewLoading->text(), "正在关机...");
    ASSERT_TRUE(waitUntil([&] { return !mux_.device(kPhoneA)["power"].toArray().isEmpty(); }, 30));
    // The not-connected look (its hidden status line still holds the shutdown's words).
    const zvtest::Look notConnected{true, true, false, true, false, "CONNECT_ERROR_1", "正在关机..."};
    ASSERT_TRUE(waitUntil(
        [&] { return zvtest::lookOf(overlay(kPhoneA)) == notConnected && rowState(kPhoneA) == zv::DeviceStateFailed; },
        30))
        << zvtest::lookOf(overlay(kPhoneA)) << " row " << rowState(kPhoneA);
    EXPECT_EQ(causes(kPhoneA), "-手机已关机；如果没有关机，请重新插拔数据线");
    EXPECT_TRUE(mux_.device(kPhoneA)["attached"].toBool());
}

// A device without a usable screen size (ScreenWidth and ScreenHeight missing, 0, a text, below
// zero) gets the window its pictures call for: the one of a device that reports its size.
TEST_F(IosWindows, ADeviceWithoutAUsableScreenSizeIsSizedByItsPictures) {
    installDiskImage("12.4");
    struct Case {
        std::string udid;
        QJsonValue value;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3", QJsonValue(), "delete"},
        {"d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4", 0, "integer"},
        {"e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5", "wide", "string"},
        {"f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6", -5, "real"},
    };
    std::vector<zvtest::FakeUsbmuxd::Device> devices{device(kPhoneA)};
    for (const Case& c : cases) {
        auto d = device(c.udid);
        d.attached = false;
        ASSERT_TRUE(mux_.addDevice(d));
        for (const char* key : {"ScreenWidth", "ScreenHeight"})
            ASSERT_TRUE(mux_.setValue(c.udid, key, c.value, c.type, "com.apple.mobile.iTunes"));
        ASSERT_TRUE(mux_.setPicture(c.udid, "png", false, 750, 1334));
        ASSERT_TRUE(mux_.attach(c.udid));
        devices.push_back(d);
    }
    ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
    ASSERT_NO_FATAL_FAILURE(open(devices));
    // The size a 750 x 1334 screen gets at its first picture.
    const zv::Rect screen = zv::mainScreenFrame();
    const zv::Size size = ZVMainViewController::iOSSizeAtConnection(750, 1334, 2, screen.height(), screen.width());
    const double width = size.width, height = size.height;
    std::vector<Case> all = cases;
    all.push_back({kPhoneA, QJsonValue(), "the device's own size"});
    for (const Case& c : all) {
        SCOPED_TRACE(c.type);
        auto w = windows_[c.udid];
        EXPECT_TRUE(waitUntil([&] { return mirrored(c.udid) && w->width() == width && w->height() == height; }, 30))
            << w->width() << " x " << w->height() << ", not " << width << " x " << height;
    }
}

TEST_F(IosWindows, DiskImageDownloadReachesOnlyTheWindowsOfItsVersion) {
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA, "10.3.2"), device(kPhoneB, "11.0")}));
    for (const auto& id : {kPhoneA, kPhoneB}) {
        EXPECT_EQ(zvtest::lookOf(overlay(id)), zvtest::kConnecting) << id;
        EXPECT_FALSE(overlay(id).isHidden());
        EXPECT_EQ(rowState(id), zv::DeviceStateConnecting);
    }

    const zvtest::Look downloading{false, false, true, false, true, "loading", "正在下载插件..."};
    // A download never seen by a window leaves its connecting look and its bar at 0.
    const zvtest::Look& untouched = zvtest::kConnecting;
    struct Step {
        const char* name;
        const char* version;
        double fraction;
        zvtest::Look a, b;  // the looks of the 10.3.2 and the 11.0 window afterwards
        double barA, barB;
    };
    const Step steps[] = {
        {zv::kDiskImageProgressNotification, "10.3", 0.25, downloading, untouched, 25, 0},
        {zv::kDiskImageProgressNotification, "10.3", 0.5, downloading, untouched, 50, 0},
        {zv::kDiskImageProgressNotification, "9.3", 0.7, downloading, untouched, 50, 0},
        // The whole image is there: the connecting look before the downloaded notification.
        {zv::kDiskImageProgressNotification, "10.3", 1.0, zvtest::kConnecting, untouched, 100, 0},
        {zv::kDiskImageFailureNotification, "10.3", 0, zvtest::kNotConnected, untouched, 100, 0},
        {zv::kDiskImageFailureNotification, "11.0", 0, zvtest::kNotConnected, zvtest::kNotConnected, 100, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + " " + s.version + " " + std::to_string(s.fraction));
        zv::UserInfo info{{zv::kProductVersionKey, std::string(s.version)}};
        if (s.name == std::string(zv::kDiskImageProgressNotification))
            info[zv::kDownloadProgressKey] = s.fraction;
        zv::NotificationCenter::defaultCenter().post(s.name, {}, info);
        EXPECT_EQ(zvtest::lookOf(overlay(kPhoneA)), s.a);
        EXPECT_EQ(zvtest::lookOf(overlay(kPhoneB)), s.b);
        EXPECT_DOUBLE_EQ(overlay(kPhoneA).progress->doubleValue(), s.barA);
        EXPECT_DOUBLE_EQ(overlay(kPhoneB).progress->doubleValue(), s.barB);
    }

    // The image arrives: the 10.3.2 window mirrors its device, the other keeps waiting.
    installDiskImage("10.3");
    zv::NotificationCenter::defaultCenter().post(zv::kDiskImageDownloadedNotification, {},
                                                 {{zv::kProductVersionKey, std::string("10.3")}});
    ASSERT_TRUE(waitUntil([&] { return rowState(kPhoneA) == zv::DeviceStateConnected; }, 30));
    EXPECT_TRUE(waitUntil([&] { return overlay(kPhoneA).isHidden(); }));
    EXPECT_FALSE(windows_[kPhoneA]->mainV()->imageScreenView->image().isNull());
    EXPECT_EQ(rowState(kPhoneB), zv::DeviceStateFailed) << "the row tells another state than the window";
    EXPECT_FALSE(overlay(kPhoneB).isHidden());
    EXPECT_EQ(mux_.device(kPhoneB)["screenshots"].toInt(), 0);
}

// A new connection keeps the window as the user left it: turned once or twice, zoomed, in full
// screen, through the overlay's reconnect and through a disk image that has been fetched. The
// phone lies on its side exactly when the window is turned, and the zoom and turn buttons go on
// from where they were.
TEST_F(IosWindows, ANewConnectionKeepsTheWindowsTurnZoomAndFullScreen) {
    installDiskImage("12.4");
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    ASSERT_TRUE(waitUntil([&] { return mirrored(kPhoneA); }, 30));
    auto w = windows_[kPhoneA];
    auto* tools = w->toolV();
    const std::string log = zv::LogManager::getPathFromDeviceId(kPhoneA);
    auto connections = [&] { return zvtest::countOf(zvtest::readFile(log), "进入到getScreenshotWithCompletionBlock中"); };
    ASSERT_TRUE(waitUntil([&] { return connections() >= 1; }, 30));
    const double uprightW = w->width(), uprightH = w->height();
    auto lying = [&] { return w->width() > w->height(); };

    struct Shape {
        const char* name;
        int turns, zoomIn, zoomOut;
        bool fullScreen;
    };
    const Shape shapes[] = {{"turned once", 1, 0, 0, false},   {"turned twice", 2, 0, 0, false},
                            {"zoomed in twice", 0, 2, 0, false}, {"zoomed out, turned", 1, 0, 1, false},
                            {"full screen", 0, 0, 0, true},     {"turned, full screen", 1, 0, 0, true}};
    struct NewConnection {
        const char* name;
        std::function<void()> start;
    };
    const NewConnection starts[] = {
        {"重新连接", [&] { w->reconnectZVMV(); }},
        {"disk image downloaded",
         [&] {
             zv::NotificationCenter::defaultCenter().post(zv::kDiskImageDownloadedNotification, {},
                                                          {{zv::kProductVersionKey, std::string("12.4")}});
         }},
    };
    for (const auto& start : starts) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + " x " + start.name);
            for (int i = 0; i < shape.zoomOut; ++i) tools->narrowActMouseFollow(false);
            for (int i = 0; i < shape.zoomIn; ++i) tools->enlargeActMouseFollow(false);
            for (int i = 0; i < shape.turns; ++i) tools->rotateActMouseFollow(false);
            if (shape.fullScreen) w->fullScreenAct();
            ASSERT_EQ(lying(), w->rotateTime() % 2 == 1);
            const double width = w->width(), height = w->height();
            const int64_t turn = w->rotateTime(), zoom = w->changeSizeTime();
            const int64_t toolZoom = tools->changeSizeTime(), toolTurn = tools->rotateTime();
            const zv::Size windowSize = w->window()->frame().size;
            const zv::Rect phone = w->mainV()->frame();

            const size_t before = connections();
            start.start();
            ASSERT_TRUE(waitUntil([&] { return connections() > before && mirrored(kPhoneA); }, 30));
            EXPECT_EQ(w->width(), width);
            EXPECT_EQ(w->height(), height);
            EXPECT_EQ(w->rotateTime(), turn);
            EXPECT_EQ(w->changeSizeTime(), zoom);
            EXPECT_EQ(w->fullState(), shape.fullScreen);
            EXPECT_EQ(tools->changeSizeTime(), toolZoom);
            EXPECT_EQ(tools->rotateTime(), toolTurn);
            EXPECT_EQ(lying(), w->rotateTime() % 2 == 1);
            if (shape.fullScreen) {
                EXPECT_EQ(w->mainV()->frame(), phone);
                w->NarrowActReduct(true);
            } else {
                EXPECT_EQ(w->window()->frame().size.width, windowSize.width);
                EXPECT_EQ(w->window()->frame().size.height, windowSize.height);
            }
            // The buttons go on from there: one more step out makes the phone smaller, one more
            // turn lays it the other way.
            tools->narrowActMouseFollow(false);
            EXPECT_LT(std::min(w->width(), w->height()), std::min(width, height));
            tools->rotateActMouseFollow(false);
            EXPECT_EQ(lying(), w->rotateTime() % 2 == 1);
            const zv::Rect screen = zv::mainScreenFrame(), frame = w->window()->frame();
            EXPECT_TRUE(frame.x() >= screen.x() && frame.x() + frame.width() <= screen.x() + screen.width())
                << frame.x() << " " << frame.width();

            // Back to the window's first shape for the next case.
            tools->initialInterface();
            ASSERT_EQ(w->rotateTime(), 0);
            ASSERT_EQ(w->changeSizeTime(), 0);
            ASSERT_EQ(w->width(), uprightW);
            ASSERT_EQ(w->height(), uprightH);
        }
    }
}

// A device with thousands of apps: the list fills while the window keeps answering, because no
// main-thread step does work for rows out of sight. The table and the grid hold views only for
// the rows and cells in sight (a few around them too), while the apps come in and after; rows
// scrolled to get theirs. The list ends complete, in the device's order, in the table and in the
// grid.
TEST_F(IosWindows, AnAppListOfThousandsNeverHoldsTheMainThread) {
    constexpr int kApps = 2000, kPerPage = 24;
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    QJsonArray pages, page;
    for (int i = 0; i < kApps; ++i) {
        page.append(QJsonObject{{"bundleIdentifier", QString("com.example.app%1").arg(i)},
                                {"displayName", QString("App %1").arg(i)}});
        if (page.size() == kPerPage || i == kApps - 1) {
            pages.append(page);
            page = QJsonArray();
        }
    }
    ASSERT_TRUE(mux_.setIconState(kPhoneA, pages));

    auto w = zv::ZViOSAppListWindow::defaultController();
    w->window();
    // Rows in sight, with a margin, shown and kept for reuse; the grid's cells likewise (one
    // uninstall button a cell).
    const double listHeight = w->tableView->frame().height();
    const int rowBound = 2 * (static_cast<int>(listHeight / w->tableView->rowHeight()) + 6);
    const zv::Size cell = w->collectionView->itemSize();
    const int columns = static_cast<int>(w->collectionView->frame().width() / cell.width);
    const int cellBound = 2 * columns * (static_cast<int>(listHeight / cell.height) + 4);
    auto rowViews = [&] { return static_cast<int>(w->tableView->findChildren<zv::TableCell*>().size()); };
    auto cellViews = [&] { return static_cast<int>(w->collectionView->findChildren<zv::Button*>().size()); };
    int mostRows = 0, mostCells = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        mostRows = std::max(mostRows, rowViews());
        mostCells = std::max(mostCells, cellViews());
    });
    probe.start(20);
    windows_[kPhoneA]->toolOpenIOSAPPList();
    w->refreshTableValue();  // the shared window may show this device already
    ASSERT_TRUE(waitUntil([&] { return w->arrayApps().size() == static_cast<size_t>(kApps); }, 180))
        << w->arrayApps().size() << " apps";
    ASSERT_TRUE(waitUntil([&] { return w->uiState() == 0; }, 30));
    probe.stop();
    mostRows = std::max(mostRows, rowViews());
    mostCells = std::max(mostCells, cellViews());
    EXPECT_LE(mostRows, rowBound) << "row views for rows out of sight";
    EXPECT_LE(mostCells, cellBound) << "grid items for cells out of sight";
    ASSERT_EQ(w->arrayApps().size(), static_cast<size_t>(kApps));
    ASSERT_EQ(w->tableView->numberOfRows(), kApps);
    EXPECT_EQ(w->collectionView->numberOfItems(), static_cast<size_t>(kApps));
    for (int r : {0, kApps / 2, kApps - 1, 7}) {
        EXPECT_EQ(w->arrayApps()[r]->bundleId(), "com.example.app" + std::to_string(r));
        w->tableView->scrollRowToVisible(r);
        auto* cell = static_cast<zv::TableCell*>(w->tableView->viewAtRow(r));
        ASSERT_TRUE(cell) << r;
        EXPECT_EQ(cell->labAppName->text(), "App " + std::to_string(r));
        EXPECT_LE(rowViews(), rowBound);
    }
    // The grid, shown: its first cells show the first apps, and it holds no more items than before.
    w->modelButton->setState(false);
    w->onBtnModelChange(w->modelButton);
    auto* first = dynamic_cast<zv::AppListCollectionItem*>(w->collectionView->itemAtIndex(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->appName->text(), "App 0");
    EXPECT_LE(cellViews(), cellBound);
    w->modelButton->setState(true);
    w->onBtnModelChange(w->modelButton);
}

TEST_F(IosWindows, AppListOfAWindowInstallsABatchAndUninstallsThroughTheDevice) {
    auto app = [](const char* bundle, const char* name) {
        return QJsonObject{{"bundleIdentifier", bundle}, {"displayName", name}};
    };
    ASSERT_NO_FATAL_FAILURE(attach({device(kPhoneA)}));
    ASSERT_TRUE(mux_.setIconState(kPhoneA, QJsonArray{QJsonArray{app("com.apple.mobilesafari", "Safari"),
                                                                 app("com.example.mail", "Mail")}}));
    const QString udid = QString::fromStdString(kPhoneA);
    for (const char* bundle : {"com.example.mail", "com.zorvel.one", "com.zorvel.two"})
        ASSERT_TRUE(mux_.command({{"cmd", "set_icon"}, {"udid", udid}, {"bundle", bundle}})["ok"].toBool());
    // Each package reports 30 and 60 half a second apart, so the batch can be watched.
    ASSERT_TRUE(mux_.command({{"cmd", "set_install"},
                              {"udid", udid},
                              {"percents", QJsonArray{30, 60}},
                              {"delay", 0.5}})["ok"]
                    .toBool());

    auto w = zv::ZViOSAppListWindow::defaultController();
    windows_[kPhoneA]->toolOpenIOSAPPList();
    EXPECT_TRUE(w->window()->isVisible());
    EXPECT_EQ(w->device(), zv::iKELDADeviceManager::sharedManager()->deviceWithUDID(kPhoneA));
    auto names = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < w->tableView->numberOfRows(); ++r)
            out.push_back(static_cast<zv::TableCell*>(w->tableView->viewAtRow(r))->labAppName->text());
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return w->uiState() == 0 && w->arrayApps().size() == 1; }, 30));
    EXPECT_EQ(names(), std::vector<std::string>{"Mail"});

    // The two installed apps are on the home screen when the batch has ended.
    ASSERT_TRUE(mux_.setIconState(
        kPhoneA, QJsonArray{QJsonArray{app("com.example.mail", "Mail"), app("com.zorvel.one", "One"),
                                       app("com.zorvel.two", "Two")}}));
    const std::string folder = zvtest::makeTempDir("zv-ipa");
    std::vector<std::string> batch;
    for (const char* name : {"one", "two"}) {
        batch.push_back(folder + "/" + name + ".ipa");
        ASSERT_TRUE(zvtest::ios::makeIpa(batch.back(), std::string("com.zorvel.") + name, name, true, true));
    }
    std::vector<std::string> types;
    zv::OpenPanel::setResponderForTesting([&](const zv::OpenPanel& panel) {
        types = panel.allowedFileTypes();
        return std::pair{zv::OpenPanel::kOKButton, batch};
    });
    w->installButton->performClick();
    EXPECT_EQ(types, std::vector<std::string>{"ipa"});
    EXPECT_EQ(w->uiState(), 2);
    EXPECT_FALSE(w->installProgressView->isHidden());
    EXPECT_TRUE(w->operationView->isHidden());
    EXPECT_FALSE(w->tableView->isEnabled());
    // Half the batch: the all-packages bar at 50 while the second package moves its own bar.
    EXPECT_TRUE(waitUntil(
        [&] {
            return w->allInstallAppsProIndicator->doubleValue() == 50 &&
                   w->installProgressIndicator->doubleValue() == 60;
        },
        60));
    EXPECT_EQ(w->uiState(), 2);
    // The whole batch: the list is loaded again and the window idle.
    ASSERT_TRUE(waitUntil([&] { return w->uiState() == 0 && w->arrayApps().size() == 3; }, 60));
    EXPECT_EQ(names(), (std::vector<std::string>{"Mail", "One", "Two"}));
    EXPECT_EQ(w->collectionView->numberOfItems(), 3u);
    // The icons of a load come over one connection: no new start of the home-screen service
    // between the load's first and last icon.
    {
        const auto all = mux_.requests(kPhoneA);
        auto isIcon = [](const std::string& r) { return r.rfind("springboardservices getIconPNGData", 0) == 0; };
        auto last = std::find_if(all.rbegin(), all.rend(), isIcon).base();
        auto first = last;
        for (int icons = 0; first != all.begin() && icons < 3;)
            if (isIcon(*--first)) ++icons;
        EXPECT_EQ(std::count(first, last, "lockdown StartService com.apple.springboardservices"), 0)
            << "one connection per icon";
    }
    QJsonArray installs = mux_.device(kPhoneA)["installs"].toArray();
    ASSERT_EQ(installs.size(), 2);
    EXPECT_EQ(installs[0].toObject()["path"].toString().toStdString(), batch[0] + "/com.zorvel.one");
    EXPECT_EQ(installs[1].toObject()["path"].toString().toStdString(), batch[1] + "/com.zorvel.two");

    // One press of a row's uninstall button, no question asked: the app goes from the device and
    // from the table.
    static_cast<zv::TableCell*>(w->tableView->viewAtRow(1))->btnUninstall->performClick();
    EXPECT_EQ(w->uiState(), 3);
    EXPECT_FALSE(w->progressView->isHidden());
    ASSERT_TRUE(waitUntil([&] { return w->uiState() == 0; }, 30));
    EXPECT_EQ(names(), (std::vector<std::string>{"Mail", "Two"}));
    EXPECT_EQ(mux_.device(kPhoneA)["uninstalls"].toArray(), QJsonArray{"com.zorvel.one"});
    // The phone window's own install-app button stays disabled.
    EXPECT_FALSE(windows_[kPhoneA]->toolV()->androidBtn->isEnabled());
}

}  // namespace
