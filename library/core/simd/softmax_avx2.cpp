// Eight lanes: a row vectorised along the axis, a strided group across eight
// adjacent inner positions. The exponential and logarithm are those of the
// exp/log kernels with only NaN passed through.
#include <immintrin.h>

#include <cfloat>

#include "core/simd/exp_log_avx2.h"
#include "core/simd/softmax_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

namespace {

using avx2::lane_mask;

inline __m256 exp_lane(__m256 d) { return avx2::keep_nan(d, avx2::exp_clamped(d)); }
inline __m256 log_lane(__m256 v) { return avx2::keep_nan(v, avx2::log_core(v)); }

// Keeps a product from being fused into the sum that it feeds.
inline __m256 rounded(__m256 v) {
    // Emits no instruction, but claims to read and rewrite v, so the compiler cannot join the
    // multiplication behind v to a later addition.
    __asm__("" : "+x"(v));
    return v;
}

// log(e inv), or (x - m) - log(sum) where e inv is zero or subnormal.
inline __m256 log_of(__m256 d, __m256 inv, __m256 logSum) {
    const __m256 v = _mm256_mul_ps(exp_lane(d), inv);
    // The comparison is ordered, so a NaN lane counts as not tiny and keeps the NaN that log_lane
    // passes through.
    const __m256 tiny = _mm256_cmp_ps(v, avx2::splat_bits(0x00800000), _CMP_LT_OQ);
    return _mm256_blendv_ps(log_lane(v), _mm256_sub_ps(d, logSum), tiny);
}

// acc = acc > x ? acc : x
inline __m256 keep_greater(__m256 acc, __m256 x) { return _mm256_max_ps(acc, x); }

inline float horizontal_max(__m256 acc) {
    __m128 v = _mm_max_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7))
inline float horizontal_sum(__m256 s) {
    // Lanes 1 to 8 give 6, 8, 10, 12, then 16 and 20, then 36. Another order of additions could
    // change the last bits of the result.
    __m128 v = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// row folds its lanes into one maximum and one sum, so unused tail lanes must be neutralised
// first. group_of gives each lane its own column and never mixes them.
struct KernelAVX2 {
    static void row(float* out, const float* in, int count, bool logFlag) {
        // A count of 19 gives full = 16 and rest = 3.
        const int full = count & ~7;
        const int rest = count - full;
        const __m256i mask = lane_mask(rest);
        // Starting from -FLT_MAX keeps m finite when every input is -inf; x - m is then -inf,
        // where -inf - -inf would be NaN.
        const __m256 lowest = _mm256_set1_ps(-FLT_MAX);

        __m256 acc = lowest;
        for (int i = 0; i < full; i += 8) acc = keep_greater(acc, _mm256_loadu_ps(in + i));
        if (rest) {
            // The masked load puts 0 in the unused lanes, which would win over a tail of -5, -6,
            // -7; the blend puts the lowest value there instead.
            const __m256 x = _mm256_blendv_ps(lowest, _mm256_maskload_ps(in + full, mask), _mm256_castsi256_ps(mask));
            acc = keep_greater(acc, x);
        }
        const __m256 m = _mm256_set1_ps(horizontal_max(acc));

        __m256 sum = _mm256_setzero_ps();
        for (int i = 0; i < full; i += 8) {
            const __m256 e = rounded(exp_lane(_mm256_sub_ps(_mm256_loadu_ps(in + i), m)));
            if (!logFlag) _mm256_storeu_ps(out + i, e);
            sum = _mm256_add_ps(sum, e);
        }
        if (rest) {
            const __m256 e = rounded(exp_lane(_mm256_sub_ps(_mm256_maskload_ps(in + full, mask), m)));
            if (!logFlag) _mm256_maskstore_ps(out + full, mask, e);
            // Unused lanes hold the exponential of 0 - m, so they are cleared before they reach
            // the sum.
            sum = _mm256_add_ps(sum, _mm256_and_ps(e, _mm256_castsi256_ps(mask)));
        }
        const float total = horizontal_sum(sum);
        // Inputs 1, 2, 3 have m = 3 and exponentials 0.135, 0.368, 1; total is 1.503 and the
        // results are 0.090, 0.245, 0.665. A NaN input makes total NaN, and with it the whole row.
        const __m256 inv = _mm256_set1_ps(1.0f / total);

        if (!logFlag) {
            for (int i = 0; i < full; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), inv));
            // The store is masked because the next row starts right after this one and may belong
            // to another task.
            if (rest) _mm256_maskstore_ps(out + full, mask, _mm256_mul_ps(_mm256_maskload_ps(out + full, mask), inv));
            return;
        }
        // Log-softmax takes the exponentials again from the input, which
        // in-place use has not overwritten yet.
        const __m256 logSum = avx2::log_core(_mm256_set1_ps(total));
        for (int i = 0; i < full; i += 8)
            _mm256_storeu_ps(out + i, log_of(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), inv, logSum));
        if (rest)
            _mm256_maskstore_ps(out + full, mask,
                                log_of(_mm256_sub_ps(_mm256_maskload_ps(in + full, mask), m), inv, logSum));
    }

    static void group(float* out, const float* in, int count, int stride, int cols, bool logFlag) {
        // cols must be 1 to 8. A full group uses plain loads and stores, so its mask is never
        // read.
        if (cols == 8)
            group_of<true>(out, in, count, stride, _mm256_set1_epi32(-1), logFlag);
        else
            group_of<false>(out, in, count, stride, lane_mask(cols), logFlag);
    }

