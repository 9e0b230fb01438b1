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
#include <signal.h>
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
#include "tests/support/TestSupport.h"

namespace {

using zvtest::FakeUsbmuxd;

// Two forms of udid: 8 and 16 hex digits joined by a dash, and 40 hex digits without one.
const std::string kPhone = "00008030-001A2B3C4D5E6F70";
const std::string kOldPhone = "abcdef0123456789abcdef0123456789abcdef01";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

size_t countOf(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

// Asks the daemon afresh on each call. A failing call gives the same empty list as no devices, so
// a stopped daemon and an empty one look alike here.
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
    // Guards seen, which the library's thread fills while the test thread reads it.
    std::mutex mutex;
    std::condition_variable changed;
    // Event type and udid, in the order of arrival.
    std::vector<std::pair<int, std::string>> seen;

    // Static because the library takes a plain function pointer. The Events object comes back
    // through self, so it has to outlive the subscription. The udid is copied into a string before
    // the callback returns.
    static void callback(const idevice_event_t* event, void* self) {
        auto* events = static_cast<Events*>(self);
        std::lock_guard lk(events->mutex);
        events->seen.emplace_back(event->event, event->udid);
        events->changed.notify_all();
    }
    // Searches everything collected since the last clear(), so an event that came before the call
    // counts as well. To wait for a second event of the same type and device, call clear() before
    // causing it.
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
    // Starts as a failure, so that a device that cannot be opened never reads as a successful
    // handshake.
    lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;

    explicit Session(const std::string& udid) {
        if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) return;
        // Pairs with the device where needed and opens the session. The result is kept because
        // several tests check the exact reason of a refusal.
        error = lockdownd_client_new_with_handshake(device, &lockdown, "zvtest");
    }
    ~Session() {
        if (lockdown) lockdownd_client_free(lockdown);
        if (device) idevice_free(device);
    }
    bool ok() const { return lockdown != nullptr; }
    // The caller frees the descriptor. A refusal gives null, and the reason goes to result when
    // one is asked for.
    lockdownd_service_descriptor_t start(const char* service, lockdownd_error_t* result = nullptr) {
        lockdownd_service_descriptor_t descriptor = nullptr;
        lockdownd_error_t e = lockdownd_start_service(lockdown, service, &descriptor);
        if (result) *result = e;
        return e == LOCKDOWN_E_SUCCESS ? descriptor : nullptr;
    }
};

