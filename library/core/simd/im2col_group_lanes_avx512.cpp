// The AVX-512 tiles of the grouped rows' channel lanes: 16 output channels
// of a group in one vector, so that a tile holds twice the positions of the
// AVX2 tile of two vectors of 8 channels and each broadcast input takes one
// multiply-add of 16 lanes.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>

#include "core/simd/im2col_group_rows_avx2.h"
#include "core/simd/im2col_panel_avx512.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// Sums from the bias over K indices in ascending order, as the AVX2 tile.
template <int P>
void tile(float* to, const float* const* base, const int32_t* off, const float* w, int K, const float* bias) {
    __m512 acc[P];
    const __m512 b = _mm512_loadu_ps(bias);
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) acc[p] = b;
    const float* x[P];
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) x[p] = base[p];
    for (int k = 0; k < K; ++k, w += 16) {
        const int64_t o = off[k];
        const __m512 wv = _mm512_loadu_ps(w);
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p) acc[p] = _mm512_fmadd_ps(wv, _mm512_set1_ps(x[p][o]), acc[p]);
    }
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(to + 16 * p, acc[p]);
}

template <int P>
void tiles(float* to, const float* const* base, const int32_t* off, const float* w, int K, const float* bias,
           int count) {
    if constexpr (P > 1) {
        if (count < P) return tiles<P - 1>(to, base, off, w, K, bias, count);
    }
    tile<P>(to, base, off, w, K, bias);
}

// As tile, position p's input at row + S p: one address a reduction index,
// so that the tile holds more sums than there are address registers.
template <int P, int S>
void row_tile(float* to, const float* row, const int32_t* off, const float* w, int K, const float* bias) {
    __m512 acc[P];
    const __m512 b = _mm512_loadu_ps(bias);
#pragma GCC unroll 32
    for (int p = 0; p < P; ++p) acc[p] = b;
    for (int k = 0; k < K; ++k, w += 16) {
        const float* x = row + off[k];
        const __m512 wv = _mm512_loadu_ps(w);
#pragma GCC unroll 32
        for (int p = 0; p < P; ++p) acc[p] = _mm512_fmadd_ps(wv, _mm512_set1_ps(x[S * p]), acc[p]);
    }
#pragma GCC unroll 32
    for (int p = 0; p < P; ++p) _mm512_storeu_ps(to + 16 * p, acc[p]);
}

template <int P, int S>
void row_tiles(float* to, const float* row, const int32_t* off, const float* w, int K, const float* bias,
               int count) {
    if constexpr (P > 1) {
        if (count < P) return row_tiles<P - 1, S>(to, row, off, w, K, bias, count);
    }
    row_tile<P, S>(to, row, off, w, K, bias);
}

// Positions one or two columns apart take the row tiles; others go in even
// tiles of up to kGroupLanePositionsAVX512.
void lane_tile_avx512(float* to, const float* const* base, const int32_t* off, const float* w, int K,
                      const float* bias, int count) {
    if (count > 1) {
        const std::ptrdiff_t step = base[1] - base[0];
        bool row = step == 1 || step == 2;
        for (int q = 2; q < count && row; ++q) row = base[q] - base[q - 1] == step;
        if (row) {
            if (step == 1) return row_tiles<kGroupLaneRowPositionsAVX512, 1>(to, base[0], off, w, K, bias, count);
            return row_tiles<kGroupLaneRowPositionsAVX512, 2>(to, base[0], off, w, K, bias, count);
        }
    }
    const int parts = (count + kGroupLanePositionsAVX512 - 1) / kGroupLanePositionsAVX512;
    for (int q = 0, i = 0; i < parts; ++i) {
        const int n = (count - q + (parts - i) - 1) / (parts - i);
        tiles<kGroupLanePositionsAVX512>(to + 16 * q, base + q, off, w, K, bias, n);
        q += n;
    }
}

// 16 positions at a time, 16 channels each.
void lane_out_avx512(const float* sums, float* out, int64_t pitch, int positions, bool clamps, float lower,
                     float upper) {
    const __m512 lo = _mm512_set1_ps(lower), hi = _mm512_set1_ps(upper);
    for (int q = 0; q < positions; q += 16) {
        const int valid = positions - q < 16 ? positions - q : 16;
        __m512 r[16];
#pragma GCC unroll 16
        for (int p = 0; p < 16; ++p) r[p] = p < valid ? _mm512_loadu_ps(sums + (q + p) * 16) : _mm512_setzero_ps();
        transpose16(r);
        const __mmask16 m = __mmask16((1u << valid) - 1);
#pragma GCC unroll 16
        for (int c = 0; c < 16; ++c) {
            const __m512 v = clamps ? _mm512_min_ps(_mm512_max_ps(r[c], lo), hi) : r[c];
            if (valid == 16)
                _mm512_storeu_ps(out + c * pitch + q, v);
            else
                _mm512_mask_storeu_ps(out + c * pitch + q, m, v);
        }
    }
}

}  // namespace

GroupLaneTile group_lane_tile_avx512() { return &lane_tile_avx512; }
GroupLaneOut group_lane_out_avx512() { return &lane_out_avx512; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
