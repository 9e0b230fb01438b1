// The installation batch of a device: packages go one after another, the next one only after
// the device reported the previous one installed; statuses and progress go to the observer.
#include <algorithm>

#include "core/DeviceNameText.h"
#include "ios/ZVInstproxyClient.h"
#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceInstProxyDelegate.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

namespace zv {

int32_t iKELDADevice::batchProgress(float installAppNum, size_t unsent) {
    float done = installAppNum - static_cast<float>(unsent);
    float progress = done / installAppNum * 100.0f;
    return static_cast<int32_t>(progress);
}

void iKELDADevice::installApps(const std::vector<std::string>& paths) {
    auto client = instproxyClient();
    {
        std::lock_guard clk(client->lock());
        client->connect(nullptr);
    }
    {
        std::lock_guard lk(lock_);
        installAppPath_ = paths;
        installAppNum_ = static_cast<float>(paths.size());
    }
    exeInstallApp();
}

bool iKELDADevice::exeInstallApp() {
    auto client = instproxyClient();
    std::lock_guard clk(client->lock());
    for (;;) {
        std::string path;
        {
            std::lock_guard lk(lock_);
            if (installAppPath_.empty()) return false;
            path = installAppPath_.front();
        }
        // The client may have left its connection after a request whose statuses it could not
        // read to the end, or after a failure.
        if (!client->isConnected()) client->connect(nullptr);
        bool sent = client->installApps(path.c_str());
        {
            std::lock_guard lk(lock_);
            installAppPath_.erase(std::remove(installAppPath_.begin(), installAppPath_.end(), path),
                                  installAppPath_.end());
            if (sent) installingPath_ = path;
        }
        if (sent) return true;
        // This package failed on this side; the next one goes at once.
        if (!packageFailed(path, client->lastFailure())) {
            if (auto observer = instproxyDelegate()) observer->instproxyStatus(4, std::nullopt);
            disconnectInstproxyClientLater();
            return false;
        }
    }
}

bool iKELDADevice::packageFailed(const std::string& path, const std::string& reason) {
    SystemLog::log("the package " + DeviceNameText::logged(path) + " was not installed on " + udid_ + ": " +
                   DeviceNameText::logged(reason));
    if (auto observer = instproxyDelegate()) observer->instproxyPackageFailed(path, reason);
    std::lock_guard lk(lock_);
    return !installAppPath_.empty();
}

bool iKELDADevice::uninstallAppsFromeDevice(const std::string& bundleId) {
    auto client = instproxyClient();
    std::lock_guard clk(client->lock());
    client->connect(nullptr);
    // Known before the request goes out: the device's answer may come at once.
    lastOperateBundleId_.set(bundleId);
    return client->uninstallAppsFromeDevice(bundleId.c_str());
}

void iKELDADevice::afterOutcome(bool disconnect, bool next) {
    // Statuses arrive inside the library's status callback, on the thread that the library joins
    // when the client is freed: the client is freed from another thread, after the callback.
    // Freeing waits for that thread (up to a second for a device that stopped answering), so it
    // never runs on the main thread either.
    auto self = shared_from_this();
    dispatch::globalQueue()->async([self, disconnect, next] {
        {
            auto client = self->instproxyClient();
            std::lock_guard clk(client->lock());
            if (client->isConnected()) client->tidyStaging();
            if (disconnect) client->disconnect(nullptr);
        }
        if (next) self->exeInstallApp();
    });
}

void iKELDADevice::instproxyStatusDidChanged(uint64_t status) {
    SystemLog::logf("%s：%lu", "instproxyStatusDidChanged", static_cast<unsigned long>(status));
    auto observer = instproxyDelegate();
    std::string installing;
    {
        std::lock_guard lk(lock_);
        installing.swap(installingPath_);
    }
    if (status == 4) {
        // A package of a batch failed on the device: the rest of the batch goes on.
        if (!installing.empty() && packageFailed(installing, instproxyClient()->lastFailure())) {
            afterOutcome(true, true);
            return;
        }
        if (observer) observer->instproxyStatus(4, std::nullopt);
        disconnectInstproxyClientLater();
    } else if (status == 1) {
        if (observer) observer->instproxyStatus(1, lastOperateBundleId());
        disconnectInstproxyClientLater();
    } else if (status == 0) {
        size_t unsent = 0;
        {
            std::lock_guard lk(lock_);
            unsent = installAppPath_.size();
        }
        int32_t progress = batchProgress(installAppNum_, unsent);
        // The next package uploads on a worker: a device that stops answering holds up no
        // window. The installed package leaves the staging first.
        afterOutcome(false, progress < 100);
        if (observer) observer->instproxyStatus(0, std::to_string(progress));
    }
}

void iKELDADevice::instproxyProgressChanging(int32_t percent, uint64_t command) {
    if (auto observer = instproxyDelegate()) observer->instproxyProgressChanging(percent, command);
}

}  // namespace zv