// Goes through the whole chain for one picture: session, service, client, capture. An empty string
// stands for a failure at any of these steps. error is written only once a session exists, so
// callers preset it.
std::string takeScreenshot(const std::string& udid, screenshotr_error_t* error = nullptr) {
    Session s(udid);
    if (!s.ok()) return "";
    lockdownd_service_descriptor_t service = s.start("com.apple.mobile.screenshotr");
    screenshotr_client_t client = nullptr;
    std::string picture;
    // When the service was refused the descriptor is null, and the failure shows up in the result
    // of this call.
    screenshotr_error_t e = screenshotr_client_new(s.device, service, &client);
    if (e == SCREENSHOTR_E_SUCCESS) {
        char* data = nullptr;
        uint64_t size = 0;
        e = screenshotr_take_screenshot(client, &data, &size);
        // Pictures hold zero bytes, so the length comes from size and not from a terminator.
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

// A service client of one kind, made over a handshaked session and freed with it.
template <typename Client, typename New, typename Free>
struct Service {
    // Declared first and so destroyed last: the destructor body frees the client and the
    // descriptor while the device and the lockdown session still exist.
    Session session;
    lockdownd_service_descriptor_t descriptor = nullptr;
    Client client = nullptr;
    Free freeClient;

    Service(const std::string& udid, const char* name, New make, Free release)
        : session(udid), freeClient(release) {
        if (!session.ok()) return;
        descriptor = session.start(name);
        // Each of these libraries' error enums has 0 for success, which lets one comparison serve
        // them all. After a failure the client is set back to null, so that the destructor does
        // not free it.
        if (descriptor && make(session.device, descriptor, &client) != 0) client = nullptr;
    }
    ~Service() {
        if (client) freeClient(client);
        if (descriptor) lockdownd_service_descriptor_free(descriptor);
    }
};

// The pointer itself is never null; it is its client that tells whether the service could be
// reached.
auto afcService(const std::string& udid) {
    return std::make_unique<Service<afc_client_t, decltype(&afc_client_new), decltype(&afc_client_free)>>(
        udid, "com.apple.afc", &afc_client_new, &afc_client_free);
}

// Creates or replaces the file with these bytes. True means that it was opened, written in full
// and closed.
bool afcWrite(afc_client_t afc, const std::string& path, const std::string& bytes) {
    uint64_t handle = 0;
    if (afc_file_open(afc, path.c_str(), AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS) return false;
    uint32_t written = 0;
    // A short write is reported as success by the library, so the number of bytes is compared too.
    bool ok = afc_file_write(afc, handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written) ==
                  AFC_E_SUCCESS &&
              written == bytes.size();
    // The close stands before ok in the condition: the other way round, a failed write would skip
    // it and leave the handle open on the device.
    return afc_file_close(afc, handle) == AFC_E_SUCCESS && ok;
}

// Returns an empty string for a null dictionary, a missing key and a value that is not a string
// alike, so callers can ask for a key without checking first. The library's copy of the text is
// freed here.
std::string plistString(plist_t dict, const char* key) {
    plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// GoogleTest builds a new fixture for each test, so devices, injected failures and logs do not
// carry over from one test to the next. When the daemon does not start, the fatal failure in
// SetUp() keeps the test body from running.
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
    // Known to the fake but not plugged in, so it must be missing from the list until attach() is
    // called.
    ASSERT_TRUE(mux.addDevice({.udid = kOldPhone, .attached = false}));
    EXPECT_EQ(attachedUdids(), std::vector<std::string>{kPhone});

    Events events;
    ASSERT_EQ(idevice_event_subscribe(&Events::callback, &events), IDEVICE_E_SUCCESS);
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_ADD, kPhone)) << "a listener hears of attached devices";
    ASSERT_TRUE(mux.attach(kOldPhone));
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_ADD, kOldPhone));
    // Only the number is compared, which leaves the order of the two devices open.
    EXPECT_EQ(attachedUdids().size(), 2u);
    ASSERT_TRUE(mux.sendPaired(kOldPhone));
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_PAIRED, kOldPhone))
        << "an event type other than add and remove";
    ASSERT_TRUE(mux.detach(kPhone));
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_REMOVE, kPhone));
    EXPECT_EQ(attachedUdids(), std::vector<std::string>{kOldPhone});

    // Quick unplug and replug: the removals and additions arrive back to back, in order.
    events.clear();
    // Three rounds of remove and add make six events. The clear() before it drops the earlier add
    // and remove events, which would otherwise count towards the six.
    ASSERT_TRUE(mux.replug(kOldPhone, 3));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(events.mutex);
        return events.seen.size() >= 6;
    }));
    {
        std::lock_guard lk(events.mutex);
        std::vector<std::pair<int, std::string>> pairs;
        for (int i = 0; i < 3; ++i) {
            pairs.emplace_back(IDEVICE_DEVICE_REMOVE, kOldPhone);
            pairs.emplace_back(IDEVICE_DEVICE_ADD, kOldPhone);
        }
        // Comparing the whole list catches a swapped, doubled or additional event, which waitFor()
        // would let pass.
        EXPECT_EQ(events.seen, pairs);
    }
    EXPECT_EQ(attachedUdids(), std::vector<std::string>{kOldPhone});

    // The daemon going away removes every device; when it is back, the library listens again.
    events.clear();
    // The device is not detached by the test here; the library itself reports it as removed when
    // it loses the daemon.
    ASSERT_TRUE(mux.stopDaemon());
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_REMOVE, kOldPhone));
    EXPECT_TRUE(attachedUdids().empty());
    ASSERT_TRUE(mux.startDaemon());
    // No new subscription is made: the one from the start of the test has to find the daemon
    // again.
    EXPECT_TRUE(events.waitFor(IDEVICE_DEVICE_ADD, kOldPhone));
    // Must come before events goes out of scope, because the library's thread holds a pointer to
    // it.
    idevice_event_unsubscribe();

    std::vector<std::string> host = mux.hostRequests();
    EXPECT_TRUE(contains(host, "ListDevices"));
    EXPECT_TRUE(contains(host, "Listen"));
}

TEST_F(FakeUsbmuxdTest, UntrustedDeviceAnswersPendingUntilTrustedAndKeepsThePairRecord) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone, .trust = "pending"}));
    {
        Session s(kPhone);
        // The library's handshake tries to pair, and the unanswered trust dialog comes back as
        // this error. The scope ends the session before the trust changes.
        EXPECT_EQ(s.error, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    }
    EXPECT_FALSE(mux.device(kPhone).value("pair_record").toBool());
    ASSERT_TRUE(mux.setTrust(kPhone, "denied"));
    // The temporary session lives until the end of the statement, so its error is read before the
    // handles are freed.
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_USER_DENIED_PAIRING);

    ASSERT_TRUE(mux.setTrust(kPhone, "trusted"));
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_SUCCESS);
    // The record appears with the first trusted handshake; while the dialog was pending there was
    // none.
    EXPECT_TRUE(mux.device(kPhone).value("pair_record").toBool());
    EXPECT_TRUE(contains(mux.hostRequests(), "SavePairRecord " + kPhone));

    // Empties the log, so that the checks below see only the second session. The first one did
    // pair, and its request would fail the check for "lockdown Pair".
    mux.clearLog();
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_SUCCESS);
    std::vector<std::string> log = mux.requests(kPhone);
    EXPECT_FALSE(contains(log, "lockdown Pair")) << "a kept pair record needs no second pairing";
    EXPECT_TRUE(contains(log, "lockdown StartSession"));

    // A device that forgot this computer refuses the old record's session.
    ASSERT_TRUE(mux.forgetPairing(kPhone));
    // With the trust back at pending, this error shows that the old record no longer opened a
    // session and that the library tried to pair anew. Had the device stayed trusted, the new
    // pairing would have succeeded and hidden the refusal.
    ASSERT_TRUE(mux.setTrust(kPhone, "pending"));
    EXPECT_EQ(Session(kPhone).error, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
}

