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

// Lanes 0-7 take float j, lanes 8-15 float 4 + j of the 8 weights of two
// consecutive reduction indices.
inline __m512i pair_index(int j) {
    return _mm512_setr_epi32(j, j, j, j, j, j, j, j, 4 + j, 4 + j, 4 + j, 4 + j, 4 + j, 4 + j, 4 + j, 4 + j);
}

template <int BLOCKS>
inline void full_blocks(float* tile, const float* col, const float* weights, int K) {
    const __m512i index[4] = {pair_index(0), pair_index(1), pair_index(2), pair_index(3)};
    __m512 sum[4 * BLOCKS];
    for (int j = 0; j < 4 * BLOCKS; ++j) sum[j] = _mm512_setzero_ps();
    int k = 0;
    for (; k + 1 < K; k += 2) {
        const __m512 c = _mm512_loadu_ps(col + 8 * k);
        for (int b = 0; b < BLOCKS; ++b) {
            const __m512 w = _mm512_broadcast_f32x8(_mm256_loadu_ps(weights + size_t(b) * 4 * K + 4 * k));
            for (int j = 0; j < 4; ++j)
                sum[4 * b + j] = _mm512_fmadd_ps(c, _mm512_permutexvar_ps(index[j], w), sum[4 * b + j]);
        }
    }
    for (int b = 0; b < BLOCKS; ++b) {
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
        const __m512i index[4] = {pair_index(0), pair_index(1), pair_index(2), pair_index(3)};
        for (int c = full; c < M; ++c) {
            const int j = c - full;
            __m512 sum = _mm512_setzero_ps();
            int k = 0;
            for (; k + 1 < K; k += 2) {
                const __m512 w = _mm512_broadcast_f32x8(_mm256_loadu_ps(weights + 4 * k));
                sum = _mm512_fmadd_ps(_mm512_loadu_ps(col + 8 * k), _mm512_permutexvar_ps(index[j], w), sum);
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
