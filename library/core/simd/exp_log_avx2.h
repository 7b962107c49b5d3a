// Eight-lane exponential and logarithm with fused multiply-adds, shared by the
// AVX2 exp/log and softmax kernels. Include only from *_avx2.cpp files.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/simd/activation_math_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace avx2 {

inline __m256 splat_bits(uint32_t v) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(v))); }

// p(r) ~ e^r on [-ln2/2, ln2/2], Horner order, each step one fused multiply-add.
inline __m256 exp_poly(__m256 r) {
    __m256 p = splat_bits(0x3C088889);                  // 1/120
    p = _mm256_fmadd_ps(p, r, splat_bits(0x3D2AAAAB));  // 1/24
    p = _mm256_fmadd_ps(p, r, splat_bits(0x3E2AAAAB));  // 1/6
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    return _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
}

// 2^k for integral k in [-126, 127], from the exponent bits.
inline __m256 pow2(__m256i k) {
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(k, 23), _mm256_set1_epi32(0x3F800000)));
}

// t rounded to the nearest integer (ties to even) and (t - k) ln 2.
inline __m256 reduce(__m256 t, __m256* k) {
    *k = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_mul_ps(_mm256_sub_ps(t, *k), splat_bits(0x3F317218));
}

// e^x with x clamped to [-85, 85] first; NaN takes the upper bound.
inline __m256 exp_clamped(__m256 x) {
    __m256 t = _mm256_min_ps(x, splat_bits(0x42AA0000));
    t = _mm256_max_ps(t, splat_bits(0xC2AA0000));
    t = _mm256_mul_ps(t, splat_bits(0x3FB8AA3B));
    __m256 k;
    const __m256 r = reduce(t, &k);
    return _mm256_mul_ps(exp_poly(r), pow2(_mm256_cvtps_epi32(k)));
}

// NaN lanes of x, quieted, in place of y.
inline __m256 keep_nan(__m256 x, __m256 y) {
    return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// e^x outside [-85, 85]: the same steps on the wider clamp [-88.8, 89], 2^k
// built as two factors so that k may reach +-128; +inf above the float range,
// +0 below the normal range.
inline __m256 exp_wide(__m256 x) {
    __m256 t = _mm256_min_ps(x, _mm256_set1_ps(89.0f));
    t = _mm256_max_ps(t, _mm256_set1_ps(-88.8f));
    t = _mm256_mul_ps(t, splat_bits(0x3FB8AA3B));
    __m256 k;
    const __m256 r = reduce(t, &k);
    const __m256i ki = _mm256_cvtps_epi32(k);
    const __m256i k1 = _mm256_srai_epi32(ki, 1);
    const __m256 y = _mm256_mul_ps(_mm256_mul_ps(exp_poly(r), pow2(k1)), pow2(_mm256_sub_epi32(ki, k1)));
    const __m256 tiny = _mm256_cmp_ps(y, splat_bits(0x00800000), _CMP_LT_OQ);
    return keep_nan(x, _mm256_andnot_ps(tiny, y));
}

// e^x: the clamped form inside [-85, 85], the wide form elsewhere.
inline __m256 exp_ieee(__m256 x) {
    const __m256 y = exp_clamped(x);
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(x, splat_bits(0xC2AA0000), _CMP_GE_OQ),
                                        _mm256_cmp_ps(x, splat_bits(0x42AA0000), _CMP_LE_OQ));
    if (_mm256_movemask_ps(inside) == 0xFF) return y;
    return _mm256_blendv_ps(exp_wide(x), y, inside);
}

// ln v for positive normal v; zero and subnormal lanes take m = 0, k = 0.
inline __m256 log_core(__m256 v) { return lanes::log_core<Lanes>(v); }

// ln v with the IEEE results where v is not a positive normal number:
// -inf for zeros and subnormals, NaN below zero and for NaN, +inf for +inf.
inline __m256 log_ieee(__m256 v) {
    const __m256 y = log_core(v);
    const __m256i b = _mm256_castps_si256(v);
    const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi32(b, _mm256_set1_epi32(0x007FFFFF)),
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7F800000), b));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(normal)) == 0xFF) return y;
    const __m256i e = _mm256_and_si256(b, _mm256_set1_epi32(0x7F800000));
    __m256 s = splat_bits(0x7FC00000);
    s = _mm256_blendv_ps(s, splat_bits(0xFF800000), _mm256_castsi256_ps(_mm256_cmpeq_epi32(e, _mm256_setzero_si256())));
    s = _mm256_blendv_ps(s, splat_bits(0x7F800000),
                         _mm256_castsi256_ps(_mm256_cmpeq_epi32(b, _mm256_set1_epi32(0x7F800000))));
    s = keep_nan(v, s);
    return _mm256_blendv_ps(s, y, _mm256_castsi256_ps(normal));
}

// Lanes 0 to r - 1.
inline __m256i lane_mask(int r) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(r), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace avx2
}  // namespace simd
}  // namespace core
}  // namespace tovra
