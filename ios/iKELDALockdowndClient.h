#pragma once
#include <libimobiledevice/lockdown.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ios/iKELDAClient.h"

namespace zv {

// A lockdown value as the device types it: none, an unsigned integer, a real number or a text.
using iKELDAValue = std::variant<std::monostate, uint64_t, double, std::string>;
// The value as a 32-bit floating point number (texts read by their leading number); 0 for none.
float iKELDAValueFloat(const iKELDAValue& value);
// The text of a text value; "" for anything else.
std::string iKELDAValueText(const iKELDAValue& value);

// The client of the device's lockdown service: opens a lockdown session with the pairing
// handshake, records the device's iOS version on the device, reads lockdown values and starts
// other services for its subclasses (screenshot, diagnostics, installation). Counts as
// connected while its lockdown session is open.
class iKELDALockdowndClient : public iKELDAClient {
  public:
    using iKELDAClient::iKELDAClient;
    ~iKELDALockdowndClient() override;

    bool connectToClient(iKELDAErrorSlot error) override;
    // Stops the service started last and frees the session. Always true; the slot is not written.
    bool disconnectFromClient(iKELDAErrorSlot error) override;
    bool isConnected() override;

    // Starts the named service on the open session; none on success.
    std::optional<iKELDAError> connectToService(const char* serviceName);
    // Frees the descriptor of the service started last. Always true.
    bool disconnectFromService();

    iKELDAValue getPropertyForKey(const std::string& key);
    iKELDAValue getPropertyForKey(const std::string& key, const std::string& domain);
    iKELDAValue getLockdowndClientKey(const std::string& key, const std::optional<std::string>& domain);

    // The key of the last value this session was sent nested too deeply to be read (the
    // value counts as missing); empty when there was none since the session opened.
    const std::string& refusedKey() const { return refusedKey_; }

    lockdownd_client_t lockdownd() const { return lockdownd_; }
    lockdownd_service_descriptor_t lockdowndService() const { return service_; }

  protected:
    // The first two steps of every service client made on a lockdown session: the session, then
    // the named service. false with the error in the slot when either fails.
    bool connectToClientAndService(const char* serviceName, iKELDAErrorSlot error);

    // The one way a service client opens its service: the lockdown session, the named service,
    // then the library's client of it made by `make` (screenshotr_client_new, ...) into `handle`.
    // A failure of the last step is logged as "<who>: Unable to create new <what> client" with
    // the library's code turned into an error by `mapError`, and left in the slot.
    template <typename Handle, typename Code>
    bool openService(const char* serviceName, Handle& handle,
                     Code (*make)(idevice_t, lockdownd_service_descriptor_t, Handle*),
                     std::optional<iKELDAError> (*mapError)(int32_t), const char* who, const char* what,
                     iKELDAErrorSlot error) {
        if (!connectToClientAndService(serviceName, error)) return false;
        const Code res = make(idevice_, service_, &handle);
        if (res == Code{}) return true;
        handle = nullptr;
        auto err = mapError(static_cast<int32_t>(res));
        logClientFailure(who, what, err);
        if (error) *error = err;
        return false;
    }
    // The other end: the service's client freed with `release`, then the service and the session.
    template <typename Handle, typename Code>
    void closeService(Handle& handle, Code (*release)(Handle)) {
        disconnectFromService();
        freeLockdownd();
        if (handle) release(handle);
        handle = nullptr;
    }
    // Frees the lockdown session (not the service descriptor) and clears it.
    void freeLockdownd();
    static void logClientFailure(const char* who, const char* what, const std::optional<iKELDAError>& error);

    lockdownd_client_t lockdownd_ = nullptr;
    lockdownd_service_descriptor_t service_ = nullptr;

  private:
    // lockdownd_get_value, noting in refusedKey_ a value refused for its nesting.
    plist_t readValue(const char* domain, const char* key);
    std::string refusedKey_;
};

}  // namespace zv
