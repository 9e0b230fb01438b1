#include "ios/ZVInstproxyClient.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ios/NSError+libmobiledeviceError.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

// The process-wide state of the installation code, under one lock.
std::mutex gStateLock;
std::weak_ptr<ZVInstproxyClient> gCurrentClient;
std::string gLastStatus;
bool gHasLastStatus = false;

std::shared_ptr<ZVInstproxyClientDelegate> currentDelegate() {
    std::shared_ptr<ZVInstproxyClient> client;
    {
        std::lock_guard lk(gStateLock);
        client = gCurrentClient.lock();
    }
    return client ? client->delegate() : nullptr;
}

}  // namespace

ZVInstproxyClient::~ZVInstproxyClient() {
    if (instproxy_) instproxy_client_free(instproxy_);
}

bool ZVInstproxyClient::connectToClient(iKELDAErrorSlot error) {
    {
        std::lock_guard lk(gStateLock);
        gCurrentClient = std::static_pointer_cast<ZVInstproxyClient>(shared_from_this());
    }
    if (!connectToClientAndService("com.apple.mobile.installation_proxy", error)) return false;
    instproxy_error_t res = instproxy_client_new(idevice_, service_, &instproxy_);
    if (res != INSTPROXY_E_SUCCESS) {
        instproxy_ = nullptr;
        auto err = libmobiledeviceError::errorWithInstproxyError(res);
        SystemLog::log("ZVInstproxyClient.connectToClient: Unable to create new instproxy client " +
                       describe(err));
        if (error) *error = err;
        return false;
    }
    return true;
}

bool ZVInstproxyClient::disconnectFromClient(iKELDAErrorSlot error) {
    std::optional<iKELDAError> own;
    iKELDALockdowndClient::disconnectFromClient(&own);
    if (error) *error = own;
    if (instproxy_) {
        instproxy_client_free(instproxy_);
        instproxy_ = nullptr;
    }
    return true;
}

bool ZVInstproxyClient::isConnected() { return instproxy_ != nullptr; }

bool ZVInstproxyClient::uninstallAppsFromeDevice(const char* bundleId) {
    SystemLog::logf("Uninstalling '%s'\n", bundleId);
    instproxy_error_t res = sendRequest([&] {
        return instproxy_uninstall(instproxy_, bundleId, nullptr, &ZVInstproxyClient::instproxyStatusCallback,
                                   nullptr);
    });
    if (res != INSTPROXY_E_SUCCESS) {
        // Nothing went out, so no status will come: the failure is reported as one.
        SystemLog::logf("ERROR: the uninstallation request for '%s' was not sent: %d\n", bundleId, res);
        dispatch::globalQueue()->async([] {
            if (auto delegate = currentDelegate()) delegate->instproxyStatusDidChanged(4);
        });
    }
    return true;
}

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

void ZVInstproxyClient::instproxyStatusCallback(plist_t command, plist_t status, void*) {
    auto delegate = currentDelegate();
    if (!command || !status) {
        SystemLog::logf("ERROR: %s was called with invalid arguments!\n", "status_cb");
        if (delegate) delegate->instproxyStatusDidChanged(4);
        return;
    }
    char* commandName = nullptr;
    char* statusName = nullptr;
    instproxy_command_get_name(command, &commandName);
    instproxy_status_get_name(status, &statusName);
    const bool install = commandName && std::strcmp(commandName, "Install") == 0;
    const uint64_t commandCode = install ? 2 : 3;

    if (statusName && std::strcmp(statusName, "Complete") == 0) {
        if (delegate) {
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
        if (errorName) {
            if (errorDescription)
                SystemLog::logf("ERROR: %s failed. Got error \"%s\" with code 0x%08llx: %s\n",
                                commandName ? commandName : "(null)", errorName,
                                static_cast<unsigned long long>(errorCode), errorDescription);
            else
                SystemLog::logf("ERROR: %s failed. Got error \"%s\".\n", commandName ? commandName : "(null)",
                                errorName);
            if (delegate) delegate->instproxyStatusDidChanged(4);
        } else {
            int percent = -1;
            instproxy_status_get_percent_complete(status, &percent);
            {
                std::lock_guard lk(gStateLock);
                if (gHasLastStatus && statusName && gLastStatus != statusName) SystemLog::log("\r");
            }
            if (percent < 0) {
                if (delegate) delegate->instproxyStatusDidChanged(4);
            } else if (delegate) {
                delegate->instproxyProgressChanging(percent, commandCode);
            }
        }
        free(errorName);
        free(errorDescription);
    }
    {
        std::lock_guard lk(gStateLock);
        gHasLastStatus = statusName != nullptr;
        gLastStatus = statusName ? statusName : "";
    }
    free(commandName);
    free(statusName);
}

ZVInstproxyClient::PackageKind ZVInstproxyClient::packageKind(const std::string& path, bool isFolder) {
    if (path.size() >= 6 && path.compare(path.size() - 5, 5, ".ipcc") == 0) return CarrierBundle;
    if (isFolder) return DeveloperApp;
    return AppArchive;
}

std::optional<std::string> ZVInstproxyClient::appFolderOfEntry(const std::string& name) {
    if (name.size() < 9 || name.compare(0, 8, "Payload/") != 0 || name[8] == '.') return std::nullopt;
    size_t slash = name.find('/', 8);
    if (slash == std::string::npos) return std::nullopt;
    return name.substr(0, slash + 1);
}

}  // namespace zv
