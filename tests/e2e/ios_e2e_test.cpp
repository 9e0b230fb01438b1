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
#include <new>
#include <set>
#include <sstream>

#include "ios/DiskImageNotifications.h"
#include "app/ZVListenerViewController.h"
#include "app/ZVPhoneListTableCellView.h"
#include "core/FileUtils.h"
#include "core/LogManager.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelMainView.h"
#include "phone_window/ZorvelToolMenuView.h"
#include "platform/Bundle.h"
#include "platform/ui/Coordinates.h"
#include "tests/app/OverlayLook.h"
#include "tests/e2e/AppOnScreen.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/e2e/ScreenPicture.h"
#include "tests/ios/IosTestSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/platform/HttpStub.h"
#include "tests/platform/ZipFixture.h"

namespace fs = std::filesystem;
using zvtest::waitUntil;
using zvtest::ios::kPhoneA;
using zvtest::openDescriptors;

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
    // The most boxes open at once since the watch began.
    size_t mostOpen() const { return mostOpen_; }

  private:
    void look() {
        mostOpen_ = std::max(mostOpen_, open());
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            // Marked on the box itself: a box that is deleted leaves its address to the next one.
            if (!box->property("zvtest.seen").toBool()) {
                box->setProperty("zvtest.seen", true);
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
    std::vector<Seen> seen_;
    size_t mostOpen_ = 0;
};

// The watcher itself: a box shown at the address of a box gone before (as the allocator may
// hand out the freed place again) is a new box. Telling boxes apart by their address lost the
// second power-off sheet now and then, though it was answered.
TEST(MessageBoxesWatch, SeesABoxAtThePlaceOfOneGoneBefore) {
    MessageBoxes boxes;
    alignas(QMessageBox) static unsigned char place[sizeof(QMessageBox)];
    for (int n = 1; n <= 3; ++n) {
        auto* box = new (place) QMessageBox(QMessageBox::Information, "again", "again");
        box->show();
        ASSERT_TRUE(waitUntil([&] { return boxes.seen("again").size() == static_cast<size_t>(n); }, 10))
            << "box " << n << " was not seen";
        box->~QMessageBox();
    }
}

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

constexpr const char* kName = "Zoë 的 iPhone";
// Top left, top right, bottom left, bottom right: the colours the shared picture checks know.
constexpr QRgb kQuadrants[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)};
// How far a colour of the shown picture may lie from its place in the sent one (the scaling's
// rounding and the picture's edges).
constexpr double kPictureTolerance = 0.03;

// The picture the device sends: its screen (750 x 1334) in four quadrants.
QImage sentPicture() {
    QImage img(750, 1334, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, kQuadrants[(y < img.height() / 2 ? 0 : 2) + (x < img.width() / 2 ? 0 : 1)]);
    return img;
}

