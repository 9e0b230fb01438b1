#include "core/LogManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FileUtils.h"
#include "platform/StandardPaths.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {
// Makes the folder with its parents; true when a folder (not a file of another kind) is there now.
bool makeFolder(const std::string& path) {
    FileUtils::createFilepath(path);
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

LogManager& LogManager::sharedLogManager() {
    static LogManager* shared = new LogManager();
    return *shared;
}

std::string LogManager::logFolder() {
    std::string base = StandardPaths::libraryFolder();
    if (base.empty()) {
        base = StandardPaths::temporaryFolder();
        while (base.size() > 1 && base.back() == '/') base.pop_back();
    }
    return base + "/Logs/" + StandardPaths::processName();
}

std::string LogManager::getPathFromDeviceId(const std::string& deviceId) {
    return logFolder() + "/" + FileUtils::safeFileName(deviceId);
}

std::string LogManager::filePath() const {
    std::lock_guard lk(mutex_);
    return filePath_;
}

void LogManager::creatLogWithDeviceId(const std::string& deviceId) {
    std::lock_guard lk(mutex_);
    std::string folder = logFolder();
    filePath_ = getPathFromDeviceId(deviceId);
    SystemLog::log(filePath_);
    if (makeFolder(folder)) {
        // An earlier log of the device is kept: a phone plugged in again, or whose window opens
        // again, goes on in the same log (its size is bounded by the rotation of the appends).
        int fd = open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            SystemLog::log("文件创建成功");
        } else {
            SystemLog::log("文件创建失败");
        }
    } else {
        SystemLog::log("目录创建失败");
    }
}

void LogManager::writeLogWithDeviceId(const std::string& deviceId, const std::string& content) {
    std::string path = getPathFromDeviceId(deviceId);
    std::string line = content + "\n";
    std::lock_guard lk(mutex_);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0 &&
        st.st_size + static_cast<off_t>(line.size()) > kMaxFileSize) {
        close(fd);
        std::string rotated = path + ".1";
        if (rename(path.c_str(), rotated.c_str()) != 0) {
            SystemLog::log("log: cannot rotate " + path + ": " + strerror(errno));
            return;
        }
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace zv
