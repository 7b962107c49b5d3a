// Lane-wise exponential, logarithm, tanh, sigmoid, error function, Swish and
// HardSwish on eight floats, for the AVX2 activation kernels (AVX2 and FMA).
// Branch-free: every lane runs every step. Include only from *_avx2.cpp files.
#pragma once

#include <immintrin.h>

#include "core/simd/activation_math_lanes.h"

namespace tovra {
namespace core {
namespace simd {
namespace avx2 {

inline __m256 bits(int v) { return _mm256_castsi256_ps(_mm256_set1_epi32(v)); }

// Eight floats a register, for the shared lane-wise forms.
struct Lanes {
    using V = __m256;
    static V set1(float v) { return _mm256_set1_ps(v); }
    static V bits(int v) { return avx2::bits(v); }
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    static V andBits(V a, V b) { return _mm256_and_ps(a, b); }
    static V xorBits(V a, V b) { return _mm256_xor_ps(a, b); }
    static V roundNearest(V v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // 2^n for integral n in [-126, 127], built in the exponent field.
    static V pow2(V n) {
        const __m256i e = _mm256_slli_epi32(_mm256_cvtps_epi32(n), 23);
        return _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(0x3F800000)));
    }
    // q 2^n for integral n whose product stays a normal float (exact).
    static V scalePow2(V q, V n) { return _mm256_mul_ps(q, pow2(n)); }
    // The same for normal q, n added to q's exponent field: the same bits
    // without a multiply, but a longer chain.
    static V addToExponent(V q, V n) {
        const __m256i e = _mm256_slli_epi32(_mm256_cvtps_epi32(n), 23);
        return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(q), e));
    }
    // v = m 2^k with m in [0.5, 1); m = k = 0 where v is zero or subnormal.
    static V splitHalf(V v, V* k) {
        const __m256i b = _mm256_castps_si256(v);
        const __m256i e = _mm256_and_si256(b, _mm256_set1_epi32(0x7F800000));
        const __m256i zero = _mm256_cmpeq_epi32(e, _mm256_setzero_si256());
        const __m256i mb = _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(static_cast<int>(0x807FFFFFu))),
                                           _mm256_set1_epi32(0x3F000000));
        const __m256i kb = _mm256_srai_epi32(_mm256_sub_epi32(e, _mm256_set1_epi32(0x3F000000)), 23);
        *k = _mm256_cvtepi32_ps(_mm256_andnot_si256(zero, kb));
        return _mm256_castsi256_ps(_mm256_andnot_si256(zero, mb));
    }
};

inline __m256 vec_exp(__m256 x) { return lanes::exp<Lanes>(x); }

// ln v for positive normal finite v (callers pass v >= 1). The significand is
// not re-centred around 1, so exact powers of two carry an error of ~1e-6.
inline __m256 vec_log(__m256 v) {
    const __m256i b = _mm256_castps_si256(v);
    const __m256i e = _mm256_and_si256(b, _mm256_set1_epi32(0x7F800000));
    const __m256i invalid = _mm256_cmpeq_epi32(e, _mm256_setzero_si256());
    __m256i k = _mm256_srai_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(static_cast<int>(0xC1000000u))), 23);
    __m256i mb = _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(static_cast<int>(0x807FFFFFu))),
                                 _mm256_set1_epi32(0x3F000000));
    k = _mm256_andnot_si256(invalid, k);
    mb = _mm256_andnot_si256(invalid, mb);
    const __m256 m = _mm256_castsi256_ps(mb);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 s = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
    const __m256 z = _mm256_mul_ps(s, s);
    __m256 q = _mm256_set1_ps(0.11111111f);
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(0.14285715f));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(0.2f));
    q = _mm256_fmadd_ps(q, z, _mm256_set1_ps(0.33333334f));
    q = _mm256_fmadd_ps(q, z, one);
    const __m256 kln2 = _mm256_mul_ps(_mm256_cvtepi32_ps(k), _mm256_set1_ps(0.6931472f));
    return _mm256_fmadd_ps(_mm256_add_ps(s, s), q, kln2);
}

inline __m256 vec_tanh(__m256 u) {
    const __m256 e = vec_exp(_mm256_add_ps(u, u));
    return _mm256_div_ps(_mm256_add_ps(e, _mm256_set1_ps(-1.0f)), _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

inline __m256 vec_sigmoid(__m256 x) {
    const __m256 e = vec_exp(_mm256_xor_ps(x, bits(static_cast<int>(0x80000000u))));
    return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

inline __m256 vec_erf(__m256 x) { return lanes::erf<Lanes>(x); }

// Swish: x * sigmoid(x).
inline __m256 vec_swish(__m256 x) { return _mm256_mul_ps(x, vec_sigmoid(x)); }

// HardSwish: x * MAX(MIN(fma(x, 1/6, 1/2), 1), 0), 1/6 the float nearest
// (0x3E2AAAAB).
inline __m256 vec_hard_swish(__m256 x) {
    const __m256 gate = _mm256_fmadd_ps(x, _mm256_set1_ps(0.16666667f), _mm256_set1_ps(0.5f));
    return _mm256_mul_ps(x, _mm256_max_ps(_mm256_min_ps(gate, _mm256_set1_ps(1.0f)), _mm256_setzero_ps()));
}

}  // namespace avx2
}  // namespace simd
}  // namespace core
}  // namespace tovra