// The device, of that version, plugged in; it shows the four quadrants.
bool plugInDevice(zvtest::FakeUsbmuxd& mux, const std::string& version, const std::string& trust,
                  const std::string& name = kName) {
    zvtest::FakeUsbmuxd::Device d;
    d.udid = kPhoneA;
    d.productVersion = version;
    d.name = name;
    d.trust = trust;
    d.attached = false;
    QJsonArray colours;
    for (QRgb c : kQuadrants) colours.append(QJsonArray{qRed(c), qGreen(c), qBlue(c)});
    return mux.addDevice(d) &&
           mux.command(
                  {{"cmd", "set_picture"}, {"udid", QString::fromStdString(kPhoneA)}, {"colors", colours}})
               .value("ok")
               .toBool() &&
           mux.attach(kPhoneA);
}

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

    void plugIn(const std::string& version, const std::string& trust = "trusted", const std::string& name = kName) {
        ASSERT_TRUE(plugInDevice(mux_, version, trust, name));
    }
    std::shared_ptr<zv::ZVMainViewController> window() {
        auto all = list_->controllers();
        return all.size() == 1 ? all[0] : nullptr;
    }
    zv::ListenDeviceModelPtr row() { return list_->getModelWithDeviceId(kPhoneA); }
    int rowState() { return row() ? row()->deviceState() : -1; }
    // The phone window as a person sees it (saved whole); the quadrants found in the picture's
    // place on it. The tool bar's white icons and the title bar's red button lie outside that
    // place: counted in, they stretched the measure by where the window's parts stood (the tool
    // bar keeps its width while the picture scales), leaving the check a margin of hundredths.
    zvtest::Quadrants shownPicture(const std::string& name) {
        auto c = window();
        if (!c || !c->window() || !c->window()->isVisible()) return {};
        QImage img = c->window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        img.save(QString::fromStdString(artifacts() + "/ios-" + name + ".png"));
        const QWidget* place = c->mainV()->imageScreenView;
        const QPoint at = place->mapTo(c->window(), QPoint(0, 0));
        const double ratio = img.devicePixelRatio();
        return zvtest::quadrantsIn(img, {static_cast<int>(at.x() * ratio), static_cast<int>(at.y() * ratio),
                                         static_cast<int>(place->width() * ratio),
                                         static_cast<int>(place->height() * ratio)});
    }
    // Waits until the window shows the device's picture, and checks its layout against the
    // picture the device sent: measured on the picture alone, the colours lie where they lie
    // there, within a few hundredths.
    bool waitForMirror(const std::string& name) {
        zvtest::Quadrants seen;
        if (!waitUntil([&] { return (seen = shownPicture(name)).complete(500); }, 90)) return false;
        zvtest::expectSameLayout(seen, zvtest::quadrantsIn(sentPicture()), kPictureTolerance);
        return true;
    }
    static std::string artifacts() {
        std::string dir =
            fs::canonical("/proc/self/exe").parent_path().parent_path().string() + "/test-artifacts";
        fs::create_directories(dir);
        return dir;
    }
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
    auto* cell = dynamic_cast<zv::ZVPhoneListTableCellView*>(list_->phoenListTableView()->viewAtRow(0));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->nameCellValue->text(), kName);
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

// The power button asks first: "取消" leaves the device and the window as they were, "确定" shows
// the shutting-down look and the device receives the shutdown; it then goes, and its window too.
TEST_F(IosApplication, PowerOffAsksFirstThenShutsTheDeviceDown) {
    installDiskImage("12.4");
    plugIn("12.4.1");
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30));
    ASSERT_TRUE(waitForMirror("before-power"));
    ASSERT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateConnected; }, 30));
    auto c = window();
    zv::ZVUnConnectView* overlay = c->mainV()->unconnectView;
    auto power = [&] { return mux_.device(kPhoneA).value("power").toArray(); };
    auto pictures = [&] { return mux_.device(kPhoneA).value("screenshots").toInt(); };
    const char* question = "确定关闭该手机?";

    boxes_.answer(question, "取消");
    c->toolV()->powerBtn->performClick();
    ASSERT_TRUE(waitUntil([&] { return boxes_.seen(question).size() == 1 && boxes_.open() == 0; }, 10))
        << "no confirmation sheet";
    auto sheet = boxes_.seen(question)[0];
    EXPECT_EQ(sheet.informative, "如果确定关闭，Zorvel将断开连接!");
    EXPECT_EQ(sheet.buttons, (std::vector<std::string>{"确定", "取消"}));
    // The pictures go on, and no shutdown request comes.
    int shown = pictures();
    EXPECT_TRUE(waitUntil([&] { return pictures() >= shown + 5; }, 30));
    EXPECT_TRUE(power().isEmpty());
    std::vector<std::string> diagnostics;
    for (const auto& r : mux_.requests(kPhoneA))
        if (r.find("diagnostics") != std::string::npos) diagnostics.push_back(r);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
    EXPECT_TRUE(overlay->isHidden());
    EXPECT_FALSE(c->mainV()->imageScreenView->isHidden());
    EXPECT_TRUE(shownPicture("power-cancelled").complete(500));
    EXPECT_EQ(rowState(), zv::DeviceStateConnected);

    boxes_.answer(question, "确定");
    c->toolV()->powerBtn->performClick();
    ASSERT_TRUE(waitUntil([&] { return boxes_.seen(question).size() == 2 && boxes_.open() == 0; }, 10));
    EXPECT_FALSE(overlay->isHidden());
    EXPECT_FALSE(overlay->textViewLoading->isHidden());
    EXPECT_EQ(overlay->textViewLoading->text(), "正在关机...");
    EXPECT_TRUE(c->mainV()->imageScreenView->isHidden());
    ASSERT_TRUE(waitUntil([&] { return !power().isEmpty(); }, 30)) << "the device received no shutdown";
    EXPECT_EQ(power().size(), 1);
    EXPECT_EQ(power()[0].toObject().value("request").toString(), "Shutdown");
    // The device switches off: the list takes the window away.
    EXPECT_TRUE(waitUntil([&] { return list_->controllers().empty(); }, 30));
    EXPECT_TRUE(waitUntil([&] { return !c->window()->isVisible(); }, 10));
    EXPECT_EQ(overlay->textViewLoading->text(), "正在关机...");
}

