// The device object through the real libimobiledevice and a fake device: typed properties, the
// screenshot loop, home-screen layout and icons, and power requests.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/LogManager.h"
#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceManager.h"
#include "tests/ios/IosTestSupport.h"

using namespace zv;
using namespace zvtest::ios;
using zvtest::waitUntil;

namespace {

// Each test scripts a fake phone through mux_, makes phone_ and starts a request on it, then waits
// until the request's callback has set a flag or grown a list. The outcome is checked from both
// ends: what the callback received, and what the fake recorded in its request log, mounts and
// power requests. Some tests also count log lines in log_. Callbacks capture locals by reference,
// so the wait for an answer has to come before those locals go out of scope.
class DeviceTest : public IosTest {
  protected:
    // Returns void because gtest's fatal assertions need a void function; a failing one leaves
    // this helper, not the test that called it.
    void addPhone(const std::string& version = "12.4.1") {
        ASSERT_TRUE(mux_.addDevice(device(kPhoneA, version)));
        phone_ = iKELDADevice::initWithUDID(kPhoneA);
    }
    // True means only that the load ended, not that it read anything: the load of an unreachable
    // device completes too. Callers check the properties or propertyProblem() themselves.
    bool loadProperties() {
        bool done = false;
        phone_->loadBasicDevicePropertiesWithCompletion([&] { done = true; });
        return waitUntil([&] { return done; }, 20);
    }
    // Compares whole log entries, service name first and then the request with its arguments, so a
    // part of an entry finds nothing. The log is fetched anew at each call, which lets a test poll
    // with it.
    bool requested(const std::string& request) {
        auto log = mux_.requests(kPhoneA);
        return std::find(log.begin(), log.end(), request) != log.end();
    }

    // Keeps state and error side by side because they do not exclude each other: an empty layout
    // arrives with both. The error starts out set, so a test that expects none passes only if the
    // callback cleared it.
    struct IconStateAnswer {
        std::optional<QVariantList> state;
        std::optional<iKELDAError> error = iKELDAError("not answered", 1);  // the answer sets it either way
    };
    // Asks for the home screen's layout and waits for the answer.
    bool getIconState(IconStateAnswer* answer) {
        bool done = false;
        phone_->getIconStateWithCompletion(
            [&](const std::optional<QVariantList>& s, const std::optional<iKELDAError>& e) {
                answer->state = s;
                answer->error = e;
                // Set last, so that both halves of the answer are stored when the wait ends.
                done = true;
            });
        return waitUntil([&] { return done; }, 20);
    }

    // The time and the thread are noted inside the callback, since neither can be found out
    // afterwards. A picture comes with data and no error, a failed capture with an error and empty
    // data.
    struct Delivery {
        QByteArray data;
        std::optional<iKELDAError> error;
        std::chrono::steady_clock::time_point at;
        bool onMainThread;
    };
    // Every delivery, and the loop's end, which comes after its last delivery.
    void startLoop() {
        // Without a third argument the loop is not paced and goes on capturing by itself. The
        // returned handle is dropped, which does not end the loop, so tests that must stop a loop
        // call the device directly.
        phone_->getScreenshotWithCompletion(
            [this](const QByteArray& data, const std::optional<iKELDAError>& error) {
                deliveries_.push_back({data, error, std::chrono::steady_clock::now(), dispatch::isMainThread()});
            },
            [this](const iKELDADevice::ScreenshotLoopEnd& end) { ends_.push_back(end); });
    }

    iKELDADevicePtr phone_;
    std::vector<Delivery> deliveries_;
    // Gets one entry per ended loop, so its size tells how many have ended.
    std::vector<iKELDADevice::ScreenshotLoopEnd> ends_;
    // Lives as long as the fixture, so a count covers the whole test and not just its last step.
    LogCapture log_;
};

}  // namespace

