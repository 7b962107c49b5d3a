// Sixteen lanes for a softmax row vectorised along the axis; log-softmax rows
// and strided groups are the AVX2 forms. Each exponential gives the AVX2
// lane's bits; only the order of the row sum differs.
#include <immintrin.h>

#include <cfloat>

#include "core/simd/activation_math_avx512.h"
#include "core/simd/softmax_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

namespace {

// e^d, NaN lanes passed through quieted.
inline __m512 exp_lane(__m512 d) {
    return _mm512_mask_add_ps(lanes::exp<avx512::Lanes>(d), _mm512_cmp_ps_mask(d, d, _CMP_UNORD_Q), d, d);
}

// Keeps a product from being fused into the sum that it feeds.
inline __m512 rounded(__m512 v) {
    __asm__("" : "+v"(v));
    return v;
}

inline float horizontal_max(__m512 acc) {
    __m256 h = _mm256_max_ps(_mm512_castps512_ps256(acc), _mm512_extractf32x8_ps(acc, 1));
    __m128 v = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// The two halves added, then the eight-lane tree of the AVX2 form.
inline float horizontal_sum(__m512 s) {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(s), _mm512_extractf32x8_ps(s, 1));
    __m128 v = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

void softmax_row(float* out, const float* in, int count) {
    const int full = count & ~15;
    const __mmask16 tail = static_cast<__mmask16>((1u << (count - full)) - 1u);

    __m512 acc = _mm512_set1_ps(-FLT_MAX);
    for (int i = 0; i < full; i += 16) acc = _mm512_max_ps(acc, _mm512_loadu_ps(in + i));
    if (tail) acc = _mm512_mask_max_ps(acc, tail, acc, _mm512_maskz_loadu_ps(tail, in + full));
    const __m512 m = _mm512_set1_ps(horizontal_max(acc));

    __m512 sum = _mm512_setzero_ps();
    for (int i = 0; i < full; i += 16) {
        const __m512 e = rounded(exp_lane(_mm512_sub_ps(_mm512_loadu_ps(in + i), m)));
        _mm512_storeu_ps(out + i, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (tail) {
        const __m512 e = rounded(exp_lane(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, in + full), m)));
        _mm512_mask_storeu_ps(out + full, tail, e);
        sum = _mm512_mask_add_ps(sum, tail, sum, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / horizontal_sum(sum));
    for (int i = 0; i < full; i += 16) _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(out + i), inv));
    if (tail)
        _mm512_mask_storeu_ps(out + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, out + full), inv));
}

}  // namespace

void SoftmaxAVX512::row(float* out, const float* in, int count, bool logFlag) {
    if (logFlag)
        SoftmaxAVX2::row(out, in, count, true);
    else
        softmax_row(out, in, count);
}

void SoftmaxAVX512::group(float* out, const float* in, int count, int stride, int cols, bool logFlag) {
    SoftmaxAVX2::group(out, in, count, stride, cols, logFlag);
}

}  // namespace SoftmaxInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
