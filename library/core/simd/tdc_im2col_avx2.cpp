// AVX2 transposed-convolution member: tiles of 4 weight rows by the 8
// columns in four 256-bit accumulators, fused multiply-adds, and the stores
// of last-axis strides 1, 2 and 4 interleaved in registers.
#include <immintrin.h>

#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

struct TdcIm2ColAVX2 {
    static void product(float* out, const float* w, const float* panel, int rows, int K) {
        int r = 0;
        for (; r + 4 <= rows; r += 4) {
            const float* w0 = w + int64_t(r) * K;
            __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
            for (int k = 0; k < K; ++k) {
                const __m256 p = _mm256_load_ps(panel + int64_t(k) * 8);
                a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + k), p, a0);
                a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + K + k), p, a1);
                a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 2 * int64_t(K) + k), p, a2);
                a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(w0 + 3 * int64_t(K) + k), p, a3);
            }
            _mm256_store_ps(out + int64_t(r) * 8, a0);
            _mm256_store_ps(out + int64_t(r) * 8 + 8, a1);
            _mm256_store_ps(out + int64_t(r) * 8 + 16, a2);
            _mm256_store_ps(out + int64_t(r) * 8 + 24, a3);
        }
        for (; r < rows; ++r) {
            const float* wr = w + int64_t(r) * K;
            __m256 a = _mm256_setzero_ps();
            int k = 0;
            for (; k + 4 <= K; k += 4) {
                a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + k), _mm256_load_ps(panel + int64_t(k) * 8), a);
                a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + k + 1), _mm256_load_ps(panel + int64_t(k) * 8 + 8), a);
                a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + k + 2), _mm256_load_ps(panel + int64_t(k) * 8 + 16), a);
                a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + k + 3), _mm256_load_ps(panel + int64_t(k) * 8 + 24), a);
            }
            for (; k < K; ++k)
                a = _mm256_fmadd_ps(_mm256_broadcast_ss(wr + k), _mm256_load_ps(panel + int64_t(k) * 8), a);
            _mm256_store_ps(out + int64_t(r) * 8, a);
        }
    }

    static void copy8(float* dst, const float* src) { _mm256_store_ps(dst, _mm256_loadu_ps(src)); }

    static void store_interleave_8xN(float* dst, const float* src, float bias, int n) {
        for (int p = 0; p < n; ++p)
            for (int u = 0; u < 8; ++u) dst[u * n + p] = src[p * 8 + u] + bias;
    }

    static void store_row(float* dst, const float* src, float bias, int s) {
        const __m256 b = _mm256_set1_ps(bias);
        switch (s) {
            case 1:
                _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_load_ps(src), b));
                return;
            case 2: {
                const __m256 r0 = _mm256_add_ps(_mm256_load_ps(src), b);
                const __m256 r1 = _mm256_add_ps(_mm256_load_ps(src + 8), b);
                const __m256 lo = _mm256_unpacklo_ps(r0, r1), hi = _mm256_unpackhi_ps(r0, r1);
                _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
                _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
                return;
            }
            case 4: {
                const __m256 r0 = _mm256_add_ps(_mm256_load_ps(src), b);
                const __m256 r1 = _mm256_add_ps(_mm256_load_ps(src + 8), b);
                const __m256 r2 = _mm256_add_ps(_mm256_load_ps(src + 16), b);
                const __m256 r3 = _mm256_add_ps(_mm256_load_ps(src + 24), b);
                const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
                const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
                // Columns u of the four rows, in each 128-bit half.
                const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
                const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44), c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
                _mm256_storeu_ps(dst, _mm256_permute2f128_ps(c0, c1, 0x20));
                _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(c2, c3, 0x20));
                _mm256_storeu_ps(dst + 16, _mm256_permute2f128_ps(c0, c1, 0x31));
                _mm256_storeu_ps(dst + 24, _mm256_permute2f128_ps(c2, c3, 0x31));
                return;
            }
            default:
                store_interleave_8xN(dst, src, bias, s);
        }
    }
};

template class TdcIm2ColLogic<TdcIm2ColAVX2>;

TOVRA_TDC_IM2COL_CREATOR(avx2) {
    return TdcIm2ColLogic<TdcIm2ColAVX2>::create(std::move(instance), nd, kernel, stride, pads, group, out_per_group,
                                                 in_channels);
}

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
