#pragma once
#include <libimobiledevice/screenshotr.h>

#include <QByteArray>
#include <optional>
#include <string>

#include "ios/iKELDALockdowndClient.h"

namespace zv {

inline constexpr const char* kiOSDeviceUnableNotification = "vq.iOSDeviceUnable";
inline constexpr const char* kiOSDeviceNotificationKeyProductVersion =
    "vq.iOSDeviceNotificationKeyProductVersion";
inline constexpr const char* kiOSMissVersionDiskImageErrorDomain = "vq.iOSMissVersionDiskImageErrorDomain";

// The client of the device's screenshot service, made by the device for its screenshot loop.
// Connecting first mounts the developer disk image of the device's iOS version from the cache
// folder (posting "vq.iOSDeviceUnable" when it is not there), then opens the service; each
// getScreenshot afterwards returns one picture.
class iKELDAScreenshotrClient : public iKELDALockdowndClient {
  public:
    // Codes of the errors of kiOSMissVersionDiskImageErrorDomain: why connecting found no disk
    // image to mount.
    enum NoImage : int64_t {
        kImageMissing = 0,        // not in the cache folder: "vq.iOSDeviceUnable" was posted
        kNoImageForVersion = 1,   // the device's version names no image (not major.minor)
        kNoImageFromIos17 = 2,    // iOS 17 and later: no such image, no screenshot service
        kMountNotAttempted = 3,   // the device or the cached image did not let the mounting start
    };

    using iKELDALockdowndClient::iKELDALockdowndClient;
    ~iKELDAScreenshotrClient() override;

    bool connectToClient(iKELDAErrorSlot error) override;
    bool disconnectFromClient(iKELDAErrorSlot error) override;
    bool isConnected() override;
    // One picture as the service sends it; empty with an error on failure.
    QByteArray getScreenshot(iKELDAErrorSlot error);
    // Uploads and mounts the developer disk image; false when it could not be attempted.
    bool pushDiskImage();
    // The device's reason when the last mounting did not complete ("DeviceLocked", ...); "" when
    // it completed. The screenshot service of a device starts only with an image mounted.
    std::string mountProblem() const;

    // The image version "major.minor" of a ProductVersion text; none when the text has no minor
    // number or its first two parts are not both plain decimal numbers.
    static std::optional<std::string> diskImageVersion(const std::string& productVersion);
    // true when the device takes the mounter's own upload command (iOS 7 and later), false for AFC.
    static bool usesUploadCommand(const std::string& productVersion);
    // false from iOS 17 on: those devices take no developer disk image of this kind and offer no
    // screenshot service through lockdown.
    static bool hasDeveloperDiskImage(const std::string& productVersion);
    // <folder>/diskImage_V/DeveloperDiskImage_V.dmg and its ".signature".
    static std::string diskImagePath(const std::string& folder, const std::string& version);
    static std::string signaturePath(const std::string& folder, const std::string& version);

  private:
    screenshotr_client_t screenshotr_ = nullptr;
    NoImage noImage_ = kImageMissing;  // why the last pushDiskImage answered false
    std::string mountProblem_;
};

}  // namespace zv
