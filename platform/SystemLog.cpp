/*
 * Writes each entry to syslog and then hands it to the registered sinks, which are kept by id
 * under one mutex.
 */
#include "platform/SystemLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace zv {

namespace {
std::mutex g_mutex;
std::map<int, std::function<void(const std::string&)>> g_sinks;
int g_nextSink = 1;
}  // namespace

void SystemLog::log(const std::string& line) {
    std::vector<std::function<void(const std::string&)>> sinks;
    {
        std::lock_guard lk(g_mutex);
        static const bool opened = (openlog(nullptr, LOG_PID, LOG_USER), true);
        (void)opened;
        syslog(LOG_NOTICE, "%s", line.c_str());
        // The sinks are copied under the lock and called after its release, so a sink may add or
        // remove sinks without a deadlock. One removed meanwhile can still get this entry.
        for (auto& [id, s] : g_sinks) sinks.push_back(s);
    }
    for (auto& s : sinks) s(line);
}

void SystemLog::logf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf only measures and uses up ap, so the second, which writes the text,
    // needs a copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, format, ap2);
    va_end(ap2);
    log(s);
}

int SystemLog::addSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lk(g_mutex);
    int id = g_nextSink++;
    g_sinks[id] = std::move(sink);
    return id;
}

void SystemLog::removeSink(int id) {
    std::lock_guard lk(g_mutex);
    g_sinks.erase(id);
}

}  // namespace zv
