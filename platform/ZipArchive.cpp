/*
 * Unpacks a zip archive in two stages, so that a refused or damaged one leaves the items already
 * in the destination untouched. unzipFileAtPath makes a temporary folder inside the destination,
 * Unpacker checks and writes the entries there, and moveIntoPlace renames the finished top-level
 * items into the destination. The temporary folder is removed after success and failure alike, and
 * removeLeftovers clears those of runs that were cut short. A step that fails returns false and
 * leaves its reason in a string passed down by reference.
 */
#include "platform/ZipArchive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

namespace zv {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMadeOnUnix = 3;  // high byte of "version made by"
constexpr const char* kTempPrefix = ".unzip-";

// Keeps empty parts: "a/b/" gives "a", "b" and "". Callers that build paths from entry names pass
// them through safeEntryPath first, which drops such parts.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string joinParts(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Unpacks one archive into an empty folder of its own. Every write goes below `root`: entry
// names are checked, links are refused, no folder on the way may be a link, files are opened
// without following links, and the bytes written are counted against the limits as they come.
class Unpacker {
  public:
    Unpacker(unzFile zip, std::string root, const ZipArchive::Limits& limits)
        : zip_(zip), root_(std::move(root)), limits_(limits) {}

    bool run(std::string& error) {
        unz_global_info64 global{};
        // The count that the archive states is checked first to refuse early; the loop counts
        // again, since the stated number is only a claim. A limit of 0 turns the check off, as it
        // does in withinLimits.
        if (unzGetGlobalInfo64(zip_, &global) == UNZ_OK && limits_.maxEntries &&
            global.number_entry > limits_.maxEntries) {
            error = "the archive holds " + std::to_string(global.number_entry) + " entries, more than " +
                    std::to_string(limits_.maxEntries);
            return false;
        }
        int status = unzGoToFirstFile(zip_);
        if (status == UNZ_END_OF_LIST_OF_FILE) return true;  // an empty archive
        while (status == UNZ_OK) {
            if (limits_.maxEntries && ++entries_ > limits_.maxEntries) {
                error = "the archive holds more than " + std::to_string(limits_.maxEntries) + " entries";
                return false;
            }
            if (!entry(error)) return false;
            status = unzGoToNextFile(zip_);
        }
        // Only the end of the list counts as a complete pass; with another status, entries may be
        // missing.
        if (status != UNZ_END_OF_LIST_OF_FILE) {
            error = "damaged archive (" + std::to_string(status) + ")";
            return false;
        }
        return true;
    }

