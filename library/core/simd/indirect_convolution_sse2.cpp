// SSE2 indirect member: 4-float accumulators, each product rounded before it
// is added, taps outer and input channels inner; 16 lanes in two passes of two
// positions, 8 lanes for all four positions in one pass.
#include <emmintrin.h>

#include "core/simd/indirect_convolution_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// LANES / 4 accumulators for each of POS positions starting at position first.
template <int POS, int LANES>
void pass(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg, const unsigned* taps,
          const unsigned* rows, int first) {
    // Vectors per position. Both pass<2, 16> and pass<4, 8> keep 8 accumulators, which with the
    // weight vectors and the broadcast input fit the 16 XMM registers of x86-64.
    constexpr int V = LANES / 4;
    __m128 acc[POS][V];
#pragma GCC unroll 4
    for (int q = 0; q < POS; ++q)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[q][v] = _mm_setzero_ps();
    // Taps outer and channels inner fix the order of terms in every lane's sum. Floating-point
    // addition is not associative, so swapping the loops could change the result's bits.
    for (unsigned t = 0; t < kernel_volume; ++t) {
        const unsigned o = taps[t];
        // The weights are packed 16 lanes wide whatever LANES is, so w steps by 16 even when only
        // the first 4 or 8 are loaded.
        for (unsigned c = 0; c < cg; ++c, w += 16) {
            __m128 wv[V];
#pragma GCC unroll 4
            // The aligned load needs w on a 16-byte boundary; the step of 16 floats keeps that
            // true from the first weight to the last.
            for (int v = 0; v < V; ++v) wv[v] = _mm_load_ps(w + 4 * v);
#pragma GCC unroll 4
            for (int q = 0; q < POS; ++q) {
                // A position's offset plus a tap's offset finds the input pixel, whose channels
                // lie next to each other in the patch. One input value is spread over all lanes,
                // as it feeds every output channel.
                const __m128 x = _mm_set1_ps(patch[rows[first + q] + o + c]);
#pragma GCC unroll 4
                // Multiply and add stay separate, rounding twice; a fused operation would round
                // once and no longer match the portable sums.
                for (int v = 0; v < V; ++v) acc[q][v] = _mm_add_ps(acc[q][v], _mm_mul_ps(x, wv[v]));
            }
        }
    }
#pragma GCC unroll 4
    // Positions are 16 floats apart in the tile for every LANES: first = 2 with two positions
    // fills floats 32 to 63. The tile must be 16-byte aligned.
    for (int q = 0; q < POS; ++q)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) _mm_store_ps(tile + 16 * (first + q) + 4 * v, acc[q][v]);
}

}  // namespace

struct IndirectConvolution_SSE2 {
    static constexpr int kRowGroup = 1;

    // 4x4 blocks of unpacks; a short row or the last columns float by float.
    static void transpose_4x4_core(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                   int count) {
        if (count <= 0 || rows <= 0) return;
        int i = 0;
        // The vector path reads four whole source rows and writes four floats per destination row,
        // so shorter strips must skip it.
        if (rows >= 4) {
            for (; i + 4 <= count; i += 4) {
                __m128 r0 = _mm_loadu_ps(src + i), r1 = _mm_loadu_ps(src + src_stride + i);
                __m128 r2 = _mm_loadu_ps(src + 2 * ptrdiff_t(src_stride) + i);
                __m128 r3 = _mm_loadu_ps(src + 3 * ptrdiff_t(src_stride) + i);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(dst + ptrdiff_t(i) * dst_stride, r0);
                _mm_storeu_ps(dst + ptrdiff_t(i + 1) * dst_stride, r1);
                _mm_storeu_ps(dst + ptrdiff_t(i + 2) * dst_stride, r2);
                _mm_storeu_ps(dst + ptrdiff_t(i + 3) * dst_stride, r3);
            }
        }
        // Takes up where the vector loop stopped: with 4 rows and count 6 it does columns 4 and 5,
        // with 3 rows it does all of them from 0.
        const int k_rows = rows < 4 ? rows : 4;
        for (; i < count; ++i)
            for (int k = 0; k < k_rows; ++k) dst[ptrdiff_t(i) * dst_stride + k] = src[ptrdiff_t(k) * src_stride + i];
    }
    static void calc_conv(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                          unsigned valid, const unsigned* taps, const unsigned* rows) {
        // Sixteen lanes for four positions would take 16 accumulators and leave no register for
        // weights, hence two passes. Each gets w by value and so reads the block's weights from
        // the start again.
        if (valid > 8) {
            pass<2, 16>(tile, patch, w, kernel_volume, cg, taps, rows, 0);
            pass<2, 16>(tile, patch, w, kernel_volume, cg, taps, rows, 2);
        } else if (valid > 4) {
            pass<4, 8>(tile, patch, w, kernel_volume, cg, taps, rows, 0);
        } else {
            pass<4, 4>(tile, patch, w, kernel_volume, cg, taps, rows, 0);
        }
    }
};

template class IndirectConvolutionNDLogic<IndirectConvolution_SSE2>;

TOVRA_INDIRECT_ND_CREATOR(sse2) {
    return IndirectConvolutionNDLogic<IndirectConvolution_SSE2>::create(
        std::move(instance), ndim, kernel, stride, pads, dilation, group, out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
