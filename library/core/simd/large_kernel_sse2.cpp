// SSE2 large-kernel member: 8 accumulators of 4 floats per output channel
// (4 rows, 2 halves), each product rounded before it is added, in the same
// order as the portable member, so both give the same bits.
#include <emmintrin.h>

#include "core/simd/large_kernel_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

struct RowCopySSE2 {
    // Whole groups of 4, then the rest float by float.
    static void copy_row(float* dst, const float* src, int count) {
        int j = 0;
        // The aligned stores need dst on a 16-byte boundary; src may start anywhere in an input
        // row.
        for (; j + 4 <= count; j += 4) _mm_store_ps(dst + j, _mm_loadu_ps(src + j));
        // Writes exactly count floats, where the AVX2 copy also zeroes the rest of the last group:
        // for count 10, floats 8 and 9 go one by one and dst[10] keeps its value.
        for (; j < count; ++j) dst[j] = src[j];
    }
};

}  // namespace

struct LargeKernelSSE2 {
    static void pick_src_block(float* block, const float* src, int in_h, int in_w, int y, int x, int channels,
                               int kernel_h, int kernel_w, int pitch, int row_stride, int channel_stride) {
        large_kernel_pick<RowCopySSE2>(block, src, in_h, in_w, y, x, channels, kernel_h, kernel_w, pitch, row_stride,
                                       channel_stride);
    }
    static void calc_h4w8(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w,
                          int pitch, int block_channel_size, int in_channels, int out_channels) {
        // One output channel at a time: its 8 sums, the weight and a product fit the 16 xmm
        // registers of x86-64. weights runs on from channel to channel without a reset.
        for (int o = 0; o < out_channels; ++o, tile += 32) {
            __m128 acc[4][2];
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) acc[r][0] = acc[r][1] = _mm_setzero_ps();
            for (int i = 0; i < in_channels; ++i) {
                const float* channel = block + size_t(i) * block_channel_size;
                for (int kx = 0; kx < kernel_w; ++kx, weights += kernel_h) {
                    const float* col = channel + kx;
                    for (int ky = 0; ky < kernel_h; ++ky) {
                        const __m128 w = _mm_set1_ps(weights[ky]);
#pragma GCC unroll 4
                        for (int r = 0; r < 4; ++r) {
                            // Block row r + ky from column kx: the first load covers output
                            // columns 0-3 and the one at seg + 4 columns 4-7. With kx = 1 the
                            // address is off the 16-byte boundary, hence the unaligned loads.
                            const float* seg = col + (r + ky) * pitch;
                            acc[r][0] = _mm_add_ps(acc[r][0], _mm_mul_ps(_mm_loadu_ps(seg), w));
                            acc[r][1] = _mm_add_ps(acc[r][1], _mm_mul_ps(_mm_loadu_ps(seg + 4), w));
                        }
                    }
                }
            }
#pragma GCC unroll 4
            // Puts the two halves of a row back side by side, so row r fills floats 8 * r to 8 * r
            // + 7 of the channel's 32.
            for (int r = 0; r < 4; ++r) {
                _mm_store_ps(tile + 8 * r, acc[r][0]);
                _mm_store_ps(tile + 8 * r + 4, acc[r][1]);
            }
        }
    }
    static void add_bias_h4w8(float* tile, const float* bias, int out_channels) {
        for (int o = 0; o < out_channels; ++o, tile += 32) {
            const __m128 b = _mm_set1_ps(bias[o]);
            // Eight groups of 4 cover all 4 rows, including rows and columns that store_h4w8 later
            // leaves out.
            for (int j = 0; j < 32; j += 4) _mm_store_ps(tile + j, _mm_add_ps(_mm_load_ps(tile + j), b));
        }
    }
    static void store_h4w8(float* dst, const float* tile, int out_channels, int rows, int cols, int row_stride,
                           int channel_stride) {
        // The loop below writes 8 floats for every row, which would run past a tile cut off at the
        // right edge of the output; such tiles take the shared store, which is given cols. A tile
        // short only in rows stays on the fast path, as r stops at rows.
        if (cols < 8) {
            large_kernel_store(dst, tile, out_channels, rows, cols, row_stride, channel_stride);
            return;
        }
        for (int o = 0; o < out_channels; ++o, tile += 32)
            for (int r = 0; r < rows; ++r) {
                // Widened to ptrdiff_t before multiplying, so that large channel offsets don't
                // overflow int.
                float* d = dst + ptrdiff_t(o) * channel_stride + ptrdiff_t(r) * row_stride;
                _mm_storeu_ps(d, _mm_load_ps(tile + 8 * r));
                _mm_storeu_ps(d + 4, _mm_load_ps(tile + 8 * r + 4));
            }
    }
};

template class LargeKernelLogic<LargeKernelSSE2>;

TOVRA_LARGE_KERNEL_CREATOR(sse2) {
    return LargeKernelLogic<LargeKernelSSE2>::create(std::move(instance), kernel_h, kernel_w, pad_top, pad_left,
                                                     out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
