#pragma once
#include <map>
#include <mutex>
#include <string>

namespace zv {

// The application's bundle: its resources folder and the keys of its Info file.
// The resources folder is share/zorvel beside the executable's bin folder; the Info file
// is Info.plist inside it. Deployment settings (servers, web pages) are keys of the Info file.
class Bundle {
  public:
    static Bundle& mainBundle();

    // Points the main bundle at another resources folder (tests assemble bundles of their own).
    static void setResourcePathForTesting(const std::string& folder);

    std::string resourcePath() const;
    // Full path of the resource with that name (and type, when not empty); "" when no such file
    // or when the name or type holds a "/" (or the name is "." or "..").
    std::string pathForResource(const std::string& name, const std::string& type = "") const;
    // The text value of an Info key; "" when absent. Numbers and booleans come as text.
    std::string objectForInfoDictionaryKey(const std::string& key) const;
    std::string bundleIdentifier() const { return objectForInfoDictionaryKey("CFBundleIdentifier"); }
    std::string shortVersion() const { return objectForInfoDictionaryKey("CFBundleShortVersionString"); }
    std::string executablePath() const;

  private:
    Bundle() = default;
    void loadLocked() const;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable std::string folder_;
    mutable std::map<std::string, std::string> info_;
};

// Keys of the Info file that name deployment settings. An empty value means the feature
// that needs the server stays off (nothing is sent, nothing is fetched).
namespace settings {
inline constexpr const char* kReportHost =
    "ZVReportServerHost";  // usage reports and version check, port 8080
inline constexpr const char* kDiskImageHost = "ZVDiskImageHost";    // developer-disk-image archives
inline constexpr const char* kProductWebPage = "ZVProductWebPage";  // product page opened by the about window
}  // namespace settings

}  // namespace zv
