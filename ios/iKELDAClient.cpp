/*
 * Opens and closes the device handle beneath each service session. connect clears leftovers, opens
 * a handle by UDID and then lets the concrete client's connectToClient open its session on it;
 * disconnect undoes the two in reverse. The base versions of the three virtual methods only report
 * that an override is needed.
 */
#include "ios/iKELDAClient.h"

#include <csignal>

#include "ios/NSError+libmobiledeviceError.h"
#include "ios/iKELDADevice.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"

namespace zv {

iKELDAClient::iKELDAClient(iKELDADevice* device) : device_(device) { ignoreBrokenPipes(); }

void iKELDAClient::ignoreBrokenPipes() {
    static std::once_flag once;
    // A signal's disposition belongs to the whole process, so one call serves every client. The
    // test for SIG_DFL leaves a handler installed by other code in place.
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });
}

// Only the handle is freed here: the derived part is already destroyed, so a virtual call would
// not reach its disconnectFromClient. A concrete client closes its own session in its own
// destructor.
iKELDAClient::~iKELDAClient() { freeDeviceHandle(); }

bool iKELDAClient::connect(iKELDAErrorSlot error) {
    if (isConnected()) {
        SystemLog::log("iKELDAClient.connect: Already connected to a client " +
                       describe(libmobiledeviceError::errorWithLockdownErrorCode(-4)));
        return false;
    }
    if (!device_ || device_->UDID().empty()) return false;
    // What an earlier attempt left half open (a handle, a session without its service) is closed
    // first, so that every connection starts afresh and nothing leaks.
    if (idevice_) {
        disconnectFromClient(nullptr);
        freeDeviceHandle();
    }
    idevice_error_t res = idevice_new(&idevice_, device_->UDID().c_str());
    if (res != IDEVICE_E_SUCCESS) {
        // With the pointer null, the next connect does not take the failed handle for a half-open
        // one.
        idevice_ = nullptr;
        auto err = libmobiledeviceError::errorWithDeviceErrorCode(res);
        SystemLog::log("iKELDAClient.connect: Unable to create new device " + describe(err));
        if (error) *error = err;
        return false;
    }
    std::optional<iKELDAError> own;
    // On failure the handle stays open until disconnect, the next connect or the destructor frees
    // it. The caller's slot is overwritten even when connectToClient gave no error, which clears
    // an older one.
    if (connectToClient(&own)) return true;
    if (error) *error = own;
    return false;
}

bool iKELDAClient::disconnect(iKELDAErrorSlot error) {
    disconnectFromClient(error);
    if (device_) freeDeviceHandle();
    return true;
}

void iKELDAClient::freeDeviceHandle() {
    if (idevice_) {
        idevice_free(idevice_);
        idevice_ = nullptr;
    }
}

iKELDAError iKELDAClient::implementationError(const char* description, const char* recovery) {
    return iKELDAError(kImplementationErrorDomain, kImplementationErrorCode,
                       {{iKELDAError::kLocalizedDescriptionKey, L(description)},
                        {iKELDAError::kLocalizedFailureReasonKey, L("Implementation error")},
                        {iKELDAError::kLocalizedRecoverySuggestionKey, L(recovery)}});
}

bool iKELDAClient::connectToClient(iKELDAErrorSlot error) {
    if (error)
        *error = implementationError(
            "Clients need to over ride connectToClient.",
            "Over ride connectToClient, to connect to a specific client, such as Lockdownd");
    return false;
}

bool iKELDAClient::disconnectFromClient(iKELDAErrorSlot error) {
    if (error)
        *error = implementationError(
            "Clients need to over ride disconnectFromClient.",
            "Over ride disconnectFromClient, to disconnect from a specific client, such as Lockdownd");
    return false;
}

bool iKELDAClient::isConnected() {
    // There is no error slot in this signature, so the log is the only place for the message.
    SystemLog::log(
        implementationError("Clients need to over ride isConnected.", "Over ride isConnected").description());
    return false;
}

}  // namespace zv