  private:
    bool entry(std::string& error) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            error = "damaged archive: unreadable entry";
            return false;
        }
        // The extra byte leaves a terminating zero. A name with a zero byte inside is cut there,
        // and both the check and the path written use the cut form.
        std::vector<char> nameBuffer(info.size_filename + 1, '\0');
        if (unzGetCurrentFileInfo64(zip_, &info, nameBuffer.data(), static_cast<uLong>(nameBuffer.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            error = "damaged archive: unreadable entry";
            return false;
        }
        std::string name(nameBuffer.data());
        std::string rel = ZipArchive::safeEntryPath(name);
        if (rel.empty()) {
            error = "entry \"" + name + "\" would land outside the destination";
            return false;
        }
        if (info.flag & 1) {
            error = "entry \"" + name + "\" is encrypted";
            return false;
        }
        // The Unix mode sits in the upper 16 bits of the external attributes, and is used only
        // when the maker's byte is 3: 0x81ED0000 gives 0100755, a plain file with 0755. Otherwise
        // mode is 0, so only a trailing slash marks a folder and files get 0644.
        mode_t mode = (info.version >> 8) == kMadeOnUnix ? static_cast<mode_t>(info.external_fa >> 16) : 0;
        bool isFolder = name.back() == '/' || S_ISDIR(mode);
        if (isFolder) return makeFolders(splitPath(rel), error);

        // A disk image and its signature are plain files: a link could only point the cached
        // image at some other file of this computer.
        if (S_ISLNK(mode)) {
            error = "entry \"" + name + "\" is a link";
            return false;
        }
        std::vector<std::string> parts = splitPath(rel);
        // The last part is the file itself. The folders before it are made here because an archive
        // need not list them as entries of their own; for "b.img" the list is empty and
        // makeFolders succeeds at once.
        parts.pop_back();
        if (!makeFolders(parts, error)) return false;
        return file(name, root_ + "/" + rel, mode, info.compressed_size, error);
    }

    // Makes each folder of the chain below the root; an existing link on the way is refused.
    bool makeFolders(const std::vector<std::string>& parts, std::string& error) {
        std::string path = root_;
        for (const auto& part : parts) {
            path += "/" + part;
            struct stat st {};
            // lstat looks at the item itself, so a link to a folder does not pass as a folder.
            // Existing folders are accepted because entries share parents.
            if (lstat(path.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) continue;
                error = "entry path " + path + " runs through " + (S_ISLNK(st.st_mode) ? "a link" : "a file");
                return false;
            }
            if (mkdir(path.c_str(), 0755) != 0) {
                error = systemError("cannot make folder", path);
                return false;
            }
        }
        return true;
    }

    // Feeds the current entry to `sink` in pieces of up to 64 KiB. A sink that returns false stops
    // the reading and must have set the error itself.
    bool readEntry(const std::string& name, const std::function<bool(const char*, int)>& sink,
                   std::string& error) {
        if (unzOpenCurrentFile(zip_) != UNZ_OK) {
            error = "cannot open entry \"" + name + "\"";
            return false;
        }
        char buffer[64 * 1024];
        int n;
        bool ok = true;
        while ((n = unzReadCurrentFile(zip_, buffer, sizeof buffer)) > 0) {
            if (!sink(buffer, n)) {
                ok = false;
                break;
            }
        }
        // Runs before the results are judged, so the entry is closed after a refused piece too;
        // the sink's reason then stands and this status is ignored.
        int closed = unzCloseCurrentFile(zip_);  // reports a checksum mismatch
        if (!ok) return false;
        if (n < 0 || closed != UNZ_OK) {
            error = "damaged entry \"" + name + "\" (" + std::to_string(n < 0 ? n : closed) + ")";
            return false;
        }
        return true;
    }

    // Whether what was unpacked so far (the entry's bytes and everyone's) stays within the
    // limits; false, with the reason, past one.
    bool withinLimits(const std::string& name, uint64_t entryBytes, uint64_t packed, std::string& error) {
        if (limits_.maxTotalBytes && total_ > limits_.maxTotalBytes) {
            error = "the archive unpacks to more than " + std::to_string(limits_.maxTotalBytes) + " bytes";
            return false;
        }
        // The division drops the remainder: above the floor, with a limit of 100 and 1000 packed
        // bytes, 100999 bytes pass and 101000 do not. A packed size of 0 counts as 1, which avoids
        // dividing by zero.
        if (limits_.maxRatio && entryBytes > ZipArchive::kRatioFloor &&
            entryBytes / std::max<uint64_t>(packed, 1) > limits_.maxRatio) {
            error = "entry \"" + name + "\" unpacks to more than " + std::to_string(limits_.maxRatio) +
                    " times its packed size";
            return false;
        }
        return true;
    }

    bool file(const std::string& name, const std::string& path, mode_t mode, uint64_t packed,
              std::string& error) {
        // One execute bit is enough for 0755; no other bit of the archive's mode is carried over.
        mode_t perms = (mode & 0111) ? 0755 : 0644;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms);
        if (fd < 0) {
            error = systemError("cannot write", path);
            return false;
        }
        uint64_t entryBytes = 0;
        bool ok = readEntry(
            name,
            [&](const char* data, int size) {
                entryBytes += static_cast<uint64_t>(size);
                total_ += static_cast<uint64_t>(size);
                // Checked before the write, so the piece that passes a limit does not reach the
                // disk.
                if (!withinLimits(name, entryBytes, packed, error)) return false;
                // write may take only a part: of 65536 bytes with 40000 taken, the next turn
                // writes the remaining 25536.
                while (size > 0) {
                    ssize_t w = write(fd, data, static_cast<size_t>(size));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        error = systemError("cannot write", path);
                        return false;
                    }
                    data += w;
                    size -= static_cast<int>(w);
                }
                return true;
            },
            error);
        // Closing can report a late write error; the text of an earlier failure is kept.
        if (close(fd) != 0 && ok) {
            error = systemError("cannot write", path);
            ok = false;
        }
        return ok;
    }

    // Borrowed: unzipFileAtPath opens the archive and closes it after run.
    unzFile zip_;
    std::string root_;
    const ZipArchive::Limits limits_;
    uint64_t entries_ = 0;
    uint64_t total_ = 0;
};

