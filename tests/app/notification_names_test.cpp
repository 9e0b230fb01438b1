// The names the parts of the application meet under are the texts the phone list, the phone
// windows, the stream client and the device watchers agree on; each is one constant, and this
// table holds their texts.
#include <gtest/gtest.h>

#include <string>

#include "android/AndroidDeviceWatcher.h"
#include "android/ZorvelUsbMonitor.h"
#include "ios/DiskImageNotifications.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "stream/ZorvelVidoSocket.h"

namespace {

// Pins each constant to its literal text, so that editing a constant fails here instead of quietly
// separating a sender from its observers. A deliberate change of text has to be made in this table
// too, and a new name is covered only once it has a row.
TEST(NotificationNames, AreTheTextsEveryEndUses) {
    struct Case {
        // The value under test, taken from the header that declares it.
        const char* constant;
        // The expected text, written out by hand; deriving it from the constant would make the
        // check pass for whatever the constant holds.
        const char* text;
    };
    // The texts cannot be worked out from the constants' names: kUsbDeviceNameKey is "1", some
    // texts begin with "vq." and others do not, and two keys from different headers share the text
    // "deviceId". Copy the exact spelling when adding a row.
    const Case cases[] = {
        {zv::kDeviceAddNotification, "deviceAdd"},
        {zv::kDeviceRemovedNotification, "deviceRemoved"},
        {zv::kUsbDeviceNameKey, "1"},
        {zv::kDeviceStateChangeNotification, "deviceStateChange"},
        {zv::kAdbServerGoneNotification, "adbServerGone"},
        {zv::kAdbServerBackNotification, "adbServerBack"},
        {zv::kAdbServerPhoneBackNotification, "adbServerPhoneBack"},
        {zv::kDeviceConnSocketSuccessNotification, "deviceConnSocketSuccess"},
        {zv::kDeviceConnSocketFailureNotification, "deviceConnSocketFailure"},
        {zv::kStreamDeviceIdKey, "deviceId"},
        {zv::kCloseWindowNotification, "closeWindow"},
        {zv::kPackUpNotification, "packUp"},
        {zv::kUpdateIOSInfoNotification, "UpdateIOSInfoNotification"},
        {zv::kIOSInfoDeviceIdKey, "deviceId"},
        {zv::kIOSInfoDeviceNameKey, "deviceName"},
        {zv::kDeviceControlPowerNotification, "deviceControlPower"},
        {zv::kDeviceControlLeftActNotification, "deviceControlLeftAct"},
        {zv::kDeviceControlMidActNotification, "deviceControlMidAct"},
        {zv::kDeviceControlRightActNotification, "deviceControlRightAct"},
        {zv::kDeviceControlRecordNotification, "deviceControlRecord"},
        {zv::kDeviceControlScreenShotNotification, "deviceControlScreenShot"},
        {zv::kDeviceControlRotateNotification, "deviceControlRotate"},
        {zv::kDeviceControlEnlargeNotification, "deviceControlEnlarge"},
        {zv::kDeviceControlNarrowNotification, "deviceControlNarrow"},
        {zv::kDeviceControlMouseDownNotification, "deviceControlMouseDown"},
        {zv::kDeviceControlMouseUpNotification, "deviceControlMouseUp"},
        {zv::kDeviceControlMouseDraggedNotification, "deviceControlMouseDragged"},
        {zv::kDeviceControlScrollWheelNotification, "deviceControlScrollWheel"},
        {zv::kDeviceControlKeyDownNotification, "deviceControlKeyDown"},
        {zv::kDeviceControlEventKey, "userInfo"},
        {zv::kDiskImageProgressNotification, "iOSDiskImageDownloadProgressNotification"},
        {zv::kDiskImageDownloadedNotification, "iOSDiskImageDownloadedNotification"},
        {zv::kDiskImageFailureNotification, "iOSDiskImageDownloadFailureNotification"},
        {zv::kiOSDeviceUnableNotification, "vq.iOSDeviceUnable"},
        {zv::kiKELDADeviceAddedNotification, "iKELDADeviceAddedNotification"},
        {zv::kiKELDADeviceRemovedNotification, "iKELDADeviceRemovedNotification"},
        {zv::kiKELDADeviceBecomeAbleNotification, "vq.iKELDADeviceBecomeAble"},
    };
    // The std::string makes this a comparison of characters; two const char* values would be
    // compared by address. EXPECT lets the loop go on after a mismatch, so one run reports every
    // wrong text.
    for (const Case& c : cases) EXPECT_EQ(std::string(c.constant), c.text);
}

}  // namespace
