// AVX-512 im2col members: each output channel keeps one 16-float sum whose
// two halves take the even and the odd reduction indices (two column rows per
// fused multiply-add); the halves are added at the end. With an odd reduction
// the last row is fused after the halves are added for the channels of full
// weight blocks, and into the even half before for the others. Partial rows
// are written through 8-lane masks.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/simd/im2col_group_rows_avx2.h"
#include "core/simd/im2col_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// The weights of one channel at indices k and k + 1 (adjacent after
// arrange_weights) in every even and every odd lane.
inline __m512 weight_pair(const float* w) {
    return _mm512_castpd_ps(_mm512_broadcastsd_pd(_mm_load_sd(reinterpret_cast<const double*>(w))));
}

// The even lanes, then the odd lanes, of a sum over interleaved columns.
inline __m256 even_lanes(__m512 v) {
    return _mm512_castps512_ps256(
        _mm512_permutexvar_ps(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), v));
}
inline __m256 odd_lanes(__m512 v) {
    return _mm512_castps512_ps256(
        _mm512_permutexvar_ps(_mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14), v));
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
            const float* w = weights + size_t(b) * 4 * K + 4 * k;
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) sum[4 * b + j] = _mm512_fmadd_ps(c, weight_pair(w + 2 * j), sum[4 * b + j]);
        }
    }
#pragma GCC unroll 8
    for (int b = 0; b < BLOCKS; ++b) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const __m512 s = sum[4 * b + j];
            __m256 row = _mm256_add_ps(even_lanes(s), odd_lanes(s));
            if (k < K)
                row = _mm256_fmadd_ps(_mm256_loadu_ps(col + 8 * k),
                                      _mm256_broadcast_ss(weights + size_t(b) * 4 * K + 4 * k + j), row);
            _mm256_store_ps(tile + 8 * (4 * b + j), row);
        }
    }
}

std::unique_ptr<PanelKernel> make_panels(const PanelKernel::Geometry& g) { return PanelProduct::make(g); }

}  // namespace