// A device whose version has no disk image in the cache: the window waits while the list fetches
// the image from the disk-image host. An error page ends in the window's failure look and leaves
// nothing in the cache; plugged in again, the device gets the image, mounts it and is mirrored.
TEST_F(IosApplication, AMissingDiskImageIsFetchedFromTheHostAndMounted) {
    zvtest::ios::NotificationLog notes({zv::kiOSDeviceUnableNotification,
                                        zv::kDiskImageDownloadedNotification,
                                        zv::kDiskImageFailureNotification});
    const std::string cache = zv::FileUtils::getDiskImagePath();
    const std::string path = "/mac_ios_diskImage/diskImage_10.3.zip";

    stub_.setReply({404, "text/html", "<html><body>no such image</body></html>"});
    plugIn("10.3.1");
    ASSERT_TRUE(waitUntil([&] { return !notes.named(zv::kDiskImageFailureNotification).empty(); }, 60))
        << "the download did not end";
    auto unable = notes.named(zv::kiOSDeviceUnableNotification, kPhoneA);
    ASSERT_EQ(unable.size(), 1u);
    EXPECT_EQ(unable[0].note.stringFor(zv::kiOSDeviceNotificationKeyProductVersion), "10.3");
    ASSERT_EQ(stub_.requests().size(), 1u);
    EXPECT_EQ(stub_.requests()[0].path, path);
    ASSERT_TRUE(window());
    const zv::ZVUnConnectView& overlay = *window()->mainV()->unconnectView;
    EXPECT_TRUE(waitUntil(
        [&] { return !overlay.isHidden() && zvtest::lookOf(overlay) == zvtest::kNotConnected; }, 10))
        << "the window does not show the failure: " << zvtest::lookOf(overlay);
    EXPECT_FALSE(shownPicture("download-failed").complete(1));
    EXPECT_TRUE(zvtest::listFolder(cache).empty()) << zvtest::listFolder(cache).front();
    EXPECT_TRUE(mux_.device(kPhoneA).value("mounts").toArray().isEmpty());
    // The row tells what the window tells, and the window the true cause.
    EXPECT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateFailed; }, 10)) << rowState();
    EXPECT_EQ(zvtest::lookOf(overlay), zvtest::kNotConnected);
    EXPECT_EQ(overlay.textViewConnect->text(), "-开发者磁盘映像未能获取，请检查网络后点击重新连接");

    ASSERT_TRUE(mux_.detach(kPhoneA, true));
    ASSERT_TRUE(waitUntil([&] { return list_->controllers().empty(); }, 30));
    std::string image(300000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7919 % 251);
    std::string archive = zvtest::makeTempDir("served") + "/image.zip";
    ASSERT_TRUE(zvtest::makeZip(archive, zvtest::diskImageEntries("10.3", image, "SIGNATURE 10.3")));
    stub_.setReply({200,
                    "application/zip",
                    zvtest::readFile(archive),
                    false,
                    {{"Content-Disposition", "attachment; filename=\"diskImage_10.3.zip\""}}});
    ASSERT_TRUE(mux_.attach(kPhoneA));
    ASSERT_TRUE(waitUntil([&] { return !notes.named(zv::kDiskImageDownloadedNotification).empty(); }, 60))
        << "the download did not end";
    EXPECT_EQ(stub_.requests().size(), 2u);
    EXPECT_EQ(stub_.requests().back().path, path);
    EXPECT_EQ(zvtest::listFolder(cache), std::vector<std::string>{"diskImage_10.3"}) << "the archive stayed";
    EXPECT_EQ(zvtest::readFile(cache + "/diskImage_10.3/DeveloperDiskImage_10.3.dmg"), image);
    EXPECT_EQ(zvtest::readFile(cache + "/diskImage_10.3/DeveloperDiskImage_10.3.dmg.signature"),
              "SIGNATURE 10.3");

    ASSERT_TRUE(window());
    EXPECT_TRUE(waitForMirror("after-download")) << "no picture after the download";
    EXPECT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateConnected; }, 30));
    QJsonArray mounts = mux_.device(kPhoneA).value("mounts").toArray();
    ASSERT_EQ(mounts.size(), 1);
    EXPECT_EQ(mounts[0].toObject().value("signature").toString(),
              QString::fromLatin1(QByteArray("SIGNATURE 10.3").toHex()));
    EXPECT_EQ(notes.named(zv::kDiskImageFailureNotification).size(), 1u);
}

