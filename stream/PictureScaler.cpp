#include "stream/PictureScaler.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_SCALER_SSSE3 1
#endif

namespace zv {

namespace {

constexpr int kWeightOne = 64;  // the weights of a blended pair add up to this

// How a side of n source pixels is cut into boxes of b: where each box starts, then n. A side
// that b does not divide gets a narrower box at each end, both alike; empty when that cannot be
// done evenly (an odd remainder).
std::vector<int> boxStarts(int n, int b) {
    std::vector<int> starts;
    const int rest = n % b;
    if (rest % 2 != 0) return starts;
    int at = 0;
    if (rest > 0) {
        starts.push_back(0);
        at = rest / 2;
    }
    for (; at + b <= n; at += b) starts.push_back(at);
    if (at < n) starts.push_back(at);
    starts.push_back(n);
    return starts;
}

// The box before output i of n taken from a side cut at `starts` (each box standing at its
// centre; centres aligned with the outputs'), and the weight of the box after it.
struct Tap {
    int index;
    int weight;
};

Tap tapFor(int i, int n, const std::vector<int>& starts) {
    const int boxes = static_cast<int>(starts.size()) - 1;
    const auto centre = [&](int k) { return (starts[k] + starts[k + 1] - 1) / 2.0; };
    double s = (i + 0.5) * starts.back() / n - 0.5;
    // The boxes' centres are evenly spaced but for the narrow ones at the ends: start from the
    // even spacing and step to the right box.
    const double b = boxes > 2 ? starts[2] - starts[1] : 1;
    int index = std::clamp(static_cast<int>(std::floor((s - centre(0)) / b)), 0, boxes - 1);
    while (index > 0 && centre(index) > s) --index;
    while (index + 1 < boxes && centre(index + 1) <= s) ++index;
    if (index >= boxes - 1 || s <= centre(index)) return {index, 0};
    int weight =
        static_cast<int>(std::lround((s - centre(index)) / (centre(index + 1) - centre(index)) * kWeightOne));
    if (weight == kWeightOne) {
        ++index;
        weight = 0;
    }
    return {index, weight};
}

void blendRowsPlain(const uint8_t* a, const uint8_t* b, int n, int weight, uint8_t* out) {
    for (int x = 0; x < n; ++x)
        out[x] = static_cast<uint8_t>((a[x] * (kWeightOne - weight) + b[x] * weight + kWeightOne / 2) >> 6);
}

// One row of a plane averaged down by two: 2x2 boxes of the rows `a` and `b` below it.
void boxRowPlain(const uint8_t* a, const uint8_t* b, int n, uint8_t* out) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((a[2 * i] + a[2 * i + 1] + b[2 * i] + b[2 * i + 1] + 2) >> 2);
}

#ifdef ZV_SCALER_SSSE3
const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");

__attribute__((target("ssse3"))) void boxRowSsse3(const uint8_t* a, const uint8_t* b, int n, uint8_t* out) {
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i two = _mm_set1_epi16(2);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * i + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * i));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * i + 16));
        __m128i lo = _mm_add_epi16(_mm_maddubs_epi16(a0, ones), _mm_maddubs_epi16(b0, ones));
        __m128i hi = _mm_add_epi16(_mm_maddubs_epi16(a1, ones), _mm_maddubs_epi16(b1, ones));
        lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
    boxRowPlain(a + 2 * i, b + 2 * i, n - i, out + i);
}

// One row of a plane averaged down by four: 4x4 boxes of the rows r[0..3] below it.
void box4RowPlain(const uint8_t* const r[4], int n, uint8_t* out) {
    for (int i = 0; i < n; ++i) {
        int sum = 8;
        for (int k = 0; k < 4; ++k) sum += r[k][4 * i] + r[k][4 * i + 1] + r[k][4 * i + 2] + r[k][4 * i + 3];
        out[i] = static_cast<uint8_t>(sum >> 4);
    }
}

