/*
 * Keeps one lockdown session to a device and, over it, at most one started service descriptor.
 * Connecting closes what an earlier attempt left, does the handshake and reads the iOS version;
 * starting a service needs that session. Both handles are cleared when freed, so disconnecting may
 * be repeated. Values come through readValue, which also notes those refused for their nesting,
 * and are copied into an iKELDAValue before their node is freed.
 */
#include "ios/iKELDALockdowndClient.h"

#include <plist/plist.h>

#include <cstdlib>

#include "ios/NSError+libmobiledeviceError.h"
#include "ios/PlistNesting.h"
#include "ios/iKELDADevice.h"
#include "platform/SystemLog.h"

namespace zv {

// A version text keeps only its leading number: "16.4.1" gives 16.4. A text that starts with no
// number gives 0, the same as a missing value.
float iKELDAValueFloat(const iKELDAValue& value) {
    if (auto u = std::get_if<uint64_t>(&value)) return static_cast<float>(*u);
    if (auto d = std::get_if<double>(&value)) return static_cast<float>(*d);
    if (auto s = std::get_if<std::string>(&value)) return std::strtof(s->c_str(), nullptr);
    return 0.0f;
}

std::string iKELDAValueText(const iKELDAValue& value) {
    auto s = std::get_if<std::string>(&value);
    return s ? *s : std::string();
}

iKELDALockdowndClient::~iKELDALockdowndClient() {
    disconnectFromService();
    freeLockdownd();
}

// Fails in two ways. A failed handshake fills the slot and leaves no session; a version that is
// missing or not a text returns false with the slot untouched and the session still open.
bool iKELDALockdowndClient::connectToClient(iKELDAErrorSlot error) {
    // A session left open by an earlier attempt is closed rather than leaked.
    disconnectFromService();
    freeLockdownd();
    refusedKey_.clear();
    // The handshake reads the version too (and answers of its own), through the same bound.
    const uint64_t refusedBefore = PlistNesting::refusedOnThisThread();
    lockdownd_error_t res = lockdownd_client_new_with_handshake(idevice_, &lockdownd_, "iMobileDevice");
    // A count that changed during the handshake shows that a value was refused in it, even when
    // the handshake itself failed.
    if (PlistNesting::refusedOnThisThread() != refusedBefore) refusedKey_ = "ProductVersion";
    if (res != LOCKDOWN_E_SUCCESS) {
        lockdownd_ = nullptr;
        auto err = libmobiledeviceError::errorWithLockdownErrorCode(res);
        if (error) *error = err;
        SystemLog::log(
            "iKELDALockdowndClient.connectToClient: Unable to create new lockdownd client with handshake " +
            describe(err));
        return false;
    }
    plist_t node = readValue(nullptr, "ProductVersion");
    if (!node) return false;
    bool ok = false;
    if (plist_get_node_type(node) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        if (text) {
            if (device_) device_->setProductVersion(text);
            ok = true;
            free(text);
        }
    }
    plist_free(node);
    return ok;
}

bool iKELDALockdowndClient::connectToClientAndService(const char* serviceName, iKELDAErrorSlot error) {
    std::optional<iKELDAError> own;
    // The qualified call stays in this class; a virtual one would reach a subclass's override,
    // which may itself come back here. Failure without an error means only the version was
    // unreadable, so the service is still tried.
    if (!iKELDALockdowndClient::connectToClient(&own) && own) {
        if (error) *error = own;
        return false;
    }
    if (auto err = connectToService(serviceName)) {
        if (error) *error = err;
        return false;
    }
    return true;
}

void iKELDALockdowndClient::logClientFailure(const char* who, const char* what,
                                             const std::optional<iKELDAError>& error) {
    SystemLog::log(std::string(who) + ".connectToClient: Unable to create new " + what + " client " + describe(error));
}

bool iKELDALockdowndClient::disconnectFromClient(iKELDAErrorSlot) {
    disconnectFromService();
    freeLockdownd();
    return true;
}

bool iKELDALockdowndClient::isConnected() { return lockdownd_ != nullptr; }

void iKELDALockdowndClient::freeLockdownd() {
    if (lockdownd_) {
        lockdownd_client_free(lockdownd_);
        lockdownd_ = nullptr;
    }
}

// Needs an open session and no descriptor still held: a second start would overwrite service_ and
// lose the one it points to.
std::optional<iKELDAError> iKELDALockdowndClient::connectToService(const char* serviceName) {
    if (service_)
        return libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kServiceAlreadyActive);
    std::optional<iKELDAError> err;
    lockdownd_error_t res = lockdownd_start_service(lockdownd_, serviceName, &service_);
    if (res != LOCKDOWN_E_SUCCESS) {
        err = libmobiledeviceError::errorWithLockdownErrorCode(res);
        SystemLog::logf("iKELDALockdowndClient.connectToService: Unable to connect to service %s error: %s",
                        serviceName, describe(err).c_str());
    }
    // Without a descriptor, or with port 0, the caller gets kServiceStart, and the lockdown error
    // itself is found only in the log.
    if (!service_ || service_->port == 0) {
        disconnectFromService();
        return libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kServiceStart);
    }
    return err;
}

