#pragma once
// Brings decoded I420 pictures to the size a screen view shows them at.
//
// A phone's picture is shown at a third of its size or so: each plane is first averaged down by
// two or four in both directions (2x2 or 4x4 boxes), then brought to the exact size by bilinear
// filtering of at most two to one, so that every source pixel counts and thin lines do not
// flicker away. A plane whose side the box does not divide evenly gets a narrower box at each
// end, both alike (a 1170-row chroma plane: one row, 292 boxes of four, one row), and the
// bilinear step takes every box at its own centre. The boxes are made as the decoder finishes
// the rows they need, while those are still in the processor's caches. The bilinear step takes
// eight output pixels from one load of sixteen bytes with tables made once for a size. Sizes it
// does not handle that way (odd planes, more than eight to one) go through libyuv's bilinear
// scaler.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv {

class PictureScaler {
  public:
    // Bytes a destination row must have room for, at least: the scaler writes whole groups of
    // eight pixels.
    static int rowStride(int width) { return (width + 15) & ~15; }

    // Scales the I420 picture of w x h (planes Y, U, V with their strides) to dw x dh; the
    // destination strides are at least rowStride of their planes' widths. Not thread-safe: one
    // scaler a stream.
    void scaleI420(const uint8_t* const src[3], const int srcStride[3], int w, int h, uint8_t* const dst[3],
                   const int dstStride[3], int dw, int dh);

    // The same for a picture while it is being decoded, from the top down: start() takes it as
    // scaleI420 does, each advance() is told how many of its rows are final and makes the
    // output rows those allow, and advance(h) makes the rest.
    void start(const uint8_t* const src[3], const int srcStride[3], int w, int h, uint8_t* const dst[3],
               const int dstStride[3], int dw, int dh);
    void advance(int rows);
    // Whether the picture whose Y plane starts at `picture` was started at these sizes, and not
    // forgotten since.
    bool started(const uint8_t* picture, int w, int h, int dw, int dh) const;
    void forget();

  private:
    // Eight output pixels of a row: the sixteen bytes from `base` give the pairs to blend.
    struct Group {
        int base = 0;
        std::array<uint8_t, 16> pick{};    // indices, relative to base, of each output's pair
        std::array<uint8_t, 16> weight{};  // the pair's weights, summing to 64
    };
    // How one plane of a size is brought to another.
    struct Plan {
        int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
        int box = 0;                     // 1, 2 or 4; 0: libyuv scales this plane
        int leadCols = 0;                // source columns of the first box when it is a narrow one (else 0)
        int boxedW = 0;                  // the plane averaged down: its width
        std::vector<int> boxRows;        // the first source row of each box row, then srcH
        std::vector<int> row;            // per output row: the upper of the two box rows blended
        std::vector<uint8_t> rowWeight;  // and the lower one's weight (of 64)
        std::vector<Group> groups;
    };

    static void makePlan(Plan* plan, int srcW, int srcH, int dstW, int dstH);
    // Where a plane of the picture being scaled stands.
    struct Progress {
        const uint8_t* src = nullptr;
        int srcStride = 0;
        uint8_t* dst = nullptr;
        int dstStride = 0;
        int nextRow = 0;            // the first output row not made yet
        int slotRow[2] = {-1, -1};  // the box rows that the slots hold
        std::vector<uint8_t> boxedRows;
    };
    void advancePlane(const Plan& plan, Progress& progress, int srcRowsFinal);
    // Box row k of a plane into `out` (plan.boxedW bytes).
    static void boxRow(const Plan& plan, const uint8_t* src, ptrdiff_t stride, int k, uint8_t* out);
    // A blended row to its output row, eight pixels a group (processors with SSSE3).
    static void resampleRowSsse3(const std::vector<Group>& groups, const uint8_t* row, uint8_t* out);

    Plan luma_, chroma_;
    int w_ = 0, h_ = 0, dw_ = 0, dh_ = 0;
    Progress progress_[3];
    std::vector<uint8_t> row_;  // one blended row, with room to read sixteen bytes past its end
};

}  // namespace zv
