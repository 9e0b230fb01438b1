#pragma once
#include <cstdint>
#include <string>

namespace zv {

// What one archive may hold. The sizes are the bytes actually unpacked, whatever the archive's
// headers claim.
struct ZipLimits {
    uint64_t maxTotalBytes = 1ull << 30;  // all entries together
    uint64_t maxEntries = 10000;          // files and folders
    // Unpacked ÷ packed bytes of one entry, checked once the entry has grown past
    // ZipArchive::kRatioFloor bytes (small files may shrink a lot without being a bomb).
    uint64_t maxRatio = 200;
};

// Unpacks zip archives (minizip). An archive is unpacked whole or not at all: its entries go
// into a fresh temporary folder (".unzip-XXXXXX") beside the destination's contents and are
// moved into place only after every entry was written and checked. Entries that would land
// outside the destination (absolute names, ".." components), links of any kind, damaged and
// encrypted entries, and archives beyond the limits fail the whole unpack. Stateless; any
// thread (it reads and writes the disk: keep it off the main thread).
class ZipArchive {
  public:
    using Limits = ZipLimits;
    // Entries are held to ZipLimits::maxRatio once they have grown past this many bytes.
    static constexpr uint64_t kRatioFloor = 1 << 20;

    // Unpacks the archive at `path` into the folder `destination` (made when missing). Items of
    // the same name already there are replaced when `overwrite` is set, else the unpack fails.
    // On failure nothing of the archive is left behind and `error` (when given) says why.
    static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                                bool overwrite = true, std::string* error = nullptr,
                                const Limits& limits = Limits());

    // Removes the temporary folders that an unpack interrupted by the end of the process left
    // in `destination`; the number removed. Call it before any unpack into that folder starts.
    static int removeLeftovers(const std::string& destination);

    // The entry name as a relative path inside the destination ("a/b/c", no "." parts, no
    // trailing "/"), or "" when the name is absolute, empty or climbs out with "..".
    static std::string safeEntryPath(const std::string& entryName);
};

}  // namespace zv
