// Portable im2col members: scalar code, each product rounded and then added,
// one sum per output in ascending reduction order.
#include "core/simd/im2col_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Supplies scalar primitives, fixed at 8 columns, to the two logic templates that the creators
// below instantiate and build from. calc_pack8 turns a panel of K rows by 8 columns into a tile of
// M rows by 8 sums, the layout that add_bias and store_rows also take. The struct holds no state,
// so all data passes through the caller's buffers.
struct Im2Col_NOSIMD {
    static constexpr bool kBlocksAsPacked = true;
    // Both arrange steps are empty because calc_pack8 reads weights and columns in the order they
    // are given.
    static void arrange_weights(float*, int, int, int) {}
    static void arrange_columns(float*, int) {}
    static void copy8(float* dst, const float* src) {
        for (int i = 0; i < 8; ++i) dst[i] = src[i];
    }
    static void zero_rows(float* dst, int rows) {
        for (int i = 0; i < 8 * rows; ++i) dst[i] = 0.0f;
    }
    static void calc_pack8(float* tile, const float* col, const float* weights, int K, int M) {
        // Weights come in blocks of 4 rows per k, and the last block keeps that spacing even when
        // partly used. With M = 6, full is 4, and rows 4 and 5 read lanes 0 and 1 of the second
        // block.
        const int full = M - M % 4;
        for (int b = 0; b < full; b += 4, weights += 4 * K) {
            float sum[4][8] = {};
            for (int k = 0; k < K; ++k) {
                for (int j = 0; j < 4; ++j) {
                    const float w = weights[4 * k + j];
                    for (int i = 0; i < 8; ++i) sum[j][i] += w * col[8 * k + i];
                }
            }
            for (int j = 0; j < 4; ++j) copy8(tile + 8 * (b + j), sum[j]);
        }
        for (int c = full; c < M; ++c) {
            const int j = c - full;
            float sum[8] = {};
            for (int k = 0; k < K; ++k) {
                const float w = weights[4 * k + j];
                for (int i = 0; i < 8; ++i) sum[i] += w * col[8 * k + i];
            }
            copy8(tile + 8 * c, sum);
        }
    }
    static void add_bias(float* tile, const float* bias, int rows) {
        for (int c = 0; c < rows; ++c)
            for (int i = 0; i < 8; ++i) tile[8 * c + i] += bias[c];
    }
    // valid must not exceed 8; output past it in each row stays untouched.
    static void store_rows(float* dst, int stride, const float* tile, int rows, int valid) {
        for (int c = 0; c < rows; ++c, dst += stride, tile += 8)
            for (int i = 0; i < valid; ++i) dst[i] = tile[i];
    }
};

template class Im2Col2DLogic<Im2Col_NOSIMD>;
template class Im2ColNDLogic<Im2Col_NOSIMD>;

TOVRA_IM2COL_2D_CREATOR(nosimd) {
    return Im2Col2DLogic<Im2Col_NOSIMD>::create(std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top,
                                                pad_left, dilation_h, dilation_w, group, output_channels,
                                                in_channels_per_group);
}

TOVRA_IM2COL_ND_CREATOR(nosimd) {
    return Im2ColNDLogic<Im2Col_NOSIMD>::create(std::move(instance), ndim, kernel, stride, pads, dilation, group,
                                                out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
