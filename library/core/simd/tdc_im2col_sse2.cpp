// SSE2 transposed-convolution member: tiles of 2 weight rows by the 8
// columns of up to 2 blocks, four 128-bit accumulators per block, each term
// multiplied and then added in the portable member's order, so its results
// are the portable ones.
#include <emmintrin.h>

#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

struct TdcIm2ColSSE2 {
    // Matches the widest tile that product uses, tile2<2>.
    static constexpr int block_group = 2;

    // Two rows (w0 and w0 + w_row) against B blocks: 4 B accumulators.
    template <int B>
    static void tile2(float* out, int64_t out_stride, int64_t out_row, const float* w0, int64_t w_row,
                      const float* panel, int pitch, const int32_t* e, int n) {
        // The second row shares every panel load with the first, so a tile reads the panel once
        // for two output rows.
        const float* w1 = w0 + w_row;
        __m128 a[B][2], c[B][2];
        // The sums start from zero and not from out, so n = 0 stores zeros and old contents of out
        // never matter.
        for (int b = 0; b < B; ++b) a[b][0] = a[b][1] = c[b][0] = c[b][1] = _mm_setzero_ps();
        for (int j = 0; j < n; ++j) {
            // A null e means the terms are 0 to n - 1 in order; otherwise e names the n weight
            // columns to use, and the same k picks the panel row.
            const int64_t k = e ? e[j] : j;
            const float* p = panel + k * pitch;
            const __m128 x = _mm_set1_ps(w0[k]), y = _mm_set1_ps(w1[k]);
#pragma GCC unroll 2
            for (int b = 0; b < B; ++b) {
                // Aligned loads: the panel must start on a 16-byte boundary and pitch must be a
                // multiple of 4 floats, or the load faults. The 8 * b offset keeps the alignment.
                const __m128 p0 = _mm_load_ps(p + 8 * b), p1 = _mm_load_ps(p + 8 * b + 4);
                a[b][0] = _mm_add_ps(a[b][0], _mm_mul_ps(x, p0));
                a[b][1] = _mm_add_ps(a[b][1], _mm_mul_ps(x, p1));
                c[b][0] = _mm_add_ps(c[b][0], _mm_mul_ps(y, p0));
                c[b][1] = _mm_add_ps(c[b][1], _mm_mul_ps(y, p1));
            }
        }
        for (int b = 0; b < B; ++b) {
            // Aligned stores ask the same of out and out_stride; out_row is a multiple of 8
            // floats, so the second row keeps whatever alignment the first has.
            float* o = out + b * out_stride;
            _mm_store_ps(o, a[b][0]);
            _mm_store_ps(o + 4, a[b][1]);
            _mm_store_ps(o + out_row, c[b][0]);
            _mm_store_ps(o + out_row + 4, c[b][1]);
        }
    }