__attribute__((target("ssse3"))) void box4RowSsse3(const uint8_t* const r[4], int n, uint8_t* out) {
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i eight = _mm_set1_epi16(8);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k) {
            const uint8_t* at = r[k] + 4 * i;
            lo = _mm_add_epi16(
                lo, _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), ones));
            hi = _mm_add_epi16(
                hi, _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)), ones));
        }
        // Pairs of two columns summed over four rows; neighbouring pairs make a box (at most 4080).
        const __m128i boxes = _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(lo, hi), eight), 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(boxes, boxes));
    }
    if (i < n && n >= 8) {  // the last boxes: one more step that ends at the row's end
        const uint8_t* const last[4] = {r[0] + 4 * (n - 8), r[1] + 4 * (n - 8), r[2] + 4 * (n - 8),
                                        r[3] + 4 * (n - 8)};
        box4RowSsse3(last, 8, out + n - 8);
        return;
    }
    const uint8_t* const rest[4] = {r[0] + 4 * i, r[1] + 4 * i, r[2] + 4 * i, r[3] + 4 * i};
    box4RowPlain(rest, n - i, out + i);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// The same, sixteen boxes a step.
__attribute__((target("avx2"))) void box4RowAvx2(const uint8_t* const r[4], int n, uint8_t* out) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i eight = _mm256_set1_epi16(8);
    // After the pairwise sums and the pack, each 32-bit piece holds four boxes, lane by lane:
    // boxes 0-3, 8-11, (again), 4-7, 12-15, (again). This puts them in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k) {
            const uint8_t* at = r[k] + 4 * i;
            lo = _mm256_add_epi16(
                lo, _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), ones));
            hi = _mm256_add_epi16(
                hi,
                _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32)), ones));
        }
        const __m256i boxes = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(lo, hi), eight), 4);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(boxes, boxes), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(packed));
    }
    if (i < n && n >= 16) {  // the last boxes: one more step that ends at the row's end
        const uint8_t* const last[4] = {r[0] + 4 * (n - 16), r[1] + 4 * (n - 16), r[2] + 4 * (n - 16),
                                        r[3] + 4 * (n - 16)};
        box4RowAvx2(last, 16, out + n - 16);
        return;
    }
    const uint8_t* const rest[4] = {r[0] + 4 * i, r[1] + 4 * i, r[2] + 4 * i, r[3] + 4 * i};
    box4RowSsse3(rest, n - i, out + i);
}

__attribute__((target("ssse3"))) void blendRowsSsse3(const uint8_t* a, const uint8_t* b, int n, int weight,
                                                     uint8_t* out) {
    const __m128i w = _mm_set1_epi16(static_cast<int16_t>((weight << 8) | (kWeightOne - weight)));
    const __m128i half = _mm_set1_epi16(kWeightOne / 2);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
        __m128i lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(va, vb), w);
        __m128i hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(va, vb), w);
        lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 6);
        hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 6);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
    blendRowsPlain(a + x, b + x, n - x, weight, out + x);
}
#endif

}  // namespace

void PictureScaler::makePlan(Plan* plan, int srcW, int srcH, int dstW, int dstH) {
    if (plan->srcW == srcW && plan->srcH == srcH && plan->dstW == dstW && plan->dstH == dstH) return;
    *plan = Plan{};
    plan->srcW = srcW;
    plan->srcH = srcH;
    plan->dstW = dstW;
    plan->dstH = dstH;
    std::vector<int> cols;
    for (int box : {1, 2, 4}) {
        cols = boxStarts(srcW, box);
        plan->boxRows = boxStarts(srcH, box);
        if (cols.empty() || plan->boxRows.empty()) break;
        if (static_cast<int>(cols.size()) - 1 <= 2 * dstW) {
            plan->box = box;
            break;
        }
    }
    if (plan->box == 0) return;
    plan->boxedW = static_cast<int>(cols.size()) - 1;
    plan->leadCols = cols.size() > 2 && cols[1] < plan->box ? cols[1] : 0;
    for (int y = 0; y < dstH; ++y) {
        const Tap t = tapFor(y, dstH, plan->boxRows);
        plan->row.push_back(t.index);
        plan->rowWeight.push_back(static_cast<uint8_t>(t.weight));
    }
    for (int x0 = 0; x0 < dstW; x0 += 8) {
        Group g;
        g.base = tapFor(x0, dstW, cols).index;
        for (int j = 0; j < 8 && x0 + j < dstW; ++j) {
            const Tap t = tapFor(x0 + j, dstW, cols);
            const int at = t.index - g.base;
            if (at + 1 > 15) {  // the pairs do not fit one load: libyuv scales this plane
                plan->box = 0;
                return;
            }
            g.pick[2 * j] = static_cast<uint8_t>(at);
            g.pick[2 * j + 1] = static_cast<uint8_t>(at + 1);
            g.weight[2 * j] = static_cast<uint8_t>(kWeightOne - t.weight);
            g.weight[2 * j + 1] = static_cast<uint8_t>(t.weight);
        }
        plan->groups.push_back(g);
    }
}

