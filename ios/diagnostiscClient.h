#pragma once
#include <libimobiledevice/diagnostics_relay.h>

#include "ios/iKELDALockdowndClient.h"

namespace zv {

// The client of the device's diagnostics relay: sleep, shut down, restart. After an operation
// the client is spent (its sessions are closed) and needs a new connection.
class diagnostiscClient : public iKELDALockdowndClient {
  public:
    using iKELDALockdowndClient::iKELDALockdowndClient;
    ~diagnostiscClient() override;

    bool connectToClient(iKELDAErrorSlot error) override;
    bool disconnectFromClient(iKELDAErrorSlot error) override;
    bool isConnected() override;
    // 0 sleep, 1 shut down, 2 restart; any other code sends nothing and answers YES.
    bool deviceOperation(int32_t operation);

  private:
    diagnostics_relay_client_t diagnostics_ = nullptr;
};

}  // namespace zv
