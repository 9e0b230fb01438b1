#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace zvtest {

// Runs the main queue (Qt's event loop) until the predicate holds or the time is up.
bool waitUntil(const std::function<bool()>& predicate, double seconds = 10.0);
// A fresh empty folder under the system temporary folder, removed at process exit.
std::string makeTempDir(const std::string& tag);
// Reads a whole file; "" when missing.
std::string readFile(const std::string& path);

}  // namespace zvtest
