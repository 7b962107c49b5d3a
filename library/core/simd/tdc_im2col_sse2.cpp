// SSE2 transposed-convolution member: tiles of 2 weight rows by the 8
// columns in four 128-bit accumulators, each term multiplied and then added
// in the portable member's order, so its results are the portable ones.
#include <emmintrin.h>

#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

struct TdcIm2ColSSE2 {
    static void product(float* out, const float* w, const float* panel, int rows, int K) {
        int r = 0;
        for (; r + 2 <= rows; r += 2) {
            const float* w0 = w + int64_t(r) * K;
            const float* w1 = w0 + K;
            __m128 a0 = _mm_setzero_ps(), a1 = a0, b0 = a0, b1 = a0;
            for (int k = 0; k < K; ++k) {
                const __m128 p0 = _mm_load_ps(panel + int64_t(k) * 8), p1 = _mm_load_ps(panel + int64_t(k) * 8 + 4);
                const __m128 x = _mm_set1_ps(w0[k]), y = _mm_set1_ps(w1[k]);
                a0 = _mm_add_ps(a0, _mm_mul_ps(x, p0));
                a1 = _mm_add_ps(a1, _mm_mul_ps(x, p1));
                b0 = _mm_add_ps(b0, _mm_mul_ps(y, p0));
                b1 = _mm_add_ps(b1, _mm_mul_ps(y, p1));
            }
            float* o = out + int64_t(r) * 8;
            _mm_store_ps(o, a0);
            _mm_store_ps(o + 4, a1);
            _mm_store_ps(o + 8, b0);
            _mm_store_ps(o + 12, b1);
        }
        if (r < rows) {
            const float* wr = w + int64_t(r) * K;
            __m128 a0 = _mm_setzero_ps(), a1 = a0;
            for (int k = 0; k < K; ++k) {
                const __m128 x = _mm_set1_ps(wr[k]);
                a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_load_ps(panel + int64_t(k) * 8)));
                a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_load_ps(panel + int64_t(k) * 8 + 4)));
            }
            _mm_store_ps(out + int64_t(r) * 8, a0);
            _mm_store_ps(out + int64_t(r) * 8 + 4, a1);
        }
    }

    static void copy8(float* dst, const float* src) {
        _mm_store_ps(dst, _mm_loadu_ps(src));
        _mm_store_ps(dst + 4, _mm_loadu_ps(src + 4));
    }

    static void store_interleave_8xN(float* dst, const float* src, float bias, int n) {
        for (int p = 0; p < n; ++p)
            for (int u = 0; u < 8; ++u) dst[u * n + p] = src[p * 8 + u] + bias;
    }

    static void store_row(float* dst, const float* src, float bias, int s) {
        const __m128 b = _mm_set1_ps(bias);
        switch (s) {
            case 1:
                _mm_storeu_ps(dst, _mm_add_ps(_mm_load_ps(src), b));
                _mm_storeu_ps(dst + 4, _mm_add_ps(_mm_load_ps(src + 4), b));
                return;
            case 2:
                for (int h = 0; h < 2; ++h) {
                    const __m128 r0 = _mm_add_ps(_mm_load_ps(src + 4 * h), b);
                    const __m128 r1 = _mm_add_ps(_mm_load_ps(src + 8 + 4 * h), b);
                    _mm_storeu_ps(dst + 8 * h, _mm_unpacklo_ps(r0, r1));
                    _mm_storeu_ps(dst + 8 * h + 4, _mm_unpackhi_ps(r0, r1));
                }
                return;
            case 4:
                for (int h = 0; h < 2; ++h) {
                    __m128 r0 = _mm_add_ps(_mm_load_ps(src + 4 * h), b);
                    __m128 r1 = _mm_add_ps(_mm_load_ps(src + 8 + 4 * h), b);
                    __m128 r2 = _mm_add_ps(_mm_load_ps(src + 16 + 4 * h), b);
                    __m128 r3 = _mm_add_ps(_mm_load_ps(src + 24 + 4 * h), b);
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    _mm_storeu_ps(dst + 16 * h, r0);
                    _mm_storeu_ps(dst + 16 * h + 4, r1);
                    _mm_storeu_ps(dst + 16 * h + 8, r2);
                    _mm_storeu_ps(dst + 16 * h + 12, r3);
                }
                return;
            default:
                store_interleave_8xN(dst, src, bias, s);
        }
    }
};

template class TdcIm2ColLogic<TdcIm2ColSSE2>;

TOVRA_TDC_IM2COL_CREATOR(sse2) {
    return TdcIm2ColLogic<TdcIm2ColSSE2>::create(std::move(instance), nd, kernel, stride, pads, group, out_per_group,
                                                 in_channels);
}

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
