#pragma once
#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace zv {

// How an image view fits its picture into its bounds.
enum class ImageScaling {
    ProportionallyDown,  // keep proportions, shrink to fit, never enlarge (default)
    AxesIndependently,   // fill the bounds
    None,                // the picture's own size
    ProportionallyUpOrDown,
};

// Shows one picture, centred in its bounds.
class ImageView : public View {
    Q_OBJECT
  public:
    ImageView() = default;
    explicit ImageView(const Rect& frame) : View(frame) {}

    void setImage(const Image& image);
    const Image& image() const { return image_; }
    void setImageScaling(ImageScaling scaling);
    ImageScaling imageScaling() const { return scaling_; }

    void drawRect(QPainter& painter, const Rect& dirty) override;

  private:
    Image image_;
    ImageScaling scaling_ = ImageScaling::ProportionallyDown;
};

}  // namespace zv
