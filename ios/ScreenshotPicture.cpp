/*
 * Decodes the bytes of a screenshot into a QImage, choosing libpng or libtiff by the leading
 * bytes, and adds a version shrunk to the size the caller wants to show. PNG data goes straight to
 * libpng, while TIFF data must first pass a check of its structure and only then reaches libtiff.
 * Both ways test the picture's size before allocating its pixels. A failure is reported as a null
 * picture with a text in the problem field, and the decoding state lives in objects made for the
 * one call.
 */
#include "ios/ScreenshotPicture.h"

#include <png.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace zv {

namespace {

// The length is passed in because the TIFF marks contain a zero byte, at which a string comparison
// would stop.
bool startsWith(const QByteArray& data, const char* magic, size_t length) {
    return static_cast<size_t>(data.size()) >= length && std::memcmp(data.constData(), magic, length) == 0;
}

// Gives an empty text for an acceptable size. The sides come as long long so that an unsigned
// 32-bit value such as 4294967295 is still seen as too large here, before the callers narrow it to
// int.
std::string sizeProblem(long long width, long long height) {
    if (width <= 0 || height <= 0) return "a picture without a size";
    if (width > ScreenshotPicture::kMaxSide || height > ScreenshotPicture::kMaxSide)
        return "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels, larger than any device's screen";
    return {};
}

// libpng's own reader, which keeps its complaints in the image record instead of printing them.
QImage decodePng(const QByteArray& data, std::string& problem) {
    png_image image{};
    // libpng refuses the record unless the version is set and the rest starts zeroed.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.constData(), static_cast<size_t>(data.size()))) {
        problem = std::string("damaged PNG: ") + image.message;
        return {};
    }
    problem = sizeProblem(image.width, image.height);
    if (!problem.empty()) {
        // After a successful begin, libpng's read state must be released by hand on each way out
        // that does not reach png_image_finish_read, which releases it itself.
        png_image_free(&image);
        return {};
    }
    // This must follow the begin call, which fills in the file's own format; changing it here asks
    // libpng to convert to 8-bit BGRA.
    image.format = PNG_FORMAT_BGRA;  // QImage::Format_ARGB32 in memory order
    QImage out(static_cast<int>(image.width), static_cast<int>(image.height), QImage::Format_ARGB32);
    if (out.isNull()) {
        png_image_free(&image);
        problem = "no memory for the picture";
        return {};
    }
    if (!png_image_finish_read(&image, nullptr, out.bits(), static_cast<png_int_32>(out.bytesPerLine()),
                               nullptr)) {
        problem = std::string("damaged PNG: ") + image.message;
        return {};
    }
    return out;
}

// The structure of a baseline TIFF, checked before the TIFF library sees it: every directory
// entry, value and strip lies inside the data (the library complains on the terminal about
// offsets that do not).
class TiffLayout {
  public:
    explicit TiffLayout(const QByteArray& data) : d_(reinterpret_cast<const unsigned char*>(data.constData())),
                                                  size_(static_cast<size_t>(data.size())) {}

