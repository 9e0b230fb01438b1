#pragma once
// What the iOS tests share: a fake usbmuxd with a private home, the system log and the
// notifications as a test reads them, disk images in the cache folder and app packages.
#include <gtest/gtest.h>
#include <zip.h>

#include <QByteArray>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/FileUtils.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/peers/FakeUsbmuxd.h"
#include "tests/support/TestSupport.h"

namespace zvtest::ios {

// 40 hexadecimal digits, as the library keeps them.
inline const std::string kPhoneA = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
inline const std::string kPhoneB = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

// Every system log entry from its creation on.
struct LogCapture : zvtest::SystemLogCapture {
    size_t countContaining(const std::string& text) const { return count(text); }
};

// The notifications of the given names, with the thread they arrived on.
class NotificationLog {
  public:
    struct Entry {
        std::string name;
        zv::Notification note;
        bool onMainThread;
    };
    explicit NotificationLog(const std::vector<std::string>& names) {
        for (const auto& n : names)
            zv::NotificationCenter::defaultCenter().addObserver(
                this, n, [this](const zv::Notification& note) {
                    std::lock_guard lk(mutex_);
                    entries_.push_back({note.name, note, zv::dispatch::isMainThread()});
                });
    }
    ~NotificationLog() { zv::NotificationCenter::defaultCenter().removeObserver(this); }
    std::vector<Entry> entries() const {
        std::lock_guard lk(mutex_);
        return entries_;
    }
    std::vector<Entry> named(const std::string& name, const std::string& udid = "") const {
        std::vector<Entry> out;
        for (const auto& e : entries())
            if (e.name == name &&
                (udid.empty() || e.note.stringFor("iKELDADeviceNotificationKeyUDID") == udid))
                out.push_back(e);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A running fake usbmuxd and a home of its own (caches, configuration), for a test fixture to
// start in its SetUp.
class IosPeers {
  protected:
    void startPeers() {
        home_ = makeTempDir("zv-ios-home");
        env_.set("HOME", home_)
            .set("XDG_CACHE_HOME", home_ + "/cache")
            .set("XDG_CONFIG_HOME", home_ + "/config")
            .set("XDG_STATE_HOME", home_ + "/state");
        std::string error;
        ASSERT_TRUE(mux_.start(&error)) << error;
    }

    FakeUsbmuxd::Device device(const std::string& udid, const std::string& version = "12.4.1") {
        FakeUsbmuxd::Device d;
        d.udid = udid;
        d.productVersion = version;
        return d;
    }

    // Puts a developer disk image of the version into the cache folder.
    void installDiskImage(const std::string& version, const std::string& image = "disk image bytes",
                          const std::string& signature = "signature bytes") {
        std::string folder = zv::FileUtils::getDiskImagePath() + "/diskImage_" + version;
        ASSERT_TRUE(zv::FileUtils::createFilepath(folder));
        ASSERT_TRUE(writeFile(folder + "/DeveloperDiskImage_" + version + ".dmg", image));
        ASSERT_TRUE(writeFile(folder + "/DeveloperDiskImage_" + version + ".dmg.signature", signature));
    }

    std::string home_;
    ScopedEnv env_;
    FakeUsbmuxd mux_;
};

// A test with a running fake usbmuxd and a home of its own.
class IosTest : public ::testing::Test, protected IosPeers {
  protected:
    void SetUp() override { startPeers(); }
};

// An uncompressed 8 x 8 RGB TIFF whose one strip lies inside the data but holds fewer bytes
// than its rows need, as some devices send them: libtiff complains while reading it.
inline QByteArray shortStripTiff() {
    QByteArray out("II*\0", 4);
    auto u16 = [&](unsigned v) { out.append(char(v & 0xff)).append(char(v >> 8 & 0xff)); };
    auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    const unsigned entries = 9, dataAt = 8 + 2 + entries * 12 + 4;
    u32(8);
    u16(entries);
    auto entry = [&](unsigned tag, unsigned type, unsigned value) {
        u16(tag);
        u16(type);
        u32(1);
        u32(value);
    };
    entry(256, 3, 8);       // width
    entry(257, 3, 8);       // height
    entry(258, 3, 8);       // bits per sample
    entry(259, 3, 1);       // no compression
    entry(262, 3, 2);       // RGB
    entry(273, 4, dataAt);  // the strip's offset
    entry(277, 3, 3);       // samples per pixel
    entry(278, 3, 8);       // rows per strip
    entry(279, 4, 10);      // the strip's bytes: 10 of 192
    u32(0);
    out.append(QByteArray(10, '\x40'));
    return out;
}

// A zip archive of these entries (a name ending in "/" is a folder), in this order.
inline bool makeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* zf = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zf) return false;
    bool ok = true;
    for (const auto& [name, data] : entries) {
        if (!name.empty() && name.back() == '/') {
            ok = ok && zip_dir_add(zf, name.c_str(), 0) >= 0;
            continue;
        }
        void* copy = malloc(data.size() ? data.size() : 1);  // libzip frees it
        memcpy(copy, data.data(), data.size());
        zip_source_t* src = zip_source_buffer(zf, copy, data.size(), 1);
        ok = ok && src && zip_file_add(zf, name.c_str(), src, ZIP_FL_OVERWRITE) >= 0;
    }
    return zip_close(zf) == 0 && ok;
}

// An app archive: Payload/<executable>.app/Info.plist with the bundle identifier, and, when
// asked, iTunesMetadata.plist and the SINF entry.
inline bool makeIpa(const std::string& path, const std::string& bundleId, const std::string& executable,
                    bool metadata, bool sinf) {
    int err = 0;
    zip_t* zf = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!zf) return false;
    static std::vector<std::string> keep;  // libzip reads the buffers at zip_close
    auto add = [&](const std::string& name, const std::string& data) {
        keep.push_back(data);
        zip_source_t* src = zip_source_buffer(zf, keep.back().data(), keep.back().size(), 0);
        return src && zip_file_add(zf, name.c_str(), src, ZIP_FL_OVERWRITE) >= 0;
    };
    std::string app = "Payload/" + executable + ".app/";
    bool ok = zip_dir_add(zf, "Payload/", 0) >= 0 &&
              add(app + "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>" +
                      executable + "</string><key>CFBundleIdentifier</key><string>" + bundleId +
                      "</string></dict></plist>\n") &&
              add(app + executable, std::string(3000, 'x'));
    if (ok && metadata) ok = add("iTunesMetadata.plist", "<plist version=\"1.0\"><dict/></plist>");
    if (ok && sinf) ok = add(app + "SC_Info/" + executable + ".sinf", "sinf bytes");
    return zip_close(zf) == 0 && ok;
}

}  // namespace zvtest::ios
