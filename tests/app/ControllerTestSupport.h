#pragma once
// A phone window without a connection for the controller tests: an iOS row, which this build
// does not mirror, builds the whole window and starts nothing. The screen is 1440 x 900 unless a
// test gives it another size. Under a window manager (DISPLAY and the xcb platform) the window
// checks wait until the window manager has carried out what the window asked.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Coordinates.h"
#include "tests/app/SettledWindows.h"
#include "tests/support/TestSupport.h"

namespace zvtest {

class ControllerWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        zv::setMainScreenSizeForTesting(zv::Size{1440, 900});
        bundle_ = std::make_unique<zvtest::ScopedBundle>(std::map<std::string, std::string>{
            {"CFBundleExecutable", "Zorvel"}, {"CFBundleShortVersionString", "1.0.0"}});
        prepareBundle(bundle_->folder());
        list_ = std::make_shared<zv::ZVListenerViewController>();
        zv::AppDelegate::shared().setZvListenerVC(list_);
        c_ = addPhone("udid-1");
        c_->window()->setFrame(zv::Rect(100, 50, 410, 660));
        ASSERT_TRUE(zvtest::waitForSettledWindows());
    }
    void TearDown() override {
        for (const auto& c : phones_) {
            c->cancelRegisterNotifications();
            c->window()->orderOut();
        }
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
        zv::setMainScreenSizeForTesting(zv::Size{});
        zv::Application::shared().setMenuBarVisible(true);  // a test may end in full screen
    }
    // Puts what a test needs into the bundle's folder before the first window is made.
    virtual void prepareBundle(const std::string& folder) {}
    // One more row and its window, shown (the rows take slots 1, 2, ... in order).
    std::shared_ptr<zv::ZVMainViewController> addPhone(const std::string& id) {
        auto record = std::make_shared<zv::BaseDeviceModel>();
        record->setDeviceId(id);
        record->setDeviceType(zv::DeviceTypeIOS);
        record->setDeviceState(zv::DeviceStateReady);
        list_->addDevicesAtStart({record});
        auto c = list_->controllers().back();
        phones_.push_back(c);
        return c;
    }
    void expectWindow(double x, double y, double w, double h, const zv::ZVMainViewController* c = nullptr) {
        EXPECT_TRUE(zvtest::waitForSettledWindows()) << "the window manager left a window elsewhere";
        zv::Rect f = (c ? c : c_.get())->window()->frame();
        EXPECT_NEAR(f.x(), x, 1);
        EXPECT_NEAR(f.y(), y, 1);
        EXPECT_NEAR(f.width(), w, 1);
        EXPECT_NEAR(f.height(), h, 1);
    }
    std::unique_ptr<zvtest::ScopedBundle> bundle_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    std::shared_ptr<zv::ZVMainViewController> c_;
    std::vector<std::shared_ptr<zv::ZVMainViewController>> phones_;
};

// The same with the application's pictures in the bundle: the window draws its skin and tool
// bar, and where no compositor runs what it draws makes its shape, as in the application.
class ControllerWindowWithPictures : public ControllerWindow {
  protected:
    void prepareBundle(const std::string& folder) override {
        namespace fs = std::filesystem;
        for (const auto& e : fs::directory_iterator(ZV_TEST_IMAGES_DIR))
            fs::create_symlink(e.path(), fs::path(folder) / e.path().filename());
        zv::Image::clearCache();
    }
};

}  // namespace zvtest
