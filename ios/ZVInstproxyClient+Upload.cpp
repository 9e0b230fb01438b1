// The installation request of a package the user chose: the package is copied to the device
// over AFC (a carrier bundle entry by entry, an app folder file by file, an archive whole), the
// options are read from the archive, and the request goes out. Device-side names are built from
// the local path and from the package's own contents; nothing is written locally.
#include <dirent.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/DeviceNameText.h"

#include "ios/ZVInstproxyClient.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

// uploadFile holds one buffer of this size. It has to stay within uint32_t, the type of the length
// that afc_file_write takes.
constexpr size_t kFileChunk = 1048576;
constexpr size_t kEntryChunk = 8192;
// readEntry allocates the whole declared size of an entry at once, so that size is held against
// this cap first. An entry of exactly 10485760 bytes still passes.
constexpr zip_uint64_t kEntryMax = 10485760;

// Guards gPackagePath, which is shared by the whole process: installApps sets it, and uploadFile
// reads it through currentPackagePath for its log line.
std::mutex gPathLock;
std::string gPackagePath;

std::string currentPackagePath() {
    // The copy is made under the lock, so the caller can go on using the text while another
    // request replaces the path.
    std::lock_guard lk(gPathLock);
    return gPackagePath;
}

// The last component of a path. Trailing slashes go first, so "/tmp/Foo.app/" gives "Foo.app" and
// not an empty name; "/" alone gives "".
std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Reads one archive entry whole: 0 with the bytes, or -1 not found, -2 no size, -3 too large,
// -4 cannot be opened, -5 short read.
int readEntry(zip_t* zf, const std::string& name, std::vector<char>* out) {
    zip_int64_t index = zip_name_locate(zf, name.c_str(), 0);
    if (index < 0) return -1;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zf, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
        SystemLog::logf("ERROR: zip_stat_index '%s' failed!\n", name.c_str());
        return -2;
    }
    if (st.size > kEntryMax) {
        SystemLog::logf("ERROR: file '%s' is too large!\n", name.c_str());
        return -3;
    }
    zip_file_t* zfile = zip_fopen_index(zf, static_cast<zip_uint64_t>(index), 0);
    if (!zfile) {
        SystemLog::logf("ERROR: zip_fopen '%s' failed!\n", name.c_str());
        return -4;
    }
    // An empty entry skips the read and counts as a success with no bytes, since 0 equals its
    // declared size.
    out->assign(st.size, 0);
    zip_int64_t got = st.size ? zip_fread(zfile, out->data(), st.size) : 0;
    zip_fclose(zfile);
    // The sign is tested before the cast, because a -1 from zip_fread would turn into a huge
    // unsigned number. On a short read the buffer is cleared, so the caller never sees an entry
    // that is only partly filled.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        SystemLog::logf("ERROR: zip_fread %llu bytes from '%s'\n", static_cast<unsigned long long>(st.size),
                        name.c_str());
        out->clear();
        return -5;
    }
    return 0;
}

// The library copies the node it is given.
void addDataOption(plist_t options, const char* key, const std::vector<char>& bytes) {
    plist_t node = plist_new_data(bytes.data(), bytes.size());
    instproxy_client_options_add(options, key, node, NULL);
    plist_free(node);
}

