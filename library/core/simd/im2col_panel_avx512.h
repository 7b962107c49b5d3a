// The register tile and the gather tables of the AVX-512 panel products,
// shared by the im2col and Winograd members. Included only by files built
// with AVX-512 flags.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <climits>

#include "core/simd/output_tiles.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
namespace {

constexpr int kRows = 12;  // output channels of a register tile
constexpr int kCols = 32;  // positions of a panel
constexpr int kPointLanes = 48;  // output channels of a points-form tile
constexpr int kLaneChannels = 64;  // output channels of a lanes-form unit
// Most tiles of a grid the Winograd form takes with the channels in the lanes.
constexpr int kWinoLaneTiles = 16;
// Sums of one group of four channel tiles over such a grid, [element][tile][48].
constexpr int kWinoGroupSums = 16 * kWinoLaneTiles * kPointLanes;

inline __mmask16 lanes(int n) {
    return n >= 16 ? __mmask16(0xffff) : n <= 0 ? __mmask16(0) : __mmask16((1u << n) - 1u);
}

// The chained Add and clamp at element e of the output, lanes k, as the chain
// computes them: s = y + skip (skip + y with the skip first) after the full
// sum and bias, then its clamp; y itself where the output is kept.
inline void put_residual(const OutputResidual& res, float* out, int64_t e, __mmask16 k, __m512 y, __m512 lower,
                         __m512 upper) {
    const __m512 skip = _mm512_maskz_loadu_ps(k, res.skip + e);
    const __m512 s = res.skip_first ? _mm512_add_ps(skip, y) : _mm512_add_ps(y, skip);
    if (res.own) _mm512_mask_storeu_ps(out + e, k, y);
    if (res.sums) _mm512_mask_storeu_ps(res.sums + e, k, s);
    if (res.clamped) _mm512_mask_storeu_ps(res.clamped + e, k, _mm512_min_ps(_mm512_max_ps(s, lower), upper));
}

// The window elements a panel's products take: of the `taps` elements of
// each input channel, those in [lo, hi), index k of a block being element
// (tap + k) % taps; the elements before and after read pads alone. With
// taps 0, every index.
struct TapSpan {
    int taps = 0, tap = 0, lo = 0, hi = 0;
};

// Reduction indices ahead of a step that the products fetch its weights
// for: where they stream from beyond L2, 32 ahead (1.5 KiB) left steps
// waiting (the same build with either in turn, per-layer medians, sums of
// the convolutions, us: 1 thread Inception-v3 61044.5 -> 60512.5, its 1x3
// and 3x1 on 8x8 5-8% each, ResNet-50 41448.5 -> 40994.5, ResNet-18
// 15866.5 -> 15581.5, ResNeXt-50 52595 -> 52244.5; 8 threads Inception-v3
// 12020 -> 11822, ResNet-50 11708 -> 11531).
constexpr int kWeightsAhead = 64;

// The sums of one register tile, c[v][r][16], plus b[k][16 v ...] * a[k][r]
// over k in [0, kc) (those of the span's elements), in ascending k, for rows
// r < R (a keeps kRows values per k), from 0 instead where `zero` is set.
// The sums live in registers for the whole block. With kRowsOut, c holds the
// sums in rows `pitch` apart instead, lanes of m0 then m1 (the output rows
// between the blocks of a reduction).
template <int V, int R = kRows, bool kRowsOut = false>
inline void product(float* c, const float* a, const float* b, int64_t ldb, int kc, __mmask16 m0, __mmask16 m1,
                    bool zero = false, TapSpan s = TapSpan(), int64_t pitch = 0) {
    __m512 acc[R][V];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v)
            acc[r][v] = zero       ? _mm512_setzero_ps()
                        : kRowsOut ? _mm512_maskz_loadu_ps(v ? m1 : m0, c + r * pitch + 16 * v)
                                   : _mm512_load_ps(c + 16 * (kRows * v + r));
    const auto step = [&](const float* ak, const float* bk) __attribute__((always_inline)) {
        Util::prefetch_t0(ak + kRows * kWeightsAhead);
        const __m512 b0 = _mm512_maskz_loadu_ps(m0, bk);
        const __m512 b1 = V == 2 ? _mm512_maskz_loadu_ps(m1, bk + 16) : b0;
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512 w = _mm512_set1_ps(ak[r]);
            acc[r][0] = _mm512_fmadd_ps(b0, w, acc[r][0]);
            if (V == 2) acc[r][V - 1] = _mm512_fmadd_ps(b1, w, acc[r][V - 1]);
        }
    };
    if (s.taps == 0) {
        for (int k = 0; k < kc; ++k, a += kRows, b += ldb) step(a, b);
    } else {
        for (int k = 0, t = s.tap; k < kc;) {
            if (t < s.lo) {
                k += s.lo - t;
                t = s.lo;
            } else if (t >= s.hi) {
                k += s.taps - t;
                t = 0;
            } else {
                for (const int end = std::min(kc, k + (s.hi - t)); k < end; ++k) step(a + k * kRows, b + k * ldb);
                t = s.hi;
            }
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) {
            if (kRowsOut)
                _mm512_mask_storeu_ps(c + r * pitch + 16 * v, v ? m1 : m0, acc[r][v]);
            else
                _mm512_store_ps(c + 16 * (kRows * v + r), acc[r][v]);
        }
}