TEST_F(DeviceTest, PropertiesAreReadAsTheDeviceTypesThem) {
    addPhone();
    ASSERT_TRUE(loadProperties());
    EXPECT_EQ(phone_->name(), "Fake iPhone");
    EXPECT_EQ(phone_->productType(), "iPhone8,1");
    EXPECT_EQ(phone_->productVersion(), "12.4.1");
    EXPECT_EQ(phone_->deviceColor(), QColor(0xe1, 0xe4, 0xe3));
    EXPECT_EQ(phone_->screenWidth(), 750.0);      // an integer on the device
    EXPECT_EQ(phone_->screenHeight(), 1334.0);    // an integer on the device
    EXPECT_EQ(phone_->screenScaleFactor(), 2.0);  // a real number on the device
    EXPECT_TRUE(requested("lockdown GetValue com.apple.mobile.iTunes ScreenScaleFactor"));

    // One changed value and the three numbers expected after the next load.
    struct Case {
        const char* key;
        QJsonValue value;
        const char* type;
        double width, height, scale;
    };
    // A change stays in force for the rows after it. The scale is 3.0 in the first row and 2.0
    // from the second on; the width is 828.5 in the third, 0 once deleted in the fourth, and still
    // 0 in the fifth, where a boolean makes the height 0 as well. Reordering the rows would change
    // the numbers to expect.
    const std::vector<Case> cases = {
        {"ScreenScaleFactor", 3.0, "real", 750, 1334, 3.0},
        {"ScreenScaleFactor", 2, "integer", 750, 1334, 2.0},
        {"ScreenWidth", 828.5, "real", 828.5, 1334, 2.0},
        {"ScreenWidth", QJsonValue(), "delete", 0, 1334, 2.0},
        {"ScreenHeight", true, "bool", 0, 0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.type);
        ASSERT_TRUE(mux_.setValue(kPhoneA, c.key, c.value, c.type, "com.apple.mobile.iTunes"));
        // The same object is loaded again each time, so a value that is gone must overwrite the
        // old one: the width falls from 828.5 to 0 instead of keeping its last reading.
        ASSERT_TRUE(loadProperties());
        EXPECT_EQ(phone_->screenWidth(), c.width);
        EXPECT_EQ(phone_->screenHeight(), c.height);
        EXPECT_EQ(phone_->screenScaleFactor(), c.scale);
    }
    // A value of the wrong type leaves a log line as well as the 0, which by itself looks like a
    // missing value.
    EXPECT_GE(log_.countContaining("PLIST_BOOLEAN type"), 1u);
}

// A device that answers with arrays nested 400,000 deep, as XML or as a binary list: the value
// is refused, the load ends and says why, and a second device beside it reads as usual.
TEST_F(DeviceTest, AValueNestedTooDeeplyIsRefusedAndTheOtherDeviceGoesOn) {
    addPhone();
    ASSERT_TRUE(mux_.addDevice(device(kPhoneB)));
    auto other = iKELDADevice::initWithUDID(kPhoneB);
    // Two encodings by two keys make four rounds, and the log count at the end expects at least
    // one refusal from each.
    for (const char* type : {"nested_xml", "nested_binary"}) {
        for (const char* key : {"DeviceName", "ProductVersion"}) {
            SCOPED_TRACE(std::string(type) + " " + key);
            ASSERT_TRUE(mux_.setValue(kPhoneA, key, 400000, type));
            bool otherDone = false;
            // Started before the refused load and waited for after it, so that the two can overlap
            // and trouble in one would show in the other.
            other->loadBasicDevicePropertiesWithCompletion([&] { otherDone = true; });
            ASSERT_TRUE(loadProperties());
            ASSERT_TRUE(waitUntil([&] { return otherDone; }, 20));
            EXPECT_EQ(other->name(), "Fake iPhone");
            EXPECT_EQ(other->propertyProblem(), "");
            EXPECT_NE(phone_->propertyProblem().find(std::string("sent its ") + key + " nested more than 512"),
                      std::string::npos)
                << phone_->propertyProblem();
            EXPECT_EQ(phone_->productType(), "iPhone8,1");  // the rest was read
            // The good value goes back before the next round, and the load after it shows that
            // propertyProblem() speaks of the latest load only. The key is compared with a
            // std::string because == on two char pointers would compare addresses.
            ASSERT_TRUE(mux_.setValue(kPhoneA, key, key == std::string("DeviceName") ? "Fake iPhone" : "12.4.1",
                                      "string"));
            ASSERT_TRUE(loadProperties());
            EXPECT_EQ(phone_->propertyProblem(), "");
            EXPECT_EQ(phone_->name(), "Fake iPhone");
        }
    }
    EXPECT_GE(log_.countContaining("was refused: it nests"), 4u);
}

TEST_F(DeviceTest, PropertyLoadOfAGoneDeviceStillCallsItsCompletion) {
    // This phone is not added to the fake, so the object stands for a device that cannot be
    // reached; making the object does not need one.
    phone_ = iKELDADevice::initWithUDID(kPhoneB);
    ASSERT_TRUE(loadProperties());
    EXPECT_EQ(phone_->name(), "");
    // One line for the failed load, not one for each property that could not be read.
    EXPECT_EQ(log_.countContaining("IKELDADevice.loadBasicDevicePropertiesWithCompletion error"), 1u);
}

