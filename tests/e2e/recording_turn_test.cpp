// A recording of a phone whose display turns and changes size while it runs, through the real
// adb client, the fake adb's phone and the phone agent, inside this test's process. The MP4 is
// decoded picture by picture and every picture is held against what the phone showed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "android/RunAdbCommend.h"
#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "core/FileUtils.h"
#include "phone_window/ZVMainViewController.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "platform/Process.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/AppOnScreen.h"
#include "tests/e2e/PhoneListSupport.h"
#include "tests/peers/FakeAdb.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/stream/mp4_probe.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr int kPhoneW = 360, kPhoneH = 640;

struct Rgb {
    int r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// The pictures of a recording, R, G, B, at its size.
struct Movie {
    int width = 0, height = 0;
    std::vector<std::string> pictures;
};

Movie decode(const std::string& path) {
    Movie m;
    zvtest::Mp4Probe probe = zvtest::probeMp4(path);
    if (!probe.ok) return m;
    m.width = probe.width;
    m.height = probe.height;
    zv::Process ffmpeg("/usr/bin/ffmpeg",
                       {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.launch()) return m;
    const std::string bytes = ffmpeg.readToEnd();
    if (ffmpeg.waitForExit() != 0) return m;
    const size_t size = static_cast<size_t>(m.width) * m.height * 3;
    for (size_t at = 0; size > 0 && at + size <= bytes.size(); at += size)
        m.pictures.push_back(bytes.substr(at, size));
    return m;
}

// What a picture of the recording shows: the phone's four quadrants (red, green, blue and white
// from its natural top left) as the phone showed them upright, in the box where they belong,
// with black around the box.
enum class Shows { Upright, Turned, Resized, Other };

const char* name(Shows s) {
    switch (s) {
        case Shows::Upright:
            return "upright";
        case Shows::Turned:
            return "turned";
        case Shows::Resized:
            return "resized";
        default:
            return "something else";
    }
}

struct Look {
    Shows what;
    // The box of the phone's picture in the recording, as fractions, and the colours at the
    // middles of its quadrants (top left, top right, bottom left, bottom right).
    double x, y, w, h;
    Rgb quadrants[4];
};

Shows classify(const Movie& m, const std::string& picture) {
    auto at = [&](double fx, double fy) {
        const int x = std::clamp(static_cast<int>(fx * m.width), 0, m.width - 1);
        const int y = std::clamp(static_cast<int>(fy * m.height), 0, m.height - 1);
        const size_t i = (static_cast<size_t>(y) * m.width + x) * 3;
        return Rgb{static_cast<uint8_t>(picture[i]), static_cast<uint8_t>(picture[i + 1]),
                   static_cast<uint8_t>(picture[i + 2])};
    };
    auto near = [](Rgb a, Rgb b) {
        return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= 90;
    };
    // Upright: the whole recording. Turned a quarter (640x360 fitted into 360x640: 203 rows in
    // the middle): the panel's right edge on top. The display made 360x480: 480 rows in the middle.
    const double turnedH = 203.0 / kPhoneH, resizedH = 480.0 / kPhoneH;
    const Look looks[] = {
        {Shows::Upright, 0, 0, 1, 1, {kRed, kGreen, kBlue, kWhite}},
        {Shows::Turned, 0, (1 - turnedH) / 2, 1, turnedH, {kGreen, kWhite, kRed, kBlue}},
        {Shows::Resized, 0, (1 - resizedH) / 2, 1, resizedH, {kRed, kGreen, kBlue, kWhite}},
    };
    for (const Look& look : looks) {
        bool all = true;
        for (int q = 0; q < 4 && all; ++q)
            all = near(at(look.x + look.w * (q % 2 ? 0.75 : 0.25), look.y + look.h * (q / 2 ? 0.75 : 0.25)),
                       look.quadrants[q]);
        // The box reaches its edges: the picture is not smaller than its look says.
        if (all)
            all = near(at(look.x + look.w * 0.25, look.y + look.h * 0.04), look.quadrants[0]) &&
                  near(at(look.x + look.w * 0.75, look.y + look.h * 0.96), look.quadrants[3]);
        // Black above and below a box that does not fill the recording.
        if (all && look.h < 1)
            all = near(at(0.25, look.y / 2), kBlack) && near(at(0.75, 1 - look.y / 2), kBlack);
        if (all) return look.what;
    }
    return Shows::Other;
}

class RecordingOfAPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(home_.setUp("recording-home"));
        const std::string home = home_.folder();
        pictures_ = home_.pictures();
        std::string error;
        ASSERT_TRUE(screen_.start(&error)) << error;
        // Moving (a square slides across the middle), so that the phone sends pictures all along.
        ASSERT_TRUE(phoneScreen_.start({zvtest::binFolder() + "/phonescreen", "--display", screen_.display(),
                                        "--events", home + "/events.log", "--animate"},
                                       {}, home + "/phonescreen.out", &error))
            << error;
        ASSERT_TRUE(zvtest::waitUntil(
            [&] { return zvtest::readFile(home + "/events.log").find("ready") != std::string::npos; }, 20));
        ASSERT_TRUE(adb_.start("", &error)) << error;
        zvtest::FakeAdb::Phone phone;
        phone.serial = kSerial;
        phone.sdk = 30;
        phone.env["DISPLAY"] = screen_.display();
        ASSERT_TRUE(adb_.addPhone(phone));
        ASSERT_TRUE(adb_.configure(kSerial, {{"display", QString("%1x%2").arg(kPhoneW).arg(kPhoneH)}}));
    }
    void TearDown() override {
        if (list_) {
            for (const auto& c : list_->controllers()) {
                c->finishRecording();
                c->cancelRegisterNotifications();
                if (c->window()) c->window()->orderOut();
            }
        }
        zv::AppDelegate::shared().setZvListenerVC(nullptr);
        adb_.stop();
    }
    std::shared_ptr<zv::ZVMainViewController> connectedWindow() {
        list_ = std::make_shared<zv::ZVListenerViewController>();
        zv::AppDelegate::shared().setZvListenerVC(list_);
        list_->addDevicesAtStart(zv::RunAdbCommend::sharedAdbCommendManager()->adbAllDevice());
        if (list_->controllers().size() != 1) return nullptr;
        auto c = list_->controllers()[0];
        auto row = list_->getModelWithDeviceId(kSerial);
        if (!zvtest::waitUntil([&] { return row->deviceState() == zv::DeviceStateConnected; }, 60))
            return nullptr;
        return c;
    }
    // Waits until the stream has that size and the phone has sent that many pictures at it.
    bool streamsAt(const std::shared_ptr<zv::ZVMainViewController>& c, int w, int h, uint64_t pictures) {
        auto list = c->mainV()->imageBG->screensList();
        uint64_t from = 0;
        bool sized = zvtest::waitUntil(
            [&] {
                if (c->socket()->v_width() != w || c->socket()->v_height() != h) return false;
                from = list->counts().received;
                return true;
            },
            60);
        return sized && zvtest::waitUntil([&] { return list->counts().received >= from + pictures; }, 30);
    }