TEST_F(FakeUsbmuxdTest, SessionsSpeakTlsOneZeroBelowIosTenOnly) {
    struct Case {
        std::string udid, version, expected;
        bool validatesPair;
    };
    // The two versions below 10 expect TLSv1 and the two from 10 on expect TLSv1.3. ValidatePair
    // is expected for 6.1.3 only, so 9.3.5 shows that the two limits are not the same.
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
        // The condition stores the list in tls on each try, so after success the lines below use
        // the same reading that ended the wait.
        ASSERT_TRUE(eventually([&] { return !(tls = mux.device(c.udid).value("tls").toArray()).isEmpty(); }));
        EXPECT_EQ(tls.last().toString().toStdString(), c.expected);
        // Checked in both directions: the request must be there for the old version and absent for
        // the others.
        EXPECT_EQ(contains(mux.requests(c.udid), "lockdown ValidatePair"), c.validatesPair);
    }
}

TEST_F(FakeUsbmuxdTest, ValuesAreTypedAsADeviceTypesThem) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone, .productVersion = "9.3", .name = "Anna's iPhone"}));
    // Takes away a value that the device would otherwise report, for the missing-value check at
    // the end of the test.
    ASSERT_TRUE(mux.setValue(kPhone, "ScreenWidth", QJsonValue(), "delete", "com.apple.mobile.iTunes"));
    // A whole number on purpose: the type argument, not the look of the number, has to decide that
    // it arrives as a real.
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
    // A null domain asks for the device's general values. Text rows fill text and leave number at
    // 0, numeric rows the other way round.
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
        // Checked before the value is read, since each getter below fits one node type only.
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
        // lockdownd_get_value hands over ownership of the node, so every round frees its own.
        plist_free(value);
    }
    plist_t missing = nullptr;
    // A removed key has to come back as an error with no node, not as an empty or zero value.
    EXPECT_EQ(lockdownd_get_value(s.lockdown, "com.apple.mobile.iTunes", "ScreenWidth", &missing),
              LOCKDOWN_E_MISSING_VALUE);
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(contains(mux.requests(kPhone), "lockdown GetValue com.apple.mobile.iTunes ScreenHeight"));
}