TEST_F(DeviceTest, ScreenshotLoopPausesBetweenCapturesAndEndsAfterTheFirstFailureWithOneLastDelivery) {
    addPhone();
    // The image is filed under 12.4 while the phone reports 12.4.1. It has to be there before the
    // loop starts, because a loop without its image ends before it asks for the screenshot
    // service.
    installDiskImage("12.4");
    ASSERT_TRUE(mux_.setPicture(kPhoneA, "png", true, 60, 100));
    zvtest::FakeUsbmuxd::Failure failure;
    failure.service = "screenshotr";
    failure.request = "ScreenShotRequest";
    // The first twelve requests are answered and the thirteenth fails, which gives twelve pictures
    // and one error, thirteen deliveries in all.
    failure.skip = 12;
    failure.count = 1;
    ASSERT_TRUE(mux_.fail(failure));
    // Taken before the loop starts, so connecting and mounting can only lengthen the measured
    // time. Twelve pauses of 100 ms make 1200 ms, and the bound of 1190 ms below leaves 10 ms of
    // slack.
    auto start = std::chrono::steady_clock::now();
    startLoop();
    ASSERT_TRUE(waitUntil([&] { return deliveries_.size() >= 13; }, 30));
    // A pause of 0.1 s follows each of the first twelve captures. (Deliveries reach the main
    // thread late under load, never early, so only this lower bound is checked.)
    EXPECT_GE(deliveries_.back().at - start, std::chrono::milliseconds(1190));
    // The end follows the last delivery, so the number of deliveries is final once it has come.
    // Counting earlier could miss a fourteenth.
    ASSERT_TRUE(waitUntil([&] { return ends_.size() == 1; }, 20));
    ASSERT_EQ(deliveries_.size(), 13u);  // and never again
    for (size_t i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(deliveries_[i].onMainThread);
        EXPECT_FALSE(deliveries_[i].error.has_value());
        QImage picture = QImage::fromData(deliveries_[i].data);
        EXPECT_EQ(picture.size(), QSize(60, 100));
        if (i > 0) {
            EXPECT_NE(deliveries_[i].data, deliveries_[i - 1].data);  // a moving picture
        }
    }
    EXPECT_TRUE(deliveries_.back().data.isEmpty());
    ASSERT_TRUE(deliveries_.back().error.has_value());
    EXPECT_EQ(deliveries_.back().error->domain(), "iKELDADeviceErrorDomain");
    EXPECT_TRUE(requested("lockdown StartService com.apple.mobile.screenshotr"));
    QJsonObject record = mux_.device(kPhoneA);
    // One mount served the whole loop; it is not repeated for each capture.
    EXPECT_EQ(record["mounts"].toArray().size(), 1);
    // The ended loop released the service: a new loop connects and mounts again.
    ASSERT_TRUE(mux_.clearFailures());
    // Emptied only after the first loop has ended, so that none of its deliveries can be counted
    // for the new one.
    deliveries_.clear();
    startLoop();
    ASSERT_TRUE(waitUntil([&] { return deliveries_.size() >= 2; }, 20));
    EXPECT_EQ(mux_.device(kPhoneA)["mounts"].toArray().size(), 2);
}

