// Four lanes: a row vectorised along the axis, a strided group across four
// adjacent inner positions. The exponential and logarithm are those of the
// exp/log kernels with only NaN passed through; they round to nearest, which
// every unit sets and then gives back to its thread.
#include <emmintrin.h>

#include <cfloat>

#include "core/simd/exp_log_sse2.h"
#include "core/simd/softmax_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace SoftmaxInternal {

namespace {

inline __m128 exp_lane(__m128 d) { return sse2::keep_nan(d, sse2::exp_clamped(d)); }
inline __m128 log_lane(__m128 v) { return sse2::keep_nan(v, sse2::log_core(v)); }

// Takes the log of v = exp(d) * inv, where d is an input less the maximum. Once v drops below the
// smallest normal float, d - logSum gives the same quantity without the lost precision: d = -87
// with a sum of 4 makes v about 4.1e-39, so the lane returns -87 - 1.39 = -88.39. A NaN fails the
// comparison and goes through log_lane, which keeps it.
inline __m128 log_of(__m128 d, __m128 inv, __m128 logSum) {
    const __m128 v = _mm_mul_ps(exp_lane(d), inv);
    const __m128 tiny = _mm_cmplt_ps(v, sse2::splat_bits(0x00800000));
    return sse2::select(tiny, _mm_sub_ps(d, logSum), log_lane(v));
}

// Operand order matters: _mm_max_ps returns its second operand when either is NaN, so a NaN in acc
// is replaced by the next x. The NaN element still reaches the sum through its own exponential.
inline __m128 keep_greater(__m128 acc, __m128 x) { return _mm_max_ps(acc, x); }

// Folds the upper pair onto the lower, then lane 1 onto lane 0: {1, 4, 3, 2} becomes {3, 4, ..}
// and then 4.
inline float horizontal_max(__m128 v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// (l0 + l2) + (l1 + l3)
inline float horizontal_sum(__m128 v) {
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// 1 to 3 adjacent floats through a local vector whose other lanes hold fill.
inline __m128 load_part(const float* p, int n, float fill) {
    alignas(16) float lanes[4] = {fill, fill, fill, fill};
    // Reads just the n floats that exist, so a tail at the end of a buffer does not touch memory
    // past it.
    for (int k = 0; k < n; ++k) lanes[k] = p[k];
    return _mm_load_ps(lanes);
}
inline void store_part(float* p, __m128 v, int n) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int k = 0; k < n; ++k) p[k] = lanes[k];
}

struct KernelSSE2 {
    // Finds the maximum, sums exp(x - max), then scales by the inverse sum. Subtracting the
    // maximum keeps finite inputs at exponents of 0 or less, so the exponentials cannot overflow.
    // For {1, 2, 3} they are {0.135, 0.368, 1}, the sum is 1.503 and the result {0.090, 0.245,
    // 0.665}.
    static void row(float* out, const float* in, int count, bool logFlag) {
        const int full = count & ~3;
        const int rest = count - full;

        __m128 acc = _mm_set1_ps(-FLT_MAX);
        for (int i = 0; i < full; i += 4) acc = keep_greater(acc, _mm_loadu_ps(in + i));
        // The spare lanes hold -FLT_MAX so they cannot win; a zero there would beat a row of
        // negative values.
        if (rest) acc = keep_greater(acc, load_part(in + full, rest, -FLT_MAX));
        const __m128 m = _mm_set1_ps(horizontal_max(acc));

        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i < full; i += 4) {
            const __m128 e = exp_lane(_mm_sub_ps(_mm_loadu_ps(in + i), m));
            if (!logFlag) _mm_storeu_ps(out + i, e);
            sum = _mm_add_ps(sum, e);
        }
        if (rest) {
            const __m128 e = exp_lane(_mm_sub_ps(load_part(in + full, rest, 0.0f), m));
            if (!logFlag) store_part(out + full, e, rest);
            // Spare lanes hold exp(0 - m), which must not enter the sum. With rest = 2 the mask
            // keeps lanes 0 and 1 and clears 2 and 3.
            const __m128 used = _mm_castsi128_ps(
                _mm_cmpgt_epi32(_mm_set1_epi32(rest), _mm_setr_epi32(0, 1, 2, 3)));
            sum = _mm_add_ps(sum, _mm_and_ps(e, used));
        }
        const float total = horizontal_sum(sum);
        const __m128 inv = _mm_set1_ps(1.0f / total);

        if (!logFlag) {
            for (int i = 0; i < full; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(out + i), inv));
            if (rest) store_part(out + full, _mm_mul_ps(load_part(out + full, rest, 0.0f), inv), rest);
            return;
        }
        // Log-softmax takes the exponentials again from the input, which
        // in-place use has not overwritten yet.
        const __m128 logSum = sse2::log_core(_mm_set1_ps(total));
        for (int i = 0; i < full; i += 4)
            _mm_storeu_ps(out + i, log_of(_mm_sub_ps(_mm_loadu_ps(in + i), m), inv, logSum));
        if (rest)
            store_part(out + full, log_of(_mm_sub_ps(load_part(in + full, rest, 0.0f), m), inv, logSum), rest);
    }

    // Each lane is a separate softmax with its own maximum and sum, so nothing is reduced across
    // lanes. Successive elements lie stride floats apart, and the offset is widened to 64 bits
    // before multiplying. With cols below 4 the spare lanes run on zeros and are not stored.
    static void group(float* out, const float* in, int count, int stride, int cols, bool logFlag) {
        __m128 m = _mm_set1_ps(-FLT_MAX);
        for (int k = 0; k < count; ++k) m = keep_greater(m, load(in + int64_t(k) * stride, cols));
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const __m128 e = exp_lane(_mm_sub_ps(load(in + int64_t(k) * stride, cols), m));
            if (!logFlag) store(out + int64_t(k) * stride, e, cols);
            sum = _mm_add_ps(sum, e);
        }
        const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), sum);
        if (!logFlag) {
            for (int k = 0; k < count; ++k) {
                float* p = out + int64_t(k) * stride;
                store(p, _mm_mul_ps(load(p, cols), inv), cols);
            }
            return;
        }
        const __m128 logSum = sse2::log_core(sum);
        for (int k = 0; k < count; ++k) {
            const __m128 d = _mm_sub_ps(load(in + int64_t(k) * stride, cols), m);
            store(out + int64_t(k) * stride, log_of(d, inv, logSum), cols);
        }
    }

private:
    static __m128 load(const float* p, int cols) { return cols == 4 ? _mm_loadu_ps(p) : load_part(p, cols, 0.0f); }
    // Writes cols lanes only, leaving the positions beside a narrow group as they were.
    static void store(float* p, __m128 v, int cols) {
        if (cols == 4)
            _mm_storeu_ps(p, v);
        else
            store_part(p, v, cols);
    }
};

}  // namespace

void SoftmaxSSE2::row(float* out, const float* in, int count, bool logFlag) {
    KernelSSE2::row(out, in, count, logFlag);
}

void SoftmaxSSE2::group(float* out, const float* in, int count, int stride, int cols, bool logFlag) {
    KernelSSE2::group(out, in, count, stride, cols, logFlag);
}

}  // namespace SoftmaxInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
