#pragma once
#include <functional>
#include <string>

namespace zv {

// The system log: one line per entry on standard error. Tests may add a sink to see entries.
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
