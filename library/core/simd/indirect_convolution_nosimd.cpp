// Portable indirect member: scalar sums from 0, each product rounded before it
// is added, taps outer and input channels inner; the same bits as SSE2.
#include "core/simd/indirect_convolution_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Stateless policy class: IndirectConvolutionNDLogic calls its static functions by name through
// the Core parameter, so their signatures must match what the walk passes.
struct IndirectConvolution_NOSIMD {
    // With 1 the walk's constexpr branch picks calc_conv, one row of four positions a call, so
    // this class needs neither calc_conv_rows nor kFetchNext.
    static constexpr int kRowGroup = 1;

    // Element copies through a 4x4 local block.
    static void transpose_4x4_core(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                   int count) {
        // The walk passes all the rows still left, not just this strip's: with 16 channels the
        // calls get 16, 12, 8 and 4, and each handles at most 4.
        const int k_rows = rows < 4 ? rows : 4;
        float block[4][4];
        for (int i0 = 0; i0 < count; i0 += 4) {
            // The last block may be narrower: count 6 gives blocks of 4 and 2 columns, and nothing
            // past the strip is touched.
            const int cols = count - i0 < 4 ? count - i0 : 4;
            for (int k = 0; k < k_rows; ++k)
                for (int c = 0; c < cols; ++c) block[c][k] = src[ptrdiff_t(k) * src_stride + i0 + c];
            for (int c = 0; c < cols; ++c)
                for (int k = 0; k < k_rows; ++k) dst[ptrdiff_t(i0 + c) * dst_stride + k] = block[c][k];
        }
    }
    static void calc_x4_ch8(float* tile, const float* patch, const float* weights, unsigned kernel_volume,
                            unsigned in_channels_per_group, const unsigned* tap_offsets, const unsigned* row_offsets) {
        indirect_calc_x4<8>(tile, patch, weights, kernel_volume, in_channels_per_group, tap_offsets, row_offsets);
    }
    static void calc_x4_ch4(float* tile, const float* patch, const float* weights, unsigned kernel_volume,
                            unsigned in_channels_per_group, const unsigned* tap_offsets, const unsigned* row_offsets) {
        indirect_calc_x4<4>(tile, patch, weights, kernel_volume, in_channels_per_group, tap_offsets, row_offsets);
    }
    static void calc_conv(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                          unsigned valid, const unsigned* taps, const unsigned* rows) {
        // Rounds the channel count up to 4, 8 or 16 lanes. For 6 channels 8 lanes are computed and
        // floats 8 to 15 of each position are left unwritten, which is enough because the walk
        // stores only the valid channels.
        if (valid > 8)
            indirect_calc_x4<16>(tile, patch, w, kernel_volume, cg, taps, rows);
        else if (valid > 4)
            calc_x4_ch8(tile, patch, w, kernel_volume, cg, taps, rows);
        else
            calc_x4_ch4(tile, patch, w, kernel_volume, cg, taps, rows);
    }
};

// Emits the walk's member functions for this Core here, since their definitions come only from the
// walk header.
template class IndirectConvolutionNDLogic<IndirectConvolution_NOSIMD>;

TOVRA_INDIRECT_ND_CREATOR(nosimd) {
    return IndirectConvolutionNDLogic<IndirectConvolution_NOSIMD>::create(
        std::move(instance), ndim, kernel, stride, pads, dilation, group, out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
