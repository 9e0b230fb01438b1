/*
 * Builds a picture of a requested size from a smaller or larger skin without distorting its
 * corners. The same insets cut both source and target into nine rectangles in points, which are
 * then converted to whole pixels at the screen's scale and painted pairwise by index. Point
 * rectangles have their origin at the bottom left and Qt's pixels at the top left, so the
 * conversion also flips the vertical axis. Insets that do not fit fall back to plain scaling.
 */
#include <QGuiApplication>
#include <QPainter>
#include <cmath>

#include "phone_window/NSImage+Stretchable.h"

namespace zv {

// The top row starts at y + H - t because y grows upwards. For a 30 x 20 rectangle at the origin
// with insets of 5, the centre is (5, 5) sized 20 x 10. Insets are not checked here: too large
// ones give negative sizes.
std::array<Rect, 9> ninePartRects(const Rect& r, const EdgeInsets& in) {
    const double x = r.x(), y = r.y(), W = r.width(), H = r.height();
    const double t = in.top, l = in.left, b = in.bottom, rt = in.right;
    return {
        Rect(x, y + H - t, l, t),                   // top-left corner
        Rect(x + l, y + H - t, W - l - rt, t),      // top edge
        Rect(x + W - rt, y + H - t, rt, t),         // top-right corner
        Rect(x, y + b, l, H - t - b),               // left edge
        Rect(x + l, y + b, W - l - rt, H - t - b),  // centre
        Rect(x + W - rt, y + b, rt, H - t - b),     // right edge
        Rect(x, y, l, b),                           // bottom-left corner
        Rect(x + l, y, W - l - rt, b),              // bottom edge
        Rect(x + W - rt, y, rt, b),                 // bottom-right corner
    };
}

namespace {
// A bottom-left rectangle of a picture `height` points high, in whole pixels at `scale`,
// top-left origin. Edges are rounded so that neighbouring pieces meet without gaps.
QRect pixelRect(const Rect& r, double height, double scale) {
    // Rounds edges, not widths. At scale 1.5 a piece from 0 to 5 ends at pixel 8 (7.5 rounded up),
    // and its neighbour from 5 to 10 starts at 8 and ends at 15, so it is 7 wide.
    auto edge = [scale](double v) { return int(std::floor(v * scale + 0.5)); };
    const int left = edge(r.x()), right = edge(r.maxX());
    const int top = edge(height - r.maxY()), bottom = edge(height - r.y());
    return QRect(left, top, right - left, bottom - top);
}

double screenScale() {
    // The cast gives null without a GUI application, and the scale is then 1.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app ? std::max(1.0, app->devicePixelRatio()) : 1.0;
}
}  // namespace

Image stretchableImageWithSize(const Image& source, Size size, EdgeInsets insets) {
    if (size.width <= 0 || size.height <= 0 || source.isNull()) return Image();
    const double scale = screenScale();
    const Size s = source.size();
    const QSize targetPixels(int(std::lround(size.width * scale)), int(std::lround(size.height * scale)));
    const double lr = insets.left + insets.right, tb = insets.top + insets.bottom;
    // Insets that exactly use up a side are accepted; the middle pieces are then empty and skipped
    // in the loop.
    const bool noRoom = insets.left < 0 || insets.right < 0 || insets.top < 0 || insets.bottom < 0 ||
                        lr > s.width || tb > s.height || lr > size.width || tb > size.height;
    if (noRoom) {
        QImage scaled = source.toQImage(targetPixels.width(), targetPixels.height());
        scaled.setDevicePixelRatio(scale);
        return Image::fromQImage(scaled, size);
    }

    // Rendering the source at the screen's scale makes its pixels match the rectangles pixelRect
    // computes.
    const QImage src = source.toQImage(scale).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const auto from = ninePartRects(Rect(0, 0, s.width, s.height), insets);
    const auto to = ninePartRects(Rect(0, 0, size.width, size.height), insets);

    QImage out(targetPixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever a piece is skipped or
    // see-through.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (size_t i = 0; i < 9; ++i) {
        const QRect sr = pixelRect(from[i], s.height, scale);
        const QRect tr = pixelRect(to[i], size.height, scale);
        if (sr.isEmpty() || tr.isEmpty()) continue;
        // Each piece is cut out on its own first, so stretching never samples its neighbours.
        const QImage piece = src.copy(sr);
        // Pieces of equal size, normally the corners, are copied pixel for pixel without
        // resampling.
        if (piece.size() == tr.size())
            p.drawImage(tr.topLeft(), piece);
        else
            p.drawImage(tr, piece);
    }
    p.end();
    // Set only after painting: with the ratio set earlier, the painter would scale the pixel
    // coordinates used above.
    out.setDevicePixelRatio(scale);
    return Image::fromQImage(out, size);
}

}  // namespace zv
