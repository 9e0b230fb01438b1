#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <string>
#include <vector>

#include "tests/peers/ControlledPeer.h"

namespace zvtest {

// The fake usbmuxd (fake_usbmuxd.py) with its fake iOS devices as a test sees it. start()
// launches it on a free port of 127.0.0.1 and points this process's libimobiledevice at it
// (USBMUXD_SOCKET_ADDRESS, inherited by every child), so the real library runs unchanged:
//
//   zvtest::FakeUsbmuxd mux;
//   ASSERT_TRUE(mux.start(&error)) << error;
//   mux.addDevice({.udid = "00008030-001A2B3C4D5E6F70", .productVersion = "9.3.5"});
//   ... idevice_new(&d, udid), lockdownd_client_new_with_handshake(...), screenshotr ...
//   mux.requests(udid)  // {"usbmuxd Connect 62078 lockdown", "lockdown QueryType", ...}
//
// Every device plays lockdownd (pairing, TLS sessions, typed values) and the services
// screenshotr, mobile_image_mounter, afc (a real folder per device), springboardservices,
// installation_proxy and diagnostics_relay (also as com.apple.iosdiagnostics.relay). The control
// commands are described at the top of fake_usbmuxd.py; command() sends any of them.
class FakeUsbmuxd {
  public:
    struct Device {
        std::string udid{};                     // 40 hex digits, or the 25-character form "00008030-..."
        std::string productVersion = "12.4.1";  // below 10 the library speaks TLS 1.0
        std::string name = "Fake iPhone";
        std::string productType = "iPhone8,1";
        std::string trust = "trusted";  // "pending": Pair answers PairingDialogResponsePending
        bool attached = true;
        int screenWidth = 750;  // lockdown values of com.apple.mobile.iTunes: integers ...
        int screenHeight = 1334;
        double scale = 2.0;  // ... and a real number
        bool locked = false;   // MountImage answers DeviceLocked until setLocked(udid, false)
        bool mounted = false;  // a developer disk image is mounted already (screenshotr starts)
    };

    // A failure for requests of one service; see fail in fake_usbmuxd.py.
    struct Failure {
        std::string service{};  // "usbmuxd", "lockdown", "screenshotr", "mobile_image_mounter", "afc",
                                // "springboardservices", "installation_proxy", "diagnostics_relay"
        std::string
            request{};        // as recorded: "Connect", "StartService", "ScreenShotRequest", ...; empty: any
        std::string match{};  // a text of the recorded arguments; empty: any
        std::string mode = "error";  // "refuse", "error", "close", "hang"
        std::string error{};         // the error text of an error answer (a default when empty)
        std::string udid{};          // empty: every device
        int skip = 0;                // this many matching requests pass first
        int count = -1;              // then this many fail (-1: all)
        int number = -1;             // the number of an error answer (usbmuxd Result, AFC status)
    };

    FakeUsbmuxd() = default;
    ~FakeUsbmuxd();
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    // Starts the daemon with its device folders under stateDir (a fresh temporary folder when
    // empty). False, with the reason in *error, when it did not come up.
    bool start(std::string* error = nullptr, const std::string& stateDir = "");
    // Stops it; USBMUXD_SOCKET_ADDRESS keeps naming the closed port.
    void stop();
    int port() const { return peer_.port(); }
    const std::string& stateDir() const { return peer_.stateDir(); }

    // One control command and its answer ({"ok": false, "error": ...} on failure).
    QJsonObject command(const QJsonObject& request);

