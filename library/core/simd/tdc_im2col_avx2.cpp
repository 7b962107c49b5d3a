// AVX2 transposed-convolution member: tiles of 4 weight rows by the 8
// columns of up to 3 blocks in twelve 256-bit accumulators, fused
// multiply-adds, and the stores of last-axis strides 1, 2 and 4 interleaved
// in registers.
#include <immintrin.h>

#include "core/simd/tdc_im2col_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace Deconvolution {

// Turns weight rows and packed column panels into product rows, then writes those rows to the
// output with the bias added and the phases interleaved. TdcIm2ColLogic calls it through static
// functions, and it holds no state. A product call fixes the entry mode and the block count as
// template arguments, then cuts the rows into tiles of four plus single leftovers, so the inner
// loops have constant bounds. Products use aligned loads and stores: panel and out must be 32-byte
// aligned, with pitch and out_stride multiples of 8.
struct TdcIm2ColAVX2 {
    // Three blocks need 4 * 3 accumulators, 3 panel vectors and 1 broadcast weight: exactly the 16
    // ymm registers, so a larger group would spill.
    static constexpr int block_group = 3;

    // Four rows (w0 + i * w_row) against B blocks: 4 B accumulators; each
    // step loads B panel vectors and broadcasts 4 weights for 4 B fused
    // multiply-adds. Dense: entry j is k = j.
    template <int B, bool Dense>
    static void tile4(float* out, int64_t out_stride, int64_t out_row, const float* w0, int64_t w_row,
                      const float* panel, int pitch, const int32_t* e, int n) {
        const float* w1 = w0 + w_row;
        const float* w2 = w1 + w_row;
        const float* w3 = w2 + w_row;
        __m256 a0[B], a1[B], a2[B], a3[B];
#pragma GCC unroll 3
        // Starting from zero also gives the result for n = 0: the stores below then write the
        // zeros the caller expects where no tap reaches the input.
        for (int b = 0; b < B; ++b) a0[b] = a1[b] = a2[b] = a3[b] = _mm256_setzero_ps();
#pragma GCC unroll 2
        // Each accumulator takes one term at a time in increasing j. Splitting it into partial
        // sums would change the rounding.
        for (int j = 0; j < n; ++j) {
            // Dense is a compile-time choice, so a null e is never read. The 64-bit k keeps k *
            // pitch from overflowing an int.
            const int64_t k = Dense ? j : e[j];
            const float* p = panel + k * pitch;
            __m256 v[B];
#pragma GCC unroll 3
            // With B = 3, pitch 24 and k = 2, the loads start at floats 48, 56 and 64 of the
            // panel.
            for (int b = 0; b < B; ++b) v[b] = _mm256_load_ps(p + 8 * b);
            __m256 x = _mm256_broadcast_ss(w0 + k);
#pragma GCC unroll 3
            for (int b = 0; b < B; ++b) a0[b] = _mm256_fmadd_ps(x, v[b], a0[b]);
            x = _mm256_broadcast_ss(w1 + k);
#pragma GCC unroll 3
            for (int b = 0; b < B; ++b) a1[b] = _mm256_fmadd_ps(x, v[b], a1[b]);
            x = _mm256_broadcast_ss(w2 + k);
#pragma GCC unroll 3
            for (int b = 0; b < B; ++b) a2[b] = _mm256_fmadd_ps(x, v[b], a2[b]);
            x = _mm256_broadcast_ss(w3 + k);
#pragma GCC unroll 3
            for (int b = 0; b < B; ++b) a3[b] = _mm256_fmadd_ps(x, v[b], a3[b]);
        }
#pragma GCC unroll 3
        for (int b = 0; b < B; ++b) {
            float* o = out + b * out_stride;
            _mm256_store_ps(o, a0[b]);
            _mm256_store_ps(o + out_row, a1[b]);
            _mm256_store_ps(o + 2 * out_row, a2[b]);
            _mm256_store_ps(o + 3 * out_row, a3[b]);
        }
    }

    // One leftover row against B blocks.
    template <int B, bool Dense>
    static void row1(float* out, int64_t out_stride, const float* wr, const float* panel, int pitch, const int32_t* e,
                     int n) {
        __m256 a[B];
#pragma GCC unroll 3
        for (int b = 0; b < B; ++b) a[b] = _mm256_setzero_ps();
        for (int j = 0; j < n; ++j) {
            const int64_t k = Dense ? j : e[j];
            const float* p = panel + k * pitch;
            const __m256 x = _mm256_broadcast_ss(wr + k);
#pragma GCC unroll 3
            // Same fused step and order as in tile4, so a row gets the same bits whether it falls
            // in a tile or is left over.
            for (int b = 0; b < B; ++b) a[b] = _mm256_fmadd_ps(x, _mm256_load_ps(p + 8 * b), a[b]);
        }
#pragma GCC unroll 3
        for (int b = 0; b < B; ++b) _mm256_store_ps(out + b * out_stride, a[b]);
    }

