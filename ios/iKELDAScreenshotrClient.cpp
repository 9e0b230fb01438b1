#include "ios/iKELDAScreenshotrClient.h"

#include <cstdlib>

#include "ios/NSError+libmobiledeviceError.h"
#include "platform/SystemLog.h"

namespace zv {

iKELDAScreenshotrClient::~iKELDAScreenshotrClient() {
    if (screenshotr_) screenshotr_client_free(screenshotr_);
}

bool iKELDAScreenshotrClient::connectToClient(iKELDAErrorSlot error) {
    if (!pushDiskImage()) {
        if (error) *error = iKELDAError(kiOSMissVersionDiskImageErrorDomain, noImage_);
        return false;
    }
    if (!connectToClientAndService("com.apple.mobile.screenshotr", error)) return false;
    screenshotr_error_t res = screenshotr_client_new(idevice_, service_, &screenshotr_);
    if (res != SCREENSHOTR_E_SUCCESS) {
        screenshotr_ = nullptr;
        auto err = libmobiledeviceError::errorWithScreenshotErrorCode(res);
        SystemLog::log("iKELDAScreenshotrClient.connectToClient: Unable to create new screenshotr client " +
                       describe(err));
        if (error) *error = err;
        return false;
    }
    return true;
}

bool iKELDAScreenshotrClient::disconnectFromClient(iKELDAErrorSlot error) {
    iKELDALockdowndClient::disconnectFromClient(error);
    if (screenshotr_) {
        screenshotr_client_free(screenshotr_);
        screenshotr_ = nullptr;
    }
    return true;
}

bool iKELDAScreenshotrClient::isConnected() { return screenshotr_ != nullptr; }

QByteArray iKELDAScreenshotrClient::getScreenshot(iKELDAErrorSlot error) {
    char* bytes = nullptr;
    uint64_t size = 0;
    screenshotr_error_t res = screenshotr_take_screenshot(screenshotr_, &bytes, &size);
    if (res != SCREENSHOTR_E_SUCCESS) {
        free(bytes);
        if (error) *error = libmobiledeviceError::errorWithScreenshotErrorCode(res);
        return QByteArray();
    }
    if (!bytes || size == 0) {
        free(bytes);
        if (error) *error = libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kNoImageData);
        return QByteArray();
    }
    QByteArray data(bytes, static_cast<qsizetype>(size));
    free(bytes);
    return data;
}

}  // namespace zv
