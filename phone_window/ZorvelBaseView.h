#pragma once
#include "platform/ui/View.h"

namespace zv {

// Common base of the phone window's own views (phone body, tool bar, window buttons). It adds
// nothing to the platform view and draws nothing of its own.
class ZorvelBaseView : public View {
    Q_OBJECT
  public:
    ZorvelBaseView() = default;
    explicit ZorvelBaseView(const Rect& frame) : View(frame) {}
    void drawRect(QPainter& painter, const Rect& dirty) override;
};

}  // namespace zv
