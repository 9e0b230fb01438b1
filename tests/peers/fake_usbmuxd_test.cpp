// The fake usbmuxd and its fake iOS devices, driven through the real libimobiledevice exactly as
// the application's iOS link drives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/diagnostics_relay.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <libimobiledevice/sbservices.h>
#include <libimobiledevice/screenshotr.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/FakeUsbmuxd.h"

namespace {

using zvtest::FakeUsbmuxd;

const std::string kPhone = "00008030-001A2B3C4D5E6F70";
const std::string kOldPhone = "abcdef0123456789abcdef0123456789abcdef01";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

size_t countOf(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

std::vector<std::string> attachedUdids() {
    char** list = nullptr;
    int count = 0;
    std::vector<std::string> out;
    if (idevice_get_device_list(&list, &count) != IDEVICE_E_SUCCESS) return out;
    for (int i = 0; i < count; ++i) out.push_back(list[i]);
    idevice_device_list_free(list);
    return out;
}

// Events of idevice_event_subscribe, collected from the library's thread.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> seen;

    static void callback(const idevice_event_t* event, void* self) {
        auto* events = static_cast<Events*>(self);
        std::lock_guard lk(events->mutex);
        events->seen.emplace_back(event->event, event->udid);
        events->changed.notify_all();
    }
    bool waitFor(int type, const std::string& udid, double seconds = 10) {
        std::unique_lock lk(mutex);
        return changed.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
            return std::find(seen.begin(), seen.end(), std::make_pair(type, udid)) != seen.end();
        });
    }
    void clear() {
        std::lock_guard lk(mutex);
        seen.clear();
    }
};

// A device handle and a lockdown session with the pairing handshake, freed in reverse order.
struct Session {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;

    explicit Session(const std::string& udid) {
        if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) return;
        error = lockdownd_client_new_with_handshake(device, &lockdown, "zvtest");
    }
    ~Session() {
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
    }
    bool ok() const { return lockdown != nullptr; }
    lockdownd_service_descriptor_t start(const char* service, lockdownd_error_t* result = nullptr) {
        lockdownd_service_descriptor_t descriptor = nullptr;
        lockdownd_error_t e = lockdownd_start_service(lockdown, service, &descriptor);
        if (result) *result = e;
        return e == LOCKDOWN_E_SUCCESS ? descriptor : nullptr;
    }
};

std::string takeScreenshot(const std::string& udid, screenshotr_error_t* error = nullptr) {
    Session s(udid);
    if (!s.ok()) return "";
    lockdownd_service_descriptor_t service = s.start("com.apple.mobile.screenshotr");
    screenshotr_client_t client = nullptr;
    std::string picture;
    screenshotr_error_t e = screenshotr_client_new(s.device, service, &client);
    if (e == SCREENSHOTR_E_SUCCESS) {
        char* data = nullptr;
        uint64_t size = 0;
        e = screenshotr_take_screenshot(client, &data, &size);
        if (data) picture.assign(data, size);
        free(data);
        screenshotr_client_free(client);
    }
    if (service) lockdownd_service_descriptor_free(service);
    if (error) *error = e;
    return picture;
}

// The fake writes its record a moment after the library has gone on; tests wait for it.
bool eventually(const std::function<bool()>& holds, double seconds = 5) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FakeUsbmuxdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(mux.start(&error)) << error;
    }
    FakeUsbmuxd mux;
};

TEST_F(FakeUsbmuxdTest, ListsAttachedDevicesAndAnnouncesAttachDetachAndPairing) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    ASSERT_TRUE(mux.addDevice({.udid = kOldPhone, .attached = false}));
    EXPECT_EQ(attachedUdids(), std::vector<std::string>{kPhone});

    Events events;
    ASSERT_EQ(idevice_event_subscribe(&Events::callback, &events), IDEVICE_E_SUCCESS);
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_ADD, kPhone)) << "a listener hears of attached devices";
    ASSERT_TRUE(mux.attach(kOldPhone));
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_ADD, kOldPhone));
    EXPECT_EQ(attachedUdids().size(), 2u);
    ASSERT_TRUE(mux.sendPaired(kOldPhone));
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_PAIRED, kOldPhone))
        << "an event type other than add and remove";
    ASSERT_TRUE(mux.detach(kPhone));
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_REMOVE, kPhone));
    EXPECT_EQ(attachedUdids(), std::vector<std::string>{kOldPhone});

    // The daemon going away removes every device; when it is back, the library listens again.
    events.clear();
    ASSERT_TRUE(mux.stopDaemon());
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_REMOVE, kOldPhone));
    EXPECT_TRUE(attachedUdids().empty());
    ASSERT_TRUE(mux.startDaemon());
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_ADD, kOldPhone));
    idevice_event_unsubscribe();

    std::vector<std::string> host = mux.hostRequests();
    EXPECT_TRUE(contains(host, "ListDevices"));
    EXPECT_TRUE(contains(host, "Listen"));
}

