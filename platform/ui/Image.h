#pragma once
#include <QImage>
#include <memory>
#include <string>

#include "platform/Geometry.h"

class QPainter;
class QSvgRenderer;

namespace zv {

// Insets of a stretchable picture, in points: top, left, bottom, right.
struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
};

// A picture with a size in points. Pictures come from the bundle's resources by name
// (name.svg or name.png in the resources folder; SVG is drawn from its vector form at whatever
// size it is drawn, so it stays crisp), or from pixels. Copies share the picture (cheap).
// An Image made from nothing (or a name without a resource) is null and draws nothing.
class Image {
  public:
    Image() = default;
    // The picture named `name` in the main bundle's resources, cached by folder and name; null
    // when there is no such resource (or it cannot be read).
    static Image named(const std::string& name);
    // A picture over the pixels of `image`; its point size is `pointSize`, or the pixel size
    // divided by the image's device pixel ratio when empty.
    static Image fromQImage(const QImage& image, Size pointSize = {});
    // Forgets the cache of named pictures (to free them, or after pictures changed on disk).
    static void clearCache();

    bool isNull() const { return !d_; }
    explicit operator bool() const { return !isNull(); }
    // The resource name for named pictures, "" otherwise.
    const std::string& name() const;
    // The size it is drawn at by default, in points.
    Size size() const;
    // Changes the point size (the picture scales to it when drawn). Affects only this copy.
    void setSize(Size size);
    bool isVector() const;

    // Pixels of the picture at its point size times `scale` (rendered for vector pictures).
    QImage toQImage(double scale = 1.0) const;
    // Pixels of the picture rendered to exactly the given pixel size.
    QImage toQImage(int pixelWidth, int pixelHeight) const;

    // Draws the whole picture scaled into `target` (painter coordinates).
    void draw(QPainter& painter, const QRectF& target, double opacity = 1.0) const;

    bool operator==(const Image& other) const { return d_ == other.d_ && size_ == other.size_; }

    struct Data;  // the shared picture (Image.cpp)

  private:
    std::shared_ptr<const Data> d_;
    Size size_;
};

}  // namespace zv
