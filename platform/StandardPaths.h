#pragma once
#include <string>

namespace zv {

// The user's standard folders, as XDG places them.
class StandardPaths {
  public:
    // Stands for the user's Library folder: $XDG_STATE_HOME, else ~/.local/state. "" without a home.
    static std::string libraryFolder();
    // $XDG_CACHE_HOME, else ~/.cache.
    static std::string cachesFolder();
    // XDG_PICTURES_DIR from the environment or user-dirs.dirs, else ~/Pictures; "" without a home
    // and "" when the user switched the folder off (pointed it at the home folder).
    static std::string picturesFolder();
    static std::string temporaryFolder();
    static std::string homeFolder();
    // Name of the running process (what the system log and log folders call it).
    static std::string processName();
};

}  // namespace zv
