// AVX-512 large-kernel member: two 16-lane accumulators per output channel,
// one per pair of output rows (lanes 0-7 the upper row, 8-15 the lower),
// fused multiply-adds in the AVX2 member's order. For each kernel row the
// pair registers hold the two block rows that row meets, so no product of a
// block row outside a window enters a sum, whatever that row holds: the
// AVX2 member's values for every input. Eight output channels share each
// pair of loaded block rows.
#include <immintrin.h>

#include "core/simd/large_kernel_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

struct RowCopyAVX512 {
    // Whole groups of 4; a last partial group read under a mask (nothing past
    // the window is read) with its excess lanes 0.
    static void copy_row(float* dst, const float* src, int count) {
        int j = 0;
        for (; j + 4 <= count; j += 4) _mm_store_ps(dst + j, _mm_loadu_ps(src + j));
        if (j < count) _mm_store_ps(dst + j, _mm_maskz_loadu_ps(__mmask8((1u << (count - j)) - 1), src + j));
    }
};

// Rows 0-1 of OC channels in one accumulator each, rows 2-3 in another: for
// kernel row ky the pair registers hold block rows ky and ky + 1 (ky + 2 and
// ky + 3) and meet the weight of ky, broadcast once per channel.
template <int OC>
void calc_pairs_by_row(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w, int pitch,
                       int block_channel_size, int in_channels) {
    const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
    __m512 upper[OC], lower[OC];
    const float* w[OC];
#pragma GCC unroll 8
    for (int o = 0; o < OC; ++o) {
        upper[o] = lower[o] = _mm512_setzero_ps();
        w[o] = weights + o * per_channel;
    }
    for (int i = 0; i < in_channels; ++i) {
        const float* channel = block + size_t(i) * block_channel_size;
        for (int kx = 0; kx < kernel_w; ++kx) {
            const float* col = channel + kx;
            for (int ky = 0; ky < kernel_h; ++ky, col += pitch) {
                const __m512 rows01 =
                    _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(col)), _mm256_loadu_ps(col + pitch), 1);
                const __m512 rows23 = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(col + 2 * pitch)),
                                                         _mm256_loadu_ps(col + 3 * pitch), 1);
#pragma GCC unroll 8
                for (int o = 0; o < OC; ++o) {
                    const __m512 wv = _mm512_set1_ps(w[o][ky]);
                    upper[o] = _mm512_fmadd_ps(rows01, wv, upper[o]);
                    lower[o] = _mm512_fmadd_ps(rows23, wv, lower[o]);
                }
            }
#pragma GCC unroll 8
            for (int o = 0; o < OC; ++o) w[o] += kernel_h;
        }
    }
#pragma GCC unroll 8
    for (int o = 0; o < OC; ++o) {
        _mm512_store_ps(tile + 32 * o, upper[o]);
        _mm512_store_ps(tile + 32 * o + 16, lower[o]);
    }
}

}  // namespace

struct LargeKernelAVX512 {
    static void pick_src_block(float* block, const float* src, int in_h, int in_w, int y, int x, int channels,
                               int kernel_h, int kernel_w, int pitch, int row_stride, int channel_stride) {
        large_kernel_pick<RowCopyAVX512>(block, src, in_h, in_w, y, x, channels, kernel_h, kernel_w, pitch,
                                         row_stride, channel_stride);
    }
    static void calc_h4w8(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w,
                          int pitch, int block_channel_size, int in_channels, int out_channels) {
        const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
        int o = 0;
        for (; o + 8 <= out_channels; o += 8)
            calc_pairs_by_row<8>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                                 block_channel_size, in_channels);
        for (; o + 4 <= out_channels; o += 4)
            calc_pairs_by_row<4>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                          block_channel_size, in_channels);
        for (; o < out_channels; ++o)
            calc_pairs_by_row<1>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                          block_channel_size, in_channels);
    }
    // 16 lanes at a time.
    static void add_bias_h4w8(float* tile, const float* bias, int out_channels) {
        for (int o = 0; o < out_channels; ++o, tile += 32) {
            const __m512 b = _mm512_set1_ps(bias[o]);
            _mm512_store_ps(tile, _mm512_add_ps(_mm512_load_ps(tile), b));
            _mm512_store_ps(tile + 16, _mm512_add_ps(_mm512_load_ps(tile + 16), b));
        }
    }
    static void store_h4w8(float* dst, const float* tile, int out_channels, int rows, int cols, int row_stride,
                           int channel_stride) {
        const __mmask8 mask = __mmask8((1u << cols) - 1);
        for (int o = 0; o < out_channels; ++o, tile += 32)
            for (int r = 0; r < rows; ++r)
                _mm256_mask_storeu_ps(dst + ptrdiff_t(o) * channel_stride + ptrdiff_t(r) * row_stride, mask,
                                      _mm256_load_ps(tile + 8 * r));
    }
};

template class LargeKernelLogic<LargeKernelAVX512>;

TOVRA_LARGE_KERNEL_CREATOR(avx512) {
    return LargeKernelLogic<LargeKernelAVX512>::create(std::move(instance), kernel_h, kernel_w, pad_top, pad_left,
                                                       out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
