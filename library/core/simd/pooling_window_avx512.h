// AVX-512 pooling window routines: whole output rows of the stride-2 windows
// in blocks of sixteen outputs from 32 (33) columns, border columns through
// lane masks; rows of 9 to 15 outputs as two blocks of eight in one vector.
// Every value is the AVX2 routines' value (the same neutral
// columns, the same rows first, the same fold); the rest of the walk takes
// the AVX2 routines.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/simd/pooling_window_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

struct WindowAVX512 : WindowAVX2 {
    template <bool MAX>
    static __m512 op16(__m512 running, __m512 v) {
        return MAX ? _mm512_max_ps(running, v) : _mm512_add_ps(running, v);
    }
    // Lanes [lo, hi) of sixteen.
    static __mmask16 lanes(int lo, int hi) {
        lo = imax(lo, 0);
        hi = imin(hi, 16);
        if (hi <= lo) return 0;
        return __mmask16(((1u << hi) - 1u) & ~((1u << lo) - 1u));
    }
    // Lanes of m read from p, the others neutral and not read.
    template <bool MAX>
    static __m512 masked16(const float* p, __mmask16 m) {
        return MAX ? _mm512_mask_loadu_ps(_mm512_set1_ps(kPoolingLowest), m, p) : _mm512_maskz_loadu_ps(m, p);
    }
    static __m512 scale16(__m512 v, __m512 f) {
        __m512 p = _mm512_mul_ps(v, f);
        __asm__("" : "+v"(p));
        return p;
    }

    // The columns combined down the rows (a: 0-15, b: 16-31, s: 32) to the
    // sixteen outputs of the block, in strided_fold's order.
    template <bool MAX, int TYPE>
    static __m512 fold16(__m512 a, __m512 b, float s) {
        const __m512i even_at = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512 even = _mm512_permutex2var_ps(a, even_at, b);
        const __m512 odd = _mm512_permutex2var_ps(a, _mm512_add_epi32(even_at, _mm512_set1_epi32(1)), b);
        if (TYPE != PACK8_K3S2) return MAX ? _mm512_max_ps(odd, even) : _mm512_add_ps(even, odd);
        // The even columns one lane on: c(2l + 2), column 32 entering lane 15.
        const __m512i next_at = _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        const __m512 next = _mm512_permutex2var_ps(even, next_at, _mm512_set1_ps(s));
        return op16<MAX>(op16<MAX>(even, odd), next);
    }

