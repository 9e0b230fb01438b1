#pragma once
// What a long run watches of its own process: threads, open descriptors, resident memory.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zvbench {

// The entries of a /proc folder ("/proc/self/task": threads, "/proc/self/fd": descriptors).
inline int countEntries(const char* folder) {
    int n = 0;
    if (DIR* d = opendir(folder)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

inline int threadCount() { return countEntries("/proc/self/task"); }
inline int descriptorCount() { return countEntries("/proc/self/fd"); }

inline long residentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace zvbench
