#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

// Runs the main queue (Qt's event loop) until the predicate holds or the time is up.
bool waitUntil(const std::function<bool()>& predicate, double seconds = 10.0);
// A fresh empty folder under the system temporary folder, removed at process exit.
std::string makeTempDir(const std::string& tag);
// Reads a whole file; "" when missing.
std::string readFile(const std::string& path);
// Writes a whole file (replacing it); false when it cannot be written.
bool writeFile(const std::string& path, const std::string& contents);
// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> listFolder(const std::string& path);

// Sets or unsets environment variables for the life of the object and puts the earlier values
// back afterwards. Point HOME and the XDG variables at a temporary folder with it.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A bundle of the test's own: a resources folder holding an Info.plist with the given string
// keys, made the main bundle for the life of the object (the build's bundle afterwards).
class ScopedBundle {
  public:
    explicit ScopedBundle(const std::map<std::string, std::string>& info);
    ~ScopedBundle();
    ScopedBundle(const ScopedBundle&) = delete;
    ScopedBundle& operator=(const ScopedBundle&) = delete;
    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
};

// The process's own standard error (the terminal) goes to a file for the life of the object;
// text() tells what reached it so far.
class CapturedStderr {
  public:
    CapturedStderr();
    ~CapturedStderr();
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    std::string text() const;

  private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace zvtest
