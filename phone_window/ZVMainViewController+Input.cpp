// Mouse, wheel and keys on the mirrored screen become input packets for the phone's agent; a
// master phone also announces them so that the other phone windows repeat them.

#include "phone_window/ZVMainViewController+iOS.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/KeyCodes.h"
#include "stream/ZorvelVidoSocket.h"

namespace zv {

// The packet goes to this window's own phone whether or not it is the master; only the
// announcement after it depends on isMainControl_, which sendMenuActAndToolAct checks. The other
// menu acts follow the same order. A button press has no position, hence the zeros.
void ZVMainViewController::menuLeftAct() {
    socket()->sendMouseEvents(InputEventMenu, 0, 0);
    sendMenuActAndToolAct(kDeviceControlLeftActNotification);
}

void ZVMainViewController::menuMidAct() {
    socket()->sendMouseEvents(InputEventHome, 0, 0);
    sendMenuActAndToolAct(kDeviceControlMidActNotification);
}

void ZVMainViewController::menuRightAct() {
    socket()->sendMouseEvents(InputEventBack, 0, 0);
    sendMenuActAndToolAct(kDeviceControlRightActNotification);
}

// The cast cuts the fraction off, so x = 120.9 is sent as 120, while the announcement carries the
// point uncut.
void ZVMainViewController::zorvelMouseDown(Point p) {
    socket()->sendMouseEvents(InputEventMouseDown, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y));
    sendMouse(kDeviceControlMouseDownNotification, p);
}

void ZVMainViewController::zorvelMouseUp(Point p) {
    socket()->sendMouseEvents(InputEventMouseUp, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y));
    sendMouse(kDeviceControlMouseUpNotification, p);
}

void ZVMainViewController::zorvelMouseDragged(Point p) {
    socket()->sendMouseEvents(InputEventMouseMove, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y));
    sendMouse(kDeviceControlMouseDraggedNotification, p);
}

// The value travels as a key code, cut to a whole number, in the argument that holds x for mouse
// events.
void ZVMainViewController::zorvelScrollWheel(double keyCode) {
    socket()->sendMouseEvents(InputEventKey, static_cast<int32_t>(keyCode), 0);
    sendScroll(kDeviceControlScrollWheelNotification, keyCode);
}

// Returns false when nothing should be sent; `code` is then left as it was. Keys are matched by
// key code before their text is looked at, so Return or an arrow goes out as InputEventKey and not
// as a character.
bool ZVMainViewController::translateKey(const KeyEvent& event, int32_t& type, int32_t& code) {
    type = InputEventKey;
    switch (event.keyCode) {
        case vk::Return:
        case vk::KeypadEnter:
            code = agent::kKeyCodeEnter;
            return true;
        case vk::Space:
            code = agent::kKeyCodeSpace;
            return true;
        case vk::Delete:
            code = agent::kKeyCodeBackspace;
            return true;
        case vk::ForwardDelete:
            code = agent::kKeyCodeDelete;
            return true;
        case vk::LeftArrow:
            code = agent::kKeyCodeLeft;
            return true;
        case vk::RightArrow:
            code = agent::kKeyCodeRight;
            return true;
        case vk::DownArrow:
            code = agent::kKeyCodeDown;
            return true;
        case vk::UpArrow:
            code = agent::kKeyCodeUp;
            return true;
        // Stopped here so that text carried by a function key's event cannot go out as a
        // character.
        case vk::F1:
        case vk::F2:
        case vk::F3:
        case vk::F4:
        case vk::F5:
        case vk::F6:
        case vk::F7:
        case vk::F8:
        case vk::F9:
        case vk::F10:
        case vk::F11:
        case vk::F12:
            return false;
        default:
            break;
    }
    // The first UTF-16 code unit of the typed text.
    std::u16string units = QString::fromStdString(event.characters).toStdU16String();
    // Without this check, units[0] of an empty string would be its terminating zero, sent as
    // character 0.
    if (units.empty()) return false;
    // Replaces the InputEventKey set at the top: "a" leaves as InputEventChar with code 97.
    type = InputEventChar;
    code = units[0];
    return true;
}

// A key that does not translate is neither sent nor announced. The announcement holds the original
// event, not the translated type and code.
void ZVMainViewController::zorvelKeyDown(const KeyEvent& event) {
    int32_t type = 0, code = 0;
    if (!translateKey(event, type, code)) return;
    socket()->sendKeyboardEvents(type, code);
    sendKeyDown(kDeviceControlKeyDownNotification, event);
}

// For an iOS phone ios_ does the work, and the early return skips both the socket packet and the
// announcement.
void ZVMainViewController::toolPowerAct() {
    if (deviceType_ == DeviceTypeIOS) {
        ios_->iOSPowerAct();
        return;
    }
    socket()->sendMouseEvents(InputEventPower, 0, 0);
    sendMenuActAndToolAct(kDeviceControlPowerNotification);
}

// The flag gates the announcements; the view is only told of it. The blink in Placement toggles
// the view alone and restores it from this flag.
void ZVMainViewController::setMainControl(bool mainControl) {
    isMainControl_ = mainControl;
    if (mainV_) mainV_->setMainViewControl(mainControl);
}

void ZVMainViewController::sendMenuActAndToolAct(const std::string& name) {
    if (isMainControl_) NotificationCenter::defaultCenter().post(name, NotifValue{deviceId_});
}

void ZVMainViewController::sendMouse(const std::string& name, Point p) {
    if (isMainControl_)
        NotificationCenter::defaultCenter().post(name, NotifValue{deviceId_}, {{kDeviceControlEventKey, p}});
}

void ZVMainViewController::sendScroll(const std::string& name, double value) {
    if (isMainControl_)
        NotificationCenter::defaultCenter().post(
            name, NotifValue{deviceId_}, {{kDeviceControlEventKey, static_cast<double>(static_cast<float>(value))}});
}

void ZVMainViewController::sendKeyDown(const std::string& name, const KeyEvent& event) {
    if (isMainControl_)
        NotificationCenter::defaultCenter().post(name, NotifValue{deviceId_}, {{kDeviceControlEventKey, event}});
}

// Compares with the device id that the send helpers post as the object, which tells this phone's
// own announcements from another's.
bool ZVMainViewController::isLocalDeivce(const Notification& note) const {
    return note.objectString() == deviceId_;
}

}  // namespace zv
