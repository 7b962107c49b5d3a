// AVX2 im2col members: 8-float vectors with fused multiply-add; the channels
// of full weight blocks keep one sum in ascending reduction order, the
// channels of a partial block two sums (even and odd indices) added at the end.
#include <immintrin.h>

#include "core/simd/im2col_group_rows_avx2.h"
#include "core/simd/im2col_panel_avx2.h"
#include "core/simd/im2col_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Lanes below valid set.
inline __m256i lanes_below(int valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Channel j of each of the BLOCKS weight blocks that start at weights.
template <int BLOCKS>
inline void full_blocks(float* tile, const float* col, const float* weights, int K) {
    __m256 sum[4 * BLOCKS];
#pragma GCC unroll 8
    for (int j = 0; j < 4 * BLOCKS; ++j) sum[j] = _mm256_setzero_ps();
    for (int k = 0; k < K; ++k) {
        const __m256 c = _mm256_load_ps(col + 8 * k);
#pragma GCC unroll 8
        for (int b = 0; b < BLOCKS; ++b) {
            const float* w = weights + size_t(b) * 4 * K + 4 * k;
#pragma GCC unroll 8
            for (int j = 0; j < 4; ++j) sum[4 * b + j] = _mm256_fmadd_ps(c, _mm256_broadcast_ss(w + j), sum[4 * b + j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < 4 * BLOCKS; ++j) _mm256_store_ps(tile + 8 * j, sum[j]);
}

}  // namespace

struct Im2Col_AVX2 {
    static constexpr bool kBlocksAsPacked = true;
    static void arrange_weights(float*, int, int, int) {}
    static void arrange_columns(float*, int) {}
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
        for (int c = full; c < M; ++c) {
            const float* w = weights + (c - full);
            __m256 even = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
            int k = 0;
            for (; k + 1 < K; k += 2) {
                even = _mm256_fmadd_ps(_mm256_load_ps(col + 8 * k), _mm256_broadcast_ss(w + 4 * k), even);
                odd = _mm256_fmadd_ps(_mm256_load_ps(col + 8 * k + 8), _mm256_broadcast_ss(w + 4 * k + 4), odd);
            }
            __m256 row;
            if (K == 1) {
                row = _mm256_mul_ps(_mm256_load_ps(col), _mm256_broadcast_ss(w));
                __asm__("" : "+x"(row));  // rounded on its own, never fused with the bias
            } else {
                if (k < K) even = _mm256_fmadd_ps(_mm256_load_ps(col + 8 * k), _mm256_broadcast_ss(w + 4 * k), even);
                row = _mm256_add_ps(odd, even);
            }
            _mm256_store_ps(tile + 8 * c, row);
        }
    }
    static void add_bias(float* tile, const float* bias, int rows) {
        for (int c = 0; c < rows; ++c, tile += 8)
            _mm256_store_ps(tile, _mm256_add_ps(_mm256_load_ps(tile), _mm256_broadcast_ss(bias + c)));
    }
    static void store_rows(float* dst, int stride, const float* tile, int rows, int valid) {
        if (valid == 8) {
            for (int c = 0; c < rows; ++c, dst += stride, tile += 8) _mm256_storeu_ps(dst, _mm256_load_ps(tile));
            return;
        }
        const __m256i mask = lanes_below(valid);
        for (int c = 0; c < rows; ++c, dst += stride, tile += 8) _mm256_maskstore_ps(dst, mask, _mm256_load_ps(tile));
    }
};

template class Im2Col2DLogic<Im2Col_AVX2>;
template class Im2ColNDLogic<Im2Col_AVX2>;

TOVRA_IM2COL_2D_CREATOR(avx2) {
    auto kernel = std::make_shared<Im2Col2DLogic<Im2Col_AVX2>>(std::move(instance), kernel_h, kernel_w, stride_h,
                                                               stride_w, pad_top, pad_left, dilation_h, dilation_w,
                                                               group, output_channels, in_channels_per_group);
    // Grouped kernels of 16 channels a group take the positions in the
    // lanes over window rows (stride 1) or column phases (stride 2, on the
    // pool), and those of 32 channels over column phases on the pool (and in
    // the channel lanes at stride 1 on rows of 7), where the rows find them
    // suited.
    GroupRowsParts parts;
    parts.row_lanes = group_row_lanes_avx2();
    parts.row_lane_places = 8;
    parts.lane_phase_window = group_lane_phase_window_avx2();
    parts.wide_row_lanes = group_wide_row_lanes_avx2();
    parts.wide_lane_tile = group_wide_lane_tile_avx2();
    std::unique_ptr<PanelKernel> panel = make_group_rows_avx2(kernel->panel_geometry(), parts);
    kernel->attach_panel(panel ? std::move(panel) : PanelProductAVX2::make(kernel->panel_geometry()));
    return kernel;
}

TOVRA_IM2COL_ND_CREATOR(avx2) {
    auto made = std::make_shared<Im2ColNDLogic<Im2Col_AVX2>>(std::move(instance), ndim, kernel, stride, pads, dilation,
                                                            group, out_channels, in_channels_per_group);
    if (ndim == 1) made->attach_panel(PanelProductAVX2::make(made->line_geometry()));
    const PanelKernel::Geometry point = made->strided_point_geometry();
    if (point.kernel_w) made->attach_panel(PanelProductAVX2::make(point));
    return made;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