    bool addDevice(const Device& device);
    bool removeDevice(const std::string& udid);
    bool attach(const std::string& udid);
    // Pulls the device out; with breakConnections its open connections close as well, as on a
    // real daemon (the library then writes TLS records to a closed socket: ignore SIGPIPE).
    bool detach(const std::string& udid, bool breakConnections = false);
    // Pulls the device out and plugs it in again, `times` times back to back: listeners get the
    // Detached and Attached messages with nothing in between.
    bool replug(const std::string& udid, int times = 1, bool breakConnections = false);
    // A locked device refuses to mount a disk image (DeviceLocked) until it is unlocked.
    bool setLocked(const std::string& udid, bool locked);
    // "trusted", "pending" (the trust dialog is still open) or "denied".
    bool setTrust(const std::string& udid, const std::string& trust);
    // The device forgets this computer and the daemon drops its pair record.
    bool forgetPairing(const std::string& udid);
    // A lockdown value typed as a device types it: type "string", "integer", "real", "bool",
    // "data" (value in hex) or "delete" (the key is then missing). Empty domain: the main one.
    bool setValue(const std::string& udid, const std::string& key, const QJsonValue& value,
                  const std::string& type, const std::string& domain = "");
    // The pictures screenshotr sends: format "png" or "tiff"; four colour quadrants of the
    // screen's size (or width x height) with, when moving, a white band that moves with every
    // picture.
    bool setPicture(const std::string& udid, const std::string& format = "png", bool moving = false,
                    int width = 0, int height = 0);
    // screenshotr sends exactly these bytes.
    bool setPictureData(const std::string& udid, const QByteArray& data);
    bool setIconState(const std::string& udid, const QJsonArray& state);
    bool setIcon(const std::string& udid, const std::string& bundleId, const QByteArray& png);
    // installation_proxy answers each request with progress dictionaries of these percentages,
    // then Complete, or, when error is given, the error after errorAfter of them (-1: all). With
    // bundleStatus a dictionary holding only CFBundleIdentifier comes before Complete.
    bool setInstall(const std::string& udid, const std::vector<int>& percents, const std::string& error = "",
                    const std::string& description = "", int errorAfter = -1, bool bundleStatus = false);
    // Whether a developer disk image is mounted (LookupImage reports it, screenshotr starts);
    // MountImage answers mountError when not empty.
    bool setMounter(const std::string& udid, bool mounted, const std::string& mountError = "");
    // EnableServiceSSL of a service, or the service refused by StartService when not enabled.
    bool setService(const std::string& udid, const std::string& service, bool enabled, bool ssl);
    bool fail(const Failure& failure);
    bool clearFailures();
    // A "Paired" message to every listener (libimobiledevice event type 3).
    bool sendPaired(const std::string& udid);
    // The daemon goes away (listeners and connections close) and comes back on the same port.
    bool stopDaemon();
    bool startDaemon();

    // Requests a device received, in order: "usbmuxd Connect 62078 lockdown", "lockdown GetValue
    // com.apple.mobile.iTunes ScreenWidth", "lockdown StartService com.apple.afc", "afc FileOpen
    // /PublicStaging/staging.dimage 3", "screenshotr ScreenShotRequest", ...
    std::vector<std::string> requests(const std::string& udid);
    // Requests to the daemon itself: "ListDevices", "ReadPairRecord <udid>", "Connect <udid> <port>".
    std::vector<std::string> hostRequests();
    void clearLog();
    // Every device, failure and log goes; the daemon runs again.
    bool reset();
    // The device's record: "dir" (its AFC root), "attached", "device_id", "trust",
    // "paired_hosts", "uploads" [{type, size, signature, sha256}], "mounts" [{path, type,
    // signature}], "installs" [{path, options, present}], "uninstalls", "power" [{request,
    // service, wait_for_disconnect}], "screenshots", "tls" (TLS versions), "pair_record",
    // "mounted", "locked", "connections" (services of the open connections: "screenshotr", ...).
    QJsonObject device(const std::string& udid);
    // Where a device path of AFC lives on this machine.
    std::string afcPath(const std::string& udid, const std::string& devicePath);

  private:
    bool run(const QJsonObject& request) { return ControlledPeer::ok(command(request), "fake usbmuxd"); }

    ControlledPeer peer_;
};

}  // namespace zvtest