// Moves every item of `from` into `to`, replacing items of the same name. An item it replaces
// is parked in `parking` first; when a move fails, the items moved so far are taken out again
// and the parked ones put back.
bool moveIntoPlace(const fs::path& from, const fs::path& to, const fs::path& parking, bool overwrite,
                   std::string& error) {
    std::error_code ec;
    std::vector<fs::path> items;
    // The names are collected first, because the renames below change the folder being listed.
    for (const auto& item : fs::directory_iterator(from, ec)) items.push_back(item.path().filename());
    if (ec) {
        error = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    auto exists = [&](const fs::path& p) {
        // Looks at a link itself, so one whose target is gone still counts as existing.
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    };
    // Tests all items before the first move, so a refusal changes nothing.
    if (!overwrite) {
        for (const auto& name : items) {
            if (exists(to / name)) {
                error = (to / name).string() + " exists";
                return false;
            }
        }
    }
    std::vector<fs::path> moved, parked;
    // Moved items go first, since they occupy names that parked ones return to. An item that was
    // parked but whose replacement failed to move is in `parked` only, and so is put back too.
    auto undo = [&]() {
        std::error_code ignored;
        for (const auto& name : moved) fs::remove_all(to / name, ignored);
        for (const auto& name : parked) fs::rename(parking / name, to / name, ignored);
    };
    for (const auto& name : items) {
        // Works on top-level items: an existing folder is replaced as a whole, not merged, so
        // files in it that the archive lacks are gone afterwards.
        if (exists(to / name)) {
            fs::rename(to / name, parking / name, ec);
            if (ec) {
                error = "cannot replace " + (to / name).string() + ": " + ec.message();
                undo();
                return false;
            }
            parked.push_back(name);
        }
        fs::rename(from / name, to / name, ec);
        if (ec) {
            error = "cannot move " + (to / name).string() + " into place: " + ec.message();
            undo();
            return false;
        }
        moved.push_back(name);
    }
    return true;
}

}  // namespace

// Turns "a//./b" into "a/b". A ".." part refuses the name even where it would stay inside, as in
// "a/../b". A name of which nothing remains, such as "./", also gives the empty string, which the
// unpacker treats as a refusal.
std::string ZipArchive::safeEntryPath(const std::string& entryName) {
    if (entryName.empty() || entryName.front() == '/' || entryName.front() == '\\') return {};
    std::vector<std::string> parts;
    for (const std::string& part : splitPath(entryName)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return {};
        parts.push_back(part);
    }
    return joinParts(parts);
}

// Goes by the name prefix alone, so it must not run while an archive is being unpacked into the
// same destination. Returns how many were removed; 0 when the destination cannot be read.
int ZipArchive::removeLeftovers(const std::string& destination) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const auto& item : fs::directory_iterator(destination, ec)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(kTempPrefix, 0) == 0) leftovers.push_back(item.path());
    }
    int removed = 0;
    for (const auto& folder : leftovers) {
        fs::remove_all(folder, ec);  // links are removed, never followed
        if (!ec) removed++;
    }
    return removed;
}

bool ZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                                 std::string* error, const Limits& limits) {
    std::string why;
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (path.empty()) return fail("no archive");
    if (destination.empty()) return fail("no destination");
    std::error_code ec;
    fs::create_directories(destination, ec);
    // The folder itself is tested because create_directories also returns false when it already
    // exists.
    if (!fs::is_directory(destination, ec)) return fail("cannot make folder " + destination);

    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return fail(path + " is not a zip archive");

    // Lying inside the destination keeps the later renames within one file system, which rename
    // requires. mkdtemp replaces the X characters in place, hence the writable, zero-terminated
    // copy.
    std::string pattern = destination + "/" + kTempPrefix + "XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    if (!mkdtemp(temp.data())) {
        unzClose(zip);
        return fail(systemError("cannot make a folder in", destination));
    }
    // The archive unpacks into "unpacked"; items it replaces wait in "parked" until it is in place.
    fs::path root(temp.data());
    fs::path unpacked = root / "unpacked", parked = root / "parked";
    bool ok = fs::create_directory(unpacked, ec) && fs::create_directory(parked, ec);
    if (!ok) why = "cannot make a folder in " + root.string() + ": " + ec.message();
    if (ok) ok = Unpacker(zip, unpacked.string(), limits).run(why);
    unzClose(zip);
    if (ok) ok = moveIntoPlace(unpacked, destination, parked, overwrite, why);
    // This also deletes the replaced items still parked, so it has to come after the move has
    // succeeded or been undone.
    fs::remove_all(root, ec);
    if (!ok) return fail(why);
    return true;
}

}  // namespace zv
