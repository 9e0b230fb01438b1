// Mounting of the developer disk image that the screenshot service needs. Works on the library
// directly, with a device connection and lockdown session of its own, and writes its progress to
// the phone's log in the manner of a command-line tool. The image is taken from the local cache
// folder by the device's version; the version a device reports only ever names a file there
// after it has been checked to be two plain numbers, and the image and its signature are opened
// without following any link below the cache folder.
#include <fcntl.h>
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
#include "core/LogManager.h"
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

// What the mounting reports, line by line, in the phone's log.
class MountLog {
  public:
    explicit MountLog(std::string udid) : udid_(std::move(udid)) {}
    void line(const std::string& text) const {
        std::string t = text;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        LogManager::sharedLogManager().writeLogWithDeviceId(udid_, t);
    }
    template <typename... Args>
    void linef(const char* format, Args... args) const {
        char buffer[2048];
        std::snprintf(buffer, sizeof buffer, format, args...);
        line(buffer);
    }
    void plist(plist_t node) const {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(node, &xml, &length);
        if (xml) line(std::string(xml, length));
        free(xml);
    }

  private:
    std::string udid_;
};

// A file of a version's disk-image folder opened for reading, with no link followed from the
// cache folder on: -1 (errno set) when it, or its folder, is missing, a link or no plain file.
int openImageFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    int dir = open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    int fd = openat(dir, path.c_str() + slash + 1, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    close(dir);
    errno = saved;
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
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
    int imageFd = -1;
    int signatureFd = -1;
    ~MountHandles() {
        if (image) std::fclose(image);
        if (imageFd >= 0) close(imageFd);
        if (signatureFd >= 0) close(signatureFd);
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

bool iKELDAScreenshotrClient::hasDeveloperDiskImage(const std::string& productVersion) {
    int major = 0;
    return std::sscanf(productVersion.c_str(), "%d", &major) == 1 && major < 17;
}

std::string iKELDAScreenshotrClient::diskImagePath(const std::string& folder, const std::string& version) {
    return folder + "/diskImage_" + version + "/DeveloperDiskImage_" + version + ".dmg";
}

std::string iKELDAScreenshotrClient::signaturePath(const std::string& folder, const std::string& version) {
    return diskImagePath(folder, version) + ".signature";
}

bool iKELDAScreenshotrClient::pushDiskImage() {
    noImage_ = kImageMissing;
    mountProblem_.clear();
    if (!device_) return false;
    const std::string udid = device_->UDID();
    const MountLog out(udid);
    // The device did not let the mounting be tried; `problem` says what it refused, when known.
    auto notAttempted = [this](const std::string& problem = {}) {
        mountProblem_ = problem;
        noImage_ = kMountNotAttempted;
        return false;
    };
    MountHandles h;
    if (idevice_new(&h.device, udid.c_str()) != IDEVICE_E_SUCCESS) {
        h.device = nullptr;
        out.line("No device found, is it plugged in?");
        return notAttempted();
    }
    lockdownd_error_t lres =
        lockdownd_client_new_with_handshake(h.device, &h.lockdown, "ideviceimagemounter");
    if (lres != LOCKDOWN_E_SUCCESS) {
        h.lockdown = nullptr;
        out.linef("ERROR: Could not connect to lockdown, error code %d.\n", lres);
        return notAttempted();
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
        noImage_ = kNoImageForVersion;
        SystemLog::log("iKELDAScreenshotrClient.pushDiskImage: no disk image for ProductVersion \"" +
                       productVersion + "\" of " + udid);
        return false;
    }
    if (!hasDeveloperDiskImage(productVersion)) {
        noImage_ = kNoImageFromIos17;
        const std::string why = "iOS " + productVersion +
                                " has no developer disk image and no screenshot service through lockdown "
                                "(iOS 17 and later): " +
                                udid + " is listed but not mirrored";
        SystemLog::log(why);
        out.line(why);
        return false;
    }

    const std::string folder = FileUtils::getDiskImagePath();
    const std::string imagePath = diskImagePath(folder, *version);
    const std::string signaturePath = iKELDAScreenshotrClient::signaturePath(folder, *version);
    h.imageFd = openImageFile(imagePath);
    int imageErrno = errno;
    h.signatureFd = h.imageFd < 0 ? -1 : openImageFile(signaturePath);
    if (h.imageFd < 0 || h.signatureFd < 0) {
        if (h.imageFd >= 0) imageErrno = errno;
        if (imageErrno != ENOENT)
            SystemLog::log("iKELDAScreenshotrClient.pushDiskImage: the disk image " + *version +
                           " in the cache is not a plain file (" + std::strerror(imageErrno) +
                           "); it is not used");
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
        out.line("ERROR: Could not start mobile_image_mounter service!");
        return notAttempted("the device did not start its image mounter");
    }
    if (mobile_image_mounter_new(h.device, h.service, &h.mounter) != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        h.mounter = nullptr;
        out.line("ERROR: Could not connect to mobile_image_mounter!");
        return notAttempted("no connection to the device's image mounter");
    }
    h.freeService();

    if (!uploadCommand) {
        lockdownd_start_service(h.lockdown, "com.apple.afc", &h.service);
        if (!h.service || h.service->port == 0) {
            out.line("Could not start com.apple.afc!\n");
            return notAttempted("the device did not start its file service");
        }
        if (afc_client_new(h.device, h.service, &h.afc) != AFC_E_SUCCESS) {
            h.afc = nullptr;
            out.line("Could not connect to AFC!\n");
            return notAttempted("no connection to the device's file service");
        }
        h.freeService();
    }

    struct stat fst;
    if (fstat(h.imageFd, &fst) != 0) {
        out.linef("ERROR: stat: %s: %s\n", imagePath.c_str(), std::strerror(errno));
        return false;
    }
    const size_t imageSize = static_cast<size_t>(fst.st_size);
    struct stat sst;
    if (fstat(h.signatureFd, &sst) != 0) {
        out.linef("ERROR: stat: %s: %s\n", signaturePath.c_str(), std::strerror(errno));
        return false;
    }
    h.freeLockdown();

    char signature[kSignatureMax];
    ssize_t signatureRead = 0;
    do {
        signatureRead = read(h.signatureFd, signature, sizeof(signature));
    } while (signatureRead < 0 && errno == EINTR);
    const size_t signatureLength = signatureRead > 0 ? static_cast<size_t>(signatureRead) : 0;
    close(h.signatureFd);
    h.signatureFd = -1;
    if (signatureLength == 0) {
        out.linef("Could not read signature from file '%s'\n", signaturePath.c_str());
        return false;
    }
    h.image = fdopen(h.imageFd, "rb");
    if (!h.image) {
        out.linef("Error opening image file '%s': %s\n", imagePath.c_str(), std::strerror(errno));
        return false;
    }
    h.imageFd = -1;  // the stream owns it now

    if (uploadCommand) {
        out.linef("Uploading %s\n", imagePath.c_str());
        mobile_image_mounter_upload_image(h.mounter, kImageType, imageSize, signature,
                                          static_cast<uint16_t>(signatureLength), readImage, h.image);
    } else {
        out.linef("Uploading %s --> afc:///%s\n", imagePath.c_str(), kStagingFile);
        char** info = nullptr;
        if (afc_get_file_info(h.afc, kStagingFolder, &info) != AFC_E_SUCCESS) {
            if (afc_make_directory(h.afc, kStagingFolder) != AFC_E_SUCCESS)
                out.linef("WARNING: Could not create directory '%s' on device!\n", kStagingFolder);
        }
        if (info) afc_dictionary_free(info);
        uint64_t handle = 0;
        if (afc_file_open(h.afc, kStagingFile, AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS || !handle) {
            std::fclose(h.image);
            h.image = nullptr;
            out.linef("afc_file_open on '%s' failed!\n", kStagingFile);
            return notAttempted("the image could not be copied to the device");
        }
        char block[kAfcBlock];
        size_t amount;
        while ((amount = std::fread(block, 1, sizeof(block), h.image)) > 0) {
            uint32_t written = 0;
            while (written < amount) {
                uint32_t now = 0;
                if (afc_file_write(h.afc, handle, block + written, static_cast<uint32_t>(amount - written),
                                   &now) != AFC_E_SUCCESS) {
                    out.line("AFC Write error!\n");
                    break;
                }
                if (now == 0) break;
                written += now;
            }
            if (written != amount) {
                out.linef("Error: wrote only %d of %d\n", static_cast<int>(written), static_cast<int>(amount));
                afc_file_close(h.afc, handle);
                return notAttempted("the image could not be copied to the device");
            }
        }
        afc_file_close(h.afc, handle);
    }
    std::fclose(h.image);
    h.image = nullptr;
    out.line("done.");
    out.line("Mounting...");

    plist_t result = nullptr;
    mobile_image_mounter_error_t mres = mobile_image_mounter_mount_image(
        h.mounter, kMountPath, signature, static_cast<uint16_t>(signatureLength), kImageType, &result);
    if (mres != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
        out.linef("Error: mount_image returned %d\n", mres);
        mountProblem_ = "the mount request failed (" + std::to_string(mres) + ")";
    } else if (result && plist_get_node_type(result) == PLIST_DICT) {
        plist_t status = plist_dict_get_item(result, "Status");
        if (status) {
            if (plist_get_node_type(status) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(status, &text);
                if (text && std::strcmp(text, "Complete") == 0) {
                    out.line("Done.");
                } else {
                    out.line("unexpected status value:");
                    out.plist(result);
                    mountProblem_ = std::string("the device answered ") + (text ? text : "");
                }
                free(text);
            } else {
                out.line("unexpected result:");
                out.plist(result);
            }
        }
        plist_t err = plist_dict_get_item(result, "Error");
        if (err) {
            if (plist_get_node_type(err) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(err, &text);
                out.linef("Error: %s\n", text ? text : "");
                mountProblem_ = text ? text : "an error";
                free(text);
            } else {
                out.line("unexpected result:");
                out.plist(result);
                mountProblem_ = "an unreadable error";
            }
        } else {
            out.plist(result);
        }
    }
    if (result) plist_free(result);
    return true;
}

std::string iKELDAScreenshotrClient::mountProblem() const { return mountProblem_; }

}  // namespace zv
