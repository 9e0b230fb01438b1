#pragma once
#include <array>

#include "platform/ui/Image.h"

// Skins that fit any size: a picture is cut into nine pieces by four insets; the corners keep
// their size, the edges stretch along their side and the centre stretches both ways.
namespace zv {

// The nine pieces of the rectangle (x, y, w, h) (origin bottom-left, top = high y) in the order
// top-left, top, top-right, left, centre, right, bottom-left, bottom, bottom-right.
std::array<Rect, 9> ninePartRects(const Rect& rect, const EdgeInsets& insets);

// A new picture of `size` made from `source` by the nine-part rule. The source is not changed.
// Insets that leave no room (negative, or left + right or top + bottom beyond the source's or
// the target's size) give the source scaled to the size; a null source or a size with no area
// gives a null picture.
Image stretchableImageWithSize(const Image& source, Size size, EdgeInsets insets);

}  // namespace zv
