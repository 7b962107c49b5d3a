// The sixteen-float register of the shared lane-wise forms and the block loop,
// for the AVX-512 activation kernels, and the sixteen-lane Swish and HardSwish
// for kernels that apply them in registers. Include only from *_avx512.cpp
// files.
#pragma once

#include <immintrin.h>

#include "core/simd/activation_math_lanes.h"

namespace tovra {
namespace core {
namespace simd {
namespace avx512 {

// Sixteen floats a register, for the shared lane-wise forms.
struct Lanes {
    using V = __m512;
    static V set1(float v) { return _mm512_set1_ps(v); }
    static V bits(int v) { return _mm512_castsi512_ps(_mm512_set1_epi32(v)); }
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
    // Integer forms: the float ones need AVX512DQ.
    static V andBits(V a, V b) {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    static V xorBits(V a, V b) {
        return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    static V roundNearest(V v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // 2^n for integral n in [-126, 127], built in the exponent field.
    static V pow2(V n) {
        const __m512i e = _mm512_slli_epi32(_mm512_cvtps_epi32(n), 23);
        return _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_set1_epi32(0x3F800000)));
    }
    // q 2^n for integral n whose product stays a normal float: exact, so the
    // same bits as the product with pow2(n), in one instruction.
    static V scalePow2(V q, V n) { return _mm512_scalef_ps(q, n); }
    static V addToExponent(V q, V n) { return scalePow2(q, n); }
    // v = m 2^k with m in [0.5, 1); m = k = 0 where v is zero or subnormal.
    static V splitHalf(V v, V* k) {
        const __m512i b = _mm512_castps_si512(v);
        const __m512i e = _mm512_and_si512(b, _mm512_set1_epi32(0x7F800000));
        const __mmask16 normal = _mm512_cmpneq_epi32_mask(e, _mm512_setzero_si512());
        const __m512i mb = _mm512_or_si512(_mm512_and_si512(b, _mm512_set1_epi32(static_cast<int>(0x807FFFFFu))),
                                           _mm512_set1_epi32(0x3F000000));
        const __m512i kb = _mm512_srai_epi32(_mm512_sub_epi32(e, _mm512_set1_epi32(0x3F000000)), 23);
        *k = _mm512_cvtepi32_ps(_mm512_maskz_mov_epi32(normal, kb));
        return _mm512_castsi512_ps(_mm512_maskz_mov_epi32(normal, mb));
    }
};

inline __m512 vec_exp(__m512 x) { return lanes::exp<Lanes>(x); }

// The steps of the AVX2 forms (activation_math_avx2.h) on sixteen lanes, so
// each lane has their bits: a kernel whose activation names one of them
// (register_form) applies it here as run() would.
inline __m512 vec_sigmoid(__m512 x) {
    const __m512 e = vec_exp(Lanes::xorBits(x, Lanes::bits(static_cast<int>(0x80000000u))));
    return _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}

inline __m512 vec_tanh(__m512 u) {
    const __m512 e = vec_exp(_mm512_add_ps(u, u));
    return _mm512_div_ps(_mm512_add_ps(e, _mm512_set1_ps(-1.0f)), _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}

inline __m512 vec_swish(__m512 x) { return _mm512_mul_ps(x, vec_sigmoid(x)); }

inline __m512 vec_hard_swish(__m512 x) {
    const __m512 gate = _mm512_fmadd_ps(x, _mm512_set1_ps(0.16666667f), _mm512_set1_ps(0.5f));
    return _mm512_mul_ps(x, _mm512_max_ps(_mm512_min_ps(gate, _mm512_set1_ps(1.0f)), _mm512_setzero_ps()));
}

// out[i] = f(in[i]) over [0, count), sixteen floats at a time, then one
// masked load/store for the 1 to 15 left, so no float outside the range is
// touched: out may be in, or lie apart from it.
template <class F>
inline void transform_into(float* out, const float* in, int count, F f) {
    const int m = count & ~15;
    int i = 0;
    for (; i + 32 <= m; i += 32) {
        const __m512 a = _mm512_loadu_ps(in + i);
        const __m512 b = _mm512_loadu_ps(in + i + 16);
        _mm512_storeu_ps(out + i, f(a));
        _mm512_storeu_ps(out + i + 16, f(b));
    }
    for (; i < m; i += 16) _mm512_storeu_ps(out + i, f(_mm512_loadu_ps(in + i)));
    if (count > m) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (count - m)) - 1u);
        _mm512_mask_storeu_ps(out + m, mask, f(_mm512_maskz_loadu_ps(mask, in + m)));
    }
}

// Applies f to data[0, count) in place.
template <class F>
inline void transform(float* data, int count, F f) {
    transform_into(data, data, count, f);
}

}  // namespace avx512
}  // namespace simd
}  // namespace core
}  // namespace tovra
