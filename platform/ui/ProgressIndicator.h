#pragma once
#include "platform/ui/View.h"

namespace zv {

// A determinate progress bar from minValue to maxValue (0 to 100 by default).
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

    void drawRect(QPainter& painter, const Rect& dirty) override;

  private:
    double value_ = 0, min_ = 0, max_ = 100;
    bool indeterminate_ = false;
};

}  // namespace zv
