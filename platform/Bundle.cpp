/*
 * Locates the program's resources folder and answers lookups of the files in it and of the values
 * in its Info.plist. Nothing is read until the first lookup: loadLocked then fills the folder path
 * and the key map, and later lookups use that copy. One mutex guards the loaded state and another
 * the override folder, which setResourcePathForTesting changes before it marks the state as not
 * loaded.
 */
#include "platform/Bundle.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/SystemLog.h"

namespace fs = std::filesystem;

namespace zv {

namespace {
std::string g_overrideFolder;
std::mutex g_overrideMutex;

// Dates, data, arrays and dictionaries give "", which a lookup cannot tell from an absent key.
std::string plistNodeText(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string r = s ? s : "";
            free(s);
            return r;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return std::to_string(v);
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            std::ostringstream o;
            // The stream's default precision keeps six significant digits: 3.14159265 becomes
            // "3.14159".
            o << v;
            return o.str();
        }
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return v ? "1" : "0";
        }
        default:
            return {};
    }
}
}  // namespace

Bundle& Bundle::mainBundle() {
    // Allocated once and not deleted, so it stays usable while static objects are being destroyed.
    static Bundle* b = new Bundle();
    return *b;
}

void Bundle::setResourcePathForTesting(const std::string& folder) {
    {
        // This lock is released before the bundle's mutex is taken. loadLocked takes the two in
        // the opposite order, so holding both here could deadlock.
        std::lock_guard lk(g_overrideMutex);
        g_overrideFolder = folder;
    }
    Bundle& b = mainBundle();
    std::lock_guard lk(b.mutex_);
    b.loaded_ = false;
    b.info_.clear();
}

std::string Bundle::executablePath() const {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

void Bundle::loadLocked() const {
    if (loaded_) return;
    // Set before the file is read, so a missing or malformed Info.plist is tried and logged once,
    // not at each lookup.
    loaded_ = true;
    {
        std::lock_guard lk(g_overrideMutex);
        folder_ = g_overrideFolder;
    }
    if (folder_.empty()) {
        fs::path exe = executablePath();
        // Two levels up from the executable: /opt/app/bin/run gives /opt/app/share/zorvel.
        folder_ = (exe.parent_path().parent_path() / "share" / "zorvel").string();
    }
    std::ifstream in(folder_ + "/Info.plist", std::ios::binary);
    if (!in) {
        SystemLog::log("Info.plist not found in " + folder_);
        return;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        SystemLog::log("Info.plist in " + folder_ + " is not a dictionary");
        if (root) plist_free(root);
        return;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(root, it, &key, &val);
        // A null key marks the end of the dictionary. The key is a copy to free here, while the
        // value still belongs to root.
        if (!key) break;
        info_[key] = plistNodeText(val);
        free(key);
    }
    free(it);
    plist_free(root);
}

std::string Bundle::resourcePath() const {
    std::lock_guard lk(mutex_);
    loadLocked();
    return folder_;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // A resource is a file directly inside the resources folder: names that would lead out of
    // it are refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        type.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        type.find('\0') != std::string::npos)
        return {};
    // resourcePath() locks the mutex itself, and the mutex is not recursive, so this method must
    // not hold it here.
    std::string path = resourcePath() + "/" + name;
    if (!type.empty()) path += "." + type;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return path;
}

std::string Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    std::lock_guard lk(mutex_);
    loadLocked();
    auto it = info_.find(key);
    return it == info_.end() ? std::string() : it->second;
}

}  // namespace zv