// A device's name is shown cleaned of line breaks, control and bidirectional characters and
// bounded, in its row and its window's title.
TEST_F(IosApplication, ADeviceNameIsShownCleanedAndBoundedInTheRowAndTheTitle) {
    installDiskImage("12.4");
    plugIn("12.4.1", "trusted", "Evil\u202Egnp.exe\nsecond\tline " + std::string(1 << 20, 'x'));
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30));
    const std::string shown = "Evil gnp.exe second line " + std::string(38, 'x') + "\u2026";
    EXPECT_TRUE(waitUntil([&] { return window()->window()->title() == shown + " (" + kPhoneA + ")"; }, 30))
        << window()->window()->title().substr(0, 200);
    auto* cell = dynamic_cast<zv::ZVPhoneListTableCellView*>(list_->phoenListTableView()->viewAtRow(0));
    ASSERT_TRUE(cell);
    EXPECT_TRUE(waitUntil([&] { return cell->nameCellValue->text() == shown; }, 30))
        << cell->nameCellValue->text().substr(0, 200);
}

// A device whose lockdown does not answer properly is listed as not ready with the advice to
// plug it in again (tapping Trust is not what it waits for); once it answers, it is mirrored.
TEST_F(IosApplication, ADeviceThatDoesNotAnswerIsToldToBePluggedInAgain) {
    installDiskImage("12.4");
    ASSERT_TRUE(mux_.fail({.service = "lockdown", .mode = "close", .udid = kPhoneA}));
    boxes_.answer("提示", "确认");
    plugIn("12.4.1");
    ASSERT_TRUE(waitUntil([&] { return !boxes_.seen("提示").empty() && boxes_.open() == 0; }, 60))
        << "no alert";
    EXPECT_EQ(boxes_.seen("提示")[0].informative, "设备没有响应，请重新插拔数据线");
    EXPECT_EQ(rowState(), zv::DeviceStateNotReady);
    EXPECT_TRUE(list_->controllers().empty());

    ASSERT_TRUE(mux_.clearFailures());
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30)) << "no window once it answers";
    EXPECT_TRUE(waitForMirror("answers-again"));
    EXPECT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateConnected; }, 30));
    EXPECT_EQ(boxes_.seen("提示").size(), 1u);
}

