// Developer-disk-image download of the phone list: a device whose version has no image in the
// cache folder makes the list fetch "diskImage_<version>.zip" from the disk-image host, unpack
// it into the cache folder and tell the iOS phone windows how far it got and how it ended. The
// archive streams to a file within its limits and is unpacked off the main thread, one archive
// at a time, within limits of its own.
#include <unistd.h>

#include <QUrl>
#include <algorithm>
#include <memory>
#include <regex>

#include "app/ZVListenerViewController+DiskImage.h"
#include "ios/DiskImageNotifications.h"
#include "core/FileUtils.h"
#include "core/LogManager.h"
#include "ios/iKELDADeviceManager.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/HttpClient.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ZipArchive.h"

namespace zv {

namespace {

constexpr int kDiskImagePort = 80;
constexpr int64_t kProgressReportEvery = 100;

// A developer disk image with its signature is some tens of megabytes; these allow several times
// the largest, and nothing near a bomb or a server that never ends.
constexpr HttpDownloadLimits kArchiveDownload{.maxBytes = int64_t(256) << 20,
                                              .deadlineSeconds = 20 * 60,
                                              .stallSeconds = 60,
                                              .stallBytes = 16 * 1024};
constexpr ZipLimits kArchiveContents{.maxTotalBytes = uint64_t(512) << 20, .maxEntries = 64, .maxRatio = 100};

// Unpacking, and the clean-up of what an interrupted one left, one at a time.
const dispatch::QueuePtr& unpackQueue() {
    static const dispatch::QueuePtr queue = dispatch::createSerialQueue("com.zorvel.diskImageUnpack");
    return queue;
}

void postOutcome(const char* name, const std::string& version) {
    NotificationCenter::defaultCenter().post(name, {}, {{kProductVersionKey, version}});
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

bool ZVListenerViewController::DiskImageDownload::isDiskImageVersion(const std::string& version) {
    static const std::regex majorMinor("[0-9]{1,9}\\.[0-9]{1,9}");
    return std::regex_match(version, majorMinor);
}

std::string ZVListenerViewController::DiskImageDownload::diskImageUrl(const std::string& host, const std::string& version) {
    if (host.empty() || !isDiskImageVersion(version)) return {};
    // The setting may carry a port ("host:port"); without one the host serves on port 80.
    QUrl url(QString::fromStdString("http://" + host), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() ||
        url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    if (url.port() == -1) url.setPort(kDiskImagePort);
    url.setPath(QString::fromStdString("/mac_ios_diskImage/diskImage_" + version + ".zip"));
    return url.toString().toStdString();
}

void ZVListenerViewController::DiskImageDownload::clear() {
    std::lock_guard lk(mutex_);
    downloadList_.clear();
}

std::vector<std::string> ZVListenerViewController::DiskImageDownload::downloadList() const {
    std::lock_guard lk(mutex_);
    return downloadList_;
}

void ZVListenerViewController::DiskImageDownload::removeDiskImageLeftovers() {
    unpackQueue()->async([] {
        int removed = ZipArchive::removeLeftovers(FileUtils::getDiskImagePath());
        if (removed > 0)
            SystemLog::log("removed " + std::to_string(removed) + " folder(s) of an interrupted disk-image unpack");
    });
}

void ZVListenerViewController::DiskImageDownload::downLoadDiskImageFile(const std::string& version) {
    if (!isDiskImageVersion(version)) {
        SystemLog::log("disk image version \"" + version + "\" is not major.minor; nothing is downloaded");
        return;
    }
    if (!iKELDAScreenshotrClient::hasDeveloperDiskImage(version)) {
        SystemLog::log("iOS " + version + " and later have no developer disk image; nothing is downloaded");
        return;
    }
    std::string host = Bundle::mainBundle().objectForInfoDictionaryKey(settings::kDiskImageHost);
    std::string address = diskImageUrl(host, version);
    if (address.empty()) {
        SystemLog::log(host.empty()
                           ? "No disk-image host is set; the disk image " + version + " is not downloaded"
                           : "The disk-image host setting \"" + host + "\" is not a host; the disk image " +
                                 version + " is not downloaded");
        dispatch::mainQueue()->async([version] { postOutcome(kDiskImageFailureNotification, version); });
        return;
    }
    {
        std::lock_guard lk(mutex_);
        if (std::find(downloadList_.begin(), downloadList_.end(), address) != downloadList_.end()) return;
        downloadList_.push_back(address);
    }

    auto reports = std::make_shared<int64_t>(0);
    auto progress = [reports, version](int64_t received, int64_t expected) {
        if (++*reports % kProgressReportEvery != 0) return;
        double fraction = static_cast<double>(received) / static_cast<double>(expected);
        SystemLog::logf("%f", fraction);
        dispatch::mainQueue()->async([version, fraction] {
            NotificationCenter::defaultCenter().post(
                kDiskImageProgressNotification, {},
                {{kProductVersionKey, version}, {kDownloadProgressKey, fraction}});
        });
    };
    auto destination = [](const std::string& suggested) {
        return FileUtils::getDiskImagePath() + "/" + FileUtils::safeFileName(suggested);
    };
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    HttpClient client;
    client.setDownloadLimits(kArchiveDownload);
    client.download(address, destination, progress,
                    [weak, address, version](bool, const std::string& path, const std::string& error) {
                        if (!error.empty()) SystemLog::log("disk image " + version + ": " + error);
                        if (auto self = weak.lock()) self->diskImage_->upZip(path, version, address);
                    });
}

void ZVListenerViewController::DiskImageDownload::upZip(const std::string& path, const std::string& version,
                                                        const std::string& address) {
    // The unpack reads and writes tens of megabytes: never on the main thread. The download
    // counts as in flight until its outcome is known.
    std::weak_ptr<ZVListenerViewController> weak = owner_.weak_from_this();
    unpackQueue()->async([weak, path, version, address] {
        std::string folder = FileUtils::getDiskImagePath();
        std::string why;
        bool ok = ZipArchive::unzipFileAtPath(path, folder, true, &why, kArchiveContents);
        // An archive without the image and its signature would only start the next download.
        std::string image = iKELDAScreenshotrClient::diskImagePath(folder, version);
        if (ok && isDiskImageVersion(version) &&
            !(readable(image) && readable(iKELDAScreenshotrClient::signaturePath(folder, version)))) {
            ok = false;
            why = "the archive holds no " + image + " with its signature";
        }
        if (!path.empty()) unlink(path.c_str());
        if (!ok) {
            SystemLog::log(path + " 解压失败");
            if (!why.empty()) SystemLog::log(why);
        }
        dispatch::mainQueue()->async([weak, ok, version, address] {
            if (auto self = weak.lock(); self && !address.empty()) self->diskImage_->finished(address);
            postOutcome(ok ? kDiskImageDownloadedNotification : kDiskImageFailureNotification, version);
        });
    });
}

void ZVListenerViewController::DiskImageDownload::finished(const std::string& address) {
    std::lock_guard lk(mutex_);
    downloadList_.erase(std::remove(downloadList_.begin(), downloadList_.end(), address), downloadList_.end());
}

// ---- the list controller's operations ---------------------------------------------------------

bool ZVListenerViewController::isDiskImageVersion(const std::string& version) {
    return DiskImageDownload::isDiskImageVersion(version);
}

std::string ZVListenerViewController::diskImageUrl(const std::string& host, const std::string& version) {
    return DiskImageDownload::diskImageUrl(host, version);
}

std::vector<std::string> ZVListenerViewController::downloadList() const { return diskImage_->downloadList(); }

void ZVListenerViewController::removeDiskImageLeftovers() { diskImage_->removeDiskImageLeftovers(); }

void ZVListenerViewController::downLoadDiskImageFile(const std::string& version) {
    diskImage_->downLoadDiskImageFile(version);
}

void ZVListenerViewController::upZip(const std::string& path, const std::string& version,
                                     const std::string& address) {
    diskImage_->upZip(path, version, address);
}

void ZVListenerViewController::iOSBecomeUnable(const Notification& note) {
    std::string udid = note.stringFor(kiKELDADeviceNotificationKeyUDID);
    std::string version = note.stringFor(kProductVersionKey);
    if (!udid.empty()) LogManager::sharedLogManager().writeLogWithDeviceId(udid, "进入到iOSBecomeUnable回调");
    std::weak_ptr<ZVListenerViewController> weak = weak_from_this();
    dispatch::globalQueue(dispatch::Priority::Default)->async([weak, version] {
        if (auto self = weak.lock()) self->downLoadDiskImageFile(version);
    });
}

}  // namespace zv
