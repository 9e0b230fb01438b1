/*
 * Keeps a picture and a scaling mode, asks for a repaint when either is set, and on each paint
 * works out the drawn size and centres it in the bounds.
 */
#include "platform/ui/ImageView.h"

#include <QPainter>
#include <algorithm>

namespace zv {

void ImageView::setImage(const Image& image) {
    image_ = image;
    update();
}

void ImageView::setImageScaling(ImageScaling scaling) {
    scaling_ = scaling;
    update();
}

void ImageView::drawRect(QPainter& painter, const Rect&) {
    if (image_.isNull()) return;
    const Rect b = bounds();
    const double iw = image_.size().width, ih = image_.size().height;
    if (iw <= 0 || ih <= 0) return;
    double w = iw, h = ih;
    switch (scaling_) {
        case ImageScaling::AxesIndependently:
            w = b.width();
            h = b.height();
            break;
        case ImageScaling::ProportionallyDown: {
            // The 1.0 forbids enlarging: a 200 by 100 picture in bounds of 100 by 100 gets min(1,
            // 0.5, 1) = 0.5, so it is drawn 100 by 50.
            const double s = std::min({1.0, b.width() / iw, b.height() / ih});
            w = iw * s;
            h = ih * s;
            break;
        }
        case ImageScaling::ProportionallyUpOrDown: {
            const double s = std::min(b.width() / iw, b.height() / ih);
            w = iw * s;
            h = ih * s;
            break;
        }
        case ImageScaling::None:
            break;
    }
    // With None the picture may exceed the bounds; the offsets are then negative and it overhangs
    // equally on both sides.
    image_.draw(painter, QRectF((b.width() - w) / 2, (b.height() - h) / 2, w, h));
}

}  // namespace zv
