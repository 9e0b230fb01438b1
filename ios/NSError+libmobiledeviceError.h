#pragma once
#include <cstdint>
#include <optional>

#include "ios/iKELDAError.h"

namespace zv {

// Error objects for the failures of libimobiledevice, one maker per device service, and for the
// few failures of the iOS code itself. Every maker gives no error for code 0, an error with the
// service's English message for a code it knows, and an error with domain and code only for any
// other code. The domain is always kiKELDADeviceErrorDomain.
inline constexpr const char* kiKELDADeviceErrorDomain = "iKELDADeviceErrorDomain";

class libmobiledeviceError {
  public:
    // Device handle, device list and event subscription (idevice_error_t).
    static std::optional<iKELDAError> errorWithDeviceErrorCode(int32_t code);
    static std::optional<iKELDAError> errorWithLockdownErrorCode(int32_t code);
    static std::optional<iKELDAError> errorWithSpringboardErrorCode(int32_t code);
    static std::optional<iKELDAError> errorWithScreenshotErrorCode(int32_t code);
    // The iOS code's own failures, codes 1 to 5 (the constants below).
    static std::optional<iKELDAError> errorWithLibraryError(int32_t code);
    static std::optional<iKELDAError> errorWithDiagnosticsError(int32_t code);
    // Installation proxy codes carry no message.
    static std::optional<iKELDAError> errorWithInstproxyError(int32_t code);

    static constexpr int32_t kNoImageData = 1;
    static constexpr int32_t kNoServiceData = 2;
    static constexpr int32_t kPlistConversion = 3;
    static constexpr int32_t kServiceStart = 4;
    static constexpr int32_t kServiceAlreadyActive = 5;
};

}  // namespace zv
