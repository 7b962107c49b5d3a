// Sixteen lanes for a softmax or log-softmax row vectorised along the axis;
// strided groups are the AVX2 forms. Each exponential and logarithm gives the
// AVX2 lane's bits; only the order of the row sum differs.
#include <immintrin.h>

#include <cfloat>
#include <cstdint>

#include "core/simd/activation_math_avx512.h"
#include "core/simd/softmax_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

namespace {

inline __m512 splat_bits(uint32_t v) { return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(v))); }

// NaN lanes of x, quieted, in place of y.
inline __m512 keep_nan(__m512 x, __m512 y) { return _mm512_mask_add_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x, x); }

// e^d, NaN lanes passed through quieted.
inline __m512 exp_lane(__m512 d) { return keep_nan(d, lanes::exp<avx512::Lanes>(d)); }

// Keeps a product from being fused into the sum that it feeds.
inline __m512 rounded(__m512 v) {
    __asm__("" : "+v"(v));
    return v;
}

// log(e inv), or (x - m) - log(sum) where e inv is zero or subnormal.
inline __m512 log_of(__m512 d, __m512 inv, __m512 logSum) {
    const __m512 v = _mm512_mul_ps(exp_lane(d), inv);
    const __mmask16 tiny = _mm512_cmp_ps_mask(v, splat_bits(0x00800000), _CMP_LT_OQ);
    return _mm512_mask_sub_ps(keep_nan(v, lanes::log_core<avx512::Lanes>(v)), tiny, d, logSum);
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

// One row of count floats: its maximum, then the sum of the exponentials
// shifted by it (stored to out when Keep).
struct Row {
    Row(const float* in, int count)
        : in(in), full(count & ~15), tail(static_cast<__mmask16>((1u << (count - full)) - 1u)) {
        __m512 acc = _mm512_set1_ps(-FLT_MAX);
        for (int i = 0; i < full; i += 16) acc = _mm512_max_ps(acc, _mm512_loadu_ps(in + i));
        if (tail) acc = _mm512_mask_max_ps(acc, tail, acc, _mm512_maskz_loadu_ps(tail, in + full));
        m = _mm512_set1_ps(horizontal_max(acc));
    }

    template <bool Keep>
    float exp_sum(float* out) const {
        __m512 sum = _mm512_setzero_ps();
        for (int i = 0; i < full; i += 16) {
            const __m512 e = rounded(exp_lane(_mm512_sub_ps(_mm512_loadu_ps(in + i), m)));
            if (Keep) _mm512_storeu_ps(out + i, e);
            sum = _mm512_add_ps(sum, e);
        }
        if (tail) {
            const __m512 e = rounded(exp_lane(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, in + full), m)));
            if (Keep) _mm512_mask_storeu_ps(out + full, tail, e);
            sum = _mm512_mask_add_ps(sum, tail, sum, e);
        }
        return horizontal_sum(sum);
    }

    const float* in;
    int full;
    __mmask16 tail;
    __m512 m;
};

void softmax_row(float* out, const float* in, int count) {
    const Row row(in, count);
    const __m512 inv = _mm512_set1_ps(1.0f / row.exp_sum<true>(out));
    const int full = row.full;
    const __mmask16 tail = row.tail;
    for (int i = 0; i < full; i += 16) _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(out + i), inv));
    if (tail)
        _mm512_mask_storeu_ps(out + full, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, out + full), inv));
}

// Takes the exponentials again from the input, which in-place use has not
// overwritten yet.
void log_softmax_row(float* out, const float* in, int count) {
    const Row row(in, count);
    const float total = row.exp_sum<false>(out);
    const __m512 inv = _mm512_set1_ps(1.0f / total);
    const __m512 logSum = lanes::log_core<avx512::Lanes>(_mm512_set1_ps(total));
    const __m512 m = row.m;
    const int full = row.full;
    const __mmask16 tail = row.tail;
    for (int i = 0; i < full; i += 16)
        _mm512_storeu_ps(out + i, log_of(_mm512_sub_ps(_mm512_loadu_ps(in + i), m), inv, logSum));
    if (tail)
        _mm512_mask_storeu_ps(out + full, tail,
                              log_of(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, in + full), m), inv, logSum));
}

}  // namespace

void SoftmaxAVX512::row(float* out, const float* in, int count, bool logFlag) {
    if (logFlag)
        log_softmax_row(out, in, count);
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
