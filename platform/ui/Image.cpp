/*
 * Loads pictures from the resources folder or wraps given pixels, and draws them through one path
 * for vector and raster data. named() looks in a cache guarded by a mutex and calls load() on a
 * miss; the handle it returns shares the loaded data but carries its own point size. toQImage()
 * renders by calling draw() on a transparent canvas, unless the raster already has the wanted
 * pixel size.
 */
#include "platform/ui/Image.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <map>
#include <mutex>

#include "platform/Bundle.h"

namespace zv {

// Filled in by load() or fromQImage() and then shared as const by the handles. Either svg is set
// and raster stays null, or the other way round; draw() chooses by svg.
struct Image::Data {
    std::string name;
    QImage raster;
    std::shared_ptr<QSvgRenderer> svg;
    Size size;
};

namespace {
std::mutex g_cacheMutex;
std::map<std::string, std::shared_ptr<const Image::Data>>& cache() {
    // Allocated once and never deleted, so the map outlives static objects that may still ask for
    // pictures at exit.
    static auto* c = new std::map<std::string, std::shared_ptr<const Image::Data>>();
    return *c;
}

std::shared_ptr<Image::Data> load(const std::string& folder, const std::string& name) {
    // A name with a slash is refused, which keeps the look-up to files directly in the folder.
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos) return nullptr;
    auto d = std::make_shared<Image::Data>();
    d->name = name;
    const QString base = QString::fromStdString(folder + "/" + name);
    if (QFile::exists(base + ".svg")) {
        d->svg = std::make_shared<QSvgRenderer>(base + ".svg");
        // An SVG that exists but cannot be parsed ends the search; the PNG paths are not tried.
        if (!d->svg->isValid()) return nullptr;
        const QSizeF s = d->svg->viewBoxF().size();
        d->size = Size{s.width(), s.height()};
        return d;
    }
    // The plain PNG wins over the @2x one; the bare name comes last, for names that already carry
    // an extension.
    for (const QString& path : {base + ".png", base + "@2x.png", base}) {
        if (!QFile::exists(path)) continue;
        QImage img(path);
        if (img.isNull()) continue;
        // Must be set before the size is computed: 64 pixels at ratio 2 are 32 points.
        if (path.endsWith("@2x.png")) img.setDevicePixelRatio(2.0);
        d->raster = img;
        d->size = Size{img.width() / img.devicePixelRatio(), img.height() / img.devicePixelRatio()};
        return d;
    }
    return nullptr;
}
}  // namespace

Image Image::named(const std::string& name) {
    // Keyed by folder too: a bundle set up later (tests) does not see pictures of another.
    const std::string folder = Bundle::mainBundle().resourcePath();
    const std::string key = folder + "/" + name;
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto it = cache().find(key);
    // A failed load is stored as null too, so a file added later is not seen until clearCache().
    // Loading happens under the lock, so two threads never load the same key twice at once.
    if (it == cache().end()) it = cache().emplace(key, load(folder, name)).first;
    Image img;
    img.d_ = it->second;
    if (img.d_) img.size_ = img.d_->size;
    return img;
}

void Image::clearCache() {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    cache().clear();
}

Image Image::fromQImage(const QImage& image, Size pointSize) {
    Image img;
    if (image.isNull()) return img;
    auto d = std::make_shared<Data>();
    d->raster = image;
    d->size = (pointSize.width > 0 && pointSize.height > 0)
                  ? pointSize
                  : Size{image.width() / image.devicePixelRatio(), image.height() / image.devicePixelRatio()};
    img.d_ = d;
    img.size_ = d->size;
    return img;
}

const std::string& Image::name() const {
    static const std::string empty;
    return d_ ? d_->name : empty;
}

Size Image::size() const { return size_; }

void Image::setSize(Size size) { size_ = size; }

bool Image::isVector() const { return d_ && d_->svg; }

QImage Image::toQImage(double scale) const {
    if (!d_) return QImage();
    // At least one pixel, so a tiny or zero point size still gives a valid image.
    const int w = std::max(1, int(std::lround(size_.width * scale)));
    const int h = std::max(1, int(std::lround(size_.height * scale)));
    return toQImage(w, h);
}

QImage Image::toQImage(int pixelWidth, int pixelHeight) const {
    if (!d_ || pixelWidth <= 0 || pixelHeight <= 0) return QImage();
    // Pixels that already fit are handed back without resampling; the ratio is reset to 1 so that
    // the result is measured in pixels, like a rendered one.
    if (!d_->svg && d_->raster.width() == pixelWidth && d_->raster.height() == pixelHeight) {
        QImage copy = d_->raster;
        copy.setDevicePixelRatio(1.0);
        return copy;
    }
    QImage out(pixelWidth, pixelHeight, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    draw(p, QRectF(0, 0, pixelWidth, pixelHeight));
    return out;
}

void Image::draw(QPainter& painter, const QRectF& target, double opacity) const {
    if (!d_ || target.isEmpty()) return;
    const double saved = painter.opacity();
    // Multiplied with the painter's opacity, so a half-opaque picture under a painter at 0.5 is
    // drawn at 0.25.
    painter.setOpacity(saved * opacity);
    if (d_->svg)
        d_->svg->render(&painter, target);
    else
        painter.drawImage(target, d_->raster);
    painter.setOpacity(saved);
}

}  // namespace zv
