/*
 * Reads the home-screen layout and app icons through one sbservices connection held in sbservice_.
 * A successful connect has to come first, because both readers pass that handle to the library
 * unchecked. Layouts arrive as a plist and are turned into Qt values, while icons arrive as PNG
 * bytes and are decoded here. Results signal failure by being empty or null, and the error slot
 * may be null.
 */
#include "ios/iKELDASpringboardClient.h"

#include <QBuffer>
#include <QImageReader>
#include <cstdlib>

#include "ios/NSError+libmobiledeviceError.h"
#include "ios/iKELDAPlistTools.h"
#include "platform/SystemLog.h"

namespace zv {

iKELDASpringboardClient::~iKELDASpringboardClient() {
    if (sbservice_) sbservices_client_free(sbservice_);
}

bool iKELDASpringboardClient::connectToClient(iKELDAErrorSlot error) {
    sbservices_error_t res = sbservices_client_start_service(idevice_, &sbservice_, "iMobileDevice");
    if (res != SBSERVICES_E_SUCCESS) {
        // Keeps isConnected false and the destructor idle after a failed start, whatever the
        // library left in the handle.
        sbservice_ = nullptr;
        auto err = libmobiledeviceError::errorWithSpringboardErrorCode(res);
        SystemLog::log("iKELDASpringboardClient.connectToClient: Unable to create new springboard client " +
                       describe(err));
        if (error) *error = err;
        return false;
    }
    return true;
}

bool iKELDASpringboardClient::disconnectFromClient(iKELDAErrorSlot) {
    if (sbservice_) {
        sbservices_client_free(sbservice_);
        // Without the reset the destructor would free the same handle a second time, and
        // isConnected would go on answering true.
        sbservice_ = nullptr;
    }
    return true;
}

bool iKELDASpringboardClient::isConnected() { return sbservice_ != nullptr; }

std::optional<QVariantList> iKELDASpringboardClient::getIconState(iKELDAErrorSlot error) {
    plist_t state = nullptr;
    if (sbservices_get_icon_state(sbservice_, &state, "2") != SBSERVICES_E_SUCCESS) {
        if (state) plist_free(state);
        return std::nullopt;
    }
    std::optional<QVariantList> result;
    // The text form serves only as a test that the device sent something; the result is built from
    // the plist itself.
    auto text = iKELDAPlistTools::plistToString(state);
    if (!text || text->empty()) {
        auto err = libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kNoServiceData);
        if (error) *error = err;
        SystemLog::log("iKELDASpringboardClient.getIconState: Unable to get icon state from device " +
                       describe(err));
    } else {
        QVariant value = iKELDAPlistTools::plistToArray(state);
        bool isList = value.typeId() == QMetaType::QVariantList;
        if (isList) result = value.toList();
        // Two cases share this error but differ in the result: a value that is not a list leaves
        // it none, while an empty list is still returned as an empty list.
        if (!isList || result->isEmpty()) {
            auto err = libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kPlistConversion);
            if (error) *error = err;
            SystemLog::log(
                "iKELDASpringboardClient.getIconState: Unable to convert icon state to native type " +
                describe(err));
        }
    }
    // Reached by the good and the failed conversions alike, so the plist is released once on
    // either way.
    if (state) plist_free(state);
    return result;
}

QImage iKELDASpringboardClient::getIconImageForBundleId(const std::string& bundleId, iKELDAErrorSlot error) {
    char* png = nullptr;
    uint64_t size = 0;
    sbservices_error_t res = sbservices_get_icon_pngdata(sbservice_, bundleId.c_str(), &png, &size);
    if (res != SBSERVICES_E_SUCCESS) {
        free(png);
        auto err = libmobiledeviceError::errorWithSpringboardErrorCode(res);
        SystemLog::log("iKELDASpringboardClient.getIconImage: Unable to get icon image for " + bundleId +
                       " error: " + describe(err));
        if (error) *error = err;
        return QImage();
    }
    if (!png || size == 0) {
        free(png);
        auto err = libmobiledeviceError::errorWithLibraryError(libmobiledeviceError::kNoImageData);
        SystemLog::log("iKELDASpringboardClient.getIconImage: Icon image data for " + bundleId +
                       " seems empty? " + describe(err));
        if (error) *error = err;
        return QImage();
    }
    // A deep copy, which lets the library's buffer go at once; the copy must then outlive the
    // buffer and the reader below, which refer to it.
    QByteArray data(png, static_cast<qsizetype>(size));
    free(png);
    // The size is read before the picture: an icon is never decoded at more than kMaxIconSide.
    QBuffer buffer(&data);
    // The reader opens the buffer itself and finds the format from the data.
    QImageReader reader(&buffer);
    const QSize side = reader.size();
    // One side over the limit is enough: 1024 x 1024 is decoded, 1025 x 10 is refused. Data of no
    // known image format reports -1 x -1, passes this test and comes out of read() as a null
    // image.
    if (side.width() > kMaxIconSide || side.height() > kMaxIconSide) {
        SystemLog::log("iKELDASpringboardClient.getIconImage: the icon of " + bundleId + " is " +
                       std::to_string(side.width()) + " x " + std::to_string(side.height()) +
                       " pixels, larger than any icon; it is not shown");
        // The error slot is left untouched here, so the caller sees only the null image.
        return QImage();
    }
    return reader.read();
}

}  // namespace zv
