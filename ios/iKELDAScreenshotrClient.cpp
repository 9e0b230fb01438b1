/*
 * Fetches pictures from the device's screenshot service. Connecting mounts the disk image first
 * and only then opens the service; getScreenshot passes screenshotr_ straight to the library, so a
 * successful connect has to come before it.
 */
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
        // The error code is the reason pushDiskImage left in noImage_, not a fixed value.
        if (error) *error = iKELDAError(kiOSMissVersionDiskImageErrorDomain, noImage_);
        return false;
    }
    return openService("com.apple.mobile.screenshotr", screenshotr_, &screenshotr_client_new,
                       &libmobiledeviceError::errorWithScreenshotErrorCode, "iKELDAScreenshotrClient",
                       "screenshotr", error);
}

bool iKELDAScreenshotrClient::disconnectFromClient(iKELDAErrorSlot) {
    closeService(screenshotr_, &screenshotr_client_free);
    return true;
}

bool iKELDAScreenshotrClient::isConnected() { return screenshotr_ != nullptr; }

QByteArray iKELDAScreenshotrClient::getScreenshot(iKELDAErrorSlot error) {
    char* bytes = nullptr;
    uint64_t size = 0;
    screenshotr_error_t res = screenshotr_take_screenshot(screenshotr_, &bytes, &size);
    if (res != SCREENSHOTR_E_SUCCESS) {
        // free accepts null, so this holds whether or not the failed call had filled in a buffer.
        free(bytes);
        if (error) *error = libmobiledeviceError::errorWithScreenshotErrorCode(res);
        return QByteArray();
    }
    if (!bytes || size == 0) {
        free(bytes);
        if (error) *error = libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kNoImageData);
        return QByteArray();
    }
    // QByteArray copies the bytes, so the library's buffer can be released right after.
    QByteArray data(bytes, static_cast<qsizetype>(size));
    free(bytes);
    return data;
}

}  // namespace zv
