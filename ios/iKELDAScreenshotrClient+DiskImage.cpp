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
#include <optional>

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


// The text of a string node; none for a missing node or one of another type.
std::optional<std::string> plistString(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string value = text ? text : "";
    free(text);
    return value;
}

// Why a mounting stopped before its mount request, and the device's words for it, when known.
struct MountStop {
    iKELDAScreenshotrClient::NoImage why;
    std::string problem;
};
using Step = std::optional<MountStop>;  // none: go on with the next step

// The device did not let the mounting be tried; `problem` says what it refused, when known.
MountStop notAttempted(std::string problem = {}) {
    return {iKELDAScreenshotrClient::kMountNotAttempted, std::move(problem)};
}
// Something of this machine failed (the cached files); the log says what.
MountStop imageFailed() { return {iKELDAScreenshotrClient::kImageMissing, {}}; }

// One mounting of the developer disk image, step by step in the order the device expects them:
// open the device and its lockdown session, read its version, open the cached image of that
// version, start the image mounter (and, before iOS 7, the file service), read the signature,
// upload the image and ask for it to be mounted.
class DiskImageMount {
  public:
    explicit DiskImageMount(std::string udid) : udid_(std::move(udid)), out_(udid_) {}

    Step openDevice() {
        if (idevice_new(&h_.device, udid_.c_str()) != IDEVICE_E_SUCCESS) {
            h_.device = nullptr;
            out_.line("No device found, is it plugged in?");
            return notAttempted();
        }
        lockdownd_error_t lres =
            lockdownd_client_new_with_handshake(h_.device, &h_.lockdown, "ideviceimagemounter");
        if (lres != LOCKDOWN_E_SUCCESS) {
            h_.lockdown = nullptr;
            out_.linef("ERROR: Could not connect to lockdown, error code %d.\n", lres);
            return notAttempted();
        }
        return std::nullopt;
    }

    std::string productVersion() {
        plist_t value = nullptr;
        lockdownd_get_value(h_.lockdown, nullptr, "ProductVersion", &value);
        std::string version = plistString(value).value_or("");
        if (value) plist_free(value);
        return version;
    }

    // The image version of the device's, when the device takes a developer disk image at all.
    Step checkVersion(const std::string& productVersion) {
        std::optional<std::string> version = iKELDAScreenshotrClient::diskImageVersion(productVersion);
        if (!version) {
            SystemLog::log("iKELDAScreenshotrClient.pushDiskImage: no disk image for ProductVersion \"" +
                           productVersion + "\" of " + udid_);
            return MountStop{iKELDAScreenshotrClient::kNoImageForVersion, {}};
        }
        if (!iKELDAScreenshotrClient::hasDeveloperDiskImage(productVersion)) {
            const std::string why = "iOS " + productVersion +
                                    " has no developer disk image and no screenshot service through lockdown "
                                    "(iOS 17 and later): " +
                                    udid_ + " is listed but not mirrored";
            SystemLog::log(why);
            out_.line(why);
            return MountStop{iKELDAScreenshotrClient::kNoImageFromIos17, {}};
        }
        version_ = *version;
        return std::nullopt;
    }

    // The image and its signature from the cache folder; "vq.iOSDeviceUnable" is posted when
    // they are not there (or not plain files).
    Step openCachedImage() {
        const std::string folder = FileUtils::getDiskImagePath();
        imagePath_ = iKELDAScreenshotrClient::diskImagePath(folder, version_);
        signaturePath_ = iKELDAScreenshotrClient::signaturePath(folder, version_);
        h_.imageFd = openImageFile(imagePath_);
        int imageErrno = errno;
        h_.signatureFd = h_.imageFd < 0 ? -1 : openImageFile(signaturePath_);
        if (h_.imageFd >= 0 && h_.signatureFd >= 0) return std::nullopt;
        if (h_.imageFd >= 0) imageErrno = errno;
        if (imageErrno != ENOENT)
            SystemLog::log("iKELDAScreenshotrClient.pushDiskImage: the disk image " + version_ +
                           " in the cache is not a plain file (" + std::strerror(imageErrno) +
                           "); it is not used");
        dispatch::mainQueue()->async([udid = udid_, v = version_] {
            NotificationCenter::defaultCenter().post(
                kiOSDeviceUnableNotification, static_cast<const void*>(iKELDADeviceManager::sharedManager()),
                {{kiKELDADeviceNotificationKeyUDID, udid}, {kiOSDeviceNotificationKeyProductVersion, v}});
        });
        return imageFailed();
    }

