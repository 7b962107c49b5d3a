// The 8-lane tile core that the AVX2 and AVX-512 depthwise members share for
// the tile walk (depthwise_walk.h), over the member's lane set and order of
// additions. Include only from depthwise_avx2.cpp and depthwise_avx512.cpp.
#pragma once

#include <immintrin.h>

#include "core/simd/depthwise_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

template <class RowsT, DepthwiseOrder kOrderT>
struct DepthwiseTilesAVX {
    using Rows = RowsT;
    struct WORK_DATA {
        alignas(64) float v[16];
    };
    using V = __m256;
    static constexpr DepthwiseOrder kOrder = kOrderT;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    // Reads p[0] to p[14] only.
    static V even(const float* p) {
        const __m256 lo = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
        const __m256 hi = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 7), _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
        return _mm256_blend_ps(lo, hi, 0xF0);
    }
    static V madd(V x, float w, V acc) { return _mm256_fmadd_ps(x, _mm256_set1_ps(w), acc); }
    // A product rounded on its own: the compiler may not fuse it into a
    // following addition.
    static V mul(V x, float w) {
        V p = _mm256_mul_ps(x, _mm256_set1_ps(w));
        __asm__("" : "+x"(p));
        return p;
    }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static void store(float* p, V v) { _mm256_store_ps(p, v); }
    static V gather(const float* p, int step) {
        return _mm256_i32gather_ps(
            p, _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(step)), 4);
    }
    // Masked lanes are not read.
    static V load_h2w4(const float* row0, const float* row1, int first, int last, int step) {
        const __m128i j = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i mask =
            _mm_and_si128(_mm_cmpgt_epi32(_mm_set1_epi32(last), j), _mm_cmpgt_epi32(j, _mm_set1_epi32(first - 1)));
        const __m128 zero = _mm_setzero_ps();
        if (step == 1) {
            const __m128 lo = row0 ? _mm_maskload_ps(row0, mask) : zero;
            const __m128 hi = row1 ? _mm_maskload_ps(row1, mask) : zero;
            return _mm256_set_m128(hi, lo);
        }
        const __m128i index = _mm_mullo_epi32(j, _mm_set1_epi32(step));
        const __m128 mask_ps = _mm_castsi128_ps(mask);
        const __m128 lo = row0 ? _mm_mask_i32gather_ps(zero, row0, index, mask_ps, 4) : zero;
        const __m128 hi = row1 ? _mm_mask_i32gather_ps(zero, row1, index, mask_ps, 4) : zero;
        return _mm256_set_m128(hi, lo);
    }
    static void add_bias(float* tile, float b, int count) {
        for (int i = 0; i < count; i += 8)
            _mm256_store_ps(tile + i, _mm256_add_ps(_mm256_load_ps(tile + i), _mm256_set1_ps(b)));
    }
    static void store_row(float* dst, const float* row, int cols) {
        if (cols == 8) {
            _mm256_storeu_ps(dst, _mm256_loadu_ps(row));
            return;
        }
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(cols), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(dst, mask, _mm256_loadu_ps(row));
    }
};

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
