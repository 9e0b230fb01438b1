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
    // 0 sleep, 1 shut down, 2 restart; any other code sends nothing and answers true.
    bool deviceOperation(int32_t operation);

  private:
    // A line of the outcome in the words of the command-line tool, to the phone's log.
    void printLine(const char* text) const;

    diagnostics_relay_client_t diagnostics_ = nullptr;
};

}  // namespace zv