// Gives "" for a missing key and for a value of another type, so callers need only test for empty.
// The node still belongs to the dictionary and is not freed here; the text is a copy that the
// library allocates, and it is.
std::string dictText(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// Reads an app archive's Info.plist (in its app folder under Payload/) for the executable and
// the bundle identifier. Returns "" when both were read, else why not, in a few words for the
// user, with the line for the log in *logLine.
std::string readAppInfo(zip_t* zf, const std::string& path, std::string* executable, std::string* bundleId,
                        std::string* logLine) {
    std::optional<std::string> appFolder;
    zip_int64_t count = zip_get_num_files(zf);
    // The first entry that yields an app folder ends the scan; later ones are not looked at.
    for (zip_int64_t i = 0; i < count && !appFolder; i++) {
        const char* name = zip_get_name(zf, static_cast<zip_uint64_t>(i), 0);
        if (name) appFolder = ZVInstproxyClient::appFolderOfEntry(name);
    }
    if (!appFolder) {
        *logLine = "ERROR: no app folder under Payload/ in " + path + "\n";
        return "the archive holds no app under Payload/";
    }
    // Nothing is put between the two parts, so the folder has to carry its trailing slash:
    // "Payload/Foo.app/" becomes "Payload/Foo.app/Info.plist".
    const std::string infoName = *appFolder + "Info.plist";
    std::vector<char> info;
    if (readEntry(zf, infoName, &info) != 0) {
        *logLine = "WARNING: could not locate " + infoName + " in archive!\n";
        return "the app has no readable Info.plist";
    }
    plist_t infoPlist = nullptr;
    // Binary property lists begin with these eight bytes; the length is tested first so that
    // memcmp stays inside the buffer. Other content is tried as XML, and an empty file reaches
    // neither parser, which leaves infoPlist null for the check below. The casts to uint32_t lose
    // nothing, as readEntry caps the size.
    if (info.size() >= 8 && std::memcmp(info.data(), "bplist00", 8) == 0)
        plist_from_bin(info.data(), static_cast<uint32_t>(info.size()), &infoPlist);
    else if (!info.empty())
        plist_from_xml(info.data(), static_cast<uint32_t>(info.size()), &infoPlist);
    if (!infoPlist) {
        *logLine = "Could not parse Info.plist!\n";
        return "the app's Info.plist cannot be read (it is broken or nested too deeply)";
    }
    if (plist_get_node_type(infoPlist) == PLIST_DICT) {
        *executable = dictText(infoPlist, "CFBundleExecutable");
        *bundleId = dictText(infoPlist, "CFBundleIdentifier");
    }
    plist_free(infoPlist);
    // A root that is no dictionary also ends here, as both texts are still empty then. Only the
    // executable is demanded: a missing CFBundleIdentifier leaves *bundleId empty and the result
    // is still "".
    if (executable->empty()) {
        *logLine = "Could not determine value for CFBundleExecutable!\n";
        return "the app's Info.plist names no CFBundleExecutable";
    }
    return "";
}

// The folders of a device path from the root down, the path itself last.
std::vector<std::string> foldersDownTo(const std::string& path) {
    std::vector<std::string> folders;
    // The search starts at 1 so that the leading slash does not yield an empty folder. "/a/b/c"
    // gives "/a", "/a/b" and "/a/b/c", in that order; installApps and tidyStaging both depend on
    // it.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        folders.push_back(path.substr(0, slash));
    folders.push_back(path);
    return folders;
}

// Any error counts as "not there", not just a missing object. The information itself is of no
// interest, but the list has to be freed when one comes back.
bool existsOnDevice(afc_client_t afc, const std::string& path) {
    char** info = nullptr;
    const bool there = afc_get_file_info(afc, path.c_str(), &info) == AFC_E_SUCCESS;
    if (info) afc_dictionary_free(info);
    return there;
}

// Closes an archive without changing it.
void closeArchive(zip_t* zf) {
    // zip_close writes pending changes back into the file, so they are dropped first. The handle
    // must not be used after this.
    zip_unchange_all(zf);
    zip_close(zf);
}

}  // namespace

