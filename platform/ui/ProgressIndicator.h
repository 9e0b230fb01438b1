#pragma once
#include "platform/ui/View.h"

namespace zv {

// A determinate progress bar from minValue to maxValue (0 to 100 by default). An indeterminate
// one shows a moving band while it is animated (startAnimation / stopAnimation).
class ProgressIndicator : public View {
    Q_OBJECT
  public:
    ProgressIndicator() = default;
    explicit ProgressIndicator(const Rect& frame) : View(frame) {}

    void setDoubleValue(double value);
    double doubleValue() const { return value_; }
    void setMinValue(double v) {
        min_ = v;
        update();
    }
    void setMaxValue(double v) {
        max_ = v;
        update();
    }
    double minValue() const { return min_; }
    double maxValue() const { return max_; }
    void setIndeterminate(bool indeterminate) {
        indeterminate_ = indeterminate;
        update();
    }
    bool isIndeterminate() const { return indeterminate_; }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animationTimer_ != 0; }

    void drawRect(QPainter& painter, const Rect& dirty) override;

  protected:
    void timerEvent(QTimerEvent* event) override;

  private:
    int animationTimer_ = 0;
    int animationStep_ = 0;
    double value_ = 0, min_ = 0, max_ = 100;
    bool indeterminate_ = false;
};

}  // namespace zv
