#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv {

// Brings pictures of any size to one fixed size, the proportions kept: a picture of another size
// is scaled to fit and centred on black, so a recording keeps one size when the phone turns or
// its display changes size, and shows every picture upright. Pictures are packed R, G, B, A,
// rows from the top. Made and used by one thread (a recording's).
class PictureFit {
  public:
    PictureFit(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }

    // Where a picture of w x h lands in the fixed size: its scaled size and its top-left corner.
    struct Placement {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Placement&) const = default;
    };
    Placement placementOf(int w, int h) const;

    // The picture of w x h (4 x w bytes a row) at the fixed size: `pixels` itself when it has that
    // size, else the fitted picture, valid until the next call; null for an empty picture.
    const uint8_t* fit(const uint8_t* pixels, int w, int h);

  private:
    const int width_;
    const int height_;
    std::vector<uint8_t> canvas_;
    Placement drawn_;  // where the canvas's last picture lies; the rest of it is black
};

}  // namespace zv
