#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ZVListenerViewController.h"

namespace zv {

// The developer-disk-image download of the phone list: a device whose version has no image in
// the cache folder makes the list fetch "diskImage_<version>.zip" from the disk-image host,
// unpack it into the cache folder and tell the iOS phone windows how far it got and how it
// ended. It owns the list of downloads in flight (one per version) and the queue that unpacks,
// one archive at a time.
//
// Any thread; its own lock guards the list of downloads, and it is never held while calling out.
// The download's callbacks and the unpack reach the part through the list controller's weak
// reference, so they do nothing once the list is gone.
class ZVListenerViewController::DiskImageDownload {
  public:
    explicit DiskImageDownload(ZVListenerViewController& owner) : owner_(owner) {}
    DiskImageDownload(const DiskImageDownload&) = delete;
    DiskImageDownload& operator=(const DiskImageDownload&) = delete;

    void clear();
    // Starts the download of a version's archive unless one is in flight; returns at once.
    void downLoadDiskImageFile(const std::string& version);
    // Unpacks a downloaded archive off the main thread, deletes it, ends the download of
    // `address` and posts the outcome on the main queue; returns at once.
    void upZip(const std::string& path, const std::string& version, const std::string& address);
    // Removes what an unpack cut short by the end of the process left in the cache folder.
    void removeDiskImageLeftovers();
    std::vector<std::string> downloadList() const;

    static bool isDiskImageVersion(const std::string& version);
    static std::string diskImageUrl(const std::string& host, const std::string& version);

  private:
    // Takes the address out of the downloads in flight.
    void finished(const std::string& address);

    ZVListenerViewController& owner_;
    mutable std::mutex mutex_;
    std::vector<std::string> downloadList_;
};

}  // namespace zv