TEST_F(FakeUsbmuxdTest, ScreenshotsArePicturesOfTheTestsChoosing) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    // As on a device, the screenshot service starts only once a developer disk image is mounted.
    screenshotr_error_t refused = SCREENSHOTR_E_SUCCESS;
    // Nothing is mounted yet. refused begins as success, so the next check fails if the call never
    // reported a result.
    EXPECT_EQ(takeScreenshot(kPhone, &refused), "");
    EXPECT_NE(refused, SCREENSHOTR_E_SUCCESS);
    ASSERT_TRUE(mux.setMounter(kPhone, true));
    std::string png = takeScreenshot(kPhone);
    // A PNG's width and height end at byte 24, so this makes the read below stay inside the data.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The width follows the 8-byte signature and the 4-byte length and 4-byte type of the first
    // chunk, hence offset 16. PNG stores it with the high byte first, so ntohl turns it into host
    // order.
    EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t*>(png.data() + 16)), 750u) << "the screen's width";

    ASSERT_TRUE(mux.setPicture(kPhone, "tiff", false, 64, 96));
    std::string tiff = takeScreenshot(kPhone);
    // The explicit length keeps the zero byte that belongs to the signature; without it the string
    // would end after three characters.
    EXPECT_EQ(tiff.substr(0, 4), std::string("II*\0", 4));

    ASSERT_TRUE(mux.setPicture(kPhone, "png", true, 64, 96));
    std::string first = takeScreenshot(kPhone), second = takeScreenshot(kPhone);
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second) << "a moving picture changes with every capture";

    ASSERT_TRUE(mux.setPictureData(kPhone, QByteArray("not a picture")));
    // The bytes pass through unchanged, so a test can also hand the application data that is no
    // image.
    EXPECT_EQ(takeScreenshot(kPhone), "not a picture");
    // One PNG, one TIFF, two moving pictures and the text make five. The refused attempt at the
    // start is not counted.
    EXPECT_EQ(mux.device(kPhone).value("screenshots").toInt(), 5);
    {  // From iOS 17 on there is no screenshot service through lockdown, mounted or not.
        ASSERT_TRUE(mux.addDevice({.udid = kOldPhone, .productVersion = "17.0", .mounted = true}));
        Session s(kOldPhone);
        lockdownd_error_t result;
        // The device is added as mounted, so the refusal comes from its version and not from a
        // missing disk image.
        EXPECT_EQ(s.start("com.apple.mobile.screenshotr", &result), nullptr);
        EXPECT_EQ(result, LOCKDOWN_E_INVALID_SERVICE);
    }

    std::vector<std::string> log = mux.requests(kPhone);
    EXPECT_TRUE(contains(log, "lockdown StartService com.apple.mobile.screenshotr"));
    EXPECT_EQ(countOf(log, "screenshotr ScreenShotRequest"), 5u);

    // Pulling the device out breaks a screenshot connection that is open. The library writes TLS
    // records with plain write(), so a process that does not ignore SIGPIPE dies of the next
    // request on it.
    signal(SIGPIPE, SIG_IGN);
    // Held open by hand, because takeScreenshot() makes a new connection for each picture and
    // could not show one breaking midway.
    Session s(kPhone);
    lockdownd_service_descriptor_t service = s.start("com.apple.mobile.screenshotr");
    screenshotr_client_t client = nullptr;
    ASSERT_EQ(screenshotr_client_new(s.device, service, &client), SCREENSHOTR_E_SUCCESS);
    auto capture = [&] {
        char* data = nullptr;
        uint64_t size = 0;
        screenshotr_error_t e = screenshotr_take_screenshot(client, &data, &size);
        free(data);
        return e;
    };
    // Shows that the connection works before the device goes, so the failure after it can only
    // come from the detach.
    EXPECT_EQ(capture(), SCREENSHOTR_E_SUCCESS);
    ASSERT_TRUE(mux.detach(kPhone, true));
    EXPECT_NE(capture(), SCREENSHOTR_E_SUCCESS);
    screenshotr_client_free(client);
    lockdownd_service_descriptor_free(service);
}