    // The image mounter, and the file service the image is copied through before iOS 7.
    Step startServices(bool uploadCommand) {
        lockdownd_start_service(h_.lockdown, "com.apple.mobile.mobile_image_mounter", &h_.service);
        if (!h_.service || h_.service->port == 0) {
            out_.line("ERROR: Could not start mobile_image_mounter service!");
            return notAttempted("the device did not start its image mounter");
        }
        if (mobile_image_mounter_new(h_.device, h_.service, &h_.mounter) != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
            h_.mounter = nullptr;
            out_.line("ERROR: Could not connect to mobile_image_mounter!");
            return notAttempted("no connection to the device's image mounter");
        }
        h_.freeService();
        if (uploadCommand) return std::nullopt;
        lockdownd_start_service(h_.lockdown, "com.apple.afc", &h_.service);
        if (!h_.service || h_.service->port == 0) {
            out_.line("Could not start com.apple.afc!\n");
            return notAttempted("the device did not start its file service");
        }
        if (afc_client_new(h_.device, h_.service, &h_.afc) != AFC_E_SUCCESS) {
            h_.afc = nullptr;
            out_.line("Could not connect to AFC!\n");
            return notAttempted("no connection to the device's file service");
        }
        h_.freeService();
        return std::nullopt;
    }

    // The image's size and the signature's bytes; the lockdown session is no longer needed.
    Step readSignature() {
        struct stat fst;
        if (fstat(h_.imageFd, &fst) != 0) {
            out_.linef("ERROR: stat: %s: %s\n", imagePath_.c_str(), std::strerror(errno));
            return imageFailed();
        }
        imageSize_ = static_cast<size_t>(fst.st_size);
        struct stat sst;
        if (fstat(h_.signatureFd, &sst) != 0) {
            out_.linef("ERROR: stat: %s: %s\n", signaturePath_.c_str(), std::strerror(errno));
            return imageFailed();
        }
        h_.freeLockdown();
        ssize_t signatureRead = 0;
        do {
            signatureRead = read(h_.signatureFd, signature_, sizeof(signature_));
        } while (signatureRead < 0 && errno == EINTR);
        signatureLength_ = signatureRead > 0 ? static_cast<size_t>(signatureRead) : 0;
        close(h_.signatureFd);
        h_.signatureFd = -1;
        if (signatureLength_ == 0) {
            out_.linef("Could not read signature from file '%s'\n", signaturePath_.c_str());
            return imageFailed();
        }
        return std::nullopt;
    }

    // The image onto the device: the mounter's upload command, or a copy through AFC.
    Step upload(bool uploadCommand) {
        h_.image = fdopen(h_.imageFd, "rb");
        if (!h_.image) {
            out_.linef("Error opening image file '%s': %s\n", imagePath_.c_str(), std::strerror(errno));
            return imageFailed();
        }
        h_.imageFd = -1;  // the stream owns it now
        if (uploadCommand) {
            out_.linef("Uploading %s\n", imagePath_.c_str());
            mobile_image_mounter_upload_image(h_.mounter, kImageType, imageSize_, signature_,
                                              static_cast<uint16_t>(signatureLength_), readImage, h_.image);
        } else if (auto stop = copyThroughAfc()) {
            return stop;
        }
        std::fclose(h_.image);
        h_.image = nullptr;
        out_.line("done.");
        return std::nullopt;
    }

    // Asks for the uploaded image to be mounted; the device's problem, "" when it completed.
    std::string mount() {
        out_.line("Mounting...");
        plist_t result = nullptr;
        mobile_image_mounter_error_t mres = mobile_image_mounter_mount_image(
            h_.mounter, kMountPath, signature_, static_cast<uint16_t>(signatureLength_), kImageType, &result);
        std::string problem;
        if (mres != MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
            out_.linef("Error: mount_image returned %d\n", mres);
            problem = "the mount request failed (" + std::to_string(mres) + ")";
        } else if (result && plist_get_node_type(result) == PLIST_DICT) {
            problem = readMountResult(result);
        }
        if (result) plist_free(result);
        return problem;
    }