// Sends one local file in chunks of kFileChunk. The result is false when either side cannot be
// opened or a chunk is not taken in full; what was written by then stays on the device until
// tidyStaging removes it. An empty file is created on the device and counts as sent.
bool ZVInstproxyClient::uploadFile(afc_client_t afc, const std::string& localPath,
                                   const std::string& devicePath) {
    FILE* f = std::fopen(localPath.c_str(), "rb");
    if (!f) {
        SystemLog::logf("fopen: %s: %s\n", currentPackagePath().c_str(), std::strerror(errno));
        return false;
    }
    uint64_t handle = 0;
    // This mode creates the file, or empties one that is already there, so remains of an earlier
    // upload under the same name do not mix with the new bytes.
    if (afc_file_open(afc, devicePath.c_str(), AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS || !handle) {
        std::fclose(f);
        SystemLog::logf("afc_file_open on '%s' failed!\n", devicePath.c_str());
        return false;
    }
    std::vector<char> buffer(kFileChunk);
    size_t amount;
    bool ok = true;
    while ((amount = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        uint32_t total = 0;
        // One call may take less than it is offered. If the first call takes 400000 of 1048576
        // bytes, the next starts at offset 400000 and offers 648576.
        while (total < amount) {
            uint32_t written = 0;
            afc_error_t res = afc_file_write(afc, handle, buffer.data() + total,
                                             static_cast<uint32_t>(amount - total), &written);
            if (res != AFC_E_SUCCESS) {
                SystemLog::logf("AFC Write error: %d\n", res);
                break;
            }
            // A success that wrote nothing would repeat forever; leaving here makes total differ
            // from amount, which is handled below as a failed write.
            if (written == 0) break;
            total += written;
        }
        if (total != amount) {
            SystemLog::logf("Error: wrote only %d of %zu\n", static_cast<int>(total), amount);
            ok = false;
            break;
        }
    }
    afc_file_close(afc, handle);
    std::fclose(f);
    return ok;
}

// Copies a folder tree depth first. The device folder is made before anything is sent into it,
// because the files are opened beneath it. Only directories and regular files are sent; any other
// entry, a symbolic link included, is passed over.
void ZVInstproxyClient::uploadFolder(afc_client_t afc, const std::string& localPath,
                                     const std::string& devicePath) {
    afc_make_directory(afc, devicePath.c_str());
    DIR* dir = opendir(localPath.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        // readdir lists the folder itself and its parent too. Following them would recurse without
        // end and leave the chosen folder.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string local = localPath + "/" + entry->d_name;
        std::string remote = devicePath + "/" + entry->d_name;
        struct stat st;
        // lstat: a link inside the folder is sent as what it is, never followed out of the folder.
        if (lstat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            uploadFolder(afc, local, remote);
        else if (lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            uploadFile(afc, local, remote);
    }
    closedir(dir);
}

// Unpacks the archive into *devicePath on the device. Entry names go into device paths as they
// stand, so packageRefusal has to have checked them before this runs. An entry that cannot be
// opened or sized is skipped and the rest goes on, while a write that stops midway ends the whole
// upload with false.
bool ZVInstproxyClient::uploadCarrierBundle(afc_client_t afc, const std::string& path,
                                            const std::string& fileName, plist_t options,
                                            std::string* devicePath) {
    int zerr = 0;
    zip_t* zf = zip_open(path.c_str(), 0, &zerr);
    if (!zf) {
        SystemLog::logf("ERROR: zip_open: %s: %d\n", path.c_str(), zerr);
        setFailure("the package is no readable archive");
        return false;
    }
    *devicePath = path + "/" + fileName;
    afc_make_directory(afc, devicePath->c_str());
    SystemLog::logf("Uploading %s package contents... ", fileName.c_str());
    zip_int64_t count = zip_get_num_entries(zf, 0);
    std::vector<char> chunk(kEntryChunk);
    for (zip_int64_t i = 0; i < count; i++) {
        const char* name = zip_get_name(zf, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        std::string entryName = name;
        std::string target = path + "/" + fileName + "/" + entryName;
        // A name ending in a slash is a folder in a zip archive and has no bytes to copy. With the
        // path "/tmp/a.ipcc", the entry "Payload/X.bundle/" becomes
        // "/tmp/a.ipcc/a.ipcc/Payload/X.bundle/".
        if (!entryName.empty() && entryName.back() == '/') {
            afc_make_directory(afc, target.c_str());
            continue;
        }
        zip_file_t* zfile = zip_fopen_index(zf, static_cast<zip_uint64_t>(i), 0);
        if (!zfile) continue;
        uint64_t handle = 0;
        if (afc_file_open(afc, target.c_str(), AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS || !handle) {
            SystemLog::logf("ERROR: can't open afc://%s for writing\n", target.c_str());
            zip_fclose(zfile);
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zf, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            SystemLog::logf("ERROR: zip_stat_index %llu failed!\n", static_cast<unsigned long long>(i));
            afc_file_close(afc, handle);
            zip_fclose(zfile);
            continue;
        }
        zip_uint64_t copied = 0;
        // Tells the ways out of the copy loop apart: an entry that cannot be read further lets the
        // next one proceed, a failed write stops the upload. It also delays the return until the
        // device file and the entry are closed.
        bool shortWrite = false;
        // The declared size ends the loop: an entry of 20000 bytes takes reads of 8192, 8192 and
        // 3616.
        while (copied < st.size) {
            zip_int64_t amount = zip_fread(zfile, chunk.data(), chunk.size());
            if (amount <= 0) break;  // an entry that cannot be read further ends its copy
            uint32_t total = 0;
            while (total < amount) {
                uint32_t written = 0;
                if (afc_file_write(afc, handle, chunk.data() + total, static_cast<uint32_t>(amount - total),
                                   &written) != AFC_E_SUCCESS) {
                    SystemLog::log("AFC Write error!\n");
                    break;
                }
                if (written == 0) break;
                total += written;
            }
            if (total != amount) {
                SystemLog::logf("Error: wrote only %d of %lli\n", static_cast<int>(total),
                                static_cast<long long>(amount));
                setFailure("the upload to the device broke off");
                shortWrite = true;
                break;
            }
            copied += static_cast<zip_uint64_t>(amount);
        }
        afc_file_close(afc, handle);
        zip_fclose(zfile);
        if (shortWrite) {
            closeArchive(zf);
            return false;
        }
    }
    SystemLog::log("DONE.\n");
    // The NULL ends the variable argument list; without it the library would go on reading keys.
    // The options still belong to the caller.
    instproxy_client_options_add(options, "PackageType", "CarrierBundle", NULL);
    closeArchive(zf);
    return true;
}

// Sends the archive as a single file and fills the options from its contents. Info.plist has to be
// readable, while the metadata and the sinf entry are optional. *devicePath stays empty until
// Info.plist has been read, and installApps uses that to decide what to stage.
bool ZVInstproxyClient::uploadArchive(afc_client_t afc, const std::string& path, plist_t options,
                                      std::string* devicePath, std::string* bundleId) {
    int zerr = 0;
    zip_t* zf = zip_open(path.c_str(), 0, &zerr);
    if (!zf) {
        SystemLog::logf("ERROR: zip_open: %s: %d\n", path.c_str(), zerr);
        setFailure("the package is no readable archive");
        return false;
    }
    std::vector<char> metadata;
    bool hasMetadata = readEntry(zf, "iTunesMetadata.plist", &metadata) == 0;
    if (!hasMetadata) SystemLog::logf("WARNING: could not locate %s in archive!\n", "iTunesMetadata.plist");

    std::string executable, logLine;
    const std::string unreadable = readAppInfo(zf, path, &executable, bundleId, &logLine);
    if (!unreadable.empty()) {
        SystemLog::log(logLine);
        setFailure(unreadable);
        closeArchive(zf);
        return false;
    }
    // For the executable "Foo" this is "Payload/Foo.app/SC_Info/Foo.sinf". When there is no such
    // entry, the request goes out without ApplicationSINF.
    std::string sinfName = "Payload/" + executable + ".app/SC_Info/" + executable + ".sinf";
    std::vector<char> sinf;
    bool hasSinf = readEntry(zf, sinfName, &sinf) == 0;
    if (!hasSinf) SystemLog::logf("WARNING: could not locate %s in archive!\n", sinfName.c_str());

    *devicePath = path + "/" + *bundleId;
    SystemLog::logf("Copying '%s' to device... ", path.c_str());
    if (!uploadFile(afc, path, *devicePath)) {
        SystemLog::log("afc upload file fail");
        setFailure("the upload to the device failed");
        closeArchive(zf);
        return false;
    }
    SystemLog::log("DONE.\n");
    if (!bundleId->empty())
        instproxy_client_options_add(options, "CFBundleIdentifier", bundleId->c_str(), NULL);
    if (hasSinf) addDataOption(options, "ApplicationSINF", sinf);
    if (hasMetadata) addDataOption(options, "iTunesMetadata", metadata);
    closeArchive(zf);
    return true;
}

// The identifier becomes the last component of the device path, so it may not contain a separator.
// ".." has none and needs its own test, while "../x" falls to the loop. An empty identifier
// passes. The loop uses unsigned char because bytes from 0x80 up, as in UTF-8 text, could be
// negative as plain char and would then count as control characters.
bool ZVInstproxyClient::isSafeBundleId(const std::string& id) {
    if (id == "." || id == "..") return false;
    for (unsigned char c : id)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Unlike an identifier, an entry name may have folders in it, so it is checked component by
// component, with both kinds of slash as separators. "a/../b" is refused at its second component;
// "a..b/c" passes, as ".." is only part of a name there.
bool ZVInstproxyClient::isSafeEntryName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    size_t start = 0;
    // The last component ends at name.size(), which puts start one past it and ends the loop. For
    // "a/" the final round has start at 2, looks at an empty component and lets it pass.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Looks only at the local package, so installApps can call it before it opens any session with the
// device. An empty result means that no name was refused, not that the package can be installed.
std::string ZVInstproxyClient::packageRefusal(const std::string& path, bool isFolder) {
    const PackageKind kind = packageKind(path, isFolder);
    if (kind == DeveloperApp) return "";  // names of a local folder are plain file names
    int zerr = 0;
    zip_t* zf = zip_open(path.c_str(), 0, &zerr);
    // An archive that does not open is left to the upload, which opens it again and sets the
    // reason itself.
    if (!zf) return "";
    std::string refusal;
    if (kind == CarrierBundle) {
        const zip_int64_t count = zip_get_num_entries(zf, 0);
        for (zip_int64_t i = 0; i < count && refusal.empty(); i++) {
            const char* name = zip_get_name(zf, static_cast<zip_uint64_t>(i), 0);
            // An entry without a readable name is passed over here, and uploadCarrierBundle skips
            // it too, so no unchecked name reaches the device.
            if (name && !isSafeEntryName(name))
                refusal = "the carrier bundle holds the entry \"" + DeviceNameText::logged(name) +
                          "\", which would be written outside its staging folder on the device";
        }
    } else {
        // Only the identifier matters here: an app whose Info.plist cannot be read (the identifier
        // stays empty) is refused by its upload, with the reason.
        std::string executable, bundleId, logLine;
        readAppInfo(zf, path, &executable, &bundleId, &logLine);
        if (!isSafeBundleId(bundleId))
            refusal = "the app's CFBundleIdentifier \"" + DeviceNameText::logged(bundleId) +
                      "\" is a path, which would put the upload outside its staging folder on the device";
    }
    closeArchive(zf);
    return refusal;
}

// Tidies outside an installation, over a file-transfer session of its own. When the session cannot
// be had it returns quietly, and staged_ keeps its entries for a later call.
void ZVInstproxyClient::tidyStaging() {
    if (!lockdownd_ || !idevice_) return;
    lockdownd_service_descriptor_t service = nullptr;
    if (lockdownd_start_service(lockdownd_, "com.apple.afc", &service) != LOCKDOWN_E_SUCCESS || !service) {
        if (service) lockdownd_service_descriptor_free(service);
        return;
    }
    afc_client_t afc = nullptr;
    afc_error_t aerr = afc_client_new(idevice_, service, &afc);
    lockdownd_service_descriptor_free(service);
    if (aerr != AFC_E_SUCCESS || !afc) return;
    tidyStaging(afc);
    afc_client_free(afc);
}

// Takes the finished uploads off staged_ under the lock and deletes them with the lock released,
// so that slow device calls do not hold up other users of statusLock_. It must therefore not be
// called with that lock held.
void ZVInstproxyClient::tidyStaging(afc_client_t afc) {
    std::vector<Staged> done;
    {
        // A request still in flight keeps its package: the device may be reading it.
        std::lock_guard lk(statusLock_);
        // Request 0 marks an upload that no request is using. With reported_ at 4, an upload of
        // request 5 is still in flight and one of request 4 may go.
        auto inFlight = [&](const Staged& st) { return st.request != 0 && st.request > reported_; };
        for (const Staged& st : staged_)
            if (!inFlight(st)) done.push_back(st);
        // The same test splits the list under one lock, so each entry is either kept or due for
        // removal, never both.
        staged_.erase(std::remove_if(staged_.begin(), staged_.end(), [&](const Staged& st) { return !inFlight(st); }),
                      staged_.end());
    }
    for (const Staged& st : done) {
        afc_error_t res = afc_remove_path_and_contents(afc, st.devicePath.c_str());
        // An object that is not there counts as removed, since an upload can fail before it
        // creates anything. Otherwise such an entry would return to the list every time.
        if (res != AFC_E_SUCCESS && res != AFC_E_OBJECT_NOT_FOUND) {
            // Kept for the next request: the device may have gone in the middle.
            SystemLog::logf("the upload '%s' could not be removed from the device: %d\n", st.devicePath.c_str(), res);
            std::lock_guard lk(statusLock_);
            staged_.push_back(st);
            continue;
        }
        // Empty means that the whole staging path existed before the upload, so none of its
        // folders are removed.
        if (st.madeFrom.empty()) continue;
        // The folders the upload made, deepest first, each only once it is empty.
        std::vector<std::string> folders = foldersDownTo(st.folder);
        // With the folder "/a/b/c.ipa" and madeFrom "/a/b", this removes "/a/b/c.ipa", then
        // "/a/b", and stops; "/a" was there before. A folder that cannot be removed ends the walk,
        // because its parents are not empty either.
        for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
            const afc_error_t removed = afc_remove_path(afc, f->c_str());
            if (removed != AFC_E_SUCCESS && removed != AFC_E_OBJECT_NOT_FOUND) break;
            if (*f == st.madeFrom) break;
        }
    }
}

// Checks the package, uploads it and sends the installation request, in that order. True means
// only that the request went out; its outcome arrives later through instproxyStatusCallback. A
// null path is treated as an empty one and fails at stat.
bool ZVInstproxyClient::installApps(const char* pathText) {
    const std::string path = pathText ? pathText : "";
    {
        std::lock_guard lk(gPathLock);
        gPackagePath = path;
    }
    setFailure("");
    struct stat fst;
    if (stat(path.c_str(), &fst) != 0) {
        SystemLog::logf("ERROR: stat: %s: %s\n", path.c_str(), std::strerror(errno));
        setFailure(std::string("the package cannot be read: ") + std::strerror(errno));
        return false;
    }
    // Names that would climb out of the staging folder are refused before the device is touched.
    const std::string refusal = packageRefusal(path, S_ISDIR(fst.st_mode));
    if (!refusal.empty()) {
        SystemLog::log("ERROR: " + DeviceNameText::logged(path) + " is refused: " + refusal + "\n");
        setFailure(refusal);
        return false;
    }
    lockdownd_service_descriptor_t service = nullptr;
    if (lockdownd_start_service(lockdownd_, "com.apple.afc", &service) != LOCKDOWN_E_SUCCESS || !service) {
        if (service) lockdownd_service_descriptor_free(service);
        SystemLog::log("Could not start com.apple.afc!\n");
        setFailure("the device's file service did not start");
        return false;
    }
    afc_client_t afc = nullptr;
    afc_error_t aerr = afc_client_new(idevice_, service, &afc);
    // The file-transfer session lives for this one request.
    lockdownd_service_descriptor_free(service);
    if (aerr != AFC_E_SUCCESS || !afc) {
        SystemLog::log("Could not connect to AFC!\n");
        setFailure("the device's file service did not answer");
        return false;
    }
    // Frees the session on every return below, so it has to stay open until the last tidyStaging
    // call has used it.
    struct AfcGuard {
        afc_client_t afc;
        ~AfcGuard() { afc_client_free(afc); }
    } afcGuard{afc};

    // What earlier requests left in staging (a package whose outcome came, an upload cut off).
    tidyStaging(afc);

    // The highest folder of the staging path that is not there yet: the upload makes it and
    // what is below it, and the tidying removes them again.
    std::string madeFrom;
    // Going from the root down makes the first miss the highest one. If nothing is missing,
    // madeFrom stays empty, and tidyStaging then leaves the folders alone.
    for (const std::string& folder : foldersDownTo(path)) {
        if (!existsOnDevice(afc, folder)) {
            madeFrom = folder;
            break;
        }
    }
    if (!madeFrom.empty() && afc_make_directory(afc, path.c_str()) != AFC_E_SUCCESS)
        SystemLog::logf("WARNING: Could not create directory '%s' on device!\n", path.c_str());

    // Owned by this function: the uploads only add to it, and both the failure branch and the end
    // of the request free it.
    plist_t options = instproxy_client_options_new();
    std::string devicePath;
    std::string bundleId;
    bool ok = false;
    const PackageKind kind = packageKind(path, S_ISDIR(fst.st_mode));
    // Known before the upload starts, so that a cut-off upload is tidied too.
    const std::string planned = kind == AppArchive ? std::string() : path + "/" + baseName(path);
    // The entry starts with request 0, so a failed upload can be tidied at once. It gets its
    // number only when the request is about to go out.
    auto stage = [&](const std::string& uploaded) {
        std::lock_guard lk(statusLock_);
        staged_.push_back({uploaded, path, madeFrom, 0});
    };
    switch (kind) {
        case CarrierBundle:
            stage(planned);
            ok = uploadCarrierBundle(afc, path, baseName(path), options, &devicePath);
            break;
        case DeveloperApp: {
            stage(planned);
            instproxy_client_options_add(options, "PackageType", "Developer", NULL);
            std::string folderName = baseName(path);
            devicePath = planned;
            SystemLog::logf("Uploading %s package contents... ", folderName.c_str());
            uploadFolder(afc, path, devicePath);
            SystemLog::log("DONE.\n");
            ok = true;
            break;
        }
        // A failure before Info.plist was read leaves devicePath empty, yet the staging folders
        // may already have been made. They are then staged themselves, but only if this call made
        // them, as tidying deletes the path with all it contains.
        case AppArchive:
            ok = uploadArchive(afc, path, options, &devicePath, &bundleId);
            // The archive's device path is known once its Info.plist was read.
            if (!devicePath.empty()) stage(devicePath);
            else if (!madeFrom.empty()) stage(path);
            break;
    }
    if (!ok) {
        instproxy_client_options_free(options);
        tidyStaging(afc);
        return false;
    }
    SystemLog::logf("Installing '%s'\n", bundleId.empty() ? "(null)" : bundleId.c_str());
    beginRequest(true, bundleId);
    {
        // The number has to be in place before the request is sent. With 0 still there, a tidying
        // during the installation would take the package for finished and delete it while the
        // device reads it.
        std::lock_guard lk(statusLock_);
        if (!staged_.empty()) staged_.back().request = request_;
    }
    // The callback is given this object, so the client has to outlive the status reports of the
    // request.
    instproxy_error_t res = sendRequest([&] {
        return instproxy_install(instproxy_, devicePath.c_str(), options,
                                 &ZVInstproxyClient::instproxyStatusCallback, this);
    });
    instproxy_client_options_free(options);
    if (res != INSTPROXY_E_SUCCESS) {
        SystemLog::logf("ERROR: the installation request for '%s' was not sent: %d\n", path.c_str(), res);
        setFailure("the installation request could not be sent to the device");
        {
            std::lock_guard lk(statusLock_);
            // No outcome will come for a request that was not sent. Back at 0 the upload no longer
            // counts as in flight, and the tidying below can remove it.
            if (!staged_.empty()) staged_.back().request = 0;
        }
        tidyStaging(afc);
        return false;
    }
    return true;
}

}  // namespace zv
