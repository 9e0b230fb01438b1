#pragma once
#include <string>

#include "agent/KavridModule.h"

namespace zv {

// Finds and opens one of the agent's libraries in the folder of the running program. A library
// is looked up first by its name on the phone ("kavrid.so", "kavrid23.so"), then by its name
// among the application's resources ("kavmod.zrv", "kavmod23.zrv"), so the agent also runs
// straight from the resources folder.
class KavridModuleLoader {
  public:
    // level: "" for the base library, or "16", "17", "20", "23". On success *api and *path are set.
    static bool load(const std::string& level, const KavridModuleApi** api, std::string* path,
                     std::string* error);
    // The folder of the running program, without a trailing slash ("" when unknown).
    static std::string programFolder();
};

}  // namespace zv