TEST_F(FakeUsbmuxdTest, FailuresAreInjectedPerRequest) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone, .mounted = true}));
    // The third capture fails with an error answer, then captures work again.
    ASSERT_TRUE(mux.fail({.service = "screenshotr", .request = "ScreenShotRequest", .skip = 2, .count = 1}));
    {
        Session s(kPhone);
        lockdownd_service_descriptor_t service = s.start("com.apple.mobile.screenshotr");
        screenshotr_client_t client = nullptr;
        ASSERT_EQ(screenshotr_client_new(s.device, service, &client), SCREENSHOTR_E_SUCCESS);
        std::vector<bool> results;
        // All four captures use one connection, so the third failure must be an error answer that
        // leaves the connection usable.
        for (int i = 0; i < 4; ++i) {
            char* data = nullptr;
            uint64_t size = 0;
            results.push_back(screenshotr_take_screenshot(client, &data, &size) == SCREENSHOTR_E_SUCCESS);
            free(data);
        }
        // skip = 2 lets the first two captures through, count = 1 fails the third, and the fourth
        // finds the failure used up.
        EXPECT_EQ(results, (std::vector<bool>{true, true, false, true}));
        screenshotr_client_free(client);
        lockdownd_service_descriptor_free(service);
    }

    struct Case {
        FakeUsbmuxd::Failure failure;
        const char* service;
        lockdownd_error_t expected;
    };
    // The first row refuses only StartService requests that match "afc". The second has no match
    // and answers with an error name of its own, which the library turns into its matching code.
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
        // Drops the failure of the row before, so that each row is judged by its own.
        ASSERT_TRUE(mux.clearFailures());
        ASSERT_TRUE(mux.fail(c.failure));
        Session s(kPhone);
        // The injected failures concern StartService only, so the handshake still has to succeed.
        ASSERT_TRUE(s.ok());
        lockdownd_error_t result;
        EXPECT_EQ(s.start(c.service, &result), nullptr);
        EXPECT_EQ(result, c.expected);
    }

    // A closed connection: the screenshot service cannot even start its device link.
    ASSERT_TRUE(mux.clearFailures());
    // Only the connection to the screenshot port is refused. Lockdown still answers and starts the
    // service, so the error arises later, when the client connects.
    ASSERT_TRUE(
        mux.fail({.service = "usbmuxd", .request = "Connect", .match = "screenshotr", .mode = "refuse"}));
    screenshotr_error_t error = SCREENSHOTR_E_SUCCESS;
    EXPECT_EQ(takeScreenshot(kPhone, &error), "");
    EXPECT_NE(error, SCREENSHOTR_E_SUCCESS);
    ASSERT_TRUE(mux.clearFailures());
    // The library's handshake asks QueryType first, so closing the connection there leaves no
    // session at all.
    ASSERT_TRUE(mux.fail({.service = "lockdown", .request = "QueryType", .mode = "close"}));
    EXPECT_FALSE(Session(kPhone).ok());

    // A request that is never answered stays unanswered while the other end waits.
    ASSERT_TRUE(mux.clearFailures());
    ASSERT_TRUE(mux.fail({.service = "usbmuxd", .request = "ListDevices", .mode = "hang"}));
    // Speaks to the daemon over a plain socket, where poll() can bound the wait; a library call
    // would sit in its own read for an answer that never comes.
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
    // The first word is the length of the whole message, so it counts the 16 bytes of this header
    // as well as the body.
    uint32_t header[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, 1};
    ASSERT_EQ(write(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    pollfd p{fd, POLLIN, 0};
    // 0 means that the 300 ms passed with nothing to read. A closed connection would also make the
    // socket readable and give 1, so this tells a hang from a close.
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(fd);
}

TEST_F(FakeUsbmuxdTest, DiskImagesArriveByUploadOrThroughAfcAndMountsAreRecorded) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone, .productVersion = "10.3.1"}));
    ASSERT_TRUE(mux.addDevice({.udid = kOldPhone, .productVersion = "6.1.3"}));
    const std::string image(200000, 'i'), signature(128, 's');
    const char* mountPath = "/private/var/mobile/Media/PublicStaging/staging.dimage";
    using Mounter = Service<mobile_image_mounter_client_t, decltype(&mobile_image_mounter_new),
                            decltype(&mobile_image_mounter_free)>;
    // Opens a mounter connection of its own for each attempt and returns the device's answer as
    // one word, so that successes and refusals can be compared alike.
    auto mount = [&](const std::string& udid) {
        Mounter m(udid, "com.apple.mobile.mobile_image_mounter", &mobile_image_mounter_new,
                  &mobile_image_mounter_free);
        plist_t result = nullptr;
        mobile_image_mounter_mount_image(m.client, mountPath, signature.data(),
                                         static_cast<uint16_t>(signature.size()), "Developer", &result);
        // An absent key adds nothing: an answer with only Status "Complete" gives "Complete", and
        // one with only Error "DeviceLocked" gives "DeviceLocked".
        std::string answer = plistString(result, "Status") + plistString(result, "Error");
        plist_free(result);
        return answer;
    };
    EXPECT_EQ(mount(kPhone), "ImageMountFailed") << "nothing was uploaded";

    {  // iOS 7 and later: the mounter's own upload command.
        // The braces close this connection before mount() opens the next one.
        Mounter m(kPhone, "com.apple.mobile.mobile_image_mounter", &mobile_image_mounter_new,
                  &mobile_image_mounter_free);
        ASSERT_NE(m.client, nullptr);
        size_t offset = 0;
        // The library calls this for each piece: it copies what fits in the buffer, moves the
        // offset on and returns the number of bytes. With a buffer of 65536 bytes, the 200000
        // would go as three full pieces and one of 3392.
        auto feed = [](void* buffer, size_t length, void* data) -> ssize_t {
            auto* state = static_cast<std::pair<const std::string*, size_t*>*>(data);
            size_t n = std::min(length, state->first->size() - *state->second);
            memcpy(buffer, state->first->data() + *state->second, n);
            *state->second += n;
            return static_cast<ssize_t>(n);
        };
        // A lambda passed as a C callback cannot capture, so the image and the offset travel
        // through the user pointer.
        std::pair<const std::string*, size_t*> state{&image, &offset};
        EXPECT_EQ(mobile_image_mounter_upload_image(m.client, "Developer", image.size(), signature.data(),
                                                    static_cast<uint16_t>(signature.size()), feed, &state),
                  MOBILE_IMAGE_MOUNTER_E_SUCCESS);
    }
    EXPECT_EQ(mount(kPhone), "Complete");
    QJsonObject record = mux.device(kPhone);
    ASSERT_EQ(record.value("uploads").toArray().size(), 1);
    QJsonObject upload = record.value("uploads").toArray().at(0).toObject();
    EXPECT_EQ(upload.value("size").toInt(), 200000);
    // The record holds the signature in hex, so its 128 bytes appear as 256 digits.
    EXPECT_EQ(upload.value("signature").toString(), QString(QByteArray::fromStdString(signature).toHex()));
    // Two mounts were tried by now; the one that failed for want of an image is not in the record.
    ASSERT_EQ(record.value("mounts").toArray().size(), 1);
    EXPECT_EQ(record.value("mounts").toArray().at(0).toObject().value("path").toString(), mountPath);

    {  // Before iOS 7: the image goes through AFC to the staging folder.
        auto afc = afcService(kOldPhone);
        ASSERT_NE(afc->client, nullptr);
        EXPECT_EQ(afc_make_directory(afc->client, "PublicStaging"), AFC_E_SUCCESS);
        // AFC paths start at the device's Media folder, so this is the same file that mountPath
        // names in full.
        EXPECT_TRUE(afcWrite(afc->client, "PublicStaging/staging.dimage", image));
    }
    // Reads the file from the host's side, so the check does not depend on AFC reading back what
    // it wrote.
    EXPECT_EQ(zvtest::readFile(mux.afcPath(kOldPhone, "PublicStaging/staging.dimage")), image);
    EXPECT_EQ(mount(kOldPhone), "Complete");
    EXPECT_TRUE(mux.device(kOldPhone).value("mounted").toBool());

    // A locked device refuses until it is unlocked.
    ASSERT_TRUE(mux.setLocked(kPhone, true));
    // The lock is reported ahead of the missing image: the same call gives "ImageMountFailed" once
    // the device is unlocked.
    EXPECT_EQ(mount(kPhone), "DeviceLocked");
    ASSERT_TRUE(mux.setLocked(kPhone, false));
    EXPECT_EQ(mount(kPhone), "ImageMountFailed") << "the staged image was used up";
    // From here on this device refuses with the error named by the test, although its earlier
    // mount succeeded.
    ASSERT_TRUE(mux.setMounter(kOldPhone, false, "ImageMountFailed"));
    EXPECT_EQ(mount(kOldPhone), "ImageMountFailed");
    std::vector<std::string> log = mux.requests(kOldPhone);
    // The 3 is the value of AFC_FOPEN_WRONLY, the mode with which afcWrite() opens the file.
    EXPECT_TRUE(contains(log, "afc FileOpen PublicStaging/staging.dimage 3"));
    EXPECT_TRUE(contains(log, std::string("mobile_image_mounter MountImage ") + mountPath + " Developer"));
}