private:
    template <bool Full>
    static __m256 load(const float* p, __m256i mask) {
        return Full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
    }
    template <bool Full>
    static void store(float* p, __m256 v, __m256i mask) {
        if (Full)
            _mm256_storeu_ps(p, v);
        else
            _mm256_maskstore_ps(p, mask, v);
    }

    template <bool Full>
    static void group_of(float* out, const float* in, int count, int stride, __m256i mask, bool logFlag) {
        __m256 m = _mm256_set1_ps(-FLT_MAX);
        // The index is widened before the multiplication: 70000 positions at a stride of 70000
        // would overflow an int.
        for (int k = 0; k < count; ++k) m = keep_greater(m, load<Full>(in + int64_t(k) * stride, mask));
        __m256 sum = _mm256_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const __m256 e = rounded(exp_lane(_mm256_sub_ps(load<Full>(in + int64_t(k) * stride, mask), m)));
            if (!logFlag) store<Full>(out + int64_t(k) * stride, e, mask);
            // No masking is needed here: an unused lane loads zeros, ends with a sum near count,
            // and is never stored.
            sum = _mm256_add_ps(sum, e);
        }
        const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), sum);
        if (!logFlag) {
            for (int k = 0; k < count; ++k) {
                float* p = out + int64_t(k) * stride;
                store<Full>(p, _mm256_mul_ps(load<Full>(p, mask), inv), mask);
            }
            return;
        }
        const __m256 logSum = avx2::log_core(sum);
        for (int k = 0; k < count; ++k) {
            // With a shared buffer, each position is read here just before its own result replaces
            // it; m and sum are already complete.
            const __m256 d = _mm256_sub_ps(load<Full>(in + int64_t(k) * stride, mask), m);
            store<Full>(out + int64_t(k) * stride, log_of(d, inv, logSum), mask);
        }
    }
};

}  // namespace

void SoftmaxAVX2::row(float* out, const float* in, int count, bool logFlag) {
    KernelAVX2::row(out, in, count, logFlag);
}

// SoftmaxAVX512::group calls this too, so a change here also alters the strided results of that
// kernel.
void SoftmaxAVX2::group(float* out, const float* in, int count, int stride, int cols, bool logFlag) {
    KernelAVX2::group(out, in, count, stride, cols, logFlag);
}

}  // namespace SoftmaxInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
