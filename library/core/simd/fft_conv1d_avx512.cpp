// AVX-512 member: one 16-float vector per bin group of a channel ([firsts |
// seconds]), multiplied by the weights as it is and with its halves swapped,
// so that the two cross products are summed apart and added after the
// channel loop.
#include <immintrin.h>

#include "core/simd/fft_conv1d_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
namespace {

struct FftConv1DCoreAvx512 {
    static constexpr int kPairs = 8;

    // Per output: P = sum w * s (lanes 0-7 s1 w1, lanes 8-15 s2 w2) and
    // X = sum w * swap(s) (lanes 0-7 w1 s2, lanes 8-15 w2 s1). A single
    // output runs as a pair whose second output is never stored.
    static void calc_wsum_freq(float* acc, const float* src, const float* weight, int n, int out_count,
                               int channels, int64_t weight_stride) {
        // [seconds | firsts] of a group vector [firsts | seconds].
        const __m512i swap_idx = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
        const __m512i lower_idx = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
        const __m512i upper_idx = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
        const __m512i interleave_lower_idx =
            _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i interleave_upper_idx =
            _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        // Lanes 0 and 8 from the second source: DC and Nyquist of group 0.
        const __m512i fixup_idx = _mm512_setr_epi32(16, 1, 2, 3, 4, 5, 6, 7, 24, 9, 10, 11, 12, 13, 14, 15);
        const bool two = out_count > 1;
        const float* w0 = weight;
        const float* w1 = weight + weight_stride;
        const int groups = n / 16;
        for (int g = 0; g < groups; ++g) {
            __m512 p0 = _mm512_setzero_ps(), x0 = _mm512_setzero_ps();
            __m512 p1 = _mm512_setzero_ps(), x1 = _mm512_setzero_ps();
            const int64_t first = 16 * int64_t(g) * channels;
            if (two) {
                for (int i = 0; i < channels; ++i) {
                    const int64_t at = first + 16 * int64_t(i);
                    const __m512 s = _mm512_loadu_ps(src + at);
                    const __m512 swapped = _mm512_permutex2var_ps(s, swap_idx, s);
                    const __m512 a = _mm512_loadu_ps(w0 + at), b = _mm512_loadu_ps(w1 + at);
                    p0 = _mm512_fmadd_ps(a, s, p0);
                    x0 = _mm512_fmadd_ps(a, swapped, x0);
                    p1 = _mm512_fmadd_ps(b, s, p1);
                    x1 = _mm512_fmadd_ps(b, swapped, x1);
                }
            } else {
                for (int i = 0; i < channels; ++i) {
                    const int64_t at = first + 16 * int64_t(i);
                    const __m512 s = _mm512_loadu_ps(src + at);
                    const __m512 a = _mm512_loadu_ps(w0 + at);
                    p0 = _mm512_fmadd_ps(a, s, p0);
                    x0 = _mm512_fmadd_ps(a, _mm512_permutex2var_ps(s, swap_idx, s), x0);
                }
            }
            const __m512 p_low = _mm512_permutex2var_ps(p0, lower_idx, p1);
            const __m512 p_high = _mm512_permutex2var_ps(p0, upper_idx, p1);
            __m512 re = _mm512_sub_ps(p_low, p_high);
            __m512 im = _mm512_add_ps(_mm512_permutex2var_ps(x0, lower_idx, x1),
                                      _mm512_permutex2var_ps(x0, upper_idx, x1));
            if (g == 0) {
                re = _mm512_permutex2var_ps(re, fixup_idx, p_low);
                im = _mm512_permutex2var_ps(im, fixup_idx, p_high);
            }
            _mm512_storeu_ps(acc + 16 * g, _mm512_permutex2var_ps(re, interleave_lower_idx, im));
            if (two)
                _mm512_storeu_ps(acc + n + 16 * g, _mm512_permutex2var_ps(re, interleave_upper_idx, im));
        }
    }

    static float scale_add(float acc, float scale, float row) { return std::fma(acc, scale, row); }
};

}  // namespace

TOVRA_FFT_CONV1D_CREATOR(avx512) {
    return FftConv1DLogic<FftConv1DCoreAvx512>::create(std::move(instance), kernel, pad, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