    // Walks the first directory entry by entry, collecting the size and the strip lists, and
    // judges these once the walk is over. It expects the caller to have matched the four leading
    // bytes, as it reads the first without a test.
    bool check(std::string& problem) {
        little_ = d_[0] == 'I';
        size_t ifd = u32(4);
        if (!inside(ifd, 2)) return fail(problem, "a directory outside the data");
        size_t entries = u16(ifd);
        // An entry takes 12 bytes, and the 4 bytes after the last one hold the offset of the next
        // directory.
        if (!inside(ifd + 2, entries * 12 + 4)) return fail(problem, "a directory outside the data");
        std::vector<size_t> offsets, counts;
        for (size_t i = 0; i < entries; ++i) {
            size_t e = ifd + 2 + i * 12;
            unsigned tag = u16(e), type = u16(e + 2);
            size_t count = u32(e + 4);
            // Bytes per value for the TIFF field types: 2 for SHORT, 4 for LONG, 1 for BYTE, ASCII
            // and UNDEFINED, 8 for RATIONAL. Other types get 0 and are refused below.
            size_t unit = type == 3 ? 2 : type == 4 ? 4 : type == 1 || type == 2 || type == 7 ? 1 : type == 5 ? 8 : 0;
            // A value takes at least one byte, so a count above the data size cannot fit; the
            // bound also keeps the product below small.
            if (unit == 0 || count > size_) return fail(problem, "an entry of an unknown kind");
            size_t bytes = unit * count;
            // Values of up to 4 bytes stand in the entry itself, longer ones at the offset it
            // holds: two SHORTs are read in place, three (6 bytes) elsewhere.
            size_t at = bytes <= 4 ? e + 8 : u32(e + 8);
            if (!inside(at, bytes)) return fail(problem, "an entry outside the data");
            // Units other than 2 and 4 read as 0, so a width stored as BYTE ends as a picture
            // without a size.
            auto value = [&](size_t k) { return unit == 2 ? u16(at + 2 * k) : unit == 4 ? u32(at + 4 * k) : 0; };
            if (tag == 256 && count) width_ = value(0);
            if (tag == 257 && count) height_ = value(0);
            if (tag == 273 || tag == 279) {
                if (unit != 2 && unit != 4) return fail(problem, "strips of an unknown kind");
                auto& list = tag == 273 ? offsets : counts;
                for (size_t k = 0; k < count; ++k) list.push_back(value(k));
            }
        }
        problem = sizeProblem(static_cast<long long>(width_), static_cast<long long>(height_));
        if (!problem.empty()) return false;
        // Strip offsets (tag 273) and byte counts (tag 279) are paired by index, so the lists must
        // be equally long. A tiled TIFF has neither and stops here.
        if (offsets.empty() || offsets.size() != counts.size()) return fail(problem, "no picture data");
        for (size_t k = 0; k < offsets.size(); ++k)
            if (!inside(offsets[k], counts[k])) return fail(problem, "picture data outside the data");
        return true;
    }

  private:
    static bool fail(std::string& problem, const char* why) {
        problem = std::string("damaged TIFF: ") + why;
        return false;
    }
    // Comparing with the remaining space avoids the sum at + length, which could wrap around.
    bool inside(size_t at, size_t length) const { return at <= size_ && length <= size_ - at; }
    size_t u16(size_t at) const {
        if (!inside(at, 2)) return 0;
        return little_ ? d_[at] | d_[at + 1] << 8 : d_[at] << 8 | d_[at + 1];
    }
    size_t u32(size_t at) const {
        if (!inside(at, 4)) return 0;
        uint32_t v = little_ ? uint32_t(d_[at]) | uint32_t(d_[at + 1]) << 8 | uint32_t(d_[at + 2]) << 16 |
                                   uint32_t(d_[at + 3]) << 24
                             : uint32_t(d_[at]) << 24 | uint32_t(d_[at + 1]) << 16 | uint32_t(d_[at + 2]) << 8 |
                                   uint32_t(d_[at + 3]);
        return v;
    }

    const unsigned char* d_;
    size_t size_;
    bool little_ = true;
    size_t width_ = 0, height_ = 0;
};

// libtiff on the bytes in memory, with its complaints kept for the caller instead of printed
// on the terminal: its warning and error handlers belong to this one reading (no global state,
// so pictures of several devices decode side by side).
class TiffReader {
  public:
    explicit TiffReader(const QByteArray& data) : data_(data) {}

