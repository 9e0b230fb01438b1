#pragma once
#include <libimobiledevice/libimobiledevice.h>

#include <memory>
#include <mutex>

#include "ios/iKELDAClientProtocol.h"
#include "ios/iKELDAError.h"

namespace zv {

class iKELDADevice;

// The common base of the iOS service clients. A client belongs to one device, which makes it on
// first use and keeps it for its own life; the client refers back to the device without owning
// it. connect opens the library's device handle and then the client's own session; disconnect
// closes both. A client keeps no state shared between threads: whoever uses it holds lock() for
// the whole sequence (the device does so for every sequence it runs).
class iKELDAClient : public iKELDAClientProtocol, public std::enable_shared_from_this<iKELDAClient> {
  public:
    static constexpr const char* kImplementationErrorDomain = "iMobileDevice.error";
    static constexpr int64_t kImplementationErrorCode = -666;

    // initWithDevice: stores the device; nothing is opened.
    explicit iKELDAClient(iKELDADevice* device);
    ~iKELDAClient() override;
    iKELDAClient(const iKELDAClient&) = delete;
    iKELDAClient& operator=(const iKELDAClient&) = delete;

    // Opens the device handle and the client's session. Callers judge the outcome by the error
    // slot alone: false without an error (already connected, or a session without a version) means
    // go on.
    bool connect(iKELDAErrorSlot error);
    // Closes the client's session, then the device handle. Always true.
    bool disconnect(iKELDAErrorSlot error);

    // The base versions answer false with the implementation error; concrete clients override them.
    bool connectToClient(iKELDAErrorSlot error) override;
    bool disconnectFromClient(iKELDAErrorSlot error) override;
    bool isConnected() override;

    iKELDADevice* device() const { return device_; }
    // The library's TLS sessions write to their sockets with plain writes: a device or daemon
    // that closes its end must fail the write, not end the process with SIGPIPE. Called before
    // any connection is made; sets the signal to ignored once, unless someone handles it.
    static void ignoreBrokenPipes();
    idevice_t ideviceHandle() const { return idevice_; }
    // The client's own lock, held by every sequence that uses the client.
    std::recursive_mutex& lock() { return lock_; }

  protected:
    // Frees the device handle when one is open.
    void freeDeviceHandle();
    static iKELDAError implementationError(const char* description, const char* recovery);

    iKELDADevice* device_ = nullptr;
    idevice_t idevice_ = nullptr;

  private:
    std::recursive_mutex lock_;
};

}  // namespace zv
