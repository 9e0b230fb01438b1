#include "phone_window/PhoneWindowHost.h"

#include <mutex>

namespace zv {

namespace {
std::mutex& hostMutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: a host still registered at the end of the process is not torn down after
// the application it belongs to.
std::shared_ptr<PhoneWindowHost>& hostSlot() {
    static auto* host = new std::shared_ptr<PhoneWindowHost>();
    return *host;
}
}  // namespace

std::shared_ptr<PhoneWindowHost> PhoneWindowHost::current() {
    std::lock_guard lk(hostMutex());
    return hostSlot();
}

void PhoneWindowHost::setCurrent(std::shared_ptr<PhoneWindowHost> host) {
    std::lock_guard lk(hostMutex());
    hostSlot() = std::move(host);
}

}  // namespace zv
