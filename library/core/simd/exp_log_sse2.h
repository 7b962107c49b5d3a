// Four-lane exponential and logarithm, each multiplication and addition
// rounded on its own; shared by the SSE2 exp/log and softmax kernels. The
// exponential rounds t to an integer under the thread's rounding mode.
// Include only from *_sse2.cpp files.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace tovra {
namespace core {
namespace simd {
namespace sse2 {

inline __m128 splat_bits(uint32_t v) { return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(v))); }
inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
inline __m128 mul_add(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }

inline __m128 exp_poly(__m128 r) {
    __m128 p = splat_bits(0x3C088889);          // 1/120
    p = mul_add(p, r, splat_bits(0x3D2AAAAB));  // 1/24
    p = mul_add(p, r, splat_bits(0x3E2AAAAB));  // 1/6
    p = mul_add(p, r, _mm_set1_ps(0.5f));
    p = mul_add(p, r, _mm_set1_ps(1.0f));
    return mul_add(p, r, _mm_set1_ps(1.0f));
}

inline __m128 pow2(__m128i k) {
    return _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(k, 23), _mm_set1_epi32(0x3F800000)));
}

// k = t converted to an integer under the current rounding mode; (t - k) ln 2.
inline __m128 reduce(__m128 t, __m128i* k) {
    *k = _mm_cvtps_epi32(t);
    return _mm_mul_ps(_mm_sub_ps(t, _mm_cvtepi32_ps(*k)), splat_bits(0x3F317218));
}

// e^x with x clamped to [-85, 85] first; NaN takes the upper bound.
inline __m128 exp_clamped(__m128 x) {
    __m128 t = _mm_min_ps(x, splat_bits(0x42AA0000));
    t = _mm_max_ps(t, splat_bits(0xC2AA0000));
    t = _mm_mul_ps(t, splat_bits(0x3FB8AA3B));
    __m128i k;
    const __m128 r = reduce(t, &k);
    return _mm_mul_ps(exp_poly(r), pow2(k));
}

// NaN lanes of x, quieted, in place of y.
inline __m128 keep_nan(__m128 x, __m128 y) { return select(_mm_cmpunord_ps(x, x), _mm_add_ps(x, x), y); }

// e^x outside [-85, 85]: the same steps on the wider clamp [-88.8, 89] with 2^k
// built as two factors; +inf above the float range, +0 below the normal range.
inline __m128 exp_wide(__m128 x) {
    __m128 t = _mm_min_ps(x, _mm_set1_ps(89.0f));
    t = _mm_max_ps(t, _mm_set1_ps(-88.8f));
    t = _mm_mul_ps(t, splat_bits(0x3FB8AA3B));
    __m128i k;
    const __m128 r = reduce(t, &k);
    const __m128i k1 = _mm_srai_epi32(k, 1);
    const __m128 y = _mm_mul_ps(_mm_mul_ps(exp_poly(r), pow2(k1)), pow2(_mm_sub_epi32(k, k1)));
    const __m128 tiny = _mm_cmplt_ps(y, splat_bits(0x00800000));
    return keep_nan(x, _mm_andnot_ps(tiny, y));
}

inline __m128 exp_ieee(__m128 x) {
    const __m128 y = exp_clamped(x);
    const __m128 inside = _mm_and_ps(_mm_cmpge_ps(x, splat_bits(0xC2AA0000)), _mm_cmple_ps(x, splat_bits(0x42AA0000)));
    if (_mm_movemask_ps(inside) == 0xF) return y;
    return select(inside, y, exp_wide(x));
}

// ln v for positive normal v, as in the eight-lane form.
inline __m128 log_core(__m128 v) {
    const __m128i b = _mm_castps_si128(v);
    const __m128i e = _mm_and_si128(b, _mm_set1_epi32(0x7F800000));
    const __m128i zero = _mm_cmpeq_epi32(e, _mm_setzero_si128());
    const __m128i mb =
        _mm_or_si128(_mm_and_si128(b, _mm_set1_epi32(static_cast<int>(0x807FFFFFu))), _mm_set1_epi32(0x3F000000));
    const __m128i kb = _mm_srai_epi32(_mm_sub_epi32(e, _mm_set1_epi32(0x3F000000)), 23);
    const __m128 m = _mm_castsi128_ps(_mm_andnot_si128(zero, mb));
    const __m128 k = _mm_cvtepi32_ps(_mm_andnot_si128(zero, kb));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 f = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one));
    const __m128 z = _mm_mul_ps(f, f);
    __m128 q = splat_bits(0x3DE38E39);          // 1/9
    q = mul_add(q, z, splat_bits(0x3E124925));  // 1/7
    q = mul_add(q, z, splat_bits(0x3E4CCCCD));  // 1/5
    q = mul_add(q, z, splat_bits(0x3EAAAAAB));  // 1/3
    q = mul_add(q, z, one);
    return _mm_add_ps(_mm_mul_ps(k, splat_bits(0x3F317218)), _mm_mul_ps(_mm_add_ps(f, f), q));
}

inline __m128 log_ieee(__m128 v) {
    const __m128 y = log_core(v);
    const __m128i b = _mm_castps_si128(v);
    const __m128 normal = _mm_castsi128_ps(
        _mm_and_si128(_mm_cmpgt_epi32(b, _mm_set1_epi32(0x007FFFFF)), _mm_cmplt_epi32(b, _mm_set1_epi32(0x7F800000))));
    if (_mm_movemask_ps(normal) == 0xF) return y;
    const __m128i e = _mm_and_si128(b, _mm_set1_epi32(0x7F800000));
    __m128 s = splat_bits(0x7FC00000);
    s = select(_mm_castsi128_ps(_mm_cmpeq_epi32(e, _mm_setzero_si128())), splat_bits(0xFF800000), s);
    s = select(_mm_castsi128_ps(_mm_cmpeq_epi32(b, _mm_set1_epi32(0x7F800000))), splat_bits(0x7F800000), s);
    s = keep_nan(v, s);
    return select(normal, y, s);
}

}  // namespace sse2
}  // namespace simd
}  // namespace core
}  // namespace tovra
