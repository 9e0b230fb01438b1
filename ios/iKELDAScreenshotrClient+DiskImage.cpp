// Mounting of the developer disk image that the screenshot service needs. Works on the library
// directly, with a device connection and lockdown session of its own, and prints its progress in
// the manner of a command-line tool. The image is taken from the local cache folder by the
// device's version; the version a device reports only ever names a file there after it has been
// checked to be two plain numbers.
#include <libimobiledevice/afc.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FileUtils.h"
#include "ios/iKELDADevice.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

constexpr const char* kStagingFolder = "PublicStaging";
constexpr const char* kStagingFile = "PublicStaging/staging.dimage";
constexpr const char* kMountPath = "/private/var/mobile/Media/PublicStaging/staging.dimage";
constexpr const char* kImageType = "Developer";
constexpr size_t kSignatureMax = 8192;
constexpr size_t kAfcBlock = 8192;

bool isDecimal(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void printLine(const char* text) {
    std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}

void printPlist(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (xml) {
        std::fwrite(xml, 1, length, stdout);
        std::fflush(stdout);
        free(xml);
    }
}

ssize_t readImage(void* buffer, size_t length, void* userData) {
    return static_cast<ssize_t>(std::fread(buffer, 1, length, static_cast<FILE*>(userData)));
}

// Everything the mounting opens, released on every road out.
struct MountHandles {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    mobile_image_mounter_client_t mounter = nullptr;
    afc_client_t afc = nullptr;
    FILE* image = nullptr;
    ~MountHandles() {
        if (image) std::fclose(image);
        if (afc) afc_client_free(afc);
        if (mounter) {
            mobile_image_mounter_hangup(mounter);
            mobile_image_mounter_free(mounter);
        }
        freeService();
        freeLockdown();
        if (device) idevice_free(device);
    }
    void freeService() {
        if (service) lockdownd_service_descriptor_free(service);
        service = nullptr;
    }
    void freeLockdown() {
        if (lockdown) lockdownd_client_free(lockdown);
        lockdown = nullptr;
    }
};

}  // namespace

