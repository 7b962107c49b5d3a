// AVX-512 im2col members: each output channel keeps one 16-float sum whose
// halves take the even and the odd reduction indices (two column rows per
// fused multiply-add); the halves are added at the end. With an odd reduction
// the last row is fused after the halves are added for the channels of full
// weight blocks, and into the even half before for the others. Partial rows
// are written through 8-lane masks.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/simd/im2col_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// The 4 weights of index k in both 128-bit lanes of the low half, those of
// k + 1 in both lanes of the high half: an in-lane broadcast then gives
// weight(k) to lanes 0-7 and weight(k + 1) to lanes 8-15.
inline __m512 pair_lanes(const float* w) {
    const __m512 both = _mm512_broadcast_f32x8(_mm256_loadu_ps(w));
    return _mm512_shuffle_f32x4(both, both, _MM_SHUFFLE(1, 1, 0, 0));
}

template <int BLOCKS>
inline void full_blocks(float* tile, const float* col, const float* weights, int K) {
    __m512 sum[4 * BLOCKS];
#pragma GCC unroll 8
    for (int j = 0; j < 4 * BLOCKS; ++j) sum[j] = _mm512_setzero_ps();
    int k = 0;
    for (; k + 1 < K; k += 2) {
        const __m512 c = _mm512_loadu_ps(col + 8 * k);
#pragma GCC unroll 8
        for (int b = 0; b < BLOCKS; ++b) {
            const __m512 w = pair_lanes(weights + size_t(b) * 4 * K + 4 * k);
            sum[4 * b + 0] = _mm512_fmadd_ps(c, _mm512_permute_ps(w, 0x00), sum[4 * b + 0]);
            sum[4 * b + 1] = _mm512_fmadd_ps(c, _mm512_permute_ps(w, 0x55), sum[4 * b + 1]);
            sum[4 * b + 2] = _mm512_fmadd_ps(c, _mm512_permute_ps(w, 0xAA), sum[4 * b + 2]);
            sum[4 * b + 3] = _mm512_fmadd_ps(c, _mm512_permute_ps(w, 0xFF), sum[4 * b + 3]);
        }
    }
#pragma GCC unroll 8
    for (int b = 0; b < BLOCKS; ++b) {
#pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) {
            const __m512 s = sum[4 * b + j];
            __m256 row = _mm256_add_ps(_mm512_castps512_ps256(s), _mm512_extractf32x8_ps(s, 1));
            if (k < K)
                row = _mm256_fmadd_ps(_mm256_loadu_ps(col + 8 * k),
                                      _mm256_broadcast_ss(weights + size_t(b) * 4 * K + 4 * k + j), row);
            _mm256_store_ps(tile + 8 * (4 * b + j), row);
        }
    }
}

}  // namespace

struct Im2Col_AVX512 {
    static void copy8(float* dst, const float* src) { _mm256_store_ps(dst, _mm256_loadu_ps(src)); }
    static void zero_rows(float* dst, int rows) {
        const __m256 zero = _mm256_setzero_ps();
        for (int i = 0; i < rows; ++i) _mm256_store_ps(dst + 8 * i, zero);
    }
    static void calc_pack8(float* tile, const float* col, const float* weights, int K, int M) {
        const int full = M - M % 4;
        int b = 0;
        // Two blocks side by side give eight independent sums; each channel
        // still adds its products in the same order.
        for (; b + 8 <= full; b += 8, weights += 8 * K) full_blocks<2>(tile + 8 * b, col, weights, K);
        for (; b < full; b += 4, weights += 4 * K) full_blocks<1>(tile + 8 * b, col, weights, K);
        if (full == M) return;
        for (int c = full; c < M; ++c) {
            const int j = c - full;
            const __m512i lane = _mm512_set1_epi32(j);
            __m512 sum = _mm512_setzero_ps();
            int k = 0;
            for (; k + 1 < K; k += 2) {
                const __m512 w = _mm512_permutevar_ps(pair_lanes(weights + 4 * k), lane);
                sum = _mm512_fmadd_ps(_mm512_loadu_ps(col + 8 * k), w, sum);
            }
            __m256 even = _mm512_castps512_ps256(sum);
            if (k < K)
                even = _mm256_fmadd_ps(_mm256_loadu_ps(col + 8 * k), _mm256_broadcast_ss(weights + 4 * k + j), even);
            _mm256_store_ps(tile + 8 * c, _mm256_add_ps(even, _mm512_extractf32x8_ps(sum, 1)));
        }
    }
    static void add_bias(float* tile, const float* bias, int rows) {
        for (int c = 0; c < rows; ++c, tile += 8)
            _mm256_store_ps(tile, _mm256_add_ps(_mm256_load_ps(tile), _mm256_broadcast_ss(bias + c)));
    }
    static void store_rows(float* dst, int stride, const float* tile, int rows, int valid) {
        const __mmask8 mask = __mmask8((1u << valid) - 1u);
        for (int c = 0; c < rows; ++c, dst += stride, tile += 8) _mm256_mask_storeu_ps(dst, mask, _mm256_load_ps(tile));
    }
};

template class Im2Col2DLogic<Im2Col_AVX512>;
template class Im2ColNDLogic<Im2Col_AVX512>;

TOVRA_IM2COL_2D_CREATOR(avx512) {
    return Im2Col2DLogic<Im2Col_AVX512>::create(std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top,
                                                pad_left, dilation_h, dilation_w, group, output_channels,
                                                in_channels_per_group);
}

TOVRA_IM2COL_ND_CREATOR(avx512) {
    return Im2ColNDLogic<Im2Col_AVX512>::create(std::move(instance), ndim, kernel, stride, pads, dilation, group,
                                                out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