    // The last row alone against one block.
    static void row1(float* out, const float* wr, const float* panel, int pitch, const int32_t* e, int n) {
        // Two accumulators cover the 8 columns; the terms are added in the same order as in tile2,
        // so a row's result does not depend on which of the two computes it.
        __m128 a0 = _mm_setzero_ps(), a1 = a0;
        for (int j = 0; j < n; ++j) {
            const int64_t k = e ? e[j] : j;
            const __m128 x = _mm_set1_ps(wr[k]);
            a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_load_ps(panel + k * pitch)));
            a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_load_ps(panel + k * pitch + 4)));
        }
        _mm_store_ps(out, a0);
        _mm_store_ps(out + 4, a1);
    }

    static void product(float* out, int64_t out_stride, int step, const float* w, const float* panel, int pitch,
                        int blocks, int rows, int K, const int32_t* e, int n) {
        // Distances in floats between successive rows handled here. With step = 2 and K = 12,
        // out_row is 16 and w_row is 24: every second output row is written, from every second
        // weight row. The 64-bit product avoids int overflow.
        const int64_t out_row = int64_t(step) * 8, w_row = int64_t(step) * K;
        int r = 0;
        // With rows = 5 and blocks = 3, r = 0 and r = 2 each run tile2<2> on blocks 0 and 1 and
        // tile2<1> on block 2; row 4 is left for row1.
        for (; r + 2 <= rows; r += 2) {
            const float* w0 = w + r * w_row;
            float* o = out + r * out_row;
            int b = 0;
            for (; b + 2 <= blocks; b += 2)
                tile2<2>(o + b * out_stride, out_stride, out_row, w0, w_row, panel + 8 * b, pitch, e, n);
            if (b < blocks) tile2<1>(o + b * out_stride, out_stride, out_row, w0, w_row, panel + 8 * b, pitch, e, n);
        }
        // At most one row remains, when rows is odd, and it goes block by block.
        if (r < rows)
            for (int b = 0; b < blocks; ++b)
                row1(out + b * out_stride + r * out_row, w + r * w_row, panel + 8 * b, pitch, e, n);
    }

    // src may have any alignment, but dst must lie on a 16-byte boundary.
    static void copy8(float* dst, const float* src) {
        _mm_store_ps(dst, _mm_loadu_ps(src));
        _mm_store_ps(dst + 4, _mm_loadu_ps(src + 4));
    }

    // Row p, column u of src goes to dst[u * n + p]; this scalar form takes any n and any
    // alignment.
    static void store_interleave_8xN(float* dst, const float* src, float bias, int n) {
        for (int p = 0; p < n; ++p)
            for (int u = 0; u < 8; ++u) dst[u * n + p] = src[p * 8 + u] + bias;
    }

    // Gives the layout of store_interleave_8xN for s rows, with vector paths for s = 1, 2 and 4.
    // In those src must be 16-byte aligned, while dst may start anywhere.
    static void store_row(float* dst, const float* src, float bias, int s) {
        const __m128 b = _mm_set1_ps(bias);
        switch (s) {
            case 1:
                _mm_storeu_ps(dst, _mm_add_ps(_mm_load_ps(src), b));
                _mm_storeu_ps(dst + 4, _mm_add_ps(_mm_load_ps(src + 4), b));
                return;
            case 2:
                // h picks columns 0 to 3, then 4 to 7. Each half fills 8 floats of dst: a0 b0 a1
                // b1 from the low unpack, a2 b2 a3 b3 from the high one, with a and b the two
                // rows.
                for (int h = 0; h < 2; ++h) {
                    const __m128 r0 = _mm_add_ps(_mm_load_ps(src + 4 * h), b);
                    const __m128 r1 = _mm_add_ps(_mm_load_ps(src + 8 + 4 * h), b);
                    _mm_storeu_ps(dst + 8 * h, _mm_unpacklo_ps(r0, r1));
                    _mm_storeu_ps(dst + 8 * h + 4, _mm_unpackhi_ps(r0, r1));
                }
                return;
            case 4:
                for (int h = 0; h < 2; ++h) {
                    __m128 r0 = _mm_add_ps(_mm_load_ps(src + 4 * h), b);
                    __m128 r1 = _mm_add_ps(_mm_load_ps(src + 8 + 4 * h), b);
                    __m128 r2 = _mm_add_ps(_mm_load_ps(src + 16 + 4 * h), b);
                    __m128 r3 = _mm_add_ps(_mm_load_ps(src + 24 + 4 * h), b);
                    // After the transpose r0 holds column 4 * h of all four rows, r1 the next
                    // column, and so on. Column u belongs at dst + 4 * u, hence the 16 * h offset:
                    // for h = 1, column 4 starts at dst[16].
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    _mm_storeu_ps(dst + 16 * h, r0);
                    _mm_storeu_ps(dst + 16 * h + 4, r1);
                    _mm_storeu_ps(dst + 16 * h + 8, r2);
                    _mm_storeu_ps(dst + 16 * h + 12, r3);
                }
                return;
            default:
                store_interleave_8xN(dst, src, bias, s);
        }
    }
};

// Compiles the shared logic's members in this file against the SSE2 routines.
template class TdcIm2ColLogic<TdcIm2ColSSE2>;

TOVRA_TDC_IM2COL_CREATOR(sse2) {
    return TdcIm2ColLogic<TdcIm2ColSSE2>::create(std::move(instance), nd, kernel, stride, pads, group, out_per_group,
                                                 in_channels);
}

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