std::optional<std::string> iKELDAScreenshotrClient::diskImageVersion(const std::string& productVersion) {
    size_t dot = productVersion.find('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string major = productVersion.substr(0, dot);
    size_t end = productVersion.find('.', dot + 1);
    std::string minor =
        productVersion.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    if (!isDecimal(major) || !isDecimal(minor)) return std::nullopt;
    return major + "." + minor;
}

bool iKELDAScreenshotrClient::usesUploadCommand(const std::string& productVersion) {
    int major = 0, minor = 0;
    return std::sscanf(productVersion.c_str(), "%d.%d.%*d", &major, &minor) == 2 && major > 6;
}

std::string iKELDAScreenshotrClient::diskImagePath(const std::string& folder, const std::string& version) {
    return folder + "/diskImage_" + version + "/DeveloperDiskImage_" + version + ".dmg";
}

std::string iKELDAScreenshotrClient::signaturePath(const std::string& folder, const std::string& version) {
    return diskImagePath(folder, version) + ".signature";
}

bool iKELDAScreenshotrClient::pushDiskImage() {
    if (!device_) return false;
    const std::string udid = device_->UDID();
    MountHandles h;
    if (idevice_new(&h.device, udid.c_str()) != IDEVICE_E_SUCCESS) {
        h.device = nullptr;
        printLine("No device found, is it plugged in?");
        return false;
    }
    lockdownd_error_t lres =
        lockdownd_client_new_with_handshake(h.device, &h.lockdown, "ideviceimagemounter");
    if (lres != LOCKDOWN_E_SUCCESS) {
        h.lockdown = nullptr;
        std::printf("ERROR: Could not connect to lockdown, error code %d.\n", lres);
        std::fflush(stdout);
        return false;
    }

    std::string productVersion;
    plist_t pver = nullptr;
    lockdownd_get_value(h.lockdown, nullptr, "ProductVersion", &pver);
    if (pver && plist_get_node_type(pver) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(pver, &text);
        if (text) productVersion = text;
        free(text);
    }
    if (pver) plist_free(pver);
    std::optional<std::string> version = diskImageVersion(productVersion);
    if (!version) {
        SystemLog::log("iKELDAScreenshotrClient.pushDiskImage: no disk image for ProductVersion \"" +
                       productVersion + "\" of " + udid);
        return false;
    }

    const std::string folder = FileUtils::getDiskImagePath();
    const std::string imagePath = diskImagePath(folder, *version);
    const std::string signaturePath = iKELDAScreenshotrClient::signaturePath(folder, *version);
    if (access(imagePath.c_str(), R_OK) != 0 || access(signaturePath.c_str(), R_OK) != 0) {
        std::string v = *version;
        dispatch::mainQueue()->async([udid, v] {
            NotificationCenter::defaultCenter().post(
                kiOSDeviceUnableNotification, static_cast<const void*>(iKELDADeviceManager::sharedManager()),
                {{kiKELDADeviceNotificationKeyUDID, udid}, {kiOSDeviceNotificationKeyProductVersion, v}});
        });
        return false;
    }

    const bool uploadCommand = usesUploadCommand(productVersion);
    lockdownd_start_service(h.lockdown, "com.apple.mobile.mobile_image_mounter", &h.service);
    if (!h.service || h.service->port == 0) {
        printLine("ERROR: Could not start mobile_image_mounter service!");
        return false;
    }
    if (mobile_image_mounter_new(h.device, h.service, &h.mounter) != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        h.mounter = nullptr;
        printLine("ERROR: Could not connect to mobile_image_mounter!");
        return false;
    }
    h.freeService();

    if (!uploadCommand) {
        lockdownd_start_service(h.lockdown, "com.apple.afc", &h.service);
        if (!h.service || h.service->port == 0) {
            std::fprintf(stderr, "Could not start com.apple.afc!\n");
            return false;
        }
        if (afc_client_new(h.device, h.service, &h.afc) != AFC_E_SUCCESS) {
            h.afc = nullptr;
            std::fprintf(stderr, "Could not connect to AFC!\n");
            return false;
        }
        h.freeService();
    }

    struct stat fst;
    if (stat(imagePath.c_str(), &fst) != 0) {
        std::fprintf(stderr, "ERROR: stat: %s: %s\n", imagePath.c_str(), std::strerror(errno));
        return false;
    }
    const size_t imageSize = static_cast<size_t>(fst.st_size);
    struct stat sst;
    if (stat(signaturePath.c_str(), &sst) != 0) {
        std::fprintf(stderr, "ERROR: stat: %s: %s\n", signaturePath.c_str(), std::strerror(errno));
        return false;
    }
    h.freeLockdown();

    char signature[kSignatureMax];
    FILE* sf = std::fopen(signaturePath.c_str(), "rb");
    if (!sf) {
        std::fprintf(stderr, "Error opening signature file '%s': %s\n", signaturePath.c_str(),
                     std::strerror(errno));
        return false;
    }
    size_t signatureLength = std::fread(signature, 1, sizeof(signature), sf);
    std::fclose(sf);
    if (signatureLength == 0) {
        std::fprintf(stderr, "Could not read signature from file '%s'\n", signaturePath.c_str());
        return false;
    }
    h.image = std::fopen(imagePath.c_str(), "rb");
    if (!h.image) {
        std::fprintf(stderr, "Error opening image file '%s': %s\n", imagePath.c_str(), std::strerror(errno));
        return false;
    }

    if (uploadCommand) {
        std::printf("Uploading %s\n", imagePath.c_str());
        std::fflush(stdout);
        mobile_image_mounter_upload_image(h.mounter, kImageType, imageSize, signature,
                                          static_cast<uint16_t>(signatureLength), readImage, h.image);
    } else {
        std::printf("Uploading %s --> afc:///%s\n", imagePath.c_str(), kStagingFile);
        std::fflush(stdout);
        char** info = nullptr;
        if (afc_get_file_info(h.afc, kStagingFolder, &info) != AFC_E_SUCCESS) {
            if (afc_make_directory(h.afc, kStagingFolder) != AFC_E_SUCCESS)
                std::fprintf(stderr, "WARNING: Could not create directory '%s' on device!\n", kStagingFolder);
        }
        if (info) afc_dictionary_free(info);
        uint64_t handle = 0;
        if (afc_file_open(h.afc, kStagingFile, AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS || !handle) {
            std::fclose(h.image);
            h.image = nullptr;
            std::fprintf(stderr, "afc_file_open on '%s' failed!\n", kStagingFile);
            return false;
        }
        char block[kAfcBlock];
        size_t amount;
        while ((amount = std::fread(block, 1, sizeof(block), h.image)) > 0) {
            uint32_t written = 0;
            while (written < amount) {
                uint32_t now = 0;
                if (afc_file_write(h.afc, handle, block + written, static_cast<uint32_t>(amount - written),
                                   &now) != AFC_E_SUCCESS) {
                    std::fprintf(stderr, "AFC Write error!\n");
                    break;
                }
                if (now == 0) break;
                written += now;
            }
            if (written != amount) {
                std::fprintf(stderr, "Error: wrote only %d of %d\n", static_cast<int>(written),
                             static_cast<int>(amount));
                afc_file_close(h.afc, handle);
                return false;
            }
        }
        afc_file_close(h.afc, handle);
    }
    std::fclose(h.image);
    h.image = nullptr;
    printLine("done.");
    printLine("Mounting...");

    plist_t result = nullptr;
    mobile_image_mounter_error_t mres = mobile_image_mounter_mount_image(
        h.mounter, kMountPath, signature, static_cast<uint16_t>(signatureLength), kImageType, &result);
    if (mres != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        std::printf("Error: mount_image returned %d\n", mres);
        std::fflush(stdout);
    } else if (result && plist_get_node_type(result) == PLIST_DICT) {
        plist_t status = plist_dict_get_item(result, "Status");
        if (status) {
            if (plist_get_node_type(status) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(status, &text);
                if (text && std::strcmp(text, "Complete") == 0) {
                    printLine("Done.");
                } else {
                    printLine("unexpected status value:");
                    printPlist(result);
                }
                free(text);
            } else {
                printLine("unexpected result:");
                printPlist(result);
            }
        }
        plist_t err = plist_dict_get_item(result, "Error");
        if (err) {
            if (plist_get_node_type(err) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(err, &text);
                std::printf("Error: %s\n", text ? text : "");
                std::fflush(stdout);
                free(text);
            } else {
                printLine("unexpected result:");
                printPlist(result);
            }
        } else {
            printPlist(result);
        }
    }
    if (result) plist_free(result);
    return true;
}

}  // namespace zv
