// iOS devices in the application: the phone list as the application starts it, the real
// libimobiledevice, the fake usbmuxd playing the device (trust dialog, screenshots, image
// mounting, shutdown) and the disk-image host on a local stub. The alerts and sheets are the
// real message boxes, answered by pressing their buttons; pictures are checked in grabs of the
// phone window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "app/ZVListenerViewController.h"
#include "core/FileUtils.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelMainView.h"
#include "phone_window/ZorvelToolMenuView.h"
#include "platform/Bundle.h"
#include "platform/ui/Coordinates.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/e2e/ScreenPicture.h"
#include "tests/ios/IosTestSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/platform/HttpStub.h"
#include "tests/platform/ZipFixture.h"

namespace fs = std::filesystem;
using zvtest::waitUntil;
using zvtest::ios::kPhoneA;

namespace {

// The message boxes the application shows: what each said, and a press on the button named for
// its message, if any (otherwise it stays open). A modal box runs its own event loop inside the
// code that shows it, so the answer is given before it shows, with what to look at meanwhile.
class MessageBoxes {
  public:
    struct Seen {
        std::string text, informative;
        std::vector<std::string> buttons;
    };
    MessageBoxes() {
        // A timer also runs inside the nested event loop of a modal box.
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(50);
    }
    void answer(const std::string& text, const std::string& button, std::function<void()> whileOpen = {}) {
        answers_[text] = {button, std::move(whileOpen)};
    }
    std::vector<Seen> seen(const std::string& text) const {
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if (s.text == text) out.push_back(s);
        return out;
    }
    size_t open() const {
        size_t n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += qobject_cast<QMessageBox*>(w) && w->isVisible();
        return n;
    }

  private:
    void look() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            if (!noted_.count(box)) {
                noted_.insert(box);
                Seen s{box->text().toStdString(), box->informativeText().toStdString(), {}};
                for (QAbstractButton* b : box->buttons()) s.buttons.push_back(b->text().toStdString());
                seen_.push_back(s);
            }
            auto want = answers_.find(box->text().toStdString());
            if (want == answers_.end()) continue;
            for (QAbstractButton* b : box->buttons())
                if (b->text().toStdString() == want->second.button) {
                    auto whileOpen = std::move(want->second.whileOpen);
                    answers_.erase(want);  // one press per answer
                    if (whileOpen) whileOpen();
                    b->click();
                    return;
                }
        }
    }
    struct Answer {
        std::string button;
        std::function<void()> whileOpen;
    };
    QTimer timer_;
    std::map<std::string, Answer> answers_;
    std::set<QWidget*> noted_;
    std::vector<Seen> seen_;
};

// The build's resources with the disk-image host set to a local stub.
class BundleWithDiskImageHost {
  public:
    explicit BundleWithDiskImageHost(const std::string& host) {
        std::string resources = zv::Bundle::mainBundle().resourcePath();
        folder_ = zvtest::makeTempDir("ios-bundle");
        for (const auto& entry : fs::directory_iterator(resources))
            if (entry.path().filename() != "Info.plist")
                fs::create_symlink(entry.path(), folder_ + "/" + entry.path().filename().string());
        std::string info = zvtest::readFile(resources + "/Info.plist");
        const std::string key = "<key>ZVDiskImageHost</key>";
        size_t at = info.find(key);
        size_t value = info.find("<string>", at);
        size_t end = info.find("</string>", value);
        EXPECT_NE(at, std::string::npos) << "no disk-image host key in the Info file";
        if (at != std::string::npos) info.replace(value, end - value, "<string>" + host);
        zvtest::writeFile(folder_ + "/Info.plist", info);
        zv::Bundle::setResourcePathForTesting(folder_);
    }
    ~BundleWithDiskImageHost() { zv::Bundle::setResourcePathForTesting(""); }

  private:
    std::string folder_;
};

class IosApplication : public zvtest::ios::IosTest {
  protected:
    void SetUp() override {
        IosTest::SetUp();
        zv::setMainScreenSizeForTesting(zv::Size{1920, 1080});
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;  // no Android phone
        ASSERT_TRUE(stub_.listening());
        bundle_ = std::make_unique<BundleWithDiskImageHost>("127.0.0.1:" + std::to_string(stub_.port()));
        // The application starts its phone list: the device manager listens from here on.
        list_ = zvtest::startPhoneList();
    }
    void TearDown() override {
        zvtest::endPhoneList(list_);
        zv::setMainScreenSizeForTesting(zv::Size{});
        adb_.stop();
        bundle_.reset();
    }

