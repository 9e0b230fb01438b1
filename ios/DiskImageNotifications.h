#pragma once
// Names of the developer-disk-image download's notifications and of their user-info keys. The
// phone list posts them on the main queue; the iOS phone windows follow them.
namespace zv {

inline constexpr const char* kDiskImageProgressNotification = "iOSDiskImageDownloadProgressNotification";
inline constexpr const char* kDiskImageDownloadedNotification = "iOSDiskImageDownloadedNotification";
inline constexpr const char* kDiskImageFailureNotification = "iOSDiskImageDownloadFailureNotification";
// The iOS version (major.minor) the notification is about.
inline constexpr const char* kProductVersionKey = "vq.iOSDeviceNotificationKeyProductVersion";
// The downloaded fraction, a double from 0 to 1.
inline constexpr const char* kDownloadProgressKey = "vq.iosDeviceNotificationKeyDownloadProgress";

}  // namespace zv