// A paced loop captures the next picture only once the last was handled; a loop ends when its
// consumer stops it, when a new loop of the device starts, and when the device goes, and says
// how it ended.
TEST_F(DeviceTest, LoopsArePacedByTheirConsumerAndEndWhenStoppedReplacedOrTheDeviceGoes) {
    addPhone();
    installDiskImage("12.4");
    // Counts the requests the fake received, not the pictures delivered, so a capture taken too
    // early would show even if its picture were held back.
    auto captures = [&] {
        auto all = mux_.requests(kPhoneA);
        return std::count(all.begin(), all.end(), "screenshotr ScreenShotRequest");
    };
    std::vector<iKELDADevice::ScreenshotLoopEnd> ends;
    auto onEnd = [&](const iKELDADevice::ScreenshotLoopEnd& e) { ends.push_back(e); };
    auto deliver = [&](const QByteArray& data, const std::optional<iKELDAError>& error) {
        deliveries_.push_back({data, error, std::chrono::steady_clock::now(), dispatch::isMainThread()});
    };
    // The last argument makes the loop paced: after each picture it waits for pictureHandled() on
    // the returned handle. The later loops leave it out and run on by themselves.
    iKELDAScreenshotLoopPtr loop = phone_->getScreenshotWithCompletion(deliver, onEnd, true);
    ASSERT_TRUE(waitUntil([&] { return deliveries_.size() == 1; }, 20));
    // A condition that stays false makes this wait its full length. Deliveries arrive on the main
    // thread and can still come in meanwhile, which a plain sleep here would prevent.
    waitUntil([] { return false; }, 1.0);
    EXPECT_EQ(deliveries_.size(), 1u) << "no second picture before the first was handled";
    EXPECT_EQ(captures(), 1);
    loop->pictureHandled();
    ASSERT_TRUE(waitUntil([&] { return deliveries_.size() == 2; }, 20));
    // The second picture has not been marked as handled, so this also shows that stop() ends a
    // loop that is held up by its consumer.
    loop->stop();
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 1; }, 20));
    // A stop that was asked for is not a failure and carries no error.
    EXPECT_FALSE(ends[0].error.has_value());
    // Read only after the end has come, so a capture that was under way when stop() was called is
    // already counted.
    const auto stoppedAt = captures();
    waitUntil([] { return false; }, 0.5);
    EXPECT_EQ(captures(), stoppedAt);

    // A new loop of the device ends the one before.
    iKELDAScreenshotLoopPtr first = phone_->getScreenshotWithCompletion(deliver, onEnd);
    // Two deliveries are left from the paced loop, so four means two from this one.
    ASSERT_TRUE(waitUntil([&] { return deliveries_.size() >= 4; }, 20));
    iKELDAScreenshotLoopPtr second = phone_->getScreenshotWithCompletion(deliver, onEnd);
    // Checked without a wait: the earlier loop is already marked as stopped when the call returns,
    // while its end callback may come later.
    EXPECT_TRUE(first->isStopped());
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 2; }, 20));
    // Taken after the first loop's end, which follows its last delivery, so the three further
    // pictures can only be the second loop's.
    size_t before = deliveries_.size();
    ASSERT_TRUE(waitUntil([&] { return deliveries_.size() >= before + 3; }, 20)) << "the new loop runs";

    // The device goes: its loop ends, and a loop asked of it afterwards never starts.
    phone_->markVanished();
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 3; }, 20));
    EXPECT_TRUE(second->isStopped());
    iKELDAScreenshotLoopPtr late = phone_->getScreenshotWithCompletion(deliver, onEnd);
    // The loop that never ran still reports its end, so its caller is not left waiting.
    ASSERT_TRUE(waitUntil([&] { return ends.size() == 4; }, 20));
    EXPECT_TRUE(late->isStopped());
}

// How a loop that could not start says why: the error of its connection, and the device's
// reason when it refused the disk image.
TEST_F(DeviceTest, ALoopThatCannotStartSaysWhy) {
    // The image is present so that the failure comes from the phone's lock and not from a missing
    // file.
    installDiskImage("12.4");
    auto d = device(kPhoneA);
    // Set before the phone is added; addPhone() would add it unlocked, which is why its steps are
    // written out here.
    d.locked = true;
    ASSERT_TRUE(mux_.addDevice(d));
    phone_ = iKELDADevice::initWithUDID(kPhoneA);
    std::optional<iKELDADevice::ScreenshotLoopEnd> end;
    // No picture can come, so that callback is null and the end callback alone carries the
    // outcome.
    phone_->getScreenshotWithCompletion(nullptr, [&](const iKELDADevice::ScreenshotLoopEnd& e) { end = e; });
    ASSERT_TRUE(waitUntil([&] { return end.has_value(); }, 20));
    ASSERT_TRUE(end->error.has_value());
    EXPECT_FALSE(end->connected);
    EXPECT_EQ(end->mountProblem, "DeviceLocked");
}

TEST_F(DeviceTest, TiffScreenshotsDecode) {
    addPhone("9.3.5");
    installDiskImage("9.3");
    ASSERT_TRUE(mux_.setPicture(kPhoneA, "tiff", false, 64, 96));
    startLoop();
    ASSERT_TRUE(waitUntil([&] { return !deliveries_.empty(); }, 20));
    ASSERT_FALSE(deliveries_[0].error.has_value());
    // TIFF data opens with its byte order, II* or MM. In the second form a zero byte follows the
    // letters, where a C string would end, so only the two letters are compared. The check also
    // shows that the picture arrives in the device's own format.
    EXPECT_TRUE(deliveries_[0].data.startsWith("II*") || deliveries_[0].data.startsWith("MM"));
    QImage picture = QImage::fromData(deliveries_[0].data);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(64, 96));
}