// A device whose lockdown never answers: its row comes at once, with its UDID and that it is
// connecting; after a time-out of seconds (the library alone waits half a minute for each step
// of its handshake) the row and an alert say it does not answer and what to do. A device plugged
// in beside it is mirrored as usual.
TEST_F(IosApplication, ADeviceWhoseLockdownNeverAnswersGetsItsRowAtOnceThenTheHint) {
    installDiskImage("12.4");
    ASSERT_TRUE(mux_.fail({.service = "lockdown", .mode = "hang", .udid = kPhoneA}));
    boxes_.answer("提示", "确认");
    auto* manager = zv::iKELDADeviceManager::sharedManager();
    auto cellText = [&]() -> std::string {
        auto* cell = dynamic_cast<zv::ZVPhoneListTableCellView*>(list_->phoenListTableView()->viewAtRow(0));
        return cell ? cell->nameCellValue->text() : std::string();
    };
    plugIn("12.4.1");
    ASSERT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateConnecting; }, 10)) << "no row";
    EXPECT_EQ(manager->checksRunning(), 1u) << "the row waited for the check";
    EXPECT_EQ(row()->deviceNum(), 1);
    EXPECT_EQ(cellText(), kPhoneA + "  正在连接...");
    auto* cell = dynamic_cast<zv::ZVPhoneListTableCellView*>(list_->phoenListTableView()->viewAtRow(0));
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->connStopBtn->isEnabled());
    EXPECT_TRUE(list_->controllers().empty());

    // Another device plugged in meanwhile is not held up.
    zvtest::FakeUsbmuxd::Device other;
    other.udid = zvtest::ios::kPhoneB;
    other.productVersion = "12.4.1";
    ASSERT_TRUE(mux_.addDevice(other));

    // Well before the library's own time-outs: the failure, its hint, and no check left running.
    ASSERT_TRUE(waitUntil([&] { return !boxes_.seen("提示").empty(); }, 20)) << "no alert";
    EXPECT_EQ(boxes_.seen("提示")[0].informative, "设备没有响应，请重新插拔数据线");
    EXPECT_EQ(rowState(), zv::DeviceStateNotReady);
    EXPECT_TRUE(waitUntil([&] { return cellText() == kPhoneA + "  设备没有响应，请重新插拔数据线"; }, 10))
        << cellText();
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30)) << "the other device has no window";
    EXPECT_EQ(window()->deviceId(), zvtest::ios::kPhoneB);
    EXPECT_TRUE(waitUntil([&] { return manager->checksRunning() == 0; }, 10));

    // Once it answers, it is mirrored in the same row.
    ASSERT_TRUE(mux_.clearFailures());
    ASSERT_TRUE(waitUntil([&] { return list_->controllers().size() == 2 && rowState() == zv::DeviceStateConnected; }, 60));
    EXPECT_EQ(row()->deviceNum(), 1);
}

// Quick unplugging and plugging in, again and again, with the device's connections breaking or
// staying open: the last event wins. The device ends listed once, its window mirrors it, one
// capture loop runs, and the application holds no more descriptors than before.
TEST_F(IosApplication, QuickReplugsEndWithTheDeviceMirroredByOneLoop) {
    installDiskImage("12.4");
    plugIn("12.4.1");
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30));
    ASSERT_TRUE(waitForMirror("before-replugs"));
    ASSERT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateConnected; }, 30));
    auto connections = [&](const std::string& service) {
        QJsonArray all = mux_.device(kPhoneA).value("connections").toArray();
        return std::count(all.begin(), all.end(), QJsonValue(QString::fromStdString(service)));
    };
    ASSERT_TRUE(waitUntil([&] { return connections("screenshotr") == 1; }, 30));
    const size_t descriptors = openDescriptors();

    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(mux_.replug(kPhoneA, 1 + round % 3, round % 2 == 0));
        // Sometimes at once, sometimes after the application has begun to follow.
        waitUntil([] { return false; }, 0.05 * (round % 4));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return list_->controllers().size() == 1 && rowState() == zv::DeviceStateConnected &&
                   window()->mainV()->unconnectView->isHidden();
        },
        60))
        << "controllers " << list_->controllers().size() << ", row state " << rowState();
    EXPECT_TRUE(waitForMirror("after-replugs"));
    EXPECT_EQ(list_->rowCount(), 1);
    EXPECT_EQ(zv::iKELDADeviceManager::sharedManager()->devices().size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return connections("screenshotr") == 1; }, 30))
        << connections("screenshotr") << " capture loops run";
    int pictures = mux_.device(kPhoneA).value("screenshots").toInt();
    EXPECT_TRUE(waitUntil([&] { return mux_.device(kPhoneA).value("screenshots").toInt() > pictures + 5; }, 30));
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= descriptors + 4; }, 30))
        << openDescriptors() << " descriptors, " << descriptors << " before";
}