void PictureScaler::boxRow(const Plan& plan, const uint8_t* src, ptrdiff_t stride, int k, uint8_t* out) {
    const int b = plan.box, top = plan.boxRows[k], rows = plan.boxRows[k + 1] - top;
    const uint8_t* r[4] = {};
    for (int i = 0; i < rows; ++i) r[i] = src + (top + i) * stride;
    // A box of `cols` columns from column x of the rows.
    const auto average = [&](int x, int cols) {
        int sum = 0;
        for (int i = 0; i < rows; ++i)
            for (int c = 0; c < cols; ++c) sum += r[i][x + c];
        const int n = rows * cols;
        return static_cast<uint8_t>((sum + n / 2) / n);
    };
    int x = 0, o = 0;
    if (plan.leadCols > 0) {
        out[o++] = average(0, plan.leadCols);
        x = plan.leadCols;
    }
    const int whole = (plan.srcW - x) / b;
    if (rows == b) {
        const uint8_t* const from[4] = {r[0] + x, r[1] + x, rows == 4 ? r[2] + x : nullptr,
                                        rows == 4 ? r[3] + x : nullptr};
        if (b == 4) {
#ifdef ZV_SCALER_SSSE3
            if (kHaveAvx2)
                box4RowAvx2(from, whole, out + o);
            else if (kHaveSsse3)
                box4RowSsse3(from, whole, out + o);
            else
#endif
                box4RowPlain(from, whole, out + o);
        } else {
#ifdef ZV_SCALER_SSSE3
            if (kHaveSsse3)
                boxRowSsse3(from[0], from[1], whole, out + o);
            else
#endif
                boxRowPlain(from[0], from[1], whole, out + o);
        }
    } else {  // a narrow box row at the top or bottom of the plane
        for (int i = 0; i < whole; ++i) out[o + i] = average(x + i * b, b);
    }
    o += whole;
    x += whole * b;
    if (x < plan.srcW) out[o] = average(x, plan.srcW - x);
}

