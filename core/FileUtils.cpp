#include "core/FileUtils.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QSaveFile>
#include <cstdio>
#include <filesystem>

#include "platform/Bundle.h"
#include "platform/StandardPaths.h"

namespace fs = std::filesystem;

namespace zv {

std::string FileUtils::safeFileName(const std::string& text) {
    if (text.empty()) return "_";
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    if (out[0] == '.') out[0] = '_';
    if (out.size() > kMaxSafeNameLength) {
        uint64_t digest = 14695981039346656037ull;  // FNV-1a: the same name in every run
        for (unsigned char c : text) digest = (digest ^ c) * 1099511628211ull;
        char tail[18];
        snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(digest));
        size_t keep = kMaxSafeNameLength - (sizeof tail - 1);
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) keep--;
        out.resize(keep);
        out += tail;
    }
    return out;
}

bool FileUtils::createFilepath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) return true;
    std::error_code ec;
    fs::create_directories(path, ec);
    return !ec && stat(path.c_str(), &st) == 0;
}

namespace {
// <folder>/<bundle identifier> as one path component, created when missing.
std::string appFolderIn(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string id = Bundle::mainBundle().bundleIdentifier();
    std::string path = id.empty() ? folder : folder + "/" + FileUtils::safeFileName(id);
    FileUtils::createFilepath(path);
    return path;
}
}  // namespace

std::string FileUtils::getDiskImagePath() { return appFolderIn(StandardPaths::cachesFolder()); }

std::string FileUtils::getPicturePath() {
    std::string pictures = StandardPaths::picturesFolder();
    if (pictures.empty()) return {};
    return appFolderIn(pictures);
}

bool FileUtils::saveImage(const QImage& image, int type, const std::string& path) {
    const char* format = nullptr;
    switch (type) {
        case BitmapTIFF:
            format = "TIFF";
            break;
        case BitmapBMP:
            format = "BMP";
            break;
        case BitmapGIF:
            format = "GIF";
            break;
        case BitmapJPEG:
            format = "JPEG";
            break;
        case BitmapPNG:
            format = "PNG";
            break;
        case BitmapJPEG2000:
            format = "JP2";
            break;
        default:
            return false;
    }
    if (image.isNull()) return false;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) return false;
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace zv
