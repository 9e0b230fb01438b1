/*
 * Sends sleep, shutdown and restart requests to a phone over the diagnostics relay. The session is
 * opened by connectToClient and used by deviceOperation, which sends at most one request and then
 * tears down all that the connection was built from. A caller therefore connects again before each
 * operation, and learns the outcome from the returned bool and from the line written to the
 * phone's log.
 */
#include "ios/diagnostiscClient.h"

#include "core/LogManager.h"
#include "ios/NSError+libmobiledeviceError.h"
#include "ios/iKELDADevice.h"
#include "platform/SystemLog.h"

namespace zv {

diagnostiscClient::~diagnostiscClient() {
    if (diagnostics_) diagnostics_relay_client_free(diagnostics_);
}

bool diagnostiscClient::connectToClient(iKELDAErrorSlot error) {
    return openService("com.apple.mobile.diagnostics_relay", diagnostics_, &diagnostics_relay_client_new,
                       &libmobiledeviceError::errorWithDiagnosticsError, "diagnostiscClient", "diagnostics relay",
                       error);
}

bool diagnostiscClient::disconnectFromClient(iKELDAErrorSlot) {
    closeService(diagnostics_, &diagnostics_relay_client_free);
    return true;
}

bool diagnostiscClient::isConnected() { return diagnostics_ != nullptr; }

void diagnostiscClient::printLine(const char* text) const {
    // The words of the command-line tool, kept in the phone's log.
    if (device_) LogManager::sharedLogManager().writeLogWithDeviceId(device_->UDID(), text);
}

bool diagnostiscClient::deviceOperation(int32_t operation) {
    lockdownd_service_descriptor_t own = nullptr;
    // This descriptor only shows whether the phone offers the service, under either of two names;
    // the request itself travels over diagnostics_, opened earlier. A descriptor left by the
    // refused first start is freed before the second start writes to the same pointer.
    if (lockdownd_start_service(lockdownd_, "com.apple.mobile.diagnostics_relay", &own) !=
        LOCKDOWN_E_SUCCESS) {
        if (own) lockdownd_service_descriptor_free(own);
        own = nullptr;
        lockdownd_start_service(lockdownd_, "com.apple.iosdiagnostics.relay", &own);
    }
    freeLockdownd();
    bool result = true;
    const bool available = own && own->port != 0 && diagnostics_;
    if (!available) {
        printLine("Could not start diagnostics service!");
        result = false;
    } else if (operation == 0) {
        bool ok = diagnostics_relay_sleep(diagnostics_) == DIAGNOSTICS_RELAY_E_SUCCESS;
        printLine(ok ? "Putting device into deep sleep mode." : "Failed to put device into deep sleep mode.");
        result = ok;
    } else if (operation == 1) {
        bool ok =
            diagnostics_relay_shutdown(diagnostics_, DIAGNOSTICS_RELAY_ACTION_FLAG_WAIT_FOR_DISCONNECT) ==
            DIAGNOSTICS_RELAY_E_SUCCESS;
        printLine(ok ? "Shutting down device." : "Failed to shutdown device.");
        result = ok;
    } else if (operation == 2) {
        bool ok =
            diagnostics_relay_restart(diagnostics_, DIAGNOSTICS_RELAY_ACTION_FLAG_WAIT_FOR_DISCONNECT) ==
            DIAGNOSTICS_RELAY_E_SUCCESS;
        printLine(ok ? "Restarting device." : "Failed to restart device.");
        result = ok;
    }
    // The client is spent either way: every session it held is closed, once.
    if (diagnostics_) {
        // The goodbye is sent only when the service was found available, but the client is freed
        // in both cases. The null keeps the destructor and disconnectFromClient from freeing it
        // again.
        if (available) diagnostics_relay_goodbye(diagnostics_);
        diagnostics_relay_client_free(diagnostics_);
        diagnostics_ = nullptr;
    }
    if (own) lockdownd_service_descriptor_free(own);
    // The device handle goes last, because the connections closed before it were opened through
    // it.
    disconnectFromService();
    freeDeviceHandle();
    return result;
}

}  // namespace zv
