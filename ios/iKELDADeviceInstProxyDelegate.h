#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace zv {

// The observer of a device's installations and uninstallations (the app list window). Called
// from the main thread and from the device library's thread.
class iKELDADeviceInstProxyDelegate {
  public:
    virtual ~iKELDADeviceInstProxyDelegate() = default;
    // 0: a package of the batch is installed, param = the batch progress as decimal text
    // ("0" to "100"); 1: an uninstallation is complete, param = the bundle identifier;
    // 4: an installation or uninstallation failed, no param.
    virtual void instproxyStatus(uint64_t status, const std::optional<std::string>& param) = 0;
    // Progress of the current package (command 2) or uninstallation (command 3), 0 to 100.
    virtual void instproxyProgressChanging(int32_t percent, uint64_t command) = 0;
    // A package of the batch was refused or did not install, and why; the batch goes on with the
    // next package. Comes before the batch's last status (0 with "100", or 4 when the last
    // package failed).
    virtual void instproxyPackageFailed(const std::string& package, const std::string& reason) {
        (void)package;
        (void)reason;
    }
};

}  // namespace zv
