#pragma once
#include <QFont>
#include <Qt>

namespace zv {

enum class TextAlignment;

// The interface font at a size in points (one point is one pixel at scale 1, as the layouts
// are written), with the CJK face the desktop has for the Chinese texts.
QFont systemFontOfSize(double points, bool bold = false);
// Qt alignment flags for a horizontal alignment, vertically centred or at the top.
Qt::Alignment qtAlignment(TextAlignment alignment, bool top = false);

}  // namespace zv
