/*
 * Works out the user's folders anew on each call from environment variables, the user-dirs.dirs
 * file and the password database, without creating or checking a folder. The lookups fall from the
 * most specific source to a default, mostly one below homeFolder. An empty string means that no
 * such folder is known, and callers have to test for it.
 */
#include "platform/StandardPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace zv {

namespace {
std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// Leaves a lone "/" as it is, so the root folder does not turn into an empty path.
std::string withoutTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Reads XDG_PICTURES_DIR="$HOME/Pictures" style lines of user-dirs.dirs.
std::string userDir(const std::string& key) {
    std::string config = env("XDG_CONFIG_HOME");
    std::string home = StandardPaths::homeFolder();
    if (config.empty()) {
        if (home.empty()) return {};
        config = home + "/.config";
    }
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        // The first line with the key decides, even when its value then proves unusable. The "="
        // in the prefix keeps a longer key from matching.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.rfind("$HOME", 0) == 0) {
            if (home.empty()) return {};
            // Cuts the five characters of $HOME: with the home /home/u, "$HOME/Pictures" gives
            // /home/u/Pictures.
            v = home + v.substr(5);
        }
        if (v.empty() || v[0] != '/') return {};
        return v;
    }
    return {};
}
}  // namespace

std::string StandardPaths::homeFolder() {
    std::string h = env("HOME");
    if (!h.empty()) return h;
    if (passwd* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
    return {};
}

std::string StandardPaths::libraryFolder() {
    std::string s = env("XDG_STATE_HOME");
    if (!s.empty() && s[0] == '/') return s;
    std::string h = homeFolder();
    return h.empty() ? std::string() : h + "/.local/state";
}

std::string StandardPaths::cachesFolder() {
    std::string s = env("XDG_CACHE_HOME");
    if (!s.empty() && s[0] == '/') return s;
    std::string h = homeFolder();
    // Without a home the result ends in a slash, as temporaryFolder gives it; the other two forms
    // get none added.
    return h.empty() ? temporaryFolder() : h + "/.cache";
}

std::string StandardPaths::picturesFolder() {
    std::string h = homeFolder();
    std::string s = env("XDG_PICTURES_DIR");
    if (s.empty() || s[0] != '/') s = userDir("XDG_PICTURES_DIR");
    if (!s.empty()) {
        // A user folder that points at the home folder itself is switched off.
        if (withoutTrailingSlashes(s) == withoutTrailingSlashes(h)) return {};
        return s;
    }
    return h.empty() ? std::string() : h + "/Pictures";
}

std::string StandardPaths::temporaryFolder() {
    std::string t = env("TMPDIR");
    if (t.empty()) t = "/tmp";
    if (t.back() != '/') t += '/';
    return t;
}

std::string StandardPaths::processName() { return program_invocation_short_name; }

}  // namespace zv