TEST_F(FakeUsbmuxdTest, UntrustedDeviceAnswersPendingUntilTrustedAndKeepsThePairRecord) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone, .trust = "pending"}));
    {
        Session s(kPhone);
        EXPECT_EQ(s.error, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    }
    EXPECT_FALSE(mux.device(kPhone).value("pair_record").toBool());
    ASSERT_TRUE(mux.setTrust(kPhone, "denied"));
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_USER_DENIED_PAIRING);

    ASSERT_TRUE(mux.setTrust(kPhone, "trusted"));
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_SUCCESS);
    EXPECT_TRUE(mux.device(kPhone).value("pair_record").toBool());
    EXPECT_TRUE(contains(mux.hostRequests(), "SavePairRecord " + kPhone));

    mux.clearLog();
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_SUCCESS);
    std::vector<std::string> log = mux.requests(kPhone);
    EXPECT_FALSE(contains(log, "lockdown Pair")) << "a kept pair record needs no second pairing";
    EXPECT_TRUE(contains(log, "lockdown StartSession"));

    // A device that forgot this computer refuses the old record's session.
    ASSERT_TRUE(mux.forgetPairing(kPhone));
    ASSERT_TRUE(mux.setTrust(kPhone, "pending"));
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
}

TEST_F(FakeUsbmuxdTest, SessionsSpeakTlsOneZeroBelowIosTenOnly) {
    struct Case {
        std::string udid, version, expected;
        bool validatesPair;
    };
    const std::vector<Case> cases = {
        {kOldPhone, "6.1.3", "TLSv1", true},
        {"1111111111111111111111111111111111111111", "9.3.5", "TLSv1", false},
        {kPhone, "10.3.1", "TLSv1.3", false},
        {"2222222222222222222222222222222222222222", "13.0", "TLSv1.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(mux.addDevice({.udid = c.udid, .productVersion = c.version}));
        Session s(c.udid);
        ASSERT_EQ(s.error, LOCKDOWN_E_SUCCESS);
        QJsonArray tls;
        ASSERT_TRUE(eventually([&] { return !(tls = mux.device(c.udid).value("tls").toArray()).isEmpty(); }));
        EXPECT_EQ(tls.last().toString().toStdString(), c.expected);
        EXPECT_EQ(contains(mux.requests(c.udid), "lockdown ValidatePair"), c.validatesPair);
    }
}

TEST_F(FakeUsbmuxdTest, ValuesAreTypedAsADeviceTypesThem) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone, .productVersion = "9.3", .name = "Anna's iPhone"}));
    ASSERT_TRUE(mux.setValue(kPhone, "ScreenWidth", QJsonValue(), "delete", "com.apple.mobile.iTunes"));
    ASSERT_TRUE(mux.setValue(kPhone, "ScreenScaleFactor", 3, "real", "com.apple.mobile.iTunes"));
    ASSERT_TRUE(mux.setValue(kPhone, "Locked", true, "bool"));
    Session s(kPhone);
    ASSERT_TRUE(s.ok());
    struct Case {
        const char *domain, *key;
        plist_type type;
        std::string text;
        double number;
    };
    const std::vector<Case> cases = {
        {nullptr, "ProductVersion", PLIST_STRING, "9.3", 0},
        {nullptr, "DeviceName", PLIST_STRING, "Anna's iPhone", 0},
        {nullptr, "ProductType", PLIST_STRING, "iPhone8,1", 0},
        {nullptr, "DeviceEnclosureColor", PLIST_STRING, "#e1e4e3", 0},
        {"com.apple.mobile.iTunes", "ScreenHeight", PLIST_UINT, "", 1334},
        {"com.apple.mobile.iTunes", "ScreenScaleFactor", PLIST_REAL, "", 3.0},
        {nullptr, "Locked", PLIST_BOOLEAN, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        plist_t value = nullptr;
        ASSERT_EQ(lockdownd_get_value(s.lockdown, c.domain, c.key, &value), LOCKDOWN_E_SUCCESS);
        ASSERT_EQ(plist_get_node_type(value), c.type);
        if (c.type == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(value, &text);
            EXPECT_EQ(std::string(text), c.text);
            free(text);
        } else if (c.type == PLIST_UINT) {
            uint64_t n = 0;
            plist_get_uint_val(value, &n);
            EXPECT_EQ(static_cast<double>(n), c.number);
        } else if (c.type == PLIST_REAL) {
            double d = 0;
            plist_get_real_val(value, &d);
            EXPECT_EQ(d, c.number);
        }
        plist_free(value);
    }
    plist_t missing = nullptr;
    EXPECT_EQ(lockdownd_get_value(s.lockdown, "com.apple.mobile.iTunes", "ScreenWidth", &missing),
              LOCKDOWN_E_MISSING_VALUE);
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(contains(mux.requests(kPhone), "lockdown GetValue com.apple.mobile.iTunes ScreenHeight"));
}

