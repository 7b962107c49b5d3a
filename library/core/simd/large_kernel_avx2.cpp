// AVX2 large-kernel member: 4 accumulators of 8 floats per output channel
// (one per output row) with fused multiply-adds; two output channels share
// each loaded block row, which keeps every sum's order of terms.
#include <immintrin.h>

#include "core/simd/im2col_panel_avx2.h"
#include "core/simd/large_kernel_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Lane i is all ones when i < valid, since the masked loads and stores test the sign bit of each
// lane: valid 3 turns on lanes 0, 1 and 2, and 0 turns on none.
inline __m128i lanes_below(int valid) { return _mm_cmpgt_epi32(_mm_set1_epi32(valid), _mm_setr_epi32(0, 1, 2, 3)); }
// The same test over 8 lanes, used by store_h4w8 for tiles narrower than 8 columns.
inline __m256i lanes_below8(int valid) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

struct RowCopyAVX2 {
    // Whole groups of 4; a last partial group read under a mask (nothing past
    // the window is read) with its excess lanes 0.
    static void copy_row(float* dst, const float* src, int count) {
        // For count 10 two full groups copy floats 0-7, then the masked load reads src[8] and
        // src[9] and the store writes lanes 8-11 with 10 and 11 zero. So dst must be 16-byte
        // aligned and have room for count rounded up to a multiple of 4.
        int j = 0;
        for (; j + 4 <= count; j += 4) _mm_store_ps(dst + j, _mm_loadu_ps(src + j));
        if (j < count) _mm_store_ps(dst + j, _mm_maskload_ps(src + j, lanes_below(count - j)));
    }
};

// OC output channels side by side, 4 rows of 8 each.
template <int OC>
void calc_channels(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w, int pitch,
                   int block_channel_size, int in_channels) {
    // Floats from one output channel's weights to the next: 5x5 with 48 input channels gives 1200.
    // Inside, the order is input channel, then kx, then ky fastest.
    const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
    // With OC = 2 these 8 sums, the 4 block rows and one broadcast weight take 13 of the 16 ymm
    // registers; a third channel would need 17 and spill.
    __m256 acc[OC][4];
#pragma GCC unroll 4
    for (int o = 0; o < OC; ++o)
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) acc[o][r] = _mm256_setzero_ps();
    const float* w[OC];
#pragma GCC unroll 4
    for (int o = 0; o < OC; ++o) w[o] = weights + o * per_channel;
    for (int i = 0; i < in_channels; ++i) {
        const float* channel = block + size_t(i) * block_channel_size;
        for (int kx = 0; kx < kernel_w; ++kx) {
            const float* col = channel + kx;
            for (int ky = 0; ky < kernel_h; ++ky, col += pitch) {
                // Output row r meets block row r + ky, and col has already moved down ky rows, so
                // s0 to s3 serve r = 0 to 3. A 5x5 kernel thus reads 8 block rows of 12 floats; kx
                // shifts the address, so the loads are unaligned.
                const __m256 s0 = _mm256_loadu_ps(col), s1 = _mm256_loadu_ps(col + pitch);
                const __m256 s2 = _mm256_loadu_ps(col + 2 * pitch), s3 = _mm256_loadu_ps(col + 3 * pitch);
#pragma GCC unroll 4
                for (int o = 0; o < OC; ++o) {
                    const __m256 wv = _mm256_broadcast_ss(w[o] + ky);
                    acc[o][0] = _mm256_fmadd_ps(s0, wv, acc[o][0]);
                    acc[o][1] = _mm256_fmadd_ps(s1, wv, acc[o][1]);
                    acc[o][2] = _mm256_fmadd_ps(s2, wv, acc[o][2]);
                    acc[o][3] = _mm256_fmadd_ps(s3, wv, acc[o][3]);
                }
            }
#pragma GCC unroll 4
            // One kernel column is used up; the next kernel_h weights belong to kx + 1, or to the
            // next input channel after the last column.
            for (int o = 0; o < OC; ++o) w[o] += kernel_h;
        }
    }
#pragma GCC unroll 4
    // Output channel o owns 32 floats of the tile, row r at 8 * r, and the aligned stores need a
    // 32-byte aligned tile.
    for (int o = 0; o < OC; ++o)
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) _mm256_store_ps(tile + 32 * o + 8 * r, acc[o][r]);
}

}  // namespace

struct LargeKernelAVX2 {
    static void pick_src_block(float* block, const float* src, int in_h, int in_w, int y, int x, int channels,
                               int kernel_h, int kernel_w, int pitch, int row_stride, int channel_stride) {
        large_kernel_pick<RowCopyAVX2>(block, src, in_h, in_w, y, x, channels, kernel_h, kernel_w, pitch, row_stride,
                                       channel_stride);
    }
    static void calc_h4w8(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w,
                          int pitch, int block_channel_size, int in_channels, int out_channels) {
        const size_t per_channel = size_t(in_channels) * kernel_w * kernel_h;
        int o = 0;
        // Pairs first, then a single channel when the count is odd: 5 channels run as 2, 2 and 1,
        // each call reading the whole block again.
        for (; o + 2 <= out_channels; o += 2)
            calc_channels<2>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                             block_channel_size, in_channels);
        if (o < out_channels)
            calc_channels<1>(tile + 32 * o, block, weights + o * per_channel, kernel_h, kernel_w, pitch,
                             block_channel_size, in_channels);
    }
    static void add_bias_h4w8(float* tile, const float* bias, int out_channels) {
        for (int o = 0; o < out_channels; ++o, tile += 32) {
            const __m256 b = _mm256_broadcast_ss(bias + o);
            for (int j = 0; j < 32; j += 8) _mm256_store_ps(tile + j, _mm256_add_ps(_mm256_load_ps(tile + j), b));
        }
    }
    static void store_h4w8(float* dst, const float* tile, int out_channels, int rows, int cols, int row_stride,
                           int channel_stride) {
        // Built once, as cols is the same for every row of the tile.
        const __m256i mask = lanes_below8(cols);
        for (int o = 0; o < out_channels; ++o, tile += 32)
            for (int r = 0; r < rows; ++r) {
                float* d = dst + ptrdiff_t(o) * channel_stride + ptrdiff_t(r) * row_stride;
                // A narrower tile leaves the floats past cols in the output untouched, since they
                // can belong to the next row or to another tile.
                if (cols == 8)
                    _mm256_storeu_ps(d, _mm256_load_ps(tile + 8 * r));
                else
                    _mm256_maskstore_ps(d, mask, _mm256_load_ps(tile + 8 * r));
            }
    }
};

template class LargeKernelLogic<LargeKernelAVX2>;

TOVRA_LARGE_KERNEL_CREATOR(avx2) {
    // Built with make_shared rather than create, which returns the base pointer without
    // attach_panel and panel_geometry.
    auto kernel = std::make_shared<LargeKernelLogic<LargeKernelAVX2>>(std::move(instance), kernel_h, kernel_w, pad_top,
                                                                      pad_left, out_channels, in_channels);
    // The geometry comes from the constructed object, and the panel is attached before the caller
    // holds the kernel, so no set_weight can come ahead of it.
    kernel->attach_panel(PanelProductAVX2::make(kernel->panel_geometry()));
    return kernel;
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