    static constexpr const char* kSerial = "REC00001";
    zvtest::PhoneListHome home_;
    std::string pictures_;
    zvtest::XvfbSession screen_{kPhoneW, kPhoneH};
    zvtest::PeerProcess phoneScreen_;
    zvtest::FakeAdb adb_;
    std::shared_ptr<zv::ZVListenerViewController> list_;
};

// The phone turns on its side, then its display is made 360x480, all while it is recorded: the
// recording keeps its size (360x640) and shows every picture upright and whole, the turned and the
// smaller ones fitted in its middle; none is another size's bytes read as its own, and none of
// the new size is left out.
TEST_F(RecordingOfAPhone, KeepsTheTurnedAndResizedPicturesRightAndWhole) {
    auto c = connectedWindow();
    ASSERT_TRUE(c) << "the phone did not connect";
    ASSERT_TRUE(streamsAt(c, kPhoneW, kPhoneH, 20));
    c->toolRecordAct(nullptr);
    ASSERT_TRUE(c->bVideoFlag());
    ASSERT_TRUE(streamsAt(c, kPhoneW, kPhoneH, 20));
    ASSERT_TRUE(adb_.configure(kSerial, {{"rotation", 1}}));
    ASSERT_TRUE(streamsAt(c, kPhoneH, kPhoneW, 30)) << "the stream did not come back turned";
    ASSERT_TRUE(adb_.configure(kSerial, {{"rotation", 0}, {"override_size", "360x480"}}));
    ASSERT_TRUE(streamsAt(c, 360, 480, 30)) << "the stream did not come back at the new size";
    c->toolRecordAct(nullptr);
    c->finishRecording();

    std::vector<std::string> movies;
    const std::string folder = zv::FileUtils::getPicturePath();
    for (const std::string& f : zvtest::listFolder(folder))
        if (std::regex_match(f, std::regex("ZRV_REC00001_Video_.*\\.mp4"))) movies.push_back(f);
    ASSERT_EQ(movies.size(), 1u) << "one press, one file";
    Movie movie = decode(folder + "/" + movies[0]);
    ASSERT_EQ(movie.width, kPhoneW);
    ASSERT_EQ(movie.height, kPhoneH);
    ASSERT_GT(movie.pictures.size(), 30u);

    // In the order the phone showed them: upright, turned, smaller; each phase present.
    std::map<Shows, size_t> seen;
    Shows phase = Shows::Upright;
    for (size_t i = 0; i < movie.pictures.size(); ++i) {
        const Shows s = classify(movie, movie.pictures[i]);
        ASSERT_TRUE(s != Shows::Other)
            << "picture " << i << " of " << movie.pictures.size() << " is not what the phone showed";
        EXPECT_GE(static_cast<int>(s), static_cast<int>(phase)) << "picture " << i << " is " << name(s);
        phase = std::max(phase, s);
        ++seen[s];
    }
    EXPECT_GE(seen[Shows::Upright], 5u);
    EXPECT_GE(seen[Shows::Turned], 5u) << "the turned pictures are missing";
    EXPECT_GE(seen[Shows::Resized], 5u) << "the pictures of the new size are missing";
}

}  // namespace
