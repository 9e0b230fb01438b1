/*
 * Turns a level into the function table of a loaded agent library. The level is checked first,
 * then the program's own folder is found through /proc, and the candidate names are tried there in
 * order. Outputs other than the error text are set only on success.
 */
#include "agent/KavridModuleLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace zv {

std::string KavridModuleLoader::programFolder() {
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool KavridModuleLoader::load(const std::string& level, const KavridModuleApi** api, std::string* path,
                              std::string* error) {
    if (!(level.empty() || level == "16" || level == "17" || level == "20" || level == "23")) {
        *error = "no agent library of level \"" + level + "\" exists (use 16, 17, 20 or 23)";
        return false;
    }
    std::string folder = programFolder();
    if (folder.empty()) {
        *error = "cannot tell the program's own folder";
        return false;
    }
    std::string tried;
    for (const std::string& name : {"kavrid" + level + ".so", "kavmod" + level + ".zrv"}) {
        std::string candidate = folder + "/" + name;
        // Only an unreadable candidate leads on to the next name; a readable one that fails below
        // ends the search.
        if (access(candidate.c_str(), R_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + candidate;
            continue;
        }
        // RTLD_NOW makes an unresolved function fail here instead of at its first call.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            *error = "cannot load " + candidate + ": " + (why ? why : "unknown error");
            return false;
        }
        auto entry = reinterpret_cast<KavridModuleEntry>(dlsym(handle, KAVRID_MODULE_SYMBOL));
        const KavridModuleApi* table = entry ? entry() : nullptr;
        // The abi is compared before the caller relies on the table's layout.
        if (!table || table->abi != KAVRID_MODULE_ABI) {
            dlclose(handle);
            *error = candidate + " is not an agent library of this version";
            return false;
        }
        *api = table;
        *path = candidate;
        // The handle stays open, since the table's functions must remain mapped.
        return true;
    }
    *error = "agent library not found (looked for " + tried + ")";
    return false;
}

}  // namespace zv