    QImage decode(std::string& problem, std::string& warning) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffReader::error, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffReader::warning, this);
        // The "m" in the mode turns memory mapping off, so the two mapping callbacks can be null
        // and the bytes arrive through read and seek.
        TIFF* tiff = TIFFClientOpenExt("screenshot", "rm", this, &TiffReader::read, &TiffReader::write,
                                       &TiffReader::seek, &TiffReader::close, &TiffReader::size, nullptr,
                                       nullptr, options);
        TIFFOpenOptionsFree(options);
        QImage out;
        if (tiff) {
            uint32_t width = 0, height = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
            problem = sizeProblem(width, height);
            // libtiff fills one unbroken raster of 4 bytes a pixel. That matches the image's
            // buffer, as rows of 32-bit pixels have no padding in a QImage.
            if (problem.empty()) {
                // Read as R, G, B, A bytes, top row first.
                out = QImage(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
                if (out.isNull()) {
                    problem = "no memory for the picture";
                } else if (!TIFFReadRGBAImageOriented(tiff, width, height, reinterpret_cast<uint32_t*>(out.bits()),
                                                      ORIENTATION_TOPLEFT, 1) ||
                           !error_.empty()) {
                    // A picture is dropped even if libtiff reports success, once any error was
                    // kept, including one from opening the file.
                    out = QImage();
                }
            }
            TIFFClose(tiff);
        }
        // A size or memory problem found above is kept; otherwise libtiff's first error supplies
        // the reason, also when the file could not be opened.
        if (out.isNull() && problem.empty())
            problem = "damaged TIFF" + (error_.empty() ? std::string() : ": " + error_);
        warning = warning_;
        return out;
    }

  private:
    // The first complaint of each kind tells what is wrong; a damaged picture may bring many.
    static void keep(std::string& slot, const char* module, const char* format, va_list args) {
        if (!slot.empty()) return;
        char text[512];
        // Longer messages are cut to 511 characters.
        std::vsnprintf(text, sizeof text, format, args);
        slot = std::string(module ? module : "") + (module ? ": " : "") + text;
    }
    static int error(TIFF*, void* self, const char* module, const char* format, va_list args) {
        keep(static_cast<TiffReader*>(self)->error_, module, format, args);
        // A nonzero result tells libtiff the message is dealt with, so its global handler, which
        // prints, is not called.
        return 1;
    }
    static int warning(TIFF*, void* self, const char* module, const char* format, va_list args) {
        keep(static_cast<TiffReader*>(self)->warning_, module, format, args);
        return 1;
    }
    static tsize_t read(thandle_t self, tdata_t buffer, tsize_t length) {
        auto* r = static_cast<TiffReader*>(self);
        const qsizetype left = r->data_.size() - r->at_;
        // Near the end fewer bytes are returned than asked for: at position 90 of 100, a request
        // for 20 gives 10.
        const qsizetype n = std::max<qsizetype>(0, std::min<qsizetype>(left, length));
        std::memcpy(buffer, r->data_.constData() + r->at_, static_cast<size_t>(n));
        r->at_ += n;
        return n;
    }
    static tsize_t write(thandle_t, tdata_t, tsize_t) { return -1; }
    static toff_t seek(thandle_t self, toff_t offset, int whence) {
        auto* r = static_cast<TiffReader*>(self);
        const long long base = whence == SEEK_CUR ? r->at_ : whence == SEEK_END ? r->data_.size() : 0;
        // toff_t is unsigned, so the cast restores backward moves: -8 from the end of 100 bytes
        // gives 92. A target outside the data fails and leaves the position alone, which keeps at_
        // within the range read relies on.
        const long long to = base + static_cast<long long>(offset);
        if (to < 0 || to > r->data_.size()) return static_cast<toff_t>(-1);
        r->at_ = to;
        return static_cast<toff_t>(to);
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t self) { return static_cast<toff_t>(static_cast<TiffReader*>(self)->data_.size()); }

    // Only a reference, so the bytes must outlive the reader.
    const QByteArray& data_;
    qsizetype at_ = 0;
    std::string error_, warning_;
};

}  // namespace

ScreenshotPicture::Decoded ScreenshotPicture::decode(const QByteArray& data, const QSize& fitIn) {
    Decoded out;
    if (startsWith(data, "\x89PNG\r\n\x1a\n", 8)) {
        out.picture = decodePng(data, out.problem);
    } else if (startsWith(data, "II*\0", 4) || startsWith(data, "MM\0*", 4)) {
        // When the check fails it has already set the problem, and the picture stays null.
        if (TiffLayout(data).check(out.problem)) out.picture = TiffReader(data).decode(out.problem, out.warning);
    } else {
        out.problem = data.isEmpty() ? "no picture data" : "neither PNG nor TIFF";
    }
    if (out.picture.isNull()) {
        if (out.problem.empty()) out.problem = "no picture";
        return out;
    }
    out.shown = out.picture;
    // The picture is only ever shrunk: 1000 x 2000 fitted into 500 x 500 becomes 250 x 500, while
    // a smaller one, or an empty or invalid fitIn, leaves shown at full size, sharing its pixels
    // with picture.
    if (fitIn.isValid() && !fitIn.isEmpty() &&
        (out.picture.width() > fitIn.width() || out.picture.height() > fitIn.height()))
        out.shown = out.picture.scaled(fitIn, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return out;
}

}  // namespace zv
