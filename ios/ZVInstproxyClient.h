#pragma once
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Records.h"
#include "ios/ZVInstproxyClientDelegate.h"
#include "ios/iKELDALockdowndClient.h"

namespace zv {

// Installs and uninstalls apps through the device's installation proxy. An installation copies
// the package the user chose to the device over AFC (an .ipa archive, an .ipcc carrier bundle or
// an unpacked app folder) and sends the request; progress and completion arrive through the
// library's status callback on its own thread and go to the delegate of the client that sent
// the request (with two devices at once, each its own). Uploads and requests run on the caller's
// thread.
//
// Some iOS versions send a status with neither a name nor an error (only CFBundleIdentifier)
// before "Complete". It is no outcome and is passed over; the library we build with stops
// reading a request's statuses there, so when no outcome follows, the client asks the device on
// a connection of its own whether the app is there (or gone) and reports that, and leaves its own
// connection, where the unread statuses wait, for a new one.
class ZVInstproxyClient : public iKELDALockdowndClient {
  public:
    using iKELDALockdowndClient::iKELDALockdowndClient;
    ~ZVInstproxyClient() override;

    bool connectToClient(iKELDAErrorSlot error) override;
    bool disconnectFromClient(iKELDAErrorSlot error) override;
    bool isConnected() override;
    // Uploads the package at the local path and sends the installation request; true when sent.
    // A package whose names would put files outside its staging folder on the device is refused
    // before anything is sent. Leftovers of earlier requests are tidied first.
    bool installApps(const char* path);
    // Why the last request failed (refused, not uploaded, not sent, or the device's error), for
    // the user; empty when it did not fail.
    std::string lastFailure() const;
    // Removes from the device what the requests whose outcome is known left in staging: the
    // uploaded package and the folders made for it, once empty. Needs an open session.
    void tidyStaging();
    // Sends the uninstallation request. Always true; a failure arrives as status 4.
    bool uninstallAppsFromeDevice(const char* bundleId);

    std::shared_ptr<ZVInstproxyClientDelegate> delegate() const { return delegate_.get().lock(); }
    void setDelegate(const std::shared_ptr<ZVInstproxyClientDelegate>& d) { delegate_.set(d); }

    // The status callback given to the library, with the client that sent the request as its
    // context: turns progress and completion dictionaries into the delegate's calls.
    static void instproxyStatusCallback(plist_t command, plist_t status, void* userData);
    // Whether the device has the app, asked on a connection of its own; none when it cannot be
    // asked.
    static std::optional<bool> isInstalled(const std::string& udid, const std::string& bundleId);

    // How long an outcome may keep the client waiting after a status without one, and how long
    // the device is then asked whether the request took effect.
    static constexpr double kOutcomeGraceSeconds = 1.0;
    static constexpr double kConfirmSeconds = 30.0;

    // Package kinds, chosen by the path: ".ipcc" (at least one character before it) is a carrier
    // bundle; else a folder is a developer app; anything else an app archive.
    enum PackageKind { CarrierBundle, DeveloperApp, AppArchive };
    static PackageKind packageKind(const std::string& path, bool isFolder);
    // The app folder of an archive from its entry names: "Payload/X.app/" of the first entry
    // under "Payload/" whose name has a "/" at or after its ninth character and no "." there.
    static std::optional<std::string> appFolderOfEntry(const std::string& entryName);
    // Why the package at `path` may not be sent: a bundle identifier that is a path ("..", "/"),
    // a carrier-bundle entry that is absolute or climbs with "..". Empty when nothing is wrong
    // (or the package cannot be read: the installation stops on that later, saying so).
    static std::string packageRefusal(const std::string& path, bool isFolder);
    // Whether a name read from a package may become part of a device path below the staging folder.
    static bool isSafeBundleId(const std::string& bundleId);
    static bool isSafeEntryName(const std::string& entryName);

  private:
    // A request goes out: its number, its kind and the app it is about.
    void beginRequest(bool install, const std::string& bundleId);
    // Claims the outcome of request `number` for its reporter; false when it was reported already.
    bool claimOutcome(uint64_t number);
    void statusArrived(plist_t command, plist_t status);
    // After a status without an outcome: waits for the outcome, else asks the device.
    void confirmOutcomeLater(uint64_t number, bool install, const std::string& bundleId);
    // Sends a request, waiting up to a second while the library still ends the one before.
    static instproxy_error_t sendRequest(const std::function<instproxy_error_t()>& request);
    bool uploadFile(afc_client_t afc, const std::string& localPath, const std::string& devicePath);
    void uploadFolder(afc_client_t afc, const std::string& localPath, const std::string& devicePath);
    bool uploadCarrierBundle(afc_client_t afc, const std::string& path, const std::string& fileName,
                             plist_t options, std::string* devicePath);
    bool uploadArchive(afc_client_t afc, const std::string& path, plist_t options, std::string* devicePath,
                       std::string* bundleId);

    void setFailure(const std::string& reason);
    void tidyStaging(afc_client_t afc);

    // What an installation put on the device: the uploaded package and its staging folder, the
    // highest folder the upload made (empty when the staging folder was there already), and
    // the request that used it (0: none went out).
    struct Staged {
        std::string devicePath;
        std::string folder;
        std::string madeFrom;
        uint64_t request = 0;
    };
    std::vector<Staged> staged_;  // under statusLock_

    instproxy_client_t instproxy_ = nullptr;
    AtomicField<std::weak_ptr<ZVInstproxyClientDelegate>> delegate_;

    // The request in flight and what its statuses said; under statusLock_ (the caller's thread
    // sends, the library's thread reports).
    mutable std::mutex statusLock_;
    uint64_t request_ = 0;
    uint64_t reported_ = 0;  // the last request whose outcome was reported
    bool requestInstalls_ = false;
    std::string requestBundle_;
    std::string failure_;
};

}  // namespace zv
