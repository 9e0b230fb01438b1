#pragma once
#include <cstdint>

namespace zv {

// The observer of an installation client (the device). Called on the device library's thread.
class ZVInstproxyClientDelegate {
  public:
    virtual ~ZVInstproxyClientDelegate() = default;
    // 0: an installation is complete; 1: an uninstallation is complete; 4: a request failed.
    virtual void instproxyStatusDidChanged(uint64_t status) = 0;
    // Percent 0 to 100 as the device reports it; command 2 installation, 3 anything else.
    virtual void instproxyProgressChanging(int32_t percent, uint64_t command) = 0;
};

}  // namespace zv