TEST_F(FakeUsbmuxdTest, ScreenshotsArePicturesOfTheTestsChoosing) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    std::string png = takeScreenshot(kPhone);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t*>(png.data() + 16)), 750u) << "the screen's width";

    ASSERT_TRUE(mux.setPicture(kPhone, "tiff", false, 64, 96));
    std::string tiff = takeScreenshot(kPhone);
    EXPECT_EQ(tiff.substr(0, 4), std::string("II*\0", 4));

    ASSERT_TRUE(mux.setPicture(kPhone, "png", true, 64, 96));
    std::string first = takeScreenshot(kPhone), second = takeScreenshot(kPhone);
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second) << "a moving picture changes with every capture";

    ASSERT_TRUE(mux.setPictureData(kPhone, QByteArray("not a picture")));
    EXPECT_EQ(takeScreenshot(kPhone), "not a picture");
    EXPECT_EQ(mux.device(kPhone).value("screenshots").toInt(), 5);

    std::vector<std::string> log = mux.requests(kPhone);
    EXPECT_TRUE(contains(log, "lockdown StartService com.apple.mobile.screenshotr"));
    EXPECT_EQ(countOf(log, "screenshotr ScreenShotRequest"), 5u);
}

TEST_F(FakeUsbmuxdTest, FailuresAreInjectedPerRequest) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    // The third capture fails with an error answer, then captures work again.
    ASSERT_TRUE(mux.fail({.service = "screenshotr", .request = "ScreenShotRequest", .skip = 2, .count = 1}));
    {
        Session s(kPhone);
        lockdownd_service_descriptor_t service = s.start("com.apple.mobile.screenshotr");
        screenshotr_client_t client = nullptr;
        ASSERT_EQ(screenshotr_client_new(s.device, service, &client), SCREENSHOTR_E_SUCCESS);
        std::vector<bool> results;
        for (int i = 0; i < 4; ++i) {
            char* data = nullptr;
            uint64_t size = 0;
            results.push_back(screenshotr_take_screenshot(client, &data, &size) == SCREENSHOTR_E_SUCCESS);
            free(data);
        }
        EXPECT_EQ(results, (std::vector<bool>{true, true, false, true}));
        screenshotr_client_free(client);
        lockdownd_service_descriptor_free(service);
    }

    struct Case {
        FakeUsbmuxd::Failure failure;
        const char* service;
        lockdownd_error_t expected;
    };
    const std::vector<Case> cases = {
        {{.service = "lockdown", .request = "StartService", .match = "afc", .mode = "refuse"},
         "com.apple.afc",
         LOCKDOWN_E_INVALID_SERVICE},
        {{.service = "lockdown", .request = "StartService", .mode = "error", .error = "ServiceLimit"},
         "com.apple.springboardservices",
         LOCKDOWN_E_SERVICE_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        ASSERT_TRUE(mux.clearFailures());
        ASSERT_TRUE(mux.fail(c.failure));
        Session s(kPhone);
        ASSERT_TRUE(s.ok());
        lockdownd_error_t result;
        EXPECT_EQ(s.start(c.service, &result), nullptr);
        EXPECT_EQ(result, c.expected);
    }

    // A closed connection: the screenshot service cannot even start its device link.
    ASSERT_TRUE(mux.clearFailures());
    ASSERT_TRUE(
        mux.fail({.service = "usbmuxd", .request = "Connect", .match = "screenshotr", .mode = "refuse"}));
    screenshotr_error_t error = SCREENSHOTR_E_SUCCESS;
    EXPECT_EQ(takeScreenshot(kPhone, &error), "");
    EXPECT_NE(error, SCREENSHOTR_E_SUCCESS);
    ASSERT_TRUE(mux.clearFailures());
    ASSERT_TRUE(mux.fail({.service = "lockdown", .request = "QueryType", .mode = "close"}));
    EXPECT_FALSE(Session(kPhone).ok());

    // A request that is never answered stays unanswered while the other end waits.
    ASSERT_TRUE(mux.clearFailures());
    ASSERT_TRUE(mux.fail({.service = "usbmuxd", .request = "ListDevices", .mode = "hang"}));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(mux.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string body =
        "<?xml version=\"1.0\"?><plist "
        "version=\"1.0\"><dict><key>MessageType</key><string>ListDevices</string>"
        "</dict></plist>";
    uint32_t header[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, 1};
    ASSERT_EQ(write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(fd);
}

}  // namespace
