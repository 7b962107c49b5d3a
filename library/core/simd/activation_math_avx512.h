// Lane-wise exponential and error function on sixteen floats, for the AVX-512
// activation kernels. The steps and constants are those of the AVX2 forms, so
// a lane gives the same bits as there. Include only from *_avx512.cpp files.
#pragma once

#include <immintrin.h>

namespace tovra {
namespace core {
namespace simd {
namespace avx512 {

inline __m512 bits(int v) { return _mm512_castsi512_ps(_mm512_set1_epi32(v)); }

// e^x; the clamp to [-85, 85] keeps 2^n normal (a NaN lane gives e^85).
inline __m512 vec_exp(__m512 x) {
    __m512 t = _mm512_min_ps(x, _mm512_set1_ps(85.0f));
    t = _mm512_max_ps(t, _mm512_set1_ps(-85.0f));
    t = _mm512_mul_ps(t, _mm512_set1_ps(1.442695f));
    const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512i ni = _mm512_cvtps_epi32(n);
    const __m512 r = _mm512_mul_ps(_mm512_sub_ps(t, n), _mm512_set1_ps(0.6931472f));
    __m512 q = _mm512_set1_ps(0.008333334f);
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.041666668f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.16666667f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.5f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f));
    const __m512i p2 = _mm512_add_epi32(_mm512_slli_epi32(ni, 23), _mm512_set1_epi32(0x3F800000));
    return _mm512_mul_ps(q, _mm512_castsi512_ps(p2));
}

// Abramowitz-Stegun 7.1.26, made exactly odd by carrying the input's sign bit.
inline __m512 vec_erf(__m512 x) {
    const __m512 a = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7FFFFFFF)));
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0x80000000u)));
    const __m512 u = _mm512_castsi512_ps(
        _mm512_xor_si512(_mm512_castps_si512(_mm512_mul_ps(a, a)), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    const __m512 e = vec_exp(u);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 d = _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), one);
    const __m512 t = _mm512_div_ps(one, d);
    const __m512 w = _mm512_mul_ps(t, e);
    __m512 q = _mm512_set1_ps(1.0614054f);
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(-1.4531521f));
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(1.4214138f));
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(-0.28449672f));
    q = _mm512_fmadd_ps(q, t, _mm512_set1_ps(0.2548296f));
    const __m512 y = _mm512_fnmadd_ps(q, w, one);
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(y), sign));
}

// Applies f to data[0, count) sixteen floats at a time, then one masked
// load/store for the 1 to 15 left, so no float outside the range is touched.
template <class F>
inline void transform(float* data, int count, F f) {
    const int m = count & ~15;
    int i = 0;
    for (; i + 32 <= m; i += 32) {
        const __m512 a = _mm512_loadu_ps(data + i);
        const __m512 b = _mm512_loadu_ps(data + i + 16);
        _mm512_storeu_ps(data + i, f(a));
        _mm512_storeu_ps(data + i + 16, f(b));
    }
    for (; i < m; i += 16) _mm512_storeu_ps(data + i, f(_mm512_loadu_ps(data + i)));
    if (count > m) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (count - m)) - 1u);
        _mm512_mask_storeu_ps(data + m, mask, f(_mm512_maskz_loadu_ps(mask, data + m)));
    }
}

}  // namespace avx512
}  // namespace simd
}  // namespace core
}  // namespace tovra
