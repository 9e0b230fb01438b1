/*
 * Turns numeric failure codes into error objects by looking them up in one constant table per
 * service. Each public maker only picks its table and leaves the work to make(), so zero, known
 * and unknown codes are treated alike for all services. The services number their failures
 * independently, so the table decides the text: -3 is "No device connected" for the device handle
 * but a property list message for lockdown. Since the domain is shared, domain and code alone do
 * not tell which service failed.
 */
#include <map>
#include <string>

#include "ios/NSError+libmobiledeviceError.h"

namespace zv {

namespace {

using Table = std::map<int32_t, const char*>;

std::optional<iKELDAError> make(int32_t code, const Table& table) {
    if (code == 0) return std::nullopt;
    auto it = table.find(code);
    // Lockdown code -1, for example, is not in kLockdown: the caller still gets an error with that
    // number, but without a description entry.
    if (it == table.end()) return iKELDAError(kiKELDADeviceErrorDomain, code);
    return iKELDAError(kiKELDADeviceErrorDomain, code, {{iKELDAError::kLocalizedDescriptionKey, it->second}});
}

const Table kDevice = {
    {-1, "An invalid argument was used"}, {-2, "An unknown error occurred"},
    {-3, "No device connected"},          {-4, "Not enough data"},
    {-5, "Bad header received"},          {-6, "An SSL error occurred"},
};

const Table kLockdown = {
    {-2, "Configuration data is wrong"},
    {-3, "PList read/write incorrectly formatted"},
    {-4, "Unable to pair"},
    {-5, "An SSL error occured"},
    {-6, "Dict read/write incorrectly formatted"},
    {-7, "Not enough data"},
    {-8, "MUX error occured"},
    {-9, "No running lockdownd session"},
    {-17, "Password protected"},
    {-18, "User denied pairing"},
    {-21, "Invalid host ID"},
    {-27, "Invalid service"},
    {-32, "Invalid activation record"},
    {-256, "An unknown error occured"},
};

const Table kSpringboard = {
    {-1, "An invalid argument was used"},
    {-2, "SBServices plist error"},
    {-3, "Connection to SBServices failed"},
    {-256, "Unknown error"},
};

const Table kScreenshot = {
    {-1, "An invalid argument was used"},  {-2, "Screenshotr plist error"},     {-3, "Screenshotr MUX error"},
    {-4, "Screenshotr bad version error"}, {-256, "Unknown screenshotr error"},
};

// These keys must stay equal to the constants kNoImageData (1) to kServiceAlreadyActive (5) in the
// class, because nothing in the code ties the two lists together.
const Table kLibrary = {
    {1, "No image data was returned"},
    {2, "No data was returned from the service"},
    {3, "Could not convert plist to native type, likely trying to convert a string to dictionary"},
    {4, "Unable to start service"},
    {5, "Service already active, disconnect from the previous service first"},
};

const Table kDiagnostics = {
    {-1, "Diagnostics invalid arg"},     {-2, "Diagnostics plist error"},     {-3, "Diagnostics mux error"},
    {-4, "Diagnostics unknown request"}, {-256, "Diagnostics unknewn error"},
};

// With no entries, each nonzero code takes the not-found branch of make().
const Table kNone = {};

}  // namespace

std::optional<iKELDAError> libmobiledeviceError::errorWithDeviceErrorCode(int32_t code) {
    return make(code, kDevice);
}
std::optional<iKELDAError> libmobiledeviceError::errorWithLockdownErrorCode(int32_t code) {
    return make(code, kLockdown);
}
std::optional<iKELDAError> libmobiledeviceError::errorWithSpringboardErrorCode(int32_t code) {
    return make(code, kSpringboard);
}
std::optional<iKELDAError> libmobiledeviceError::errorWithScreenshotErrorCode(int32_t code) {
    return make(code, kScreenshot);
}
std::optional<iKELDAError> libmobiledeviceError::errorWithLibraryError(int32_t code) {
    return make(code, kLibrary);
}
std::optional<iKELDAError> libmobiledeviceError::errorWithDiagnosticsError(int32_t code) {
    return make(code, kDiagnostics);
}
std::optional<iKELDAError> libmobiledeviceError::errorWithInstproxyError(int32_t code) {
    return make(code, kNone);
}

}  // namespace zv
