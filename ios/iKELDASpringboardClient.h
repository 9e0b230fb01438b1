#pragma once
#include <libimobiledevice/sbservices.h>

#include <QImage>
#include <QVariant>
#include <optional>
#include <string>

#include "ios/iKELDAClient.h"

namespace zv {

// The client of the device's home-screen service: the home-screen layout and app icons.
class iKELDASpringboardClient : public iKELDAClient {
  public:
    using iKELDAClient::iKELDAClient;
    ~iKELDASpringboardClient() override;

    bool connectToClient(iKELDAErrorSlot error) override;
    bool disconnectFromClient(iKELDAErrorSlot error) override;
    bool isConnected() override;
    // The layout in format "2": an array of pages, each an array of items (apps, or folders with
    // their pages under "iconLists"). None on failure; an empty array comes with error 3.
    std::optional<QVariantList> getIconState(iKELDAErrorSlot error);
    // The app's icon from its PNG data; null on failure, and for a picture of more than
    // kMaxIconSide pixels a side. The slot may be null.
    static constexpr int kMaxIconSide = 1024;
    QImage getIconImageForBundleId(const std::string& bundleId, iKELDAErrorSlot error);

  private:
    sbservices_client_t sbservice_ = nullptr;
};

}  // namespace zv
