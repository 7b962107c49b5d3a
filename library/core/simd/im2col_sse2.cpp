// SSE2 im2col members: 4-float vectors, each product rounded and then added,
// one sum per output in ascending reduction order (the portable sums).
#include <emmintrin.h>

#include "core/simd/im2col_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Supplies the SSE2 arithmetic for an im2col convolution walk: eight output positions are computed
// at a time, each held as two 4-float halves. calc_pack8 turns a packed column and packed weights
// into a tile of 8-float rows, one row per output channel; add_bias then adjusts such a tile in
// place, and store_rows copies it to the destination. The members keep no state and use unaligned
// loads and stores, so the buffers need no 16-byte alignment. Both arrange hooks are empty because
// calc_pack8 reads weights and columns in the order they arrive.
struct Im2Col_SSE2 {
    static constexpr bool kBlocksAsPacked = true;
    static void arrange_weights(float*, int, int, int) {}
    static void arrange_columns(float*, int) {}
    static void copy8(float* dst, const float* src) {
        _mm_storeu_ps(dst, _mm_loadu_ps(src));
        _mm_storeu_ps(dst + 4, _mm_loadu_ps(src + 4));
    }
    static void zero_rows(float* dst, int rows) {
        const __m128 zero = _mm_setzero_ps();
        // A row is 8 floats, hence two vectors per row; rows are contiguous here, with no stride.
        for (int i = 0; i < 2 * rows; ++i) _mm_storeu_ps(dst + 4 * i, zero);
    }
    // Overwrites tile rather than accumulating into it, so K == 0 yields zero rows. Weights come
    // in blocks of four outputs, with the four values for one k side by side.
    static void calc_pack8(float* tile, const float* col, const float* weights, int K, int M) {
        const int full = M - M % 4;
        // With M = 6 and K = 3, full is 4: one block uses weights[0..11], then the pointer moves
        // on by 12 for the tail.
        for (int b = 0; b < full; b += 4, weights += 4 * K) {
            __m128 lo[4], hi[4];
            for (int j = 0; j < 4; ++j) lo[j] = hi[j] = _mm_setzero_ps();
            for (int k = 0; k < K; ++k) {
                const __m128 c0 = _mm_loadu_ps(col + 8 * k), c1 = _mm_loadu_ps(col + 8 * k + 4);
                const __m128 w = _mm_loadu_ps(weights + 4 * k);
                // Each shuffle broadcasts one lane of w, so a single load serves four outputs.
                const __m128 w0 = _mm_shuffle_ps(w, w, 0x00), w1 = _mm_shuffle_ps(w, w, 0x55);
                const __m128 w2 = _mm_shuffle_ps(w, w, 0xAA), w3 = _mm_shuffle_ps(w, w, 0xFF);
                lo[0] = _mm_add_ps(lo[0], _mm_mul_ps(c0, w0));
                hi[0] = _mm_add_ps(hi[0], _mm_mul_ps(c1, w0));
                lo[1] = _mm_add_ps(lo[1], _mm_mul_ps(c0, w1));
                hi[1] = _mm_add_ps(hi[1], _mm_mul_ps(c1, w1));
                lo[2] = _mm_add_ps(lo[2], _mm_mul_ps(c0, w2));
                hi[2] = _mm_add_ps(hi[2], _mm_mul_ps(c1, w2));
                lo[3] = _mm_add_ps(lo[3], _mm_mul_ps(c0, w3));
                hi[3] = _mm_add_ps(hi[3], _mm_mul_ps(c1, w3));
            }
            for (int j = 0; j < 4; ++j) {
                _mm_storeu_ps(tile + 8 * (b + j), lo[j]);
                _mm_storeu_ps(tile + 8 * (b + j) + 4, hi[j]);
            }
        }
        for (int c = full; c < M; ++c) {
            const int j = c - full;
            __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
            for (int k = 0; k < K; ++k) {
                // The tail block keeps the stride of 4 even when fewer outputs remain. For M = 6,
                // rows 4 and 5 read lanes 0 and 1, and the other lanes are ignored.
                const __m128 w = _mm_set1_ps(weights[4 * k + j]);
                lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(col + 8 * k), w));
                hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(col + 8 * k + 4), w));
            }
            _mm_storeu_ps(tile + 8 * c, lo);
            _mm_storeu_ps(tile + 8 * c + 4, hi);
        }
    }
    static void add_bias(float* tile, const float* bias, int rows) {
        for (int c = 0; c < rows; ++c, tile += 8) {
            const __m128 b = _mm_set1_ps(bias[c]);
            _mm_storeu_ps(tile, _mm_add_ps(_mm_loadu_ps(tile), b));
            _mm_storeu_ps(tile + 4, _mm_add_ps(_mm_loadu_ps(tile + 4), b));
        }
    }
    static void store_rows(float* dst, int stride, const float* tile, int rows, int valid) {
        // A full row takes the vector copy; a partial one writes exactly valid floats, leaving dst
        // beyond them untouched. The tile still advances by 8, since its rows are always full
        // width.
        if (valid == 8) {
            for (int c = 0; c < rows; ++c, dst += stride, tile += 8) copy8(dst, tile);
            return;
        }
        for (int c = 0; c < rows; ++c, dst += stride, tile += 8)
            for (int i = 0; i < valid; ++i) dst[i] = tile[i];
    }
};

// Explicit instantiation generates the walk's code for this struct here, so a signature that no
// longer fits the walk fails when this is compiled.
template class Im2Col2DLogic<Im2Col_SSE2>;
template class Im2ColNDLogic<Im2Col_SSE2>;

TOVRA_IM2COL_2D_CREATOR(sse2) {
    return Im2Col2DLogic<Im2Col_SSE2>::create(std::move(instance), kernel_h, kernel_w, stride_h, stride_w, pad_top,
                                              pad_left, dilation_h, dilation_w, group, output_channels,
                                              in_channels_per_group);
}

TOVRA_IM2COL_ND_CREATOR(sse2) {
    return Im2ColNDLogic<Im2Col_SSE2>::create(std::move(instance), ndim, kernel, stride, pads, dilation, group,
                                              out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
