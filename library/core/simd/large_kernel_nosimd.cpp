// Portable large-kernel member: 32 scalar sums per output channel, each
// product rounded before it is added, the gather always element by element.
#include "core/simd/large_kernel_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

struct LargeKernelNOSIMD {
    static void pick_src_block(float* block, const float* src, int in_h, int in_w, int y, int x, int channels,
                               int kernel_h, int kernel_w, int pitch, int row_stride, int channel_stride) {
        large_kernel_pick_elementwise(block, src, in_h, in_w, y, x, channels, kernel_h, kernel_w, pitch, row_stride,
                                      channel_stride);
    }
    static void calc_h4w8(float* tile, const float* block, const float* weights, int kernel_h, int kernel_w,
                          int pitch, int block_channel_size, int in_channels, int out_channels) {
        // weights is never reset here: after in_channels * kernel_w * kernel_h steps it stands at
        // the first weight of the next output channel, so the packed order must match the loop
        // order i, kx, ky.
        for (int o = 0; o < out_channels; ++o, tile += 32) {
            // Starts from zero for each output channel; the bias is added later by add_bias_h4w8.
            float acc[4][8] = {};
            for (int i = 0; i < in_channels; ++i) {
                const float* channel = block + size_t(i) * block_channel_size;
                for (int kx = 0; kx < kernel_w; ++kx, weights += kernel_h)
                    for (int ky = 0; ky < kernel_h; ++ky) {
                        const float w = weights[ky];
                        for (int r = 0; r < 4; ++r) {
                            // The window of output row r starts r rows down the block, so kernel
                            // row ky reads block row r + ky: r = 3, ky = 4, kx = 2 reads row 7,
                            // columns 2 to 9, one for each output column.
                            const float* seg = channel + (r + ky) * pitch + kx;
                            for (int c = 0; c < 8; ++c) acc[r][c] += seg[c] * w;
                        }
                    }
            }
            // The tile is row-major with 8 floats a row, as in the vector members: row 2, column 3
            // lands at 19.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 8; ++c) tile[8 * r + c] = acc[r][c];
        }
    }
    static void add_bias_h4w8(float* tile, const float* bias, int out_channels) {
        large_kernel_add_bias(tile, bias, out_channels);
    }
    static void store_h4w8(float* dst, const float* tile, int out_channels, int rows, int cols, int row_stride,
                           int channel_stride) {
        large_kernel_store(dst, tile, out_channels, rows, cols, row_stride, channel_stride);
    }
};

template class LargeKernelLogic<LargeKernelNOSIMD>;

TOVRA_LARGE_KERNEL_CREATOR(nosimd) {
    // Attaches no panel product, unlike the AVX2 creator, so the kernel keeps to the block and
    // tile methods above.
    return LargeKernelLogic<LargeKernelNOSIMD>::create(std::move(instance), kernel_h, kernel_w, pad_top, pad_left,
                                                       out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