bool iKELDALockdowndClient::disconnectFromService() {
    if (service_) {
        lockdownd_service_descriptor_free(service_);
        service_ = nullptr;
    }
    return true;
}

// The caller owns the returned node and must free it; null means no value. The library's result
// code is dropped, so the count tells a refusal from a plain missing value: 3 before and 4 after
// records the key. The key must not be null, as it is copied.
plist_t iKELDALockdowndClient::readValue(const char* domain, const char* key) {
    const uint64_t refusedBefore = PlistNesting::refusedOnThisThread();
    plist_t node = nullptr;
    lockdownd_get_value(lockdownd_, domain, key, &node);
    if (!node && PlistNesting::refusedOnThisThread() != refusedBefore) {
        refusedKey_ = key;
        SystemLog::log(std::string("iKELDALockdowndClient: the value ") + key +
                       " was refused: the device sent it nested too deeply");
    }
    return node;
}

iKELDAValue iKELDALockdowndClient::getPropertyForKey(const std::string& key) {
    return getPropertyForKey(key, std::string());
}

iKELDAValue iKELDALockdowndClient::getPropertyForKey(const std::string& key, const std::string& domain) {
    // An empty domain becomes none and later a null pointer, so the library is asked without a
    // domain rather than for one with an empty name.
    return getLockdowndClientKey(key, domain.empty() ? std::nullopt : std::optional<std::string>(domain));
}

// Only integers, reals and texts have a place in iKELDAValue; other types are logged and come back
// as none, just like a missing value. A boolean from the device therefore cannot be read through
// here.
iKELDAValue iKELDALockdowndClient::getLockdowndClientKey(const std::string& key,
                                                         const std::optional<std::string>& domain) {
    plist_t node = readValue(domain ? domain->c_str() : nullptr, key.c_str());
    if (!node) return {};
    iKELDAValue value;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            value = v;
            break;
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            value = v;
            break;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            if (text) {
                value = std::string(text);
                free(text);
            }
            break;
        }
        case PLIST_BOOLEAN:
            SystemLog::log("PLIST_BOOLEAN type");
            break;
        case PLIST_ARRAY:
            SystemLog::log("PLIST_ARRAY type");
            break;
        case PLIST_DICT:
            SystemLog::log("PLIST_DICT type");
            break;
        case PLIST_DATE:
            SystemLog::log("PLIST_DATE type");
            break;
        case PLIST_DATA:
            SystemLog::log("PLIST_DATA type");
            break;
        case PLIST_KEY:
            SystemLog::log("PLIST_KEY type");
            break;
        case PLIST_UID:
            SystemLog::log("PLIST_UID type");
            break;
        case PLIST_NONE:
            SystemLog::log("PLIST_NONE type");
            break;
        default:
            SystemLog::log("Plist type not currently handled nor in the switch?");
            break;
    }
    plist_free(node);
    return value;
}

}  // namespace zv