TEST_F(FakeUsbmuxdTest, AfcIsARealFolderPerDeviceThatNoPathLeaves) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    auto afc = afcService(kPhone);
    ASSERT_NE(afc->client, nullptr);
    // A directory in spite of its name: the package file is put inside it under the bundle
    // identifier.
    EXPECT_EQ(afc_make_directory(afc->client, "/tmp/pkg/app.ipa"), AFC_E_SUCCESS);
    EXPECT_TRUE(afcWrite(afc->client, "/tmp/pkg/app.ipa/com.example.app", "archive"));
    // Steps above the top are dropped, so the file lands in the device's own folder as escape.txt,
    // where the second check below finds it.
    EXPECT_TRUE(afcWrite(afc->client, "../../../escape.txt", "kept inside"));
    EXPECT_EQ(zvtest::readFile(mux.afcPath(kPhone, "/tmp/pkg/app.ipa/com.example.app")), "archive");
    EXPECT_EQ(zvtest::readFile(mux.afcPath(kPhone, "escape.txt")), "kept inside");

    char** info = nullptr;
    ASSERT_EQ(afc_get_file_info(afc->client, "/tmp/pkg/app.ipa", &info), AFC_E_SUCCESS);
    std::vector<std::string> fields;
    // The library returns keys and values as one flat list with a null pointer at its end, so
    // S_IFDIR is found among the values.
    for (char** f = info; f && *f; ++f) fields.push_back(*f);
    afc_dictionary_free(info);
    EXPECT_TRUE(contains(fields, "S_IFDIR"));
    EXPECT_EQ(afc_get_file_info(afc->client, "/nothing/here", &info), AFC_E_OBJECT_NOT_FOUND);

    uint64_t handle = 0;
    ASSERT_EQ(afc_file_open(afc->client, "/tmp/pkg/app.ipa/com.example.app", AFC_FOPEN_RDONLY, &handle),
              AFC_E_SUCCESS);
    char buffer[16] = {};
    uint32_t read = 0;
    EXPECT_EQ(afc_file_read(afc->client, handle, buffer, sizeof buffer, &read), AFC_E_SUCCESS);
    // Built from the number of bytes read: the file has 7 and the buffer 16.
    EXPECT_EQ(std::string(buffer, read), "archive");
    afc_file_close(afc->client, handle);
}

