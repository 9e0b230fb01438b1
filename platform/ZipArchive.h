#pragma once
#include <string>

namespace zv {

// Unpacks zip archives (minizip). An archive is unpacked whole or not at all: its entries go
// into a fresh temporary folder beside the destination's contents and are moved into place
// only after every entry was written and checked. Entries that would land outside the
// destination (absolute names, ".." components, links that point out of it, entries written
// through a link) fail the whole unpack, as do damaged and encrypted entries. Stateless; any
// thread.
class ZipArchive {
  public:
    // Unpacks the archive at `path` into the folder `destination` (made when missing). Items of
    // the same name already there are replaced when `overwrite` is set, else the unpack fails.
    // On failure nothing of the archive is left behind and `error` (when given) says why.
    static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                                bool overwrite = true, std::string* error = nullptr);

    // The entry name as a relative path inside the destination ("a/b/c", no "." parts, no
    // trailing "/"), or "" when the name is absolute, empty or climbs out with "..".
    static std::string safeEntryPath(const std::string& entryName);
};

}  // namespace zv
