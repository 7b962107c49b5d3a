// Lane-wise exponential, logarithm, tanh, sigmoid and error function on four
// floats, for the SSE2 activation kernels: the same steps and constants as the
// eight-lane blocks, with separate multiply and add. Branch-free. Include only
// from *_sse2.cpp files.
#pragma once

#include <emmintrin.h>

namespace tovra {
namespace core {
namespace simd {
namespace sse2 {

inline __m128 bits(int v) { return _mm_castsi128_ps(_mm_set1_epi32(v)); }
// Rounds twice, after the product and after the sum, so the low bits can differ from those of a
// fused multiply-add.
inline __m128 madd(__m128 a, __m128 b, __m128 c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }

// e^x, clamped to [-85, 85]. n is rounded by the conversion under the thread's
// rounding mode: callers run under NearestRounding.
inline __m128 vec_exp(__m128 x) {
    // The packed minimum returns its second operand for a NaN, so with x first a NaN lane becomes
    // 85 and stays finite from here on.
    __m128 t = _mm_min_ps(x, _mm_set1_ps(85.0f));
    t = _mm_max_ps(t, _mm_set1_ps(-85.0f));
    t = _mm_mul_ps(t, _mm_set1_ps(1.442695f));
    const __m128i ni = _mm_cvtps_epi32(t);
    const __m128 n = _mm_cvtepi32_ps(ni);
    // Under nearest rounding t - n is at most a half, which keeps r within about 0.35 of zero,
    // where the short polynomial is accurate. For x = 1: t = 1.442695, n = 1, r = 0.30685, q =
    // 1.35914, and scaling by 2 gives 2.71828.
    const __m128 r = _mm_mul_ps(_mm_sub_ps(t, n), _mm_set1_ps(0.6931472f));
    __m128 q = _mm_set1_ps(0.008333334f);
    q = madd(q, r, _mm_set1_ps(0.041666668f));
    q = madd(q, r, _mm_set1_ps(0.16666667f));
    q = madd(q, r, _mm_set1_ps(0.5f));
    q = madd(q, r, _mm_set1_ps(1.0f));
    q = madd(q, r, _mm_set1_ps(1.0f));
    // Adds n to the exponent field of 1.0f. The clamp holds n to -123..123, so the field stays
    // within 4..250 and 2^n is a normal float.
    const __m128i p2 = _mm_add_epi32(_mm_slli_epi32(ni, 23), _mm_set1_epi32(0x3F800000));
    return _mm_mul_ps(q, _mm_castsi128_ps(p2));
}

// ln v for positive normal v, as k ln 2 + 2 artanh(s) with v = m 2^k. For v = 8: k = 4, m = 0.5, s
// = -1/3, and 2.7726 - 0.6931 = 2.0794.
inline __m128 vec_log(__m128 v) {
    const __m128i b = _mm_castps_si128(v);
    const __m128i e = _mm_and_si128(b, _mm_set1_epi32(0x7F800000));
    const __m128i invalid = _mm_cmpeq_epi32(e, _mm_setzero_si128());
    // The constant is -(126 << 23): a bias of 126 rather than 127 matches m in [0.5, 1).
    __m128i k = _mm_srai_epi32(_mm_add_epi32(e, _mm_set1_epi32(static_cast<int>(0xC1000000u))), 23);
    __m128i mb =
        _mm_or_si128(_mm_and_si128(b, _mm_set1_epi32(static_cast<int>(0x807FFFFFu))), _mm_set1_epi32(0x3F000000));
    // Zero and subnormal lanes get k = 0 and m = 0, hence s = -1 and a finite result near -3.57
    // instead of minus infinity.
    k = _mm_andnot_si128(invalid, k);
    mb = _mm_andnot_si128(invalid, mb);
    const __m128 m = _mm_castsi128_ps(mb);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 s = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one));
    const __m128 z = _mm_mul_ps(s, s);
    __m128 q = _mm_set1_ps(0.11111111f);
    q = madd(q, z, _mm_set1_ps(0.14285715f));
    q = madd(q, z, _mm_set1_ps(0.2f));
    q = madd(q, z, _mm_set1_ps(0.33333334f));
    q = madd(q, z, one);
    const __m128 kln2 = _mm_mul_ps(_mm_cvtepi32_ps(k), _mm_set1_ps(0.6931472f));
    return _mm_add_ps(_mm_mul_ps(q, _mm_add_ps(s, s)), kln2);
}

// (e^2u - 1) / (e^2u + 1). The clamp in vec_exp keeps e finite, so a large u gives 1 and not
// infinity over infinity.
inline __m128 vec_tanh(__m128 u) {
    const __m128 e = vec_exp(_mm_add_ps(u, u));
    return _mm_div_ps(_mm_add_ps(e, _mm_set1_ps(-1.0f)), _mm_add_ps(e, _mm_set1_ps(1.0f)));
}

// 1 / (1 + e^-x), negating x by its sign bit; x = 0 gives 0.5.
inline __m128 vec_sigmoid(__m128 x) {
    const __m128 e = vec_exp(_mm_xor_ps(x, bits(static_cast<int>(0x80000000u))));
    return _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(e, _mm_set1_ps(1.0f)));
}

// Works on |x| and puts the sign back at the end, so the result is odd. The polynomial in t
// approximates 1 - erf(a) once multiplied by t e^(-a^2); for large a that product vanishes and y
// is 1.
inline __m128 vec_erf(__m128 x) {
    const __m128 a = _mm_and_ps(x, bits(0x7FFFFFFF));
    const __m128 sign = _mm_and_ps(x, bits(static_cast<int>(0x80000000u)));
    const __m128 u = _mm_xor_ps(_mm_mul_ps(a, a), bits(static_cast<int>(0x80000000u)));
    const __m128 e = vec_exp(u);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 d = madd(a, _mm_set1_ps(0.3275911f), one);
    const __m128 t = _mm_div_ps(one, d);
    const __m128 w = _mm_mul_ps(t, e);
    __m128 q = _mm_set1_ps(1.0614054f);
    q = madd(q, t, _mm_set1_ps(-1.4531521f));
    q = madd(q, t, _mm_set1_ps(1.4214138f));
    q = madd(q, t, _mm_set1_ps(-0.28449672f));
    q = madd(q, t, _mm_set1_ps(0.2548296f));
    const __m128 y = _mm_sub_ps(one, _mm_mul_ps(q, w));
    return _mm_xor_ps(y, sign);
}

}  // namespace sse2
}  // namespace simd
}  // namespace core
}  // namespace tovra
