#include "core/GetMachineCode.h"

#include <QUuid>
#include <cstdio>

#include "core/Records.h"
#include "platform/SystemInfo.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {
// The address text never exceeds 17 characters (an 18-byte buffer with its terminating zero).
constexpr size_t kMaxAddressText = 17;
constexpr size_t kShortFormLength = 6;
}  // namespace

std::string GetMachineCode::macAddress() {
    std::string text;
    for (uint8_t byte : SystemInfo::hardwareAddress()) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        for (char c : std::string(pair)) {
            if (text.size() < kMaxAddressText) text += c;
        }
    }
    SystemLog::logf("%s", text.c_str());
    PcInfoModel::sharedPcInfoModel().setMac(handleAddress(text));
    // Without a usable address there is no meaningful tail: give the empty text.
    if (text.size() < kShortFormLength) return {};
    return text.substr(text.size() - kShortFormLength);
}

std::string GetMachineCode::handleAddress(const std::string& address) {
    std::string out;
    for (size_t i = 0; i < address.size(); i += 2) {
        if (i > 0) out += '-';
        out += address.substr(i, 2);
    }
    return out;
}

std::string GetMachineCode::GetHardwareUUID() { return SystemInfo::productVersion(); }

std::string GetMachineCode::stringWithUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

}  // namespace zv
