#pragma once
#include <QImage>
#include <cstddef>
#include <string>

namespace zv {

// Bitmap file types, numbered as the rest of the system numbers them.
enum BitmapImageFileType {
    BitmapTIFF = 0,
    BitmapBMP = 1,
    BitmapGIF = 2,
    BitmapJPEG = 3,
    BitmapPNG = 4,
    BitmapJPEG2000 = 5
};

class FileUtils {
  public:
    // <folder>/<bundle identifier> (the identifier made safe as one name), without creating it.
    static std::string appFolderPath(std::string folder);
    // <Caches>/<bundle identifier>, created when missing.
    static std::string getDiskImagePath();
    // <Pictures>/<bundle identifier>, created when missing; "" when the user has no Pictures folder.
    static std::string getPicturePath();
    // Encodes the image in the given type and writes it atomically (temporary file, then rename).
    static bool saveImage(const QImage& image, int type, const std::string& path);
    // true when anything exists at the path; else creates the folder with its parents.
    static bool createFilepath(const std::string& path);

    // Makes an outside identifier (adb serial, UDID) safe as one file-name component, one
    // name per identifier: path separators, control characters, "%" and a leading dot are
    // written as "%XX" (hexadecimal byte), and the empty text becomes "%". A name longer than
    // kMaxSafeNameLength bytes keeps its start (whole characters) and ends in "%-" and a digest
    // of the whole identifier, so that it leaves room for prefixes and extensions and still
    // tells identifiers apart. Identifiers that are already safe come back unchanged.
    static constexpr size_t kMaxSafeNameLength = 128;
    static std::string safeFileName(const std::string& text);
};

}  // namespace zv
