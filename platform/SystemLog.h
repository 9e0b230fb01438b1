#pragma once
#include <functional>
#include <string>

namespace zv {

// The system log (syslog, so the journal where there is one): one entry per call, nothing on the
// terminal. Tests may add a sink to see entries.
class SystemLog {
  public:
    static void log(const std::string& line);
    // printf-style convenience.
    static void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Adds a sink that sees every entry; returns an id for removeSink.
    static int addSink(std::function<void(const std::string&)> sink);
    static void removeSink(int id);
};

}  // namespace zv