TEST_F(FakeUsbmuxdTest, SpringboardAnswersTheIconStateAndIconsOfTheTestsChoosing) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    using Springboard =
        Service<sbservices_client_t, decltype(&sbservices_client_new), decltype(&sbservices_client_free)>;
    // Uses a new connection for each question. pages becomes 0 for an empty list and also for an
    // answer that is no list, so the tests check the returned error as well.
    auto iconState = [&](size_t* pages) {
        Springboard sb(kPhone, "com.apple.springboardservices", &sbservices_client_new,
                       &sbservices_client_free);
        plist_t state = nullptr;
        sbservices_error_t e = sbservices_get_icon_state(sb.client, &state, "2");
        *pages = state && plist_get_node_type(state) == PLIST_ARRAY ? plist_array_get_size(state) : 0;
        plist_free(state);
        return e;
    };
    size_t pages = 0;
    EXPECT_EQ(iconState(&pages), SBSERVICES_E_SUCCESS);
    EXPECT_EQ(pages, 2u) << "a dock and a home-screen page by default";
    // An empty list has to stay empty and not fall back to the default pages.
    ASSERT_TRUE(mux.setIconState(kPhone, QJsonArray{}));
    EXPECT_EQ(iconState(&pages), SBSERVICES_E_SUCCESS);
    EXPECT_EQ(pages, 0u);

    // The eight signature bytes of a PNG followed by plain text: enough to recognise the icon, as
    // nothing here decodes it.
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + "icon";
    ASSERT_TRUE(mux.setIcon(kPhone, "com.example.notes", png));
    Springboard sb(kPhone, "com.apple.springboardservices", &sbservices_client_new, &sbservices_client_free);
    struct Case {
        const char* bundle;
        std::string expected;
    };
    for (const Case& c : {Case{"com.example.notes", png.toStdString()}, Case{"com.example.none", ""}}) {
        char* data = nullptr;
        uint64_t size = 0;
        // A bundle without an icon is still a successful answer; only its data is empty.
        EXPECT_EQ(sbservices_get_icon_pngdata(sb.client, c.bundle, &data, &size), SBSERVICES_E_SUCCESS);
        // The data pointer may be null for an empty icon, and a std::string must not be built from
        // a null pointer.
        EXPECT_EQ(std::string(data ? data : "", size), c.expected) << c.bundle;
        free(data);
    }
    EXPECT_TRUE(contains(mux.requests(kPhone), "springboardservices getIconPNGData com.example.notes"));
}

// Statuses of an installation request as the library's callback sees them.
struct Statuses {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;  // "Status 30", "Complete", "error PackageInspectionFailed"
    bool done = false;

    static void callback(plist_t command, plist_t status, void* self) {
        auto* s = static_cast<Statuses*>(self);
        // An error outranks the other fields: a status carrying both an error and a name is
        // recorded as the error alone.
        std::string error = plistString(status, "Error"), name = plistString(status, "Status");
        // Stays at -1 when the status has no percentage, which tells a bare name from a real 0.
        // "CreatingStagingDirectory" with 20 becomes "CreatingStagingDirectory 20", and "Complete"
        // alone stays as it is.
        int percent = -1;
        instproxy_status_get_percent_complete(status, &percent);
        std::lock_guard lk(s->mutex);
        if (!error.empty())
            s->seen.push_back("error " + error);
        else if (percent >= 0)
            s->seen.push_back(name + " " + std::to_string(percent));
        else
            s->seen.push_back(name);
        // libimobiledevice 1.3.0 stops reading a request's statuses at one without a name.
        s->done = !error.empty() || name == "Complete" || name.empty();
        s->changed.notify_all();
    }
    // Returns after the last status or after 20 seconds. A timeout raises no error of its own; it
    // shows as a list without its final entry in the caller's comparison.
    std::vector<std::string> wait() {
        std::unique_lock lk(mutex);
        changed.wait_for(lk, std::chrono::seconds(20), [&] { return done; });
        return seen;
    }
};

