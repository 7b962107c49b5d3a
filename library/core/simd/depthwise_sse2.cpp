// SSE2 depthwise member: 4-float vectors, each product rounded and then
// added; its 3x3 stride-2 half-row tiles keep one sum per kernel column.
#include <emmintrin.h>

#include "core/simd/depthwise_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Supplies only whole-vector arithmetic; the base class adds gather, load_h2w4, add_bias and
// store_row, which fill a float array lane by lane and call back into load here.
struct DepthwiseCoreSSE2 : DepthwiseScalarEdges<DepthwiseCoreSSE2> {
    struct WORK_DATA {
        alignas(64) float v[16];
    };
    // lo holds lanes 0-3 and hi lanes 4-7, so in an h2w4 tile lo is output row 0 and hi is row 1.
    struct V {
        __m128 lo, hi;
    };
    static constexpr DepthwiseOrder kOrder = DepthwiseOrder::SSE2;
    static V zero() { return {_mm_setzero_ps(), _mm_setzero_ps()}; }
    static V load(const float* p) { return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)}; }
    // Reads p[0] to p[14] only.
    static V even(const float* p) {
        // The last load starts at p + 11 because one at p + 12 would touch p[15], which can lie
        // past the end of the row. p[12] and p[14] therefore sit in lanes 1 and 3 of d, hence the
        // 3, 1 in the second shuffle.
        const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8), d = _mm_loadu_ps(p + 11);
        return {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(c, d, _MM_SHUFFLE(3, 1, 2, 0))};
    }
    static V madd(const V& x, float w, const V& acc) {
        const __m128 wv = _mm_set1_ps(w);
        return {_mm_add_ps(acc.lo, _mm_mul_ps(x.lo, wv)), _mm_add_ps(acc.hi, _mm_mul_ps(x.hi, wv))};
    }
    static V mul(const V& x, float w) {
        const __m128 wv = _mm_set1_ps(w);
        return {_mm_mul_ps(x.lo, wv), _mm_mul_ps(x.hi, wv)};
    }
    static V add(const V& a, const V& b) { return {_mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi)}; }
    static void store(float* p, const V& v) {
        // Aligned stores: p must be a multiple of 16 bytes, which tile and tile + 8 in the walk
        // are.
        _mm_store_ps(p, v.lo);
        _mm_store_ps(p + 4, v.hi);
    }
};

template class DepthwiseLogic<DepthwiseCoreSSE2, DepthwiseCoreSSE2::WORK_DATA>;

TOVRA_DEPTHWISE_CREATOR(sse2) {
    return DepthwiseLogic<DepthwiseCoreSSE2, DepthwiseCoreSSE2::WORK_DATA>::create(
        std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w, group,
        output_channels, input_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