// A middle block's product of a tile of `rows` channels straight on its
// output rows, `pitch` apart: tiles of 4, 8 or 12 rows; false for others,
// whose register tile would reach past their rows.
inline bool product_on_rows(int halves, int rows, float* o, int64_t pitch, const float* a, const float* b,
                            int64_t ldb, int kc, __mmask16 m0, __mmask16 m1, TapSpan s) {
    if (rows != 4 && rows != 8 && rows != kRows) return false;
    if (halves == 2) {
        if (rows == 4) product<2, 4, true>(o, a, b, ldb, kc, m0, m1, false, s, pitch);
        else if (rows == 8) product<2, 8, true>(o, a, b, ldb, kc, m0, m1, false, s, pitch);
        else product<2, kRows, true>(o, a, b, ldb, kc, m0, m1, false, s, pitch);
    } else {
        if (rows == 4) product<1, 4, true>(o, a, b, ldb, kc, m0, m1, false, s, pitch);
        else if (rows == 8) product<1, 8, true>(o, a, b, ldb, kc, m0, m1, false, s, pitch);
        else product<1, kRows, true>(o, a, b, ldb, kc, m0, m1, false, s, pitch);
    }
    return true;
}

// The sums of a register tile over a whole reduction, as product's, from
// bias[r] (0 where null) straight into its output rows, `pitch` apart: rows
// r < `rows` go out (the bias and weights of a partial tile hold zeros past
// its rows).
template <int V, int R>
inline void bias_product(float* c, const float* bias, int rows, const float* a, const float* b, int64_t ldb, int kc,
                         __mmask16 m0, __mmask16 m1, TapSpan s, int64_t pitch) {
    __m512 acc[R][V];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) acc[r][v] = bias ? _mm512_set1_ps(bias[r]) : _mm512_setzero_ps();
    const auto step = [&](const float* ak, const float* bk) __attribute__((always_inline)) {
        Util::prefetch_t0(ak + kRows * kWeightsAhead);
        const __m512 b0 = _mm512_maskz_loadu_ps(m0, bk);
        const __m512 b1 = V == 2 ? _mm512_maskz_loadu_ps(m1, bk + 16) : b0;
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            const __m512 w = _mm512_set1_ps(ak[r]);
            acc[r][0] = _mm512_fmadd_ps(b0, w, acc[r][0]);
            if (V == 2) acc[r][V - 1] = _mm512_fmadd_ps(b1, w, acc[r][V - 1]);
        }
    };
    if (s.taps == 0) {
        for (int k = 0; k < kc; ++k, a += kRows, b += ldb) step(a, b);
    } else {
        for (int k = 0, t = s.tap; k < kc;) {
            if (t < s.lo) {
                k += s.lo - t;
                t = s.lo;
            } else if (t >= s.hi) {
                k += s.taps - t;
                t = 0;
            } else {
                for (const int end = std::min(kc, k + (s.hi - t)); k < end; ++k) step(a + k * kRows, b + k * ldb);
                t = s.hi;
            }
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        if (r >= rows) break;
#pragma GCC unroll 2
        for (int v = 0; v < V; ++v) _mm512_mask_storeu_ps(c + r * pitch + 16 * v, v ? m1 : m0, acc[r][v]);
    }
}

// Its tiles of `rows` channels, out of line, apart from the other forms'
// code.
inline __attribute__((noinline)) void product_from_bias(int halves, int rows, float* o, int64_t pitch,
                                                        const float* bias, const float* a, const float* b,
                                                        int64_t ldb, int kc, __mmask16 m0, __mmask16 m1, TapSpan s) {
    if (halves == 2) {
        if (rows <= 4) return bias_product<2, 4>(o, bias, rows, a, b, ldb, kc, m0, m1, s, pitch);
        if (rows <= 8) return bias_product<2, 8>(o, bias, rows, a, b, ldb, kc, m0, m1, s, pitch);
        return bias_product<2, kRows>(o, bias, rows, a, b, ldb, kc, m0, m1, s, pitch);
    }
    if (rows <= 4) return bias_product<1, 4>(o, bias, rows, a, b, ldb, kc, m0, m1, s, pitch);
    if (rows <= 8) return bias_product<1, 8>(o, bias, rows, a, b, ldb, kc, m0, m1, s, pitch);
    bias_product<1, kRows>(o, bias, rows, a, b, ldb, kc, m0, m1, s, pitch);
}

