#pragma once

// The names the phone windows and the phone list meet under (default notification centre, main
// thread). The stream client's names are in stream/ZorvelVidoSocket.h, the device watchers' in
// android/ and ios/.

namespace zv {

// A phone window closed; the object is its device identifier.
inline constexpr const char* kCloseWindowNotification = "closeWindow";
// The phone list hides (true) or shows (false) every phone window; the object is that boolean.
inline constexpr const char* kPackUpNotification = "packUp";
// An iOS window read its device's name: kIOSInfoDeviceIdKey and kIOSInfoDeviceNameKey.
inline constexpr const char* kUpdateIOSInfoNotification = "UpdateIOSInfoNotification";
inline constexpr const char* kIOSInfoDeviceIdKey = "deviceId";
inline constexpr const char* kIOSInfoDeviceNameKey = "deviceName";

// The master phone's window repeats what the user does on the other phones' windows: the object
// is the master's device identifier; the pointer, wheel and key names carry the event under
// kDeviceControlEventKey.
inline constexpr const char* kDeviceControlPowerNotification = "deviceControlPower";
inline constexpr const char* kDeviceControlLeftActNotification = "deviceControlLeftAct";
inline constexpr const char* kDeviceControlMidActNotification = "deviceControlMidAct";
inline constexpr const char* kDeviceControlRightActNotification = "deviceControlRightAct";
inline constexpr const char* kDeviceControlRecordNotification = "deviceControlRecord";
inline constexpr const char* kDeviceControlScreenShotNotification = "deviceControlScreenShot";
inline constexpr const char* kDeviceControlRotateNotification = "deviceControlRotate";
inline constexpr const char* kDeviceControlEnlargeNotification = "deviceControlEnlarge";
inline constexpr const char* kDeviceControlNarrowNotification = "deviceControlNarrow";
inline constexpr const char* kDeviceControlMouseDownNotification = "deviceControlMouseDown";
inline constexpr const char* kDeviceControlMouseUpNotification = "deviceControlMouseUp";
inline constexpr const char* kDeviceControlMouseDraggedNotification = "deviceControlMouseDragged";
inline constexpr const char* kDeviceControlScrollWheelNotification = "deviceControlScrollWheel";
inline constexpr const char* kDeviceControlKeyDownNotification = "deviceControlKeyDown";
inline constexpr const char* kDeviceControlEventKey = "userInfo";

}  // namespace zv
