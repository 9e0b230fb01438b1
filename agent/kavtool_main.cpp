// kavtool, pushed to the phone as "pkill": ends every process with a given name.
//
//   pkill NAME [NAME ...]
//
// A process has the name when its command name (/proc/PID/comm) or the last path component of
// its first argument (/proc/PID/cmdline) equals NAME. Matching processes get SIGKILL. The tool
// never signals itself, and skips kernel threads (empty command line). Empty arguments are
// ignored. Exits 0 whatever it found; 2 when no name is given.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool hasName(const std::string& pid, const std::vector<std::string>& names) {
    std::string cmdline = readFile("/proc/" + pid + "/cmdline");
    if (cmdline.empty()) return false;  // kernel thread, or already gone
    std::string comm = readFile("/proc/" + pid + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    std::string base = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    for (const std::string& name : names)
        if (name == comm || name == base) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0]) names.emplace_back(argv[i]);
    if (names.empty()) {
        std::fprintf(stderr, "usage: pkill NAME\n");
        return 2;
    }
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) {
        std::perror("pkill: /proc");
        return 0;
    }
    while (dirent* entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
        if (hasName(pid, names)) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    closedir(proc);
    return 0;
}