// A device's log keeps its history: plugged in twenty times more, its window opening each time,
// the log holds the lines of every plug-in and every window from the first on.
TEST_F(IosApplication, ADevicesLogKeepsEveryPlugInAndEveryWindow) {
    installDiskImage("12.4");
    const std::string path = zv::LogManager::getPathFromDeviceId(kPhoneA);
    auto count = [&](const std::string& what) { return zvtest::countOf(zvtest::readFile(path), what); };
    const std::string added = "进入到iOSDeviceAdded回调\n", removed = "进入到iOSDeviceRemoved回调\n",
                      mirrored = "进入到getScreenshotWithCompletionBlock中\n";
    constexpr size_t kReplugs = 20;
    plugIn("12.4.1");
    for (size_t round = 0; round <= kReplugs; ++round) {
        if (round > 0) {
            ASSERT_TRUE(mux_.detach(kPhoneA, true));
            ASSERT_TRUE(waitUntil([&] { return count(removed) == round && list_->controllers().empty(); }, 30))
                << "round " << round << "\n" << zvtest::readFile(path);
            ASSERT_TRUE(mux_.attach(kPhoneA));
        }
        // Plugged in, then its window has created the log again and mirrors the device.
        ASSERT_TRUE(waitUntil([&] { return count(added) == round + 1 && count(mirrored) == round + 1; }, 30))
            << "round " << round << "\n" << zvtest::readFile(path);
    }
    const std::string text = zvtest::readFile(path);
    EXPECT_TRUE(text.starts_with(added)) << text;
    EXPECT_EQ(count(removed), kReplugs);
    // Each plug-in's line comes before its window's.
    size_t at = 0;
    for (size_t round = 0; round <= kReplugs; ++round) {
        size_t plug = text.find(added, at), shown = text.find(mirrored, at);
        ASSERT_NE(plug, std::string::npos) << round;
        ASSERT_NE(shown, std::string::npos) << round;
        EXPECT_LT(plug, shown) << round;
        at = shown + 1;
    }
}

// A device that does not trust the computer, plugged in again and again: one trust alert at a
// time, gone when the device goes; and when it trusts the computer, gone too.
TEST_F(IosApplication, OneTrustAlertPerDeviceGoneWhenTheDeviceGoesOrTrusts) {
    installDiskImage("12.4");
    plugIn("12.4.1", "pending");
    ASSERT_TRUE(waitUntil([&] { return boxes_.open() == 1; }, 30)) << "no trust alert";
    EXPECT_EQ(list_->openTrustAlerts(), 1u);
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(mux_.replug(kPhoneA, 1, round % 2 == 0));
        waitUntil([] { return false; }, 0.1 * (round % 3));
    }
    ASSERT_TRUE(waitUntil([&] { return rowState() == zv::DeviceStateNotReady && boxes_.open() == 1; }, 30));
    waitUntil([] { return false; }, 1);
    EXPECT_EQ(boxes_.mostOpen(), 1u);
    EXPECT_EQ(boxes_.open(), 1u);

    ASSERT_TRUE(mux_.detach(kPhoneA, true));
    EXPECT_TRUE(waitUntil([&] { return boxes_.open() == 0 && list_->openTrustAlerts() == 0; }, 30))
        << "the alert stayed after the device went";

    ASSERT_TRUE(mux_.attach(kPhoneA));
    ASSERT_TRUE(waitUntil([&] { return boxes_.open() == 1; }, 30));
    ASSERT_TRUE(mux_.setTrust(kPhoneA, "trusted"));
    EXPECT_TRUE(waitUntil([&] { return boxes_.open() == 0; }, 30)) << "the alert stayed after trust";
    ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30));
    EXPECT_TRUE(waitForMirror("after-trust"));
    EXPECT_EQ(boxes_.mostOpen(), 1u);
}

