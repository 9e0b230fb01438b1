/*
 * Sends uninstallation requests to a device's installation proxy and turns the statuses that come
 * back into delegate calls. beginRequest numbers a request before sendRequest hands it to the
 * library, and the statuses then arrive in statusArrived, which passes on progress or reports an
 * outcome. A status with neither leads to confirmOutcomeLater, which waits and then asks the
 * device through isInstalled. Both paths may try to finish the same request, so they compete
 * through claimOutcome, and the request fields they share are kept under statusLock_.
 */
#include "ios/ZVInstproxyClient.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ios/NSError+libmobiledeviceError.h"
#include "ios/iKELDADevice.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

namespace zv {

ZVInstproxyClient::~ZVInstproxyClient() {
    if (instproxy_) instproxy_client_free(instproxy_);
}

bool ZVInstproxyClient::connectToClient(iKELDAErrorSlot error) {
    return openService("com.apple.mobile.installation_proxy", instproxy_, &instproxy_client_new,
                       &libmobiledeviceError::errorWithInstproxyError, "ZVInstproxyClient", "instproxy", error);
}

bool ZVInstproxyClient::disconnectFromClient(iKELDAErrorSlot) {
    closeService(instproxy_, &instproxy_client_free);
    return true;
}

bool ZVInstproxyClient::isConnected() { return instproxy_ != nullptr; }

bool ZVInstproxyClient::uninstallAppsFromeDevice(const char* bundleId) {
    SystemLog::logf("Uninstalling '%s'\n", bundleId);
    // The request is numbered before it is sent, because its first status can arrive on the
    // library's thread before instproxy_uninstall returns, and statusArrived reads the number
    // then. A null identifier is stored as an empty string, since a std::string cannot be built
    // from null.
    beginRequest(false, bundleId ? bundleId : "");
    instproxy_error_t res = sendRequest([&] {
        return instproxy_uninstall(instproxy_, bundleId, nullptr, &ZVInstproxyClient::instproxyStatusCallback,
                                   this);
    });
    if (res != INSTPROXY_E_SUCCESS) {
        // Nothing went out, so no status will come: the failure is reported as one.
        SystemLog::logf("ERROR: the uninstallation request for '%s' was not sent: %d\n", bundleId, res);
        // Only a weak reference goes to the queue, so the pending task does not keep the delegate
        // alive, and a delegate gone by then is not called.
        std::weak_ptr<ZVInstproxyClientDelegate> weak = delegate_.get();
        dispatch::globalQueue()->async([weak] {
            if (auto delegate = weak.lock()) delegate->instproxyStatusDidChanged(4);
        });
    }
    return true;
}

void ZVInstproxyClient::beginRequest(bool install, const std::string& bundleId) {
    std::lock_guard lk(statusLock_);
    // The first request gets number 1, which leaves 0 in reported_ to mean that no outcome has
    // been reported yet.
    request_++;
    requestInstalls_ = install;
    requestBundle_ = bundleId;
}

// Test and set happen under one lock, so one caller wins per request. With reported_ at 2, the
// first claimOutcome(3) stores 3 and returns true; a second claim for 3, or a late one for 2,
// returns false.
bool ZVInstproxyClient::claimOutcome(uint64_t number) {
    std::lock_guard lk(statusLock_);
    if (reported_ >= number) return false;
    reported_ = number;
    return true;
}

// Repeats only on INSTPROXY_E_OP_IN_PROGRESS, so the callable may run up to 101 times and must
// bear repetition. Another result returns at once, and a library still busy after the last try
// gives its busy code to the caller.
instproxy_error_t ZVInstproxyClient::sendRequest(const std::function<instproxy_error_t()>& request) {
    // The library takes one request at a time per client: the status thread of the request
    // before may still be ending right after its last status.
    instproxy_error_t res = request();
    for (int i = 0; res == INSTPROXY_E_OP_IN_PROGRESS && i < 100; i++) {
        dispatch::sleepFor(0.01);
        res = request();
    }
    return res;
}

void ZVInstproxyClient::instproxyStatusCallback(plist_t command, plist_t status, void* userData) {
    // Every request names its own client; the client lives as long as its device, and the
    // library ends this thread before the client's handle goes.
    if (auto* client = static_cast<ZVInstproxyClient*>(userData)) client->statusArrived(command, status);
}

void ZVInstproxyClient::statusArrived(plist_t command, plist_t status) {
    auto delegate = this->delegate();
    uint64_t number = 0;
    {
        std::lock_guard lk(statusLock_);
        number = request_;
    }
    if (!command || !status) {
        SystemLog::logf("ERROR: %s was called with invalid arguments!\n", "status_cb");
        // The reason is stored before the delegate is called, so a delegate that asks lastFailure
        // from inside the call finds it.
        setFailure("the device sent an unreadable status");
        if (claimOutcome(number) && delegate) delegate->instproxyStatusDidChanged(4);
        return;
    }
    char* commandName = nullptr;
    char* statusName = nullptr;
    instproxy_command_get_name(command, &commandName);
    instproxy_status_get_name(status, &statusName);
    // A missing command name, or one other than "Install", counts as an uninstallation here:
    // progress code 3, and status 1 on completion.
    const bool install = commandName && std::strcmp(commandName, "Install") == 0;
    const uint64_t commandCode = install ? 2 : 3;

    if (statusName && std::strcmp(statusName, "Complete") == 0) {
        if (claimOutcome(number) && delegate) {
            delegate->instproxyStatusDidChanged(install ? 0 : 1);
            delegate->instproxyProgressChanging(100, commandCode);
        }
        free(commandName);
        free(statusName);
        return;
    }
    {
        char* errorName = nullptr;
        char* errorDescription = nullptr;
        uint64_t errorCode = 0;
        instproxy_status_get_error(status, &errorName, &errorDescription, &errorCode);
        // Starts below the valid range, so that a status without a percentage can be told from one
        // that reports a real 0.
        int percent = -1;
        instproxy_status_get_percent_complete(status, &percent);
        if (errorName) {
            if (errorDescription)
                SystemLog::logf("ERROR: %s failed. Got error \"%s\" with code 0x%08llx: %s\n",
                                commandName ? commandName : "(null)", errorName,
                                static_cast<unsigned long long>(errorCode), errorDescription);
            else
                SystemLog::logf("ERROR: %s failed. Got error \"%s\".\n", commandName ? commandName : "(null)",
                                errorName);
            setFailure(std::string("the device answered ") + errorName +
                       (errorDescription && *errorDescription ? std::string(" (") + errorDescription + ")" : ""));
            if (claimOutcome(number) && delegate) delegate->instproxyStatusDidChanged(4);
        } else if (!statusName && percent < 0) {
            // Neither a status nor an error (some iOS versions send the app's identifier alone
            // before "Complete"): no outcome, and the library may read no further.
            char* bundle = nullptr;
            plist_t id = plist_dict_get_item(status, "CFBundleIdentifier");
            if (id && plist_get_node_type(id) == PLIST_STRING) plist_get_string_val(id, &bundle);
            std::string bundleId;
            bool requestInstalls = install;
            {
                std::lock_guard lk(statusLock_);
                // An identifier in the status itself wins over the one stored with the request.
                // The kind is taken from the stored request too, not from the command name, which
                // may be missing.
                bundleId = bundle ? bundle : requestBundle_;
                requestInstalls = requestInstalls_;
            }
            free(bundle);
            SystemLog::logf("%s: a status with neither a name nor an error, passed over\n",
                            commandName ? commandName : "(null)");
            confirmOutcomeLater(number, requestInstalls, bundleId);
        } else {
            // A percentage below 0 at this point means a status that has a name other than
            // "Complete" but no progress, which ends the request as failed. A status with 40
            // percent is passed on as progress 40 and claims nothing.
            if (percent < 0) {
                setFailure("the device sent a status without progress");
                if (claimOutcome(number) && delegate) delegate->instproxyStatusDidChanged(4);
            } else if (delegate) {
                delegate->instproxyProgressChanging(percent, commandCode);
            }
        }
        free(errorName);
        free(errorDescription);
    }
    free(commandName);
    free(statusName);
}

void ZVInstproxyClient::confirmOutcomeLater(uint64_t number, bool install, const std::string& bundleId) {
    // The shared pointer keeps the client alive through a wait that can last over half a minute.
    // It requires a client owned by a shared_ptr; the stack client in isInstalled sends no install
    // or uninstall request and so does not come here.
    auto self = std::static_pointer_cast<ZVInstproxyClient>(shared_from_this());
    const std::string udid = device_ ? device_->UDID() : std::string();
    dispatch::globalQueue()->async([self, number, install, bundleId, udid] {
        auto reported = [&] {
            std::lock_guard lk(self->statusLock_);
            return self->reported_ >= number;
        };
        // A library that reads on brings the outcome by itself.
        for (double waited = 0; waited < kOutcomeGraceSeconds && !reported(); waited += 0.05)
            dispatch::sleepFor(0.05);
        if (reported()) return;
        bool done = false;
        // About 60 rounds of half a second; the time spent inside isInstalled is not counted, so
        // the real wait can be longer. An unknown answer keeps the loop going, and an empty
        // identifier is never confirmed. For an uninstallation, the answer false is the one that
        // ends it.
        for (double waited = 0; !done && waited < kConfirmSeconds && !reported(); waited += 0.5) {
            std::optional<bool> there = bundleId.empty() ? std::nullopt : isInstalled(udid, bundleId);
            done = there.has_value() && *there == install;
            if (!done) dispatch::sleepFor(0.5);
        }
        // The claim comes before the disconnect, so a request whose outcome arrived in the
        // meantime keeps its connection.
        if (!self->claimOutcome(number)) return;
        SystemLog::log(std::string(install ? "Install" : "Uninstall") + " of '" + bundleId + "' " +
                       (done ? "confirmed by the device" : "not confirmed by the device"));
        // The unread statuses of the request wait on this connection: the next request goes on a
        // new one.
        {
            std::lock_guard lk(self->lock());
            self->disconnect(nullptr);
        }
        auto delegate = self->delegate();
        if (!delegate) return;
        if (!done) {
            self->setFailure("the device did not confirm the installation");
            delegate->instproxyStatusDidChanged(4);
            return;
        }
        delegate->instproxyStatusDidChanged(install ? 0 : 1);
        delegate->instproxyProgressChanging(100, install ? 2 : 3);
    });
}

std::optional<bool> ZVInstproxyClient::isInstalled(const std::string& udid, const std::string& bundleId) {
    // A client of its own on a device object of its own: the request's connection may still hold
    // statuses nobody reads.
    auto device = iKELDADevice::initWithUDID(udid);
    // The client is declared after the device and the lock after the client, so on return the lock
    // is released first, then the client goes, then the device.
    ZVInstproxyClient client(device.get());
    std::lock_guard lk(client.lock());
    std::optional<iKELDAError> error;
    if (!client.connect(&error) || error) {
        client.disconnect(nullptr);
        return std::nullopt;
    }
    // The library reads the identifiers up to a null entry, so the array must end with one.
    const char* ids[] = {bundleId.c_str(), nullptr};
    plist_t result = nullptr;
    std::optional<bool> there;
    // A successful lookup gives true or false by whether the identifier is a key of the result; a
    // failed one leaves the answer empty, so "not installed" is never mixed up with "could not
    // ask".
    if (instproxy_lookup(client.instproxy_, ids, nullptr, &result) == INSTPROXY_E_SUCCESS)
        there = result && plist_get_node_type(result) == PLIST_DICT &&
                plist_dict_get_item(result, bundleId.c_str()) != nullptr;
    if (result) plist_free(result);
    client.disconnect(nullptr);
    return there;
}

void ZVInstproxyClient::setFailure(const std::string& reason) {
    std::lock_guard lk(statusLock_);
    failure_ = reason;
}

std::string ZVInstproxyClient::lastFailure() const {
    std::lock_guard lk(statusLock_);
    return failure_;
}

ZVInstproxyClient::PackageKind ZVInstproxyClient::packageKind(const std::string& path, bool isFolder) {
    // The extension is tested before isFolder, so a folder named "a.ipcc" is a carrier bundle as
    // well. The minimum of 6 characters leaves out a bare ".ipcc", and the comparison is
    // case-sensitive.
    if (path.size() >= 6 && path.compare(path.size() - 5, 5, ".ipcc") == 0) return CarrierBundle;
    if (isFolder) return DeveloperApp;
    return AppArchive;
}

std::optional<std::string> ZVInstproxyClient::appFolderOfEntry(const std::string& name) {
    // "Payload/" takes up positions 0 to 7, so position 8 starts the folder name.
    // "Payload/X.app/Info.plist" has its next slash at 13 and gives "Payload/X.app/";
    // "Payload/X.app" has none and gives nothing, as does a name beginning with a dot.
    if (name.size() < 9 || name.compare(0, 8, "Payload/") != 0 || name[8] == '.') return std::nullopt;
    size_t slash = name.find('/', 8);
    if (slash == std::string::npos) return std::nullopt;
    return name.substr(0, slash + 1);
}

}  // namespace zv
