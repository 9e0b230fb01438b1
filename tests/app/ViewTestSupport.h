#pragma once
// Helpers of the view tests: the pictures of the source tree as the bundle's resources,
// rendering a view into pixels, and reading pixels in the views' bottom-left coordinates.
#include <QColor>
#include <QImage>
#include <cstdlib>
#include <string>

#include "platform/Bundle.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace zvtest {

// Makes the source tree's pictures the bundle's resources for the life of the object.
class ScopedImages {
  public:
    ScopedImages() {
        zv::Bundle::setResourcePathForTesting(ZV_TEST_IMAGES_DIR);
        zv::Image::clearCache();
    }
    ~ScopedImages() {
        zv::Bundle::setResourcePathForTesting("");
        zv::Image::clearCache();
    }
};

// A pointer event at (x, y) of the receiving view (bottom-left), with a wheel delta.
inline zv::MouseEvent mouseAt(double x, double y, double deltaY = 0) {
    zv::MouseEvent e;
    e.locationInView = zv::Point{x, y};
    e.deltaY = deltaY;
    return e;
}

// The view drawn with its subviews into a transparent image of its own size.
inline QImage renderView(QWidget* view, const QRegion& region = QRegion()) {
    QImage img(view->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    // Qt puts the region's top-left corner at the offset: keep the region where it lies.
    view->render(&img, region.isEmpty() ? QPoint() : region.boundingRect().topLeft(), region,
                 QWidget::DrawChildren);
    return img;
}

// The pixel at (x, y) in bottom-left coordinates of the image.
inline QColor pixelAt(const QImage& img, int x, int y) { return img.pixelColor(x, img.height() - 1 - y); }

inline bool near(const QColor& a, const QColor& b, int tolerance = 8) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// Saves a picture of a view for a person to look at when ZV_SCREENSHOT_DIR names a folder.
inline void saveScreenshot(QWidget* view, const std::string& name) {
    const char* dir = std::getenv("ZV_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    view->grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

}  // namespace zvtest