    // Sixteen outputs from column col0 of the window rows [r_lo, r_hi)
    // starting at p: columns outside [0, in_w) neutral, the first row taken
    // as it is. KH > 0: r_lo 0, r_hi KH and every column inside.
    template <bool MAX, int TYPE, int KH>
    static void block16(float* dst, const float* p, int64_t pitch, int r_lo, int r_hi, int col0, int in_w,
                        const float* inv, __m512 factor) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        const float neutral = none<MAX>();
        __m512 a = _mm512_set1_ps(neutral), b = a;
        float s = neutral;
        if (KH > 0) {
            a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
            if (K3) s = p[32];
            for (int r = 1; r < KH; ++r) {
                const float* q = p + r * pitch;
                a = op16<MAX>(a, _mm512_loadu_ps(q)), b = op16<MAX>(b, _mm512_loadu_ps(q + 16));
                if (K3) s = op1<MAX>(s, q[32]);
            }
        } else {
            const __mmask16 m0 = lanes(-col0, in_w - col0), m1 = lanes(-col0 - 16, in_w - col0 - 16);
            const bool s_in = K3 && col0 + 32 >= 0 && col0 + 32 < in_w;
            for (int r = r_lo; r < r_hi; ++r) {
                const float* q = p + r * pitch;
                const __m512 x = masked16<MAX>(q, m0), y = masked16<MAX>(q + 16, m1);
                const float z = s_in ? q[32] : neutral;
                if (r == r_lo) {
                    a = x, b = y, s = z;
                } else {
                    a = op16<MAX>(a, x), b = op16<MAX>(b, y), s = op1<MAX>(s, z);
                }
            }
        }
        __m512 v = fold16<MAX, TYPE>(a, b, s);
        if (!MAX) v = scale16(v, KH > 0 ? factor : _mm512_loadu_ps(inv));
        _mm512_storeu_ps(dst, v);
    }

    // Blocks of 16 as block16 folds them, for rows2.
    struct Lanes16 {
        static constexpr int width = 16;
        using V = __m512;
        static V load(const float* p) { return _mm512_loadu_ps(p); }
        static V max(V a, V b) { return op16<true>(a, b); }
        static V fold(V a, V b, float s) { return fold16<true, PACK8_K3S2>(a, b, s); }
        static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    };

    // Rows of 9 to 15 outputs inside the input, KH rows each: the AVX2
    // routine's two blocks of eight (at 0 and at out_w - 8) side by side in
    // the two halves of each vector, every lane folded as that block's lane.
    template <bool MAX, int TYPE, int KH>
    static void pair16(float* dst, const float* p, int64_t pitch, int tail, __m512 factor) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        // Columns 0-15 and 2 tail to 2 tail + 15, combined down the rows.
        __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 2 * tail);
        float s = K3 ? p[2 * tail + 16] : 0.0f;
        for (int r = 1; r < KH; ++r) {
            const float* q = p + r * pitch;
            a = op16<MAX>(a, _mm512_loadu_ps(q)), b = op16<MAX>(b, _mm512_loadu_ps(q + 2 * tail));
            if (K3) s = op1<MAX>(s, q[2 * tail + 16]);
        }
        pair_fold<MAX, TYPE>(dst, a, b, s, tail, factor);
    }

    // pair16's columns combined down the rows (a: 0-15, b: 2 tail to 2 tail
    // + 15, s: 2 tail + 16) folded and stored as its two blocks.
    template <bool MAX, int TYPE>
    static void pair_fold(float* dst, __m512 a, __m512 b, float s, int tail, __m512 factor) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        const __m512i even_at = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512 even = _mm512_permutex2var_ps(a, even_at, b);
        const __m512 odd = _mm512_permutex2var_ps(a, _mm512_add_epi32(even_at, _mm512_set1_epi32(1)), b);
        __m512 v;
        if (!K3) {
            // The AVX2 block's pairwise sums take the odd column first.
            v = MAX ? _mm512_max_ps(odd, even) : _mm512_add_ps(odd, even);
        } else {
            // c(2l + 2): the first block's column 16 is the second's column
            // 16 - 2 tail (its lane is stored over by the second block); the
            // second's column 16 enters lane 15.
            const __m512i next_at = _mm512_setr_epi32(2, 4, 6, 8, 10, 12, 14, 16 + 16 - 2 * tail, 18, 20, 22, 24, 26,
                                                      28, 30, 0);
            const __m512 next = _mm512_mask_blend_ps(__mmask16(0x8000), _mm512_permutex2var_ps(a, next_at, b),
                                                     _mm512_set1_ps(s));
            v = op16<MAX>(op16<MAX>(even, odd), next);
        }
        if (!MAX) v = scale16(v, factor);
        _mm256_storeu_ps(dst, _mm512_castps512_ps256(v));
        _mm256_storeu_ps(dst + tail, _mm512_extractf32x8_ps(v, 1));
    }

    // Two output rows of pair16's 3x3 maxima, from window rows 0-2 and 2-4
    // at p: its values for each, their shared row read once.
    static void pair16_rows2(float* dst0, float* dst1, const float* p, int64_t pitch, int tail) {
        constexpr bool MAX = true;
        const int o = 2 * tail;
        __m512 a0 = _mm512_loadu_ps(p), b0 = _mm512_loadu_ps(p + o);
        float s0 = p[o + 16];
        const float* q = p + pitch;
        a0 = op16<MAX>(a0, _mm512_loadu_ps(q)), b0 = op16<MAX>(b0, _mm512_loadu_ps(q + o));
        s0 = op1<MAX>(s0, q[o + 16]);
        q += pitch;
        __m512 a1 = _mm512_loadu_ps(q), b1 = _mm512_loadu_ps(q + o);
        float s1 = q[o + 16];
        a0 = op16<MAX>(a0, a1), b0 = op16<MAX>(b0, b1), s0 = op1<MAX>(s0, s1);
        for (int r = 0; r < 2; ++r) {
            q += pitch;
            a1 = op16<MAX>(a1, _mm512_loadu_ps(q)), b1 = op16<MAX>(b1, _mm512_loadu_ps(q + o));
            s1 = op1<MAX>(s1, q[o + 16]);
        }
        const __m512 none16 = _mm512_setzero_ps();
        pair_fold<MAX, PACK8_K3S2>(dst0, a0, b0, s0, tail, none16);
        pair_fold<MAX, PACK8_K3S2>(dst1, a1, b1, s1, tail, none16);
    }

    // Whole output rows of windows 2 or 3 wide at stride 2, as the AVX2
    // routine takes them (its arguments, the same values): blocks of sixteen
    // outputs, a short last block of a row going again over outputs of the
    // block before it.
    template <bool MAX, int TYPE>
    static void strided_span(float* dst, int64_t dst_row, int rows, int out_w, const float* plane, int64_t pitch,
                             const unsigned char* mask, const float* inv, int64_t inv_step, int kh, int in_h, int in_w,
                             int row0, int row_step, int pad_left, float factor, int64_t fetch_at,
                             int64_t fetch_floats, int64_t ahead, bool pair_rows) {
        // Rows of fewer than sixteen outputs: one masked block a row lost to
        // the AVX2 blocks (256 planes of 13 outputs from 27 columns, 26 -> 37
        // us); their two blocks side by side in one vector gained (1 thread,
        // in the network, SqueezeNet's 256 on 27x27 27.5 -> 23 us,
        // DenseNet's transition2 31.5 -> 20). Other rows take the AVX2
        // blocks.
        const int tail = out_w - 8;
        constexpr int reach = TYPE == PACK8_K3S2 ? 33 : 32;
        if (out_w < 16) {
            // Two blocks of eight a row in one vector where both lie inside.
            const bool pairs = out_w > 8 && pad_left == 0 && 2 * tail + reach - 16 <= in_w &&
                               (kh == 2 || kh == 3);
            if (!pairs)
                return WindowAVX2::strided_span<MAX, TYPE>(dst, dst_row, rows, out_w, plane, pitch, mask, inv,
                                                           inv_step, kh, in_h, in_w, row0, row_step, pad_left,
                                                           factor, fetch_at, fetch_floats, ahead);
            const __m512 f = _mm512_set1_ps(factor);
            // Two rows of 3x3 maxima share a row: on one thread, together.
            const bool two = MAX && pair_rows && TYPE == PACK8_K3S2 && kh == 3 && row_step == 2;
            for (int j = 0; j < rows; ++j, dst += dst_row, row0 += row_step, fetch_at += row_step * pitch) {
                if (two && j + 1 < rows && row0 >= 0 && row0 + 5 <= in_h) {
                    prefetch_span_ahead(plane, fetch_at, 2 * fetch_floats, ahead * int64_t(sizeof(float)));
                    pair16_rows2(dst, dst + dst_row, plane + int64_t(row0) * pitch, pitch, tail);
                    ++j, dst += dst_row, row0 += row_step, fetch_at += row_step * pitch;
                    continue;
                }
                if (row0 < 0 || row0 + kh > in_h) {
                    WindowAVX2::strided_span<MAX, TYPE>(dst, dst_row, 1, out_w, plane, pitch, mask,
                                                        MAX ? nullptr : inv + j * inv_step, inv_step, kh, in_h, in_w,
                                                        row0, row_step, pad_left, factor, fetch_at, fetch_floats,
                                                        ahead);
                    continue;
                }
                prefetch_span_ahead(plane, fetch_at, fetch_floats, ahead * int64_t(sizeof(float)));
                const float* p = plane + int64_t(row0) * pitch;
                if (kh == 3)
                    pair16<MAX, TYPE, 3>(dst, p, pitch, tail, f);
                else
                    pair16<MAX, TYPE, 2>(dst, p, pitch, tail, f);
            }
            return;
        }
        const __m512 f = _mm512_set1_ps(factor);
        // Two rows of 3x3 maxima inside the input share a row: on one
        // thread, over rows of at most kPoolingPairColumns, taken together
        // block by block.
        const bool two =
            MAX && pair_rows && TYPE == PACK8_K3S2 && kh == 3 && row_step == 2 && in_w <= kPoolingPairColumns;
        for (int j = 0; j < rows; ++j, dst += dst_row, row0 += row_step, fetch_at += row_step * pitch) {
            prefetch_span_ahead(plane, fetch_at, fetch_floats, ahead * int64_t(sizeof(float)));
            if (two && j + 1 < rows && row0 >= 0 && row0 + 5 <= in_h) {
                const float* p = plane + int64_t(row0) * pitch;
                const int half = 16 * ((out_w + 31) / 32);
                for (int x = 0; x < out_w; x += 16) {
                    // The second row's fetch halfway along the first's.
                    if (x == half || (x == 0 && half >= out_w))
                        prefetch_span_ahead(plane, fetch_at + row_step * pitch, fetch_floats,
                                            ahead * int64_t(sizeof(float)));
                    const int at = imin(x, out_w - 16);
                    const int col0 = 2 * at - pad_left;
                    if (col0 >= 0 && col0 + reach <= in_w) {
                        rows2<Lanes16>(dst + at, dst + dst_row + at, p + col0, pitch);
                    } else {
                        block16<MAX, TYPE, 0>(dst + at, p + col0, pitch, 0, 3, col0, in_w, nullptr, f);
                        block16<MAX, TYPE, 0>(dst + dst_row + at, p + 2 * pitch + col0, pitch, 0, 3, col0, in_w,
                                              nullptr, f);
                    }
                }
                ++j, dst += dst_row, row0 += row_step, fetch_at += row_step * pitch;
                continue;
            }
            const float* inv_j = MAX ? nullptr : inv + j * inv_step;
            const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
            const bool rows_in = r_lo == 0 && r_hi == kh && kh >= 1 && kh <= 3;
            for (int x = 0; x < out_w; x += 16) {
                const int at = imin(x, out_w - 16);
                const int col0 = 2 * at - pad_left;
                const float* p = plane + int64_t(row0) * pitch + col0;
                float* d = dst + at;
                const float* i = MAX ? nullptr : inv_j + at;
                if (rows_in && col0 >= 0 && col0 + reach <= in_w) {
                    if (kh == 3)
                        block16<MAX, TYPE, 3>(d, p, pitch, 0, 3, col0, in_w, i, f);
                    else if (kh == 2)
                        block16<MAX, TYPE, 2>(d, p, pitch, 0, 2, col0, in_w, i, f);
                    else
                        block16<MAX, TYPE, 1>(d, p, pitch, 0, 1, col0, in_w, i, f);
                } else {
                    block16<MAX, TYPE, 0>(d, p, pitch, r_lo, r_hi, col0, in_w, i, f);
                }
            }
        }
    }
};

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