TEST_F(DeviceTest, ScreenshotLoopWithoutItsDiskImageDeliversNothing) {
    addPhone();
    startLoop();
    ASSERT_TRUE(waitUntil([&] { return ends_.size() == 1; }, 20));
    EXPECT_TRUE(log_.countContaining("iKELDADevice.getScreenshotWithCompletion error") > 0);
    EXPECT_FALSE(ends_[0].connected);
    // A loop that cannot start reports through its end alone, unlike a failed capture, which also
    // makes a last delivery with an error.
    EXPECT_TRUE(deliveries_.empty());
    EXPECT_FALSE(requested("lockdown StartService com.apple.mobile.screenshotr"));
}

TEST_F(DeviceTest, IconStateAndIcons) {
    addPhone();
    QJsonArray dock{QJsonObject{{"bundleIdentifier", "com.apple.mobilephone"}, {"displayName", "Phone"}}};
    // The layout is a list of lists, the dock first and then the pages. A folder holds pages of
    // its own under iconLists, so reaching its first app below takes two more indexes.
    QJsonArray page{
        QJsonObject{{"bundleIdentifier", "com.zorvel.one"}, {"displayName", "One"}},
        QJsonObject{{"displayName", "Folder"},
                    {"iconLists", QJsonArray{QJsonArray{QJsonObject{{"bundleIdentifier", "com.zorvel.two"},
                                                                    {"displayName", "Two"}}}}}}};
    ASSERT_TRUE(mux_.setIconState(kPhoneA, QJsonArray{dock, page}));
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The format has to be named, since a buffer has no file name to take it from.
    icon.save(&buffer, "PNG");
    ASSERT_TRUE(mux_.setIcon(kPhoneA, "com.zorvel.one", png));

    IconStateAnswer answer;
    ASSERT_TRUE(getIconState(&answer));
    const auto& [state, error] = answer;
    EXPECT_FALSE(error.has_value());
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->size(), 2);
    QVariantList second = state->at(1).toList();
    ASSERT_EQ(second.size(), 2);
    EXPECT_EQ(second[0].toMap()["bundleIdentifier"].toString(), "com.zorvel.one");
    QVariantMap folder = second[1].toMap();
    EXPECT_EQ(folder["iconLists"].toList()[0].toList()[0].toMap()["displayName"].toString(), "Two");

    QImage got = phone_->getAppIconByBundleId("com.zorvel.one");
    ASSERT_FALSE(got.isNull());
    EXPECT_EQ(got.size(), QSize(16, 16));
    EXPECT_EQ(got.pixelColor(3, 3), QColor(Qt::red));
    // An app the phone has no icon for gives a null image.
    EXPECT_TRUE(phone_->getAppIconByBundleId("com.zorvel.none").isNull());
}

TEST_F(DeviceTest, EmptyIconStateGivesError3AndTheEmptyList) {
    addPhone();
    ASSERT_TRUE(mux_.setIconState(kPhoneA, QJsonArray{}));
    IconStateAnswer answer;
    ASSERT_TRUE(getIconState(&answer));
    const auto& [state, error] = answer;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), 3);
    // The empty layout is handed over together with the error, so a caller must look at the error
    // and not take a present state for success.
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->isEmpty());
}