// The product of a tile of `rows` channels: a last, partial tile of a
// group computes 4 or 8 rows instead of 12.
inline void product_rows(int halves, int rows, float* c, const float* a, const float* b, int64_t ldb, int kc,
                         __mmask16 m0, __mmask16 m1, bool zero = false, TapSpan s = TapSpan()) {
    if (halves == 2) {
        if (rows <= 4) return product<2, 4>(c, a, b, ldb, kc, m0, m1, zero, s);
        if (rows <= 8) return product<2, 8>(c, a, b, ldb, kc, m0, m1, zero, s);
        return product<2>(c, a, b, ldb, kc, m0, m1, zero, s);
    }
    if (rows <= 4) return product<1, 4>(c, a, b, ldb, kc, m0, m1, zero, s);
    if (rows <= 8) return product<1, 8>(c, a, b, ldb, kc, m0, m1, zero, s);
    product<1>(c, a, b, ldb, kc, m0, m1, zero, s);
}

// r[i][0..15] of 16 rows into columns: r[j] then holds element j of every row.
inline void transpose16(__m512 r[16]) {
    __m512 t[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // Lane k of r[4 i + j] then holds rows 4 i to 4 i + 3 of column 4 k + j.
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        r[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512 a = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x44), b = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xEE);
        const __m512 c = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x44);
        const __m512 d = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xEE);
        t[j] = _mm512_shuffle_f32x4(a, c, 0x88);
        t[4 + j] = _mm512_shuffle_f32x4(a, c, 0xDD);
        t[8 + j] = _mm512_shuffle_f32x4(b, d, 0x88);
        t[12 + j] = _mm512_shuffle_f32x4(b, d, 0xDD);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = t[j];
}

// 16 floats of base at the offsets idx where mask has a bit, 0 elsewhere.
inline __m512 gather16(const float* base, const int32_t* idx, int32_t mask) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), __mmask16(mask), _mm512_load_si512(idx), base, 4);
}

// A window over a plane: window element t = (ky, kx) of the window at
// grid position q (row-major over a grid of grid_w columns) reads
// (oy * stride_h - pad_top + ky * dilation_h, ox * stride_w - pad_left + kx *
// dilation_w).
struct Window {
    int kernel_h, kernel_w, stride_h, stride_w, pad_top, pad_left, dilation_h, dilation_w;
};

// For the valid grid positions p0 ... p0 + valid - 1 and every window
// element t: taps[t * 32 + j] the element's plane offset (0 where it lies
// outside the plane or wide_plane is set), taps[elements * 32 + 2 t + h] the
// lane mask of positions 16 h ... 16 h + 15 that lie inside.
inline void build_taps(int32_t* taps, const Window& w, int64_t p0, int valid, int grid_w, int plane_h, int plane_w,
                       bool wide_plane) {
    const int elements = w.kernel_h * w.kernel_w;
    int32_t* masks = taps + elements * kCols;
    // The window's first row and column at each position; far outside the
    // plane past the valid ones.
    alignas(64) int32_t y0[kCols], x0[kCols];
    int oy = int(p0 / grid_w), ox = int(p0 % grid_w);
    for (int j = 0; j < kCols; ++j) {
        if (j >= valid) {
            y0[j] = x0[j] = INT32_MIN / 4;
            continue;
        }
        y0[j] = oy * w.stride_h - w.pad_top;
        x0[j] = ox * w.stride_w - w.pad_left;
        if (++ox == grid_w) {
            ox = 0;
            ++oy;
        }
    }
    const __m512i zero = _mm512_setzero_si512(), height = _mm512_set1_epi32(plane_h);
    const __m512i width = _mm512_set1_epi32(plane_w);
    for (int h = 0; h < 2; ++h) {
        const __m512i y = _mm512_load_si512(y0 + 16 * h), x = _mm512_load_si512(x0 + 16 * h);
        int t = 0;
        for (int ky = 0; ky < w.kernel_h; ++ky) {
            const __m512i row = _mm512_add_epi32(y, _mm512_set1_epi32(ky * w.dilation_h));
            const __mmask16 row_inside = _mm512_cmpge_epi32_mask(row, zero) & _mm512_cmplt_epi32_mask(row, height);
            const __m512i row_offset = _mm512_mullo_epi32(row, width);
            for (int kx = 0; kx < w.kernel_w; ++kx, ++t) {
                const __m512i col = _mm512_add_epi32(x, _mm512_set1_epi32(kx * w.dilation_w));
                const __mmask16 inside =
                    row_inside & _mm512_cmpge_epi32_mask(col, zero) & _mm512_cmplt_epi32_mask(col, width);
                const __mmask16 offsets = wide_plane ? __mmask16(0) : inside;
                _mm512_store_si512(taps + t * kCols + 16 * h,
                                   _mm512_maskz_add_epi32(offsets, row_offset, col));
                masks[2 * t + h] = int32_t(inside);
            }
        }
    }
}

}  // namespace
}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
