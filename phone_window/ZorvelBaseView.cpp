/*
 * Passes each draw request unchanged to the platform view's own drawRect.
 */
#include "phone_window/ZorvelBaseView.h"

namespace zv {

void ZorvelBaseView::drawRect(QPainter& painter, const Rect& dirty) { View::drawRect(painter, dirty); }

}  // namespace zv