TEST_F(DeviceTest, ShutdownThroughDiagnosticsAndThroughTheFallbackServiceName) {
    // The flag says whether the fake turns down one start of the diagnostics service, and so
    // whether the fallback name is expected.
    struct Case {
        const char* name;
        bool refuseSecondStart;
    };
    for (const Case& c : {Case{"diagnostics relay", false}, Case{"fallback name", true}}) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left: the same phone is added again, and its list of power
        // requests must hold a single entry.
        ASSERT_TRUE(mux_.reset());
        addPhone();
        // The phone is to stay attached after the power request, so that the second operation
        // below still finds it.
        ASSERT_TRUE(mux_.command(QJsonObject{
            {"cmd", "set_power"}, {"udid", QString::fromStdString(kPhoneA)}, {"detach", false}})["ok"]
                        .toBool());
        // Paired before the request, so that only the request itself is waited for.
        ASSERT_TRUE(phone_->checkConnectAbleSync());
        if (c.refuseSecondStart) {
            zvtest::FakeUsbmuxd::Failure failure;
            failure.service = "lockdown";
            failure.request = "StartService";
            failure.match = "com.apple.mobile.diagnostics_relay";
            failure.mode = "refuse";
            // With skip 1 and count 1 the first start of this service passes and the second is
            // refused. The shutdown has to go through com.apple.iosdiagnostics.relay after that.
            failure.skip = 1;
            failure.count = 1;
            ASSERT_TRUE(mux_.fail(failure));
        }
        std::filesystem::remove(LogManager::getPathFromDeviceId(kPhoneA));  // each case's own log
        LogManager::sharedLogManager().creatLogWithDeviceId(kPhoneA);
        zvtest::CapturedOutput out;
        EXPECT_TRUE(phone_->deviceOperation(iKELDADevice::OperationShutdown));
        EXPECT_EQ(out.text(), "") << "the terminal stays quiet";
        EXPECT_EQ(zvtest::readFile(LogManager::getPathFromDeviceId(kPhoneA)), "Shutting down device.\n");
        QJsonArray power = mux_.device(kPhoneA)["power"].toArray();
        ASSERT_EQ(power.size(), 1);
        EXPECT_EQ(power[0].toObject()["request"].toString(), "Shutdown");
        EXPECT_TRUE(power[0].toObject()["wait_for_disconnect"].toBool());
        EXPECT_EQ(requested("lockdown StartService com.apple.iosdiagnostics.relay"), c.refuseSecondStart);
        // The client is spent and a second request connects anew.
        EXPECT_TRUE(phone_->deviceOperation(7));
        // Operation 7 answers true yet sends no power request: the list still holds only the
        // shutdown.
        EXPECT_EQ(mux_.device(kPhoneA)["power"].toArray().size(), 1);
    }
}

TEST_F(DeviceTest, ARefusedShutdownAnswersNoAndSaysWhyInThePhonesLog) {
    addPhone();
    LogManager::sharedLogManager().creatLogWithDeviceId(kPhoneA);
    ASSERT_TRUE(mux_.fail({.service = "diagnostics_relay", .request = "Shutdown", .mode = "refuse"}));
    EXPECT_FALSE(phone_->deviceOperation(iKELDADevice::OperationShutdown));
    // The file is compared whole, so a second line in it would fail the test.
    EXPECT_EQ(zvtest::readFile(LogManager::getPathFromDeviceId(kPhoneA)), "Failed to shutdown device.\n");
    EXPECT_TRUE(mux_.device(kPhoneA)["attached"].toBool());
}

TEST_F(DeviceTest, AWaitForPowerOffEndsWhenTheDeviceVanishes) {
    // The phone object has to learn of the detach, so it is taken from the subscribed manager here
    // and not made with initWithUDID.
    auto* manager = iKELDADeviceManager::sharedManager();
    ASSERT_TRUE(manager->subscribeForNotifications(nullptr));
    // Listening starts before the phone is added, so the notice cannot be missed; the manager is
    // asked for the phone only once the notice has come.
    NotificationLog notes({kiKELDADeviceAddedNotification});
    ASSERT_TRUE(mux_.addDevice(device(kPhoneA)));
    ASSERT_TRUE(waitUntil([&] { return !notes.entries().empty(); }, 20));
    phone_ = manager->deviceWithUDID(kPhoneA);
    ASSERT_NE(phone_, nullptr);
    zvtest::FakeUsbmuxd::Failure failure;
    failure.service = "diagnostics_relay";
    failure.request = "Shutdown";
    // The request is taken and left unanswered, so nothing but the detach can end the wait early.
    failure.mode = "hang";
    ASSERT_TRUE(mux_.fail(failure));
    // The cable is pulled once the device holds the shutdown request.
    std::thread pull([this] {
        // The limit lets the thread finish, and join() return, even if the shutdown request is
        // never seen.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!requested("diagnostics_relay Shutdown") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mux_.detach(kPhoneA);
    });
    auto start = std::chrono::steady_clock::now();
    bool result = phone_->deviceOperation(iKELDADevice::OperationShutdown);  // on the main thread
    auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the checks, because destroying a std::thread that is still joinable ends the
    // program.
    pull.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(phone_->isVanished());
    // Two seconds less than the operation's own limit, which tells a wait ended by the detach from
    // one that ran out of time.
    EXPECT_LT(waited, std::chrono::duration<double>(iKELDADevice::kOperationWaitSeconds - 2));
    EXPECT_EQ(log_.countContaining("the device is gone"), 1u);
}
