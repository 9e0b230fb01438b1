// The installation request of a package the user chose: the package is copied to the device
// over AFC (a carrier bundle entry by entry, an app folder file by file, an archive whole), the
// options are read from the archive, and the request goes out. Device-side names are built from
// the local path and from the package's own contents; nothing is written locally.
#include <dirent.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ios/ZVInstproxyClient.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

constexpr size_t kFileChunk = 1048576;
constexpr size_t kEntryChunk = 8192;
constexpr zip_uint64_t kEntryMax = 10485760;

std::mutex gPathLock;
std::string gPackagePath;

std::string currentPackagePath() {
    std::lock_guard lk(gPathLock);
    return gPackagePath;
}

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
    out->assign(st.size, 0);
    zip_int64_t got = st.size ? zip_fread(zfile, out->data(), st.size) : 0;
    zip_fclose(zfile);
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

std::string dictText(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// Closes an archive without changing it.
void closeArchive(zip_t* zf) {
    zip_unchange_all(zf);
    zip_close(zf);
}

}  // namespace

bool ZVInstproxyClient::uploadFile(afc_client_t afc, const std::string& localPath,
                                   const std::string& devicePath) {
    FILE* f = std::fopen(localPath.c_str(), "rb");
    if (!f) {
        SystemLog::logf("fopen: %s: %s\n", currentPackagePath().c_str(), std::strerror(errno));
        return false;
    }
    uint64_t handle = 0;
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
        while (total < amount) {
            uint32_t written = 0;
            afc_error_t res = afc_file_write(afc, handle, buffer.data() + total,
                                             static_cast<uint32_t>(amount - total), &written);
            if (res != AFC_E_SUCCESS) {
                SystemLog::logf("AFC Write error: %d\n", res);
                break;
            }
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

void ZVInstproxyClient::uploadFolder(afc_client_t afc, const std::string& localPath,
                                     const std::string& devicePath) {
    afc_make_directory(afc, devicePath.c_str());
    DIR* dir = opendir(localPath.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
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

bool ZVInstproxyClient::uploadCarrierBundle(afc_client_t afc, const std::string& path,
                                            const std::string& fileName, plist_t options,
                                            std::string* devicePath) {
    int zerr = 0;
    zip_t* zf = zip_open(path.c_str(), 0, &zerr);
    if (!zf) {
        SystemLog::logf("ERROR: zip_open: %s: %d\n", path.c_str(), zerr);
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
        bool shortWrite = false;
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
    instproxy_client_options_add(options, "PackageType", "CarrierBundle", NULL);
    closeArchive(zf);
    return true;
}

bool ZVInstproxyClient::uploadArchive(afc_client_t afc, const std::string& path, plist_t options,
                                      std::string* devicePath, std::string* bundleId) {
    int zerr = 0;
    zip_t* zf = zip_open(path.c_str(), 0, &zerr);
    if (!zf) {
        SystemLog::logf("ERROR: zip_open: %s: %d\n", path.c_str(), zerr);
        return false;
    }
    std::vector<char> metadata;
    bool hasMetadata = readEntry(zf, "iTunesMetadata.plist", &metadata) == 0;
    if (!hasMetadata) SystemLog::logf("WARNING: could not locate %s in archive!\n", "iTunesMetadata.plist");

    std::optional<std::string> appFolder;
    zip_int64_t count = zip_get_num_files(zf);
    for (zip_int64_t i = 0; i < count && !appFolder; i++) {
        const char* name = zip_get_name(zf, static_cast<zip_uint64_t>(i), 0);
        if (name) appFolder = appFolderOfEntry(name);
    }
    if (!appFolder) {
        SystemLog::logf("ERROR: no app folder under Payload/ in %s\n", path.c_str());
        closeArchive(zf);
        return false;
    }
    std::string infoName = *appFolder + "Info.plist";
    std::vector<char> info;
    if (readEntry(zf, infoName, &info) != 0) {
        SystemLog::logf("WARNING: could not locate %s in archive!\n", infoName.c_str());
        closeArchive(zf);
        return false;
    }
    plist_t infoPlist = nullptr;
    if (info.size() >= 8 && std::memcmp(info.data(), "bplist00", 8) == 0)
        plist_from_bin(info.data(), static_cast<uint32_t>(info.size()), &infoPlist);
    else if (!info.empty())
        plist_from_xml(info.data(), static_cast<uint32_t>(info.size()), &infoPlist);
    if (!infoPlist) {
        SystemLog::log("Could not parse Info.plist!\n");
        closeArchive(zf);
        return false;
    }
    std::string executable;
    if (plist_get_node_type(infoPlist) == PLIST_DICT) {
        executable = dictText(infoPlist, "CFBundleExecutable");
        *bundleId = dictText(infoPlist, "CFBundleIdentifier");
    }
    plist_free(infoPlist);
    if (executable.empty()) {
        SystemLog::log("Could not determine value for CFBundleExecutable!\n");
        closeArchive(zf);
        return false;
    }
    std::string sinfName = "Payload/" + executable + ".app/SC_Info/" + executable + ".sinf";
    std::vector<char> sinf;
    bool hasSinf = readEntry(zf, sinfName, &sinf) == 0;
    if (!hasSinf) SystemLog::logf("WARNING: could not locate %s in archive!\n", sinfName.c_str());

    *devicePath = path + "/" + *bundleId;
    SystemLog::logf("Copying '%s' to device... ", path.c_str());
    if (!uploadFile(afc, path, *devicePath)) {
        SystemLog::log("afc upload file fail");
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

bool ZVInstproxyClient::installApps(const char* pathText) {
    const std::string path = pathText ? pathText : "";
    {
        std::lock_guard lk(gPathLock);
        gPackagePath = path;
    }
    lockdownd_service_descriptor_t service = nullptr;
    if (lockdownd_start_service(lockdownd_, "com.apple.afc", &service) != LOCKDOWN_E_SUCCESS || !service) {
        if (service) lockdownd_service_descriptor_free(service);
        SystemLog::log("Could not start com.apple.afc!\n");
        return false;
    }
    afc_client_t afc = nullptr;
    afc_error_t aerr = afc_client_new(idevice_, service, &afc);
    // The file-transfer session lives for this one request.
    lockdownd_service_descriptor_free(service);
    if (aerr != AFC_E_SUCCESS || !afc) {
        SystemLog::log("Could not connect to AFC!\n");
        return false;
    }
    struct AfcGuard {
        afc_client_t afc;
        ~AfcGuard() { afc_client_free(afc); }
    } afcGuard{afc};

    struct stat fst;
    if (stat(path.c_str(), &fst) != 0) {
        SystemLog::logf("ERROR: stat: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    char** fileInfo = nullptr;
    if (afc_get_file_info(afc, path.c_str(), &fileInfo) != AFC_E_SUCCESS) {
        if (afc_make_directory(afc, path.c_str()) != AFC_E_SUCCESS)
            SystemLog::logf("WARNING: Could not create directory '%s' on device!\n", path.c_str());
    }
    if (fileInfo) afc_dictionary_free(fileInfo);

    plist_t options = instproxy_client_options_new();
    std::string devicePath;
    std::string bundleId;
    bool ok = false;
    switch (packageKind(path, S_ISDIR(fst.st_mode))) {
        case CarrierBundle:
            ok = uploadCarrierBundle(afc, path, baseName(path), options, &devicePath);
            break;
        case DeveloperApp: {
            instproxy_client_options_add(options, "PackageType", "Developer", NULL);
            std::string folderName = baseName(path);
            devicePath = path + "/" + folderName;
            SystemLog::logf("Uploading %s package contents... ", folderName.c_str());
            uploadFolder(afc, path, devicePath);
            SystemLog::log("DONE.\n");
            ok = true;
            break;
        }
        case AppArchive:
            ok = uploadArchive(afc, path, options, &devicePath, &bundleId);
            break;
    }
    if (!ok) {
        instproxy_client_options_free(options);
        return false;
    }
    SystemLog::logf("Installing '%s'\n", bundleId.empty() ? "(null)" : bundleId.c_str());
    beginRequest(true, bundleId);
    instproxy_error_t res = sendRequest([&] {
        return instproxy_install(instproxy_, devicePath.c_str(), options,
                                 &ZVInstproxyClient::instproxyStatusCallback, this);
    });
    instproxy_client_options_free(options);
    if (res != INSTPROXY_E_SUCCESS) {
        SystemLog::logf("ERROR: the installation request for '%s' was not sent: %d\n", path.c_str(), res);
        return false;
    }
    return true;
}

}  // namespace zv