    template <int B, bool Dense>
    static void rows_of(float* out, int64_t out_stride, int step, const float* w, const float* panel, int pitch,
                        int rows, int K, const int32_t* e, int n) {
        // Consecutive rows here lie step rows apart in memory: with step 4 and K 16, out_row is 32
        // floats and w_row is 64.
        const int64_t out_row = int64_t(step) * 8, w_row = int64_t(step) * K;
        int r = 0;
        // For 7 rows, one tile takes rows 0 to 3 and row1 takes 4, 5 and 6.
        for (; r + 4 <= rows; r += 4)
            tile4<B, Dense>(out + r * out_row, out_stride, out_row, w + r * w_row, w_row, panel, pitch, e, n);
        for (; r < rows; ++r) row1<B, Dense>(out + r * out_row, out_stride, w + r * w_row, panel, pitch, e, n);
    }

    template <bool Dense>
    static void product_of(float* out, int64_t out_stride, int step, const float* w, const float* panel, int pitch,
                           int blocks, int rows, int K, const int32_t* e, int n) {
        switch (blocks) {
            case 3:
                return rows_of<3, Dense>(out, out_stride, step, w, panel, pitch, rows, K, e, n);
            case 2:
                return rows_of<2, Dense>(out, out_stride, step, w, panel, pitch, rows, K, e, n);
            default:
                // The pitch stays that of the whole interleaved panel; only the start moves by 8
                // columns per block.
                for (int b = 0; b < blocks; ++b)
                    rows_of<1, Dense>(out + b * out_stride, out_stride, step, w, panel + 8 * b, pitch, rows, K, e, n);
        }
    }

    static void product(float* out, int64_t out_stride, int step, const float* w, const float* panel, int pitch,
                        int blocks, int rows, int K, const int32_t* e, int n) {
        if (e)
            product_of<false>(out, out_stride, step, w, panel, pitch, blocks, rows, K, e, n);
        else
            product_of<true>(out, out_stride, step, w, panel, pitch, blocks, rows, K, e, n);
    }

    // The source may start at any input column, hence the unaligned load.
    static void copy8(float* dst, const float* src) { _mm256_store_ps(dst, _mm256_loadu_ps(src)); }

    // Scalar path for any n: with n = 3, src[10] (phase 1, column 2) goes to dst[7].
    static void store_interleave_8xN(float* dst, const float* src, float bias, int n) {
        for (int p = 0; p < n; ++p)
            for (int u = 0; u < 8; ++u) dst[u * n + p] = src[p * 8 + u] + bias;
    }

    // Writes exactly 8 * s floats, so the whole span must lie inside the output; dst needs no
    // alignment, but src does for strides 1, 2 and 4.
    static void store_row(float* dst, const float* src, float bias, int s) {
        const __m256 b = _mm256_set1_ps(bias);
        switch (s) {
            case 1:
                _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_load_ps(src), b));
                return;
            case 2: {
                const __m256 r0 = _mm256_add_ps(_mm256_load_ps(src), b);
                const __m256 r1 = _mm256_add_ps(_mm256_load_ps(src + 8), b);
                // Unpacking works within 128-bit halves: lo holds columns 0, 1 and 4, 5, hi holds
                // 2, 3 and 6, 7. The permutes then join the low halves (columns 0 to 3) and the
                // high halves (4 to 7).
                const __m256 lo = _mm256_unpacklo_ps(r0, r1), hi = _mm256_unpackhi_ps(r0, r1);
                _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
                _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
                return;
            }
            case 4: {
                const __m256 r0 = _mm256_add_ps(_mm256_load_ps(src), b);
                const __m256 r1 = _mm256_add_ps(_mm256_load_ps(src + 8), b);
                const __m256 r2 = _mm256_add_ps(_mm256_load_ps(src + 16), b);
                const __m256 r3 = _mm256_add_ps(_mm256_load_ps(src + 24), b);
                const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
                const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
                // Columns u of the four rows, in each 128-bit half.
                const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44), c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
                // c0 now holds columns 0 and 4, c1 holds 1 and 5, c2 holds 2 and 6, c3 holds 3 and
                // 7, so the low halves must be stored before the high ones to keep column order.
                const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44), c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
                _mm256_storeu_ps(dst, _mm256_permute2f128_ps(c0, c1, 0x20));
                _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(c2, c3, 0x20));
                _mm256_storeu_ps(dst + 16, _mm256_permute2f128_ps(c0, c1, 0x31));
                _mm256_storeu_ps(dst + 24, _mm256_permute2f128_ps(c2, c3, 0x31));
                return;
            }
            default:
                store_interleave_8xN(dst, src, bias, s);
        }
    }
};

template class TdcIm2ColLogic<TdcIm2ColAVX2>;

// The create call throws std::bad_alloc when the geometry's counts do not fit in signed 32 bits.
TOVRA_TDC_IM2COL_CREATOR(avx2) {
    return TdcIm2ColLogic<TdcIm2ColAVX2>::create(std::move(instance), nd, kernel, stride, pads, group, out_per_group,
                                                 in_channels);
}

}  // namespace Deconvolution
}  // namespace simd
}  // namespace core
}  // namespace tovra