TEST_F(FakeUsbmuxdTest, InstallationsReportProgressThenCompleteOrTheErrorOfTheTestsChoosing) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    {
        auto afc = afcService(kPhone);
        ASSERT_EQ(afc_make_directory(afc->client, "/tmp/app.ipa"), AFC_E_SUCCESS);
        ASSERT_TRUE(afcWrite(afc->client, "/tmp/app.ipa/com.example.app", "archive"));
    }
    using Proxy =
        Service<instproxy_client_t, decltype(&instproxy_client_new), decltype(&instproxy_client_free)>;
    // Makes one request on a connection of its own and returns the statuses in order. With a
    // callback the library returns at once and reports from a thread, hence the wait below.
    auto run = [&](bool install, const char* target) {
        Proxy proxy(kPhone, "com.apple.mobile.installation_proxy", &instproxy_client_new,
                    &instproxy_client_free);
        Statuses statuses;
        plist_t options = instproxy_client_options_new();
        // The null pointer ends the list of key and value arguments.
        instproxy_client_options_add(options, "CFBundleIdentifier", "com.example.app", nullptr);
        if (install)
            instproxy_install(proxy.client, target, options, &Statuses::callback, &statuses);
        else
            instproxy_uninstall(proxy.client, target, nullptr, &Statuses::callback, &statuses);
        instproxy_client_options_free(options);
        std::vector<std::string> seen = statuses.wait();
        return seen;
    };
    // Each number is one progress report; the fake supplies the step names, and "Complete" follows
    // by itself.
    ASSERT_TRUE(mux.setInstall(kPhone, {20, 60}));
    EXPECT_EQ(run(true, "/tmp/app.ipa/com.example.app"),
              (std::vector<std::string>{"CreatingStagingDirectory 20", "ExtractingPackage 60", "Complete"}));
    // No such file was written through AFC, so the request fails before any progress is reported.
    EXPECT_EQ(run(true, "/tmp/missing.ipa/com.example.app"),
              (std::vector<std::string>{"error PackageInspectionFailed"}));
    // The 1 places the error after the first progress report: 20 is seen, 60 is not.
    ASSERT_TRUE(mux.setInstall(kPhone, {20, 60}, "APIInternalError", "no room", 1));
    EXPECT_EQ(run(true, "/tmp/app.ipa/com.example.app"),
              (std::vector<std::string>{"CreatingStagingDirectory 20", "error APIInternalError"}));
    // Some iOS versions send a dictionary with neither status nor error before Complete (where
    // the library we build with stops reading).
    ASSERT_TRUE(mux.setInstall(kPhone, {20}, "", "", -1, true));
    std::vector<std::string> withBundle = run(true, "/tmp/app.ipa/com.example.app");
    // Only the first two entries are compared, as it depends on the library whether "Complete" is
    // still read after the nameless status.
    ASSERT_GE(withBundle.size(), 2u);
    // The dictionary without status, error or percentage is recorded as an empty string.
    EXPECT_EQ(std::vector<std::string>(withBundle.begin(), withBundle.begin() + 2),
              (std::vector<std::string>{"CreatingStagingDirectory 20", ""}));
    ASSERT_TRUE(mux.setInstall(kPhone, {50}));
    EXPECT_EQ(run(false, "com.example.app"),
              (std::vector<std::string>{"RemovingApplication 50", "Complete"}));

    QJsonObject record = mux.device(kPhone);
    // Entry 0 is the first run, the one that reached "Complete".
    QJsonObject first = record.value("installs").toArray().at(0).toObject();
    EXPECT_EQ(first.value("path").toString(), "/tmp/app.ipa/com.example.app");
    EXPECT_EQ(first.value("options").toObject().value("CFBundleIdentifier").toString(), "com.example.app");
    EXPECT_EQ(record.value("uninstalls").toArray(), QJsonArray{"com.example.app"});
}

TEST_F(FakeUsbmuxdTest, PowerRequestsGoThroughEitherDiagnosticsNameAndShutdownDetaches) {
    ASSERT_TRUE(mux.addDevice({.udid = kPhone}));
    using Relay = Service<diagnostics_relay_client_t, decltype(&diagnostics_relay_client_new),
                          decltype(&diagnostics_relay_client_free)>;
    {
        // The first name works by default, and the request through it is the first entry in the
        // power record below.
        Relay relay(kPhone, "com.apple.mobile.diagnostics_relay", &diagnostics_relay_client_new,
                    &diagnostics_relay_client_free);
        EXPECT_EQ(diagnostics_relay_sleep(relay.client), DIAGNOSTICS_RELAY_E_SUCCESS);
        diagnostics_relay_goodbye(relay.client);
    }
    // Switches off this name only, so the other one has to carry the shutdown.
    ASSERT_TRUE(mux.setService(kPhone, "com.apple.mobile.diagnostics_relay", false, false));
    {
        Session s(kPhone);
        lockdownd_error_t result;
        EXPECT_EQ(s.start("com.apple.mobile.diagnostics_relay", &result), nullptr);
        EXPECT_EQ(result, LOCKDOWN_E_INVALID_SERVICE);
    }
    {
        Relay relay(kPhone, "com.apple.iosdiagnostics.relay", &diagnostics_relay_client_new,
                    &diagnostics_relay_client_free);
        EXPECT_EQ(diagnostics_relay_shutdown(relay.client, DIAGNOSTICS_RELAY_ACTION_FLAG_WAIT_FOR_DISCONNECT),
                  DIAGNOSTICS_RELAY_E_SUCCESS);
        diagnostics_relay_goodbye(relay.client);
    }
    // The device leaves the list a little after the answer to the request, so the check is
    // repeated for a while.
    EXPECT_TRUE(eventually([] { return attachedUdids().empty(); })) << "a device that shuts down goes away";
    // The fake keeps the record of a detached device, so it can still be read here.
    QJsonArray power = mux.device(kPhone).value("power").toArray();
    // Both requests are in one list in the order they were made, although they came through
    // different service names.
    ASSERT_EQ(power.size(), 2);
    EXPECT_EQ(power.at(0).toObject().value("request").toString(), "Sleep");
    EXPECT_EQ(power.at(1).toObject().value("request").toString(), "Shutdown");
    EXPECT_EQ(power.at(1).toObject().value("service").toString(), "com.apple.iosdiagnostics.relay");
    EXPECT_TRUE(power.at(1).toObject().value("wait_for_disconnect").toBool());
}

}  // namespace