// The application itself (build/bin/zorvel) on an X server of its own, seen through screenshots
// and answered through the keyboard as a user would.
class IosApplicationOnScreen : public zvtest::ios::IosTest {
  protected:
    void SetUp() override {
        IosTest::SetUp();
        std::string error;
        ASSERT_TRUE(adb_.start("", &error)) << error;  // no Android phone
        installDiskImage("12.4");
        ASSERT_TRUE(app_.start(zvtest::makeTempDir("ios-screen"), home_,
                               {"ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adb_.port())}, &error))
            << error;
        ASSERT_TRUE(waitUntil([] { return zvtest::findWindow("^Zorvel$").has_value(); }, 60))
            << "no main window";
        // Out of the way of the phone window, whose picture is measured on the screen.
        zvtest::run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Zorvel$", "windowmove", "700",
                     "300"});
        ASSERT_TRUE(waitUntil([] { return zvtest::findWindow("^Zorvel$")->x == 700; }, 10));
    }
    void TearDown() override {
        app_.stop(HasFailure());
        adb_.stop();
    }
    // The application's message boxes: its visible windows without a name.
    size_t messageBoxes() {
        auto visible = [](const char* by, const char* pattern) {
            std::istringstream ids(zvtest::run({"/usr/bin/xdotool", "search", "--onlyvisible", by, pattern}));
            std::set<std::string> out;
            for (std::string id; ids >> id;) out.insert(id);
            return out;
        };
        std::set<std::string> named = visible("--name", ".");
        size_t n = 0;
        for (const auto& id : visible("--class", ".")) n += !named.count(id);
        return n;
    }

    zvtest::FakeAdb adb_;
    zvtest::ApplicationOnScreen app_;
};

TEST_F(IosApplicationOnScreen, AnUntrustedDeviceIsMirroredOnceTrustedAndGoesWhenUnplugged) {
    ASSERT_TRUE(plugInDevice(mux_, "12.4.1", "pending"));
    // The row of a device that does not trust the computer, and the alert that says so.
    EXPECT_TRUE(waitUntil([&] { return app_.rowStateIs("div_defeat"); }, 30)) << "no untrusted row";
    ASSERT_TRUE(waitUntil([&] { return messageBoxes() == 1; }, 30)) << "no trust alert";
    app_.screen("ios-trust-alert");
    EXPECT_FALSE(zvtest::findWindow(kPhoneA));
    // Return answers the alert once it has the keyboard (pressed again until it has gone).
    EXPECT_TRUE(waitUntil(
        [&] {
            if (messageBoxes() == 0) return true;
            zvtest::run({"/usr/bin/xdotool", "key", "Return"});
            return false;
        },
        20))
        << "the alert stayed";

    // Trusted: the phone window opens and shows the device's screen; the row turns green.
    ASSERT_TRUE(mux_.setTrust(kPhoneA, "trusted"));
    std::optional<zvtest::Geometry> window;
    zvtest::Quadrants seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            window = zvtest::findWindow(kPhoneA);
            if (!window) return false;
            seen = zvtest::quadrantsIn(app_.screen("ios-mirrored"), *window);
            return seen.complete(500) && zvtest::sameLayout(seen, zvtest::quadrantsIn(sentPicture()));
        },
        90))
        << "the device's picture is not shown";
    zvtest::expectSameLayout(seen, zvtest::quadrantsIn(sentPicture()));
    EXPECT_TRUE(waitUntil([&] { return app_.rowStateIs("div_connected"); }, 30)) << "row not connected";
    EXPECT_FALSE(app_.rowStateIs("div_connected", 1)) << "a second row";
    EXPECT_FALSE(app_.rowStateIs("div_defeat", 1)) << "a second row";
    EXPECT_EQ(messageBoxes(), 0u);

    // Unplugged: the window goes and the row with it.
    ASSERT_TRUE(mux_.detach(kPhoneA, true));
    EXPECT_TRUE(waitUntil([&] { return !zvtest::findWindow(kPhoneA); }, 30)) << "the window stayed";
    EXPECT_TRUE(waitUntil([&] { return !app_.rowStateIs("div_connected"); }, 30)) << "the row stayed";
    app_.screen("ios-unplugged");
}

}  // namespace