    // A device of that version plugged in, showing the four quadrants.
    void plugIn(const std::string& version, const std::string& trust = "trusted") {
        zvtest::FakeUsbmuxd::Device d = device(kPhoneA, version);
        d.name = kName;
        d.trust = trust;
        d.attached = false;
        ASSERT_TRUE(mux_.addDevice(d));
        QJsonArray colours{QJsonArray{255, 0, 0}, QJsonArray{0, 255, 0}, QJsonArray{0, 0, 255},
                           QJsonArray{255, 255, 255}};
        ASSERT_TRUE(
            mux_.command(
                    {{"cmd", "set_picture"}, {"udid", QString::fromStdString(kPhoneA)}, {"colors", colours}})
                .value("ok")
                .toBool());
        ASSERT_TRUE(mux_.attach(kPhoneA));
    }
    std::shared_ptr<zv::ZVMainViewController> window() {
        auto all = list_->controllers();
        return all.size() == 1 ? all[0] : nullptr;
    }
    zv::ListenDeviceModelPtr row() { return list_->getModelWithDeviceId(kPhoneA); }
    int rowState() { return row() ? row()->deviceState() : -1; }
    // The phone window as a person sees it; the quadrants found in it.
    zvtest::Quadrants shownPicture(const std::string& name) {
        auto c = window();
        if (!c || !c->window() || !c->window()->isVisible()) return {};
        QImage img = c->window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        img.save(QString::fromStdString(artifacts() + "/ios-" + name + ".png"));
        return zvtest::quadrantsIn(img);
    }
    // Waits until the window shows the device's picture, and checks its layout against the
    // picture the device sent.
    bool waitForMirror(const std::string& name) {
        zvtest::Quadrants seen;
        if (!waitUntil([&] { return (seen = shownPicture(name)).complete(500); }, 90)) return false;
        QImage sent = window()->mainV()->imageScreenView->image().toQImage();
        EXPECT_FALSE(sent.isNull());
        zvtest::expectSameLayout(seen, zvtest::quadrantsIn(sent.convertToFormat(QImage::Format_RGB32)));
        return true;
    }
    static std::string artifacts() {
        std::string dir =
            fs::canonical("/proc/self/exe").parent_path().parent_path().string() + "/test-artifacts";
        fs::create_directories(dir);
        return dir;
    }
    // The overlay's failure look: error picture, causes and the reconnect button.
    static bool showsFailure(const zv::ZVUnConnectView& v) {
        return !v.isHidden() && v.imageConnect->image().name() == "CONNECT_ERROR_1" &&
               !v.textViewTitle->isHidden() && !v.textViewConnect->isHidden() &&
               !v.buttonConnect->isHidden() && v.textViewLoading->isHidden();
    }

    static constexpr const char* kName = "Zoe's iPhone";
    zvtest::FakeAdb adb_;
    zvtest::HttpStub stub_;
    std::unique_ptr<BundleWithDiskImageHost> bundle_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
    MessageBoxes boxes_;
};

TEST_F(IosApplication, AnUntrustedDeviceIsMirroredOnceTrustedAndGoesWhenUnplugged) {
    installDiskImage("12.4");
    // Listed at state 0 with the trust alert, and no window.
    int stateWhileAsked = -2, numberWhileAsked = 0;
    size_t windowsWhileAsked = 9;
    boxes_.answer("提示", "确认", [&] {
        stateWhileAsked = rowState();
        numberWhileAsked = row() ? row()->deviceNum() : 0;
        windowsWhileAsked = list_->controllers().size();
    });
    plugIn("12.4.1", "pending");
    ASSERT_TRUE(waitUntil([&] { return !boxes_.seen("提示").empty() && boxes_.open() == 0; }, 30))
        << "no trust alert";
    auto alert = boxes_.seen("提示")[0];
    EXPECT_EQ(alert.informative, "请在手机端点击信任该电脑");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"确认"});
    EXPECT_EQ(stateWhileAsked, zv::DeviceStateNotReady);
    EXPECT_EQ(numberWhileAsked, 1);
    EXPECT_EQ(windowsWhileAsked, 0u);
    EXPECT_EQ(rowState(), zv::DeviceStateNotReady);
    EXPECT_TRUE(list_->controllers().empty());
    EXPECT_TRUE(list_->noDeviceConnect()->isHidden());

    // Trusted on the device: the same row gets the window, which shows the device's screen.
    ASSERT_TRUE(mux_.setTrust(kPhoneA, "trusted"));
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30)) << "no window after trust";
    EXPECT_TRUE(waitForMirror("trusted")) << "the device's picture is not shown";
    EXPECT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateConnected; }, 30));
    EXPECT_EQ(list_->rowCount(), 1);
    EXPECT_EQ(list_->controllers().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return window()->mainV()->unconnectView->isHidden(); }, 10));
    EXPECT_TRUE(waitUntil([&] { return row()->deviceName() == kName; }, 30)) << row()->deviceName();
    EXPECT_EQ(boxes_.seen("提示").size(), 1u);

    // Unplugged: the row is vacated and the window goes.
    std::weak_ptr<zv::ZVMainViewController> gone = window();
    zv::Window* w = window()->window();
    ASSERT_TRUE(mux_.detach(kPhoneA, true));
    ASSERT_TRUE(waitUntil([&] { return list_->controllers().empty(); }, 30)) << "the window stayed";
    EXPECT_EQ(row()->deviceNum(), -1);
    EXPECT_TRUE(waitUntil([&] { return gone.expired() || !w->isVisible(); }, 10));
    EXPECT_TRUE(waitUntil([&] { return !list_->noDeviceConnect()->isHidden(); }, 10));
}

}  // namespace
