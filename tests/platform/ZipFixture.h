#pragma once
// Small zip archives made by the tests themselves (minizip's writer): files, folders and
// links under any entry name, hostile names included.
#include <minizip/zip.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace zvtest {

struct ZipEntry {
    enum Kind { File, Folder, Link };
    std::string name;
    std::string contents;  // a link's target for Link
    Kind kind = File;
};

// Writes the entries to a new archive at `path`; false when minizip refuses.
inline bool makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = true;
    for (const auto& e : entries) {
        zip_fileinfo info{};
        mode_t mode = e.kind == ZipEntry::Link     ? (S_IFLNK | 0777)
                      : e.kind == ZipEntry::Folder ? (S_IFDIR | 0755)
                                                   : (S_IFREG | 0644);
        info.external_fa = static_cast<uLong>(mode) << 16;
        const uLong madeOnUnix = (3u << 8) | 20;
        ok = ok && zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, madeOnUnix, 0, 0) == ZIP_OK;
        if (ok && !e.contents.empty())
            ok = zipWriteInFileInZip(zip, e.contents.data(), static_cast<unsigned>(e.contents.size())) ==
                 ZIP_OK;
        if (ok) ok = zipCloseFileInZip(zip) == ZIP_OK;
    }
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// The archive of a developer disk image as the disk-image host serves it for version v.
inline std::vector<ZipEntry> diskImageEntries(const std::string& v, const std::string& image = "IMAGE",
                                              const std::string& signature = "SIGNATURE") {
    std::string folder = "diskImage_" + v + "/";
    return {{folder, "", ZipEntry::Folder},
            {folder + "DeveloperDiskImage_" + v + ".dmg", image},
            {folder + "DeveloperDiskImage_" + v + ".dmg.signature", signature}};
}

}  // namespace zvtest