  private:
    Step copyThroughAfc() {
        out_.linef("Uploading %s --> afc:///%s\n", imagePath_.c_str(), kStagingFile);
        char** info = nullptr;
        if (afc_get_file_info(h_.afc, kStagingFolder, &info) != AFC_E_SUCCESS) {
            if (afc_make_directory(h_.afc, kStagingFolder) != AFC_E_SUCCESS)
                out_.linef("WARNING: Could not create directory '%s' on device!\n", kStagingFolder);
        }
        if (info) afc_dictionary_free(info);
        uint64_t handle = 0;
        if (afc_file_open(h_.afc, kStagingFile, AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS || !handle) {
            std::fclose(h_.image);
            h_.image = nullptr;
            out_.linef("afc_file_open on '%s' failed!\n", kStagingFile);
            return notAttempted("the image could not be copied to the device");
        }
        char block[kAfcBlock];
        size_t amount;
        while ((amount = std::fread(block, 1, sizeof(block), h_.image)) > 0) {
            uint32_t written = 0;
            while (written < amount) {
                uint32_t now = 0;
                if (afc_file_write(h_.afc, handle, block + written, static_cast<uint32_t>(amount - written),
                                   &now) != AFC_E_SUCCESS) {
                    out_.line("AFC Write error!\n");
                    break;
                }
                if (now == 0) break;
                written += now;
            }
            if (written != amount) {
                out_.linef("Error: wrote only %d of %d\n", static_cast<int>(written), static_cast<int>(amount));
                afc_file_close(h_.afc, handle);
                return notAttempted("the image could not be copied to the device");
            }
        }
        afc_file_close(h_.afc, handle);
        return std::nullopt;
    }

    // The mounter's answer: its "Status" ("Complete" when mounted) and its "Error", logged.
    std::string readMountResult(plist_t result) {
        std::string problem;
        if (plist_t status = plist_dict_get_item(result, "Status")) {
            if (std::optional<std::string> text = plistString(status)) {
                if (*text == "Complete") {
                    out_.line("Done.");
                } else {
                    out_.line("unexpected status value:");
                    out_.plist(result);
                    problem = "the device answered " + *text;
                }
            } else {
                out_.line("unexpected result:");
                out_.plist(result);
            }
        }
        if (plist_t err = plist_dict_get_item(result, "Error")) {
            if (std::optional<std::string> text = plistString(err)) {
                out_.linef("Error: %s\n", text->c_str());
                problem = text->empty() ? "an error" : *text;
            } else {
                out_.line("unexpected result:");
                out_.plist(result);
                problem = "an unreadable error";
            }
        } else {
            out_.plist(result);
        }
        return problem;
    }

    std::string udid_;
    MountLog out_;
    MountHandles h_;
    std::string version_;
    std::string imagePath_;
    std::string signaturePath_;
    size_t imageSize_ = 0;
    char signature_[kSignatureMax];
    size_t signatureLength_ = 0;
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
    DiskImageMount mount(device_->UDID());
    auto stopped = [this](const MountStop& stop) {
        noImage_ = stop.why;
        mountProblem_ = stop.problem;
        return false;
    };
    if (auto stop = mount.openDevice()) return stopped(*stop);
    const std::string productVersion = mount.productVersion();
    if (auto stop = mount.checkVersion(productVersion)) return stopped(*stop);
    if (auto stop = mount.openCachedImage()) return stopped(*stop);
    const bool uploadCommand = usesUploadCommand(productVersion);
    if (auto stop = mount.startServices(uploadCommand)) return stopped(*stop);
    if (auto stop = mount.readSignature()) return stopped(*stop);
    if (auto stop = mount.upload(uploadCommand)) return stopped(*stop);
    mountProblem_ = mount.mount();
    return true;
}

std::string iKELDAScreenshotrClient::mountProblem() const { return mountProblem_; }

}  // namespace zv
