/*
 * Scales a picture into a canvas kept between calls, with black around it. fit() gets the
 * rectangle from placementOf() and repaints the black only when that rectangle or the canvas size
 * changes, because a picture landing on the same rectangle overwrites the previous one completely.
 */
#include "stream/PictureFit.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>

namespace zv {

namespace {
// Black, opaque: R, G, B, A.
void paintBlack(std::vector<uint8_t>& pixels) {
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        pixels[i] = pixels[i + 1] = pixels[i + 2] = 0;
        pixels[i + 3] = 255;
    }
}
}  // namespace

PictureFit::PictureFit(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height)) {}

PictureFit::Placement PictureFit::placementOf(int w, int h) const {
    if (w <= 0 || h <= 0 || width_ <= 0 || height_ <= 0) return {};
    // The tighter side decides: 1080x2400 into 1920x1080 gives min(1.78, 0.45) = 0.45, so 486x1080
    // at x = 717, y = 0.
    const double scale = std::min(static_cast<double>(width_) / w, static_cast<double>(height_) / h);
    Placement p;
    // A very thin picture can round to 0, so each side keeps at least one pixel; the upper bound
    // keeps fit() writing inside the canvas.
    p.width = std::clamp(static_cast<int>(std::lround(w * scale)), 1, width_);
    p.height = std::clamp(static_cast<int>(std::lround(h * scale)), 1, height_);
    p.x = (width_ - p.width) / 2;
    p.y = (height_ - p.height) / 2;
    return p;
}

const uint8_t* PictureFit::fit(const uint8_t* pixels, int w, int h) {
    if (!pixels || w <= 0 || h <= 0 || width_ <= 0 || height_ <= 0) return nullptr;
    if (w == width_ && h == height_) return pixels;
    const Placement p = placementOf(w, h);
    const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
    if (canvas_.size() != bytes || !(drawn_ == p)) {
        canvas_.resize(bytes);
        paintBlack(canvas_);
        drawn_ = p;
    }
    const int stride = width_ * 4;
    uint8_t* target = canvas_.data() + static_cast<size_t>(p.y) * stride + static_cast<size_t>(p.x) * 4;
    // Four bytes a pixel are scaled alike whatever their order.
    libyuv::ARGBScale(pixels, w * 4, w, h, target, stride, p.width, p.height, libyuv::kFilterBox);
    return canvas_.data();
}

}  // namespace zv
