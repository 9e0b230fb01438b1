#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

// Runs the main queue (Qt's event loop) until the predicate holds or the time is up.
bool waitUntil(const std::function<bool()>& predicate, double seconds = 10.0);
// Hands the main queue a block and runs it until the block ran: what was handed to the main
// queue before has run too. False when it did not run in time.
bool mainQueueCaughtUp(double seconds = 10.0);
// Waits until the kernel reports the thread `tid` of this process asleep (state S): a thread
// that set its id and then called a blocking wait (a lock, a child's end, a read) is then
// inside that wait. False when it is not so in time.
bool threadAsleep(const std::atomic<pid_t>& tid, double seconds = 10.0);
// A fresh empty folder under the system temporary folder, removed at process exit.
std::string makeTempDir(const std::string& tag);
// Reads a whole file; "" when missing or unreadable (a folder, the /proc file of a process that
// ended meanwhile).
std::string readFile(const std::string& path);
// How many times `what` occurs in text (overlapping ones too).
size_t countOf(const std::string& text, const std::string& what);
// Writes a whole file (replacing it); false when it cannot be written.
bool writeFile(const std::string& path, const std::string& contents);
// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> listFolder(const std::string& path);
// Runs a program (argv[0], a path) to its end and returns its standard output.
std::string run(const std::vector<std::string>& argv);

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

// The process's own standard output and error (the terminal) go to a file from the object's
// creation until text(), which gives them back and tells what reached them meanwhile (so that a
// failing check after it prints where it always does).
class CapturedOutput {
  public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string text();

  private:
    void restore();
    std::string path_;
    int savedOut_ = -1, savedErr_ = -1;
};

// The system log's entries from the object's creation until stop() or its end, as a test sees
// them; entries may come from any thread. A filter keeps only the entries it accepts.
class SystemLogCapture {
  public:
    explicit SystemLogCapture(std::function<bool(const std::string&)> keep = nullptr);
    ~SystemLogCapture();
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;
    std::vector<std::string> lines() const;
    // Entries that contain the text.
    bool has(const std::string& text) const { return count(text) > 0; }
    size_t count(const std::string& text) const;
    void clear();
    // Takes no more entries.
    void stop();

  private:
    struct Lines;
    std::shared_ptr<Lines> lines_;
    int sink_ = 0;
};

// How many descriptors the process holds open, for a test to compare before and after.
size_t openDescriptors();

}  // namespace zvtest
