// iOS phone windows: the size and resolution at the first picture, the developer-disk-image
// download followed on the overlay of the windows whose device runs that version, and the app
// list window opened from a window, installing and uninstalling through the fake device.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <filesystem>

#include "ControllerTestSupport.h"
#include "OverlayLook.h"
#include "app/DiskImageNotifications.h"
#include "ios/TableCell.h"
#include "ios/ZViOSAppListWindow.h"
#include "ios/iKELDADeviceManager.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZorvelMainView.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Button.h"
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
class IosWindows : public zvtest::ControllerWindow, protected zvtest::ios::IosPeers {
  protected:
    void SetUp() override {
        startPeers();
        if (HasFatalFailure()) return;
        ControllerWindow::SetUp();
        // The overlay's pictures beside the bundle's Info file.
        for (const auto& picture : std::filesystem::directory_iterator(ZV_TEST_IMAGES_DIR))
            std::filesystem::create_symlink(picture.path(),
                                            bundle_->folder() + "/" + picture.path().filename().string());
        zv::Image::clearCache();
    }
    void TearDown() override {
        zv::OpenPanel::setResponderForTesting(nullptr);
        ControllerWindow::TearDown();
    }
    // Attaches the devices and opens a window for each once the manager lists it.
    void attach(const std::vector<zvtest::FakeUsbmuxd::Device>& devices) {
        for (const auto& d : devices) ASSERT_TRUE(mux_.addDevice(d));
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
    int rowState(const std::string& udid) { return list_->getModelWithDeviceId(udid)->deviceState(); }

    std::map<std::string, std::shared_ptr<ZVMainViewController>> windows_;
};

using zvtest::ios::kPhoneA;
using zvtest::ios::kPhoneB;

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
    EXPECT_EQ(rowState(kPhoneB), zv::DeviceStateConnecting);
    EXPECT_FALSE(overlay(kPhoneB).isHidden());
    EXPECT_EQ(mux_.device(kPhoneB)["screenshots"].toInt(), 0);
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