void PictureScaler::advancePlane(const Plan& plan, Progress& pr, int srcRowsFinal) {
    if (pr.nextRow >= plan.dstH) return;
    // libyuv's scaler takes the whole plane at once.
    if (plan.box == 0) {
        if (srcRowsFinal < plan.srcH) return;
        libyuv::ScalePlane(pr.src, pr.srcStride, plan.srcW, plan.srcH, pr.dst, pr.dstStride, plan.dstW,
                           plan.dstH, libyuv::kFilterBilinear);
        pr.nextRow = plan.dstH;
        return;
    }
    const int w = plan.boxedW;
    const ptrdiff_t stride = pr.srcStride;
    // Box rows are made as they are needed, each once: the rows of the two slots go down the
    // picture with the output rows.
    const size_t rowBytes = static_cast<size_t>(w) + 16;
    if (pr.boxedRows.size() < 2 * rowBytes) pr.boxedRows.resize(2 * rowBytes);
    const auto sourceRow = [&](int j, int keep) -> const uint8_t* {
        if (plan.box == 1) return pr.src + j * stride;
        const int slot = pr.slotRow[0] == j ? 0 : pr.slotRow[1] == j ? 1 : pr.slotRow[0] == keep ? 1 : 0;
        uint8_t* at = pr.boxedRows.data() + slot * rowBytes;
        if (pr.slotRow[slot] != j) {
            boxRow(plan, pr.src, stride, j, at);
            pr.slotRow[slot] = j;
        }
        return at;
    };
    // The groups read sixteen bytes from their base, which may lie on the row's last pixel.
    if (row_.size() < rowBytes) row_.resize(rowBytes);
    uint8_t* row = row_.data();
    for (; pr.nextRow < plan.dstH; ++pr.nextRow) {
        const int y = pr.nextRow;
        const int weight = plan.rowWeight[y];
        const int last = plan.row[y] + (weight ? 1 : 0);
        if (plan.boxRows[last + 1] > srcRowsFinal) break;  // its rows are not final yet
        const uint8_t* upper = sourceRow(plan.row[y], weight ? plan.row[y] + 1 : -1);
        const uint8_t* lower = weight ? sourceRow(plan.row[y] + 1, plan.row[y]) : upper;
        uint8_t* out = pr.dst + static_cast<ptrdiff_t>(y) * pr.dstStride;
#ifdef ZV_SCALER_SSSE3
        if (kHaveSsse3) {
            blendRowsSsse3(upper, lower, w, weight, row);
            resampleRowSsse3(plan.groups, row, out);
            continue;
        }
#endif
        blendRowsPlain(upper, lower, w, weight, row);
        for (size_t i = 0; i < plan.groups.size(); ++i) {
            const Group& g = plan.groups[i];
            for (int j = 0; j < 8; ++j) {
                const uint8_t* at = row + g.base;
                out[8 * i + j] = static_cast<uint8_t>((at[g.pick[2 * j]] * g.weight[2 * j] +
                                                       at[g.pick[2 * j + 1]] * g.weight[2 * j + 1] + 32) >>
                                                      6);
            }
        }
    }
}

#ifdef ZV_SCALER_SSSE3
__attribute__((target("ssse3"))) void PictureScaler::resampleRowSsse3(const std::vector<Group>& groups,
                                                                      const uint8_t* row, uint8_t* out) {
    const __m128i half = _mm_set1_epi16(kWeightOne / 2);
    for (const Group& g : groups) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g.base));
        const __m128i pairs =
            _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.pick.data())));
        __m128i sum =
            _mm_maddubs_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(g.weight.data())));
        sum = _mm_srli_epi16(_mm_add_epi16(sum, half), 6);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(sum, sum));
        out += 8;
    }
}
#endif

void PictureScaler::scaleI420(const uint8_t* const src[3], const int srcStride[3], int w, int h,
                              uint8_t* const dst[3], const int dstStride[3], int dw, int dh) {
    start(src, srcStride, w, h, dst, dstStride, dw, dh);
    advance(h);
    forget();
}

void PictureScaler::start(const uint8_t* const src[3], const int srcStride[3], int w, int h,
                          uint8_t* const dst[3], const int dstStride[3], int dw, int dh) {
    forget();
    if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return;
    makePlan(&luma_, w, h, dw, dh);
    makePlan(&chroma_, (w + 1) / 2, (h + 1) / 2, (dw + 1) / 2, (dh + 1) / 2);
    w_ = w;
    h_ = h;
    dw_ = dw;
    dh_ = dh;
    for (int p = 0; p < 3; ++p) {
        Progress& pr = progress_[p];
        pr.src = src[p];
        pr.srcStride = srcStride[p];
        pr.dst = dst[p];
        pr.dstStride = dstStride[p];
        pr.nextRow = 0;
        pr.slotRow[0] = pr.slotRow[1] = -1;
    }
}

void PictureScaler::advance(int rows) {
    if (!progress_[0].src) return;
    rows = std::min(rows, h_);
    const int chromaRows = rows == h_ ? (h_ + 1) / 2 : rows / 2;
    advancePlane(luma_, progress_[0], rows);
    advancePlane(chroma_, progress_[1], chromaRows);
    advancePlane(chroma_, progress_[2], chromaRows);
}

bool PictureScaler::started(const uint8_t* picture, int w, int h, int dw, int dh) const {
    return picture && progress_[0].src == picture && w_ == w && h_ == h && dw_ == dw && dh_ == dh;
}

void PictureScaler::forget() {
    for (Progress& pr : progress_) pr.src = nullptr;
}

}  // namespace zv
