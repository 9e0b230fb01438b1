#pragma once
#include "ios/iKELDAError.h"

namespace zv {

// What every concrete service client supplies: whether its own session is open, and how to open
// and close it once the device handle is open (iKELDAClient::connect and disconnect call these).
class iKELDAClientProtocol {
  public:
    virtual ~iKELDAClientProtocol() = default;
    virtual bool isConnected() = 0;
    virtual bool connectToClient(iKELDAErrorSlot error) = 0;
    virtual bool disconnectFromClient(iKELDAErrorSlot error) = 0;
};

}  // namespace zv