// Column rows k and k + 1 (k even) are interleaved into 16 floats, and so are
// the 4 weights of k and of k + 1 of each block: one fused multiply-add then
// takes the even index in its even lanes and the odd index in its odd lanes,
// with the weight pair broadcast by a plain load. Each output keeps exactly
// the sums of its two halves, so the bits are those of the half-register
// form.
struct Im2Col_AVX512 {
    static constexpr bool kBlocksAsPacked = false;
    static void arrange_weights(float* packed, int group, int M, int K) {
        const size_t blocks = size_t(group) * ((M + 3) / 4);
        for (size_t b = 0; b < blocks; ++b, packed += 4 * size_t(K)) {
            for (int k = 0; k + 1 < K; k += 2) {
                float* w = packed + 4 * k;
                const __m128 lo = _mm_loadu_ps(w), hi = _mm_loadu_ps(w + 4);
                _mm_storeu_ps(w, _mm_unpacklo_ps(lo, hi));
                _mm_storeu_ps(w + 4, _mm_unpackhi_ps(lo, hi));
            }
        }
    }
    static void restore_weights(float* packed, int group, int M, int K) {
        const size_t blocks = size_t(group) * ((M + 3) / 4);
        for (size_t b = 0; b < blocks; ++b, packed += 4 * size_t(K)) {
            for (int k = 0; k + 1 < K; k += 2) {
                float* w = packed + 4 * k;
                const __m128 lo = _mm_loadu_ps(w), hi = _mm_loadu_ps(w + 4);
                _mm_storeu_ps(w, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(w + 4, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
    }
    static void arrange_columns(float* col, int K) {
        for (int k = 0; k + 1 < K; k += 2, col += 16) {
            const __m256 r0 = _mm256_load_ps(col), r1 = _mm256_load_ps(col + 8);
            const __m256 lo = _mm256_unpacklo_ps(r0, r1), hi = _mm256_unpackhi_ps(r0, r1);
            _mm256_store_ps(col, _mm256_permute2f128_ps(lo, hi, 0x20));
            _mm256_store_ps(col + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
    }
    static void copy8(float* dst, const float* src) { _mm256_store_ps(dst, _mm256_loadu_ps(src)); }
    static void zero_rows(float* dst, int rows) {
        const __m256 zero = _mm256_setzero_ps();
        for (int i = 0; i < rows; ++i) _mm256_store_ps(dst + 8 * i, zero);
    }
    static void calc_pack8(float* tile, const float* col, const float* weights, int K, int M) {
        const int full = M - M % 4;
        int b = 0;
        // Four (or two) blocks side by side give sixteen (eight) independent
        // sums; each channel still adds its products in the same order.
        for (; b + 16 <= full; b += 16, weights += 16 * K) full_blocks<4>(tile + 8 * b, col, weights, K);
        for (; b + 8 <= full; b += 8, weights += 8 * K) full_blocks<2>(tile + 8 * b, col, weights, K);
        for (; b < full; b += 4, weights += 4 * K) full_blocks<1>(tile + 8 * b, col, weights, K);
        for (int c = full; c < M; ++c) {
            const int j = c - full;
            __m512 sum = _mm512_setzero_ps();
            int k = 0;
            for (; k + 1 < K; k += 2)
                sum = _mm512_fmadd_ps(_mm512_loadu_ps(col + 8 * k), weight_pair(weights + 4 * k + 2 * j), sum);
            __m256 even = even_lanes(sum);
            if (k < K)
                even = _mm256_fmadd_ps(_mm256_loadu_ps(col + 8 * k), _mm256_broadcast_ss(weights + 4 * k + j), even);
            _mm256_store_ps(tile + 8 * c, _mm256_add_ps(even, odd_lanes(sum)));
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

// The panel product of a 2-D geometry: grouped kernels take the rows, which
// hold a group's 4 to 32 channels in whole tiles, where the panels' tiles of
// 12 would run part empty; so do the strided 1x1 kernels of up to 64
// channels the rows take (their even columns read in place). The 3x3 and 7x7
// stems stay in the lanes (the rows lost ResNet's 7x7 stem 1.4 -> 2.4 ms on
// one thread). The strided 1x1 kernels read in place take 16 positions a
// vector (RegNetX-400MF's 1x1 s2 32 -> 32 on 112x112 at 1 thread, in the
// network, 70.5-87.5 -> 48.5-64 us; its 32 -> 64 on 56x56 32.5-38.5 ->
// 21.5-25).
namespace {

std::unique_ptr<PanelKernel> make_plane_panel(const PanelKernel::Geometry& geometry) {
    GroupRowsParts parts;
    parts.panels = &make_panels;
    parts.lane_tile = group_lane_tile_avx512();
    parts.wide_lane_tile = group_wide_lane_tile_avx512();
    parts.lane_out = group_lane_out_avx512();
    parts.lane_window_copy = group_lane_window_avx512();
    parts.point_tile = group_point_tile_avx512();
    parts.row_lanes = group_row_lanes_avx512();
    parts.half_row_lanes = group_half_row_lanes_avx512();
    parts.quarter_row_lanes = group_quarter_row_lanes_avx512();
    parts.lane_phase_window = group_lane_phase_window_avx512();
    parts.lane_positions = kGroupLanePositionsAVX512;
    parts.lane_row_positions = kGroupLaneRowPositionsAVX512;
    const bool point = geometry.kernel_h == 1 && geometry.kernel_w == 1;
    std::unique_ptr<PanelKernel> panel =
        geometry.group > 1 || point ? make_group_rows_avx2(geometry, parts) : nullptr;
    return panel ? std::move(panel) : PanelProduct::make(geometry);
}

}  // namespace

TOVRA_IM2COL_2D_CREATOR(avx512) {
    auto kernel = std::make_shared<Im2Col2DLogic<Im2Col_AVX512>>(std::move(instance), kernel_h, kernel_w, stride_h,
                                                                 stride_w, pad_top, pad_left, dilation_h, dilation_w,
                                                                 group, output_channels, in_channels_per_group);
    kernel->attach_panel(make_plane_panel(kernel->panel_geometry()));
    return kernel;
}

TOVRA_IM2COL_ND_CREATOR(avx512) {
    auto made = std::make_shared<Im2ColNDLogic<Im2Col_AVX512>>(std::move(instance), ndim, kernel, stride, pads, dilation,
                                                            group, out_channels, in_channels_per_group);
    if (ndim == 1) made->attach_panel(PanelProduct::make(made->line_geometry()));
    // 1x1x1 kernels at strides: the planes' product over each output frame.
    const PanelKernel::Geometry point = made->strided_point_geometry();
    if (point.kernel_w) made->attach_panel(make_plane_panel(point));
    return made;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
