#include "stream/PictureScaler.h"

#include <libyuv.h>

#include <cmath>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_SCALER_SSSE3 1
#endif

namespace zv {

namespace {

constexpr int kWeightOne = 64;  // the weights of a blended pair add up to this

// The source position of output i of n taken from m samples (centres aligned): the sample
// before it and the weight of the one after.
struct Tap {
    int index;
    int weight;
};

Tap tapFor(int i, int m, int n) {
    double s = (i + 0.5) * m / n - 0.5;
    if (s < 0) s = 0;
    int index = static_cast<int>(std::floor(s));
    int weight = static_cast<int>(std::lround((s - index) * kWeightOne));
    if (weight == kWeightOne) {
        ++index;
        weight = 0;
    }
    if (index >= m - 1) {
        index = m - 1;
        weight = 0;
    }
    return {index, weight};
}

void blendRowsPlain(const uint8_t* a, const uint8_t* b, int n, int weight, uint8_t* out) {
    for (int x = 0; x < n; ++x)
        out[x] = static_cast<uint8_t>((a[x] * (kWeightOne - weight) + b[x] * weight + kWeightOne / 2) >> 6);
}

#ifdef ZV_SCALER_SSSE3
const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");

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
    for (int box : {1, 2, 4}) {
        if (srcW % box != 0 || srcH % box != 0) break;
        if (srcW / box <= 2 * dstW) {
            plan->box = box;
            break;
        }
    }
    if (plan->box == 0) return;
    const int w = srcW / plan->box, h = srcH / plan->box;
    for (int y = 0; y < dstH; ++y) {
        const Tap t = tapFor(y, h, dstH);
        plan->row.push_back(t.index);
        plan->rowWeight.push_back(static_cast<uint8_t>(t.weight));
    }
    for (int x0 = 0; x0 < dstW; x0 += 8) {
        Group g;
        g.base = tapFor(x0, w, dstW).index;
        for (int j = 0; j < 8 && x0 + j < dstW; ++j) {
            const Tap t = tapFor(x0 + j, w, dstW);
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

void PictureScaler::scalePlane(const Plan& plan, const uint8_t* src, int srcStride, uint8_t* dst,
                               int dstStride) {
    if (plan.box == 0) {
        libyuv::ScalePlane(src, srcStride, plan.srcW, plan.srcH, dst, dstStride, plan.dstW, plan.dstH,
                           libyuv::kFilterBilinear);
        return;
    }
    const int w = plan.srcW / plan.box, h = plan.srcH / plan.box;
    const uint8_t* plane = src;
    ptrdiff_t stride = srcStride;
    if (plan.box > 1) {
        const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h);
        if (boxed_.size() < need) boxed_.resize(need);
        libyuv::ScalePlane(src, srcStride, plan.srcW, plan.srcH, boxed_.data(), w, w, h, libyuv::kFilterBox);
        plane = boxed_.data();
        stride = w;
    }
    // The groups read sixteen bytes from their base, which may lie on the row's last pixel.
    if (row_.size() < static_cast<size_t>(w) + 16) row_.resize(static_cast<size_t>(w) + 16);
    uint8_t* row = row_.data();
    for (int y = 0; y < plan.dstH; ++y) {
        const uint8_t* upper = plane + plan.row[y] * stride;
        const int weight = plan.rowWeight[y];
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
#ifdef ZV_SCALER_SSSE3
        if (kHaveSsse3) {
            blendRowsSsse3(upper, weight ? upper + stride : upper, w, weight, row);
            resampleRowSsse3(plan.groups, row, out);
            continue;
        }
#endif
        blendRowsPlain(upper, weight ? upper + stride : upper, w, weight, row);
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
    if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return;
    makePlan(&luma_, w, h, dw, dh);
    makePlan(&chroma_, (w + 1) / 2, (h + 1) / 2, (dw + 1) / 2, (dh + 1) / 2);
    scalePlane(luma_, src[0], srcStride[0], dst[0], dstStride[0]);
    scalePlane(chroma_, src[1], srcStride[1], dst[1], dstStride[1]);
    scalePlane(chroma_, src[2], srcStride[2], dst[2], dstStride[2]);
}

}  // namespace zv
