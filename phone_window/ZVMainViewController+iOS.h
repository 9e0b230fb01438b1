#pragma once
#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ios/ScreenshotPicture.h"
#include "ios/iKELDAError.h"
#include "phone_window/ZVMainViewController.h"

namespace zv {

struct Notification;

// The iOS half of a phone window: the screenshot loop shown in the phone view (failures shown,
// the loop started again after a back-off), the developer-disk-image download followed on the
// overlay, the power button and the app list window.
//
// Held by its controller for the controller's whole life; it mirrors only once started (an iOS
// device's window). Main thread.
class ZVMainViewController::IOSHalf {
  public:
    explicit IOSHalf(ZVMainViewController& owner) : owner_(owner) {}
    IOSHalf(const IOSHalf&) = delete;
    IOSHalf& operator=(const IOSHalf&) = delete;

    const std::string& UDID() const { return UDID_; }
    std::shared_ptr<iKELDADevice> device() const { return device_; }
    void registerIOSObservers();
    void startIOSMirroring();
    void initializationIOSPhoneInfo();
    void updateScreenshot();
    void stopIOSMirroring();
    void restartIOSMirroring();
    void reconnectIOS();
    QImage iOSScreenshotImage() const;
    void diskImageDownloading(const Notification& note);
    void diskImageDownloaded(const Notification& note);
    void diskImageDownloadFailure(const Notification& note);
    void iOSPowerAct();
    void iOSDeviceClosing();
    void toolOpenIOSAPPList();

  private:
    struct IOSMirror;
    // Starts a new screenshot loop; `connecting`: a new connection (creation, start, reconnect,
    // download) rather than a retry after a failure, so its first picture sizes the window and
    // sends the report again.
    void startScreenshotLoop(bool connecting);
    void screenshotDelivered(uint64_t loop, const QByteArray& data);
    void screenshotShown(uint64_t loop, const ScreenshotPicture::Decoded& decoded);
    void screenshotLoopEnded(uint64_t loop, const std::optional<iKELDAError>& error, bool connected,
                             const std::string& mountProblem);
    // Shows the failure (once for as long as it lasts) with the overlay's causes for iOS, logs
    // `why` once, and starts the loop again after a back-off when `retry`.
    void iOSMirrorFailed(const std::string& why, bool retry, const char* causes);
    void iOSConnected();
    bool isOwnDiskImageVersion(const Notification& note) const;
    // The fetch of this device's disk image ended: the mirroring waits for it no longer. Whether
    // the window follows the outcome (the download is of its version, and it is not stopped).
    bool diskImageFetchEnded(const Notification& note);
    // The device took the shutdown: if it is still attached after iOSShutdownSeconds(), the
    // window and the row show it as not connected.
    void iOSShutdownAccepted();

    ZVMainViewController& owner_;
    std::string UDID_;                      // the device's UDID (set at the start, main thread)
    std::shared_ptr<iKELDADevice> device_;  // the device object (set at the start, main thread)
    std::shared_ptr<IOSMirror> iosMirror_;  // the mirroring's state (main thread)
};

}  // namespace zv
