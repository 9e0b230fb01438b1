/*
 * Turns identifiers into single file names, finds and creates the application's folders, and
 * writes images. The folder getters go through appFolderIn, which escapes the bundle identifier
 * with safeFileName and calls createFilepath. They return the path even when creation fails, so a
 * caller learns of that only when it uses the folder.
 */
#include "core/FileUtils.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QCryptographicHash>
#include <QSaveFile>
#include <cstdio>
#include <filesystem>

#include "platform/Bundle.h"
#include "platform/StandardPaths.h"

namespace fs = std::filesystem;

namespace zv {

std::string FileUtils::safeFileName(const std::string& text) {
    // An escaped form keeps the mapping one-to-one: "a/b" and "a_b" stay two names.
    if (text.empty()) return "%";  // no escaped text is a lone "%"
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char u = static_cast<unsigned char>(text[i]);
        // "%" is escaped too, or "a/b" and "a%2Fb" would share a name; the second becomes
        // "a%252Fb". Escaping a leading dot turns ".." into "%2E.", which cannot climb to the
        // parent folder. Bytes from 0x80 up pass through, so UTF-8 text stays readable.
        bool unsafe = u == '/' || u == '\\' || u == '%' || u < 0x20 || u == 0x7f || (i == 0 && u == '.');
        if (!unsafe) {
            out += static_cast<char>(u);
            continue;
        }
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    if (out.size() > kMaxSafeNameLength) {
        // "%-" never occurs in an escaped name, so a shortened name meets no name of full length;
        // the digest tells shortened names apart.
        QByteArray digest =
            QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256);
        std::string tail = "%-" + digest.toHex().left(16).toStdString();
        // The tail is 2 + 16 = 18 bytes, so at most 110 bytes of the escaped text remain.
        size_t keep = kMaxSafeNameLength - tail.size();
        // Whole characters and whole escapes only.
        while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) keep--;
        // Every "%" in out starts a three-byte escape, so one in the last two kept places has lost
        // digits and goes as a whole. With keep at 110, a "%" at index 109 gives 109 and one at
        // 108 gives 108, while one at 107 is complete and stays.
        if (keep >= 1 && out[keep - 1] == '%')
            keep -= 1;
        else if (keep >= 2 && out[keep - 2] == '%')
            keep -= 2;
        out.resize(keep);
        out += tail;
    }
    return out;
}

bool FileUtils::createFilepath(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link or a plain file also counts as
    // existing here. A caller that needs a real folder has to check for one itself.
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
    // An empty base would otherwise become "/<identifier>", a folder at the root of the disk.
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
    // Encoding in memory first means that a failed encode never touches the file already at the
    // path.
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
    // Until this rename the old file stays in place; a failure here is reported as false.
    return file.commit();
}

}  // namespace zv
