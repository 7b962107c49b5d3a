// The AVX-512 tiles of the grouped rows' channel lanes: 16 output channels
// of a group in one vector, so that a tile holds twice the positions of the
// AVX2 tile of two vectors of 8 channels and each broadcast input takes one
// multiply-add of 16 lanes. And the tiles of a strided 1x1 stem read in
// place: two runs of 8 positions in one vector. Groups of 32 output
// channels take two vectors a position.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>

#include "core/simd/im2col_group_rows_avx2.h"
#include "core/simd/im2col_panel_avx512.h"
#include "util/prefetch.h"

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

// As tile, 32 channels a position in two vectors, each broadcast input
// taking two multiply-adds; into to[q * 32].
template <int P>
void wide_tile(float* to, const float* const* base, const int32_t* off, const float* w, int K, const float* bias) {
    __m512 acc[P][2];
    const __m512 b0 = _mm512_loadu_ps(bias), b1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 12
    for (int p = 0; p < P; ++p) {
        acc[p][0] = b0;
        acc[p][1] = b1;
    }
    const float* x[P];
#pragma GCC unroll 12
    for (int p = 0; p < P; ++p) x[p] = base[p];
    for (int k = 0; k < K; ++k, w += 32) {
        const int64_t o = off[k];
        const __m512 w0 = _mm512_loadu_ps(w), w1 = _mm512_loadu_ps(w + 16);
#pragma GCC unroll 12
        for (int p = 0; p < P; ++p) {
            const __m512 v = _mm512_set1_ps(x[p][o]);
            acc[p][0] = _mm512_fmadd_ps(w0, v, acc[p][0]);
            acc[p][1] = _mm512_fmadd_ps(w1, v, acc[p][1]);
        }
    }
#pragma GCC unroll 12
    for (int p = 0; p < P; ++p) {
        _mm512_storeu_ps(to + 32 * p, acc[p][0]);
        _mm512_storeu_ps(to + 32 * p + 16, acc[p][1]);
    }
}

template <int P>
void wide_tiles(float* to, const float* const* base, const int32_t* off, const float* w, int K, const float* bias,
                int count) {
    if constexpr (P > 1) {
        if (count < P) return wide_tiles<P - 1>(to, base, off, w, K, bias, count);
    }
    wide_tile<P>(to, base, off, w, K, bias);
}

// Even tiles of up to kGroupWideLanePositionsAVX512.
void wide_lane_tile_avx512(float* to, const float* const* base, const int32_t* off, const float* w, int K,
                           const float* bias, int count) {
    const int parts = (count + kGroupWideLanePositionsAVX512 - 1) / kGroupWideLanePositionsAVX512;
    for (int q = 0, i = 0; i < parts; ++i) {
        const int n = (count - q + (parts - i) - 1) / (parts - i);
        wide_tiles<kGroupWideLanePositionsAVX512>(to + 32 * q, base + q, off, w, K, bias, n);
        q += n;
    }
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

// M (4 or 8) output channels from c0 of V vectors: each input vector takes
// M multiply-adds, one a broadcast weight.
template <int M, int V>
void row_lane_tile(float* out, int64_t out_channel, const float* window, const int32_t* off, const float* w, int K,
                   const float* bias, const GroupRowLaneVector* vec, int c0, bool clamps, float lower, float upper) {
    __m512 acc[M][V];
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) {
        const __m512 b = _mm512_set1_ps(bias[c0 + m]);
#pragma GCC unroll 6
        for (int v = 0; v < V; ++v) acc[m][v] = b;
    }
    const float* x[V];
#pragma GCC unroll 6
    for (int v = 0; v < V; ++v) x[v] = window + vec[v].at;
    // Channels c0 to c0 + 3 and c0 + 4 to c0 + 7: two tiles of the rows'
    // weights.
    const float* w0 = w + c0 * K;
    const float* w1 = w0 + 4 * K;
    for (int k = 0; k < K; ++k, w0 += 4, w1 += 4) {
        const int64_t o = off[k];
        __m512 in[V];
#pragma GCC unroll 6
        for (int v = 0; v < V; ++v) in[v] = _mm512_loadu_ps(x[v] + o);
#pragma GCC unroll 8
        for (int m = 0; m < M; ++m) {
            const __m512 wv = _mm512_set1_ps(m < 4 ? w0[m] : w1[m - 4]);
#pragma GCC unroll 6
            for (int v = 0; v < V; ++v) acc[m][v] = _mm512_fmadd_ps(wv, in[v], acc[m][v]);
        }
    }
    const __m512 lo = _mm512_set1_ps(lower), hi = _mm512_set1_ps(upper);
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) {
        const intptr_t out_c = reinterpret_cast<intptr_t>(out + (c0 + m) * out_channel);
#pragma GCC unroll 6
        for (int v = 0; v < V; ++v) {
            const __m512 r = clamps ? _mm512_min_ps(_mm512_max_ps(acc[m][v], lo), hi) : acc[m][v];
            // Lane 0's place may lie before the plane; the mask keeps the
            // lanes inside.
            for (int i = 0; i < vec[v].parts; ++i)
                _mm512_mask_storeu_ps(reinterpret_cast<float*>(out_c + intptr_t(vec[v].to[i]) * intptr_t(sizeof(float))),
                                      __mmask16(vec[v].mask[i]), r);
        }
    }
}

// A tile of M channels from c0 by n vectors (1 to V).
template <int M, int V>
void lane_tiles(float* out, int64_t out_channel, const float* window, const int32_t* off, const float* w, int K,
                const float* bias, const GroupRowLaneVector* vectors, int n, int c0, bool clamps, float lower,
                float upper) {
    if constexpr (V > 1) {
        if (n < V)
            return lane_tiles<M, V - 1>(out, out_channel, window, off, w, K, bias, vectors, n, c0, clamps, lower,
                                        upper);
    }
    row_lane_tile<M, V>(out, out_channel, window, off, w, K, bias, vectors, c0, clamps, lower, upper);
}

// Groups of C (16 or 8) channels: threes of vectors, each under every tile
// of 8 channels.
template <int C>
void eight_row_lanes_avx512(float* out, int64_t out_channel, const float* window, const int32_t* off,
                            const float* w, int K, const float* bias, const GroupRowLaneVector* vectors, int count,
                            bool clamps, float lower, float upper) {
    for (int v = 0; v < count;) {
        const int left = count - v;
        const int n = left >= 3 ? 3 : left;
        for (int c0 = 0; c0 < C; c0 += 8)
            lane_tiles<8, 3>(out, out_channel, window, off, w, K, bias, vectors + v, n, c0, clamps, lower, upper);
        v += n;
    }
}

// Groups of 4 channels: fives of vectors, 20 sums for 9 loads a reduction
// index; the last 6 to 9 in two even tiles. Fives against sixes (in the
// network, ResNeXt-50's three 3x3 128 on 56x56 g32, one binary switching
// process by process, us: 8 threads, 8 rounds, 42.5 / 41 / 40.5 -> 38.5
// each; 1 thread, 6 rounds, 291 / 220.5 / 223.5 -> 283.5 / 212.5 / 213.5).
void quarter_row_lanes_avx512(float* out, int64_t out_channel, const float* window, const int32_t* off,
                              const float* w, int K, const float* bias, const GroupRowLaneVector* vectors, int count,
                              bool clamps, float lower, float upper) {
    constexpr int kMost = 5;
    for (int v = 0; v < count;) {
        const int left = count - v;
        const int n = left > kMost && left < 2 * kMost ? (left + 1) / 2 : left < kMost ? left : kMost;
        lane_tiles<4, kMost>(out, out_channel, window, off, w, K, bias, vectors + v, n, 0, clamps, lower, upper);
        v += n;
    }
}

// 16 positions at a time, 16 channels each.
void lane_out_avx512(const float* sums, int step, float* out, int64_t pitch, int positions, bool clamps, float lower,
                     float upper) {
    const __m512 lo = _mm512_set1_ps(lower), hi = _mm512_set1_ps(upper);
    for (int q = 0; q < positions; q += 16) {
        const int valid = positions - q < 16 ? positions - q : 16;
        __m512 r[16];
#pragma GCC unroll 16
        for (int p = 0; p < 16; ++p) r[p] = p < valid ? _mm512_loadu_ps(sums + int64_t(q + p) * step) : _mm512_setzero_ps();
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

// Asks for rows [first_row, first_row + rows) of a plane of in_h rows of
// in_w, those inside it, into L1.
inline __attribute__((always_inline)) void fetch_rows(const float* plane, int in_h, int in_w, int rows, int64_t first_row) {
    for (int r = 0; r < rows; ++r) {
        const int64_t iy = first_row + r;
        if (iy < 0 || iy >= in_h) continue;
        const float* row = plane + iy * in_w;
        for (int i = 0; i < in_w; i += 16) Util::prefetch_t0(row + i);
        Util::prefetch_t0(row + in_w - 1);
    }
}

// Most steps of a window row whose lane masks are worked out once (1 thread,
// kernel bench, medians of 3 in turn, us: RegNetX-400MF's 3x3 s2 400 on
// 14x14 45.6 -> 44.2, 400 on 7x7 41.3 -> 40.8, ResNeXt-50's 3x3 s2 1024 on
// 14x14 168.8 -> 164.8).
constexpr int kHeldMasks = 8;

// Runs copy with step k's lane masks from masks_of(k): held from before the
// copy for rows of up to kHeldMasks steps, as they are the same in every
// row; worked out each step for longer ones.
template <class MasksOf, class Copy>
void with_step_masks(int steps, const MasksOf& masks_of, const Copy& copy) {
    if (steps <= kHeldMasks) {
        decltype(masks_of(0)) held[kHeldMasks];
        for (int k = 0; k < steps; ++k) held[k] = masks_of(k);
        copy([&](int k) { return held[k]; });
    } else {
        copy(masks_of);
    }
}

// 16 floats a step through lane masks, which leave the lanes outside the
// row unread.
void lane_window_avx512(float* to, const float* image, int64_t in_channel, int in_h, int in_w, int channels,
                        int rows, int64_t first_row, int pitch, int64_t plane, int pad_left, bool fetch) {
    const __m512 zero = _mm512_setzero_ps();
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // On the pool the layer before leaves the planes in the other cores'
    // caches: the next channel's rows are asked for while one's are copied.
    const auto fetch_next = [&](int c) __attribute__((always_inline)) {
        if (fetch && c + 1 < channels) fetch_rows(image + (c + 1) * in_channel, in_h, in_w, rows, first_row);
    };
    // Lanes of step k (columns 16 k - pad_left + l) that lie in [0, in_w).
    const auto step_mask = [&](int k) {
        const __m512i col = _mm512_add_epi32(lane, _mm512_set1_epi32(16 * k - pad_left));
        return __mmask16(_mm512_cmpge_epi32_mask(col, _mm512_setzero_si512()) &
                         _mm512_cmplt_epi32_mask(col, _mm512_set1_epi32(in_w)));
    };
    const int steps = (pitch + 15) / 16;
    const auto copy = [&](const auto& mask_of) {
        for (int c = 0; c < channels; ++c) {
            const float* in_c = image + c * in_channel;
            float* to_c = to + c * plane;
            fetch_next(c);
            for (int r = 0; r < rows; ++r) {
                float* row_to = to_c + int64_t(r) * pitch;
                const int64_t iy = first_row + r;
                if (iy < 0 || iy >= in_h) {
                    for (int k = 0; k < steps; ++k) _mm512_storeu_ps(row_to + 16 * k, zero);
                    continue;
                }
                const intptr_t from =
                    reinterpret_cast<intptr_t>(in_c + iy * in_w) - intptr_t(pad_left) * intptr_t(sizeof(float));
                for (int k = 0; k < steps; ++k)
                    _mm512_storeu_ps(row_to + 16 * k,
                                     _mm512_maskz_loadu_ps(mask_of(k), reinterpret_cast<const float*>(from + 64 * k)));
            }
        }
    };
    with_step_masks(steps, step_mask, copy);
}

// Two vectors of 32 input columns split into their even and odd columns;
// the last part of a phase row stored through a mask, so that no row spills
// into a plane written before it.
void lane_phase_window_avx512(float* to, const float* image, int64_t in_channel, int in_h, int in_w, int channels,
                              int rows, int64_t first_row, int pitch, int64_t plane, int pad_left, bool fetch) {
    const __m512 zero = _mm512_setzero_ps();
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512i width = _mm512_set1_epi32(in_w);
    // Step k's lanes: of its loads' columns 32 k - pad_left + l and 16 more
    // those in [0, in_w), and of its stores those in the phase row.
    struct StepMasks {
        __mmask16 lo, hi, keep;
    };
    const auto step_masks = [&](int k) {
        const int i = 16 * k;
        const __m512i col = _mm512_add_epi32(lane, _mm512_set1_epi32(2 * i - pad_left));
        const __m512i col16 = _mm512_add_epi32(col, _mm512_set1_epi32(16));
        return StepMasks{
            __mmask16(_mm512_cmpge_epi32_mask(col, _mm512_setzero_si512()) & _mm512_cmplt_epi32_mask(col, width)),
            __mmask16(_mm512_cmpge_epi32_mask(col16, _mm512_setzero_si512()) & _mm512_cmplt_epi32_mask(col16, width)),
            pitch - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (pitch - i)) - 1)};
    };
    const int steps = (pitch + 15) / 16;
    const auto copy = [&](const auto& masks_of) {
        for (int c = 0; c < channels; ++c) {
            const float* in_c = image + c * in_channel;
            float* to_c = to + 4 * plane * c;
            // On the pool the layer before leaves the planes in the other
            // cores' caches: every channel's rows but the first are asked for
            // into L2 at once, before the first is copied, so that their
            // transfers overlap (kernel bench with the input written by the
            // pool's threads, 8 threads, medians of 5, two rounds, us:
            // ResNeXt-50's 3x3 s2 512 on 28x28 g32 38.3-39.9 -> 33.5-34.1;
            // hot 27.4-28.3 -> 28.7-29.6).
            if (fetch && c == 0)
                for (int d = 1; d < channels; ++d)
                    for (int r = 0; r < rows; ++r) {
                        const int64_t iy = first_row + r;
                        if (iy < 0 || iy >= in_h) continue;
                        const float* row = image + d * in_channel + iy * in_w;
                        for (int i = 0; i < in_w; i += 16)
                            Util::prefetch_t1(row + i);
                        Util::prefetch_t1(row + in_w - 1);
                    }
            for (int r = 0; r < rows; ++r) {
                // Input row first_row + r is row r / 2 of the row phase r % 2.
                float* even_to = to_c + 2 * (r % 2) * plane + int64_t(r / 2) * pitch;
                float* odd_to = even_to + plane;
                const int64_t iy = first_row + r;
                if (iy < 0 || iy >= in_h) {
                    for (int k = 0; k < steps; ++k) {
                        const __mmask16 keep = masks_of(k).keep;
                        _mm512_mask_storeu_ps(even_to + 16 * k, keep, zero);
                        _mm512_mask_storeu_ps(odd_to + 16 * k, keep, zero);
                    }
                    continue;
                }
                const intptr_t row = reinterpret_cast<intptr_t>(in_c + iy * in_w);
                for (int k = 0; k < steps; ++k) {
                    const StepMasks m = masks_of(k);
                    const intptr_t from = row + intptr_t(32 * k - pad_left) * intptr_t(sizeof(float));
                    const __m512 lo = _mm512_maskz_loadu_ps(m.lo, reinterpret_cast<const float*>(from));
                    const __m512 hi = _mm512_maskz_loadu_ps(m.hi, reinterpret_cast<const float*>(from + 64));
                    _mm512_mask_storeu_ps(even_to + 16 * k, m.keep, _mm512_permutex2var_ps(lo, even, hi));
                    _mm512_mask_storeu_ps(odd_to + 16 * k, m.keep, _mm512_permutex2var_ps(lo, odd, hi));
                }
            }
        }
    };
    // Held as the plain window's: a phase row of 15 or 29 places is one or
    // two steps, and its masks took more instructions than its loads and
    // stores (in the network, per-layer medians in turn, us: 1 thread
    // RegNetX-400MF's 3x3 s2 32 on 112x112 207 -> 200, 64 on 56x56 106.5 ->
    // 103, 160 on 28x28 74.5 -> 71, ResNeXt-50's 512 on 28x28 233.5 -> 225;
    // 8 threads even on RegNetX, ResNeXt's 50 -> 47 in 20 rounds).
    with_step_masks(steps, step_masks, copy);
}

// The sums of C channels by H runs of 8 positions, as the AVX2 point sums:
// runs 2v and 2v + 1 share vector v, their even columns taken from the two
// runs' 16 input columns by one permute; an odd last run takes a vector's
// lower half. The inputs kept a reduction index at kept[k][v][16].
template <int C, int H, bool TAKE>
void point_sums(float* sums, float* const* outs, int64_t out_pitch, const float* const* in, int64_t in_pitch,
                float* kept, const float* w, int M, int K, const float* bias, bool clamps, float lower, float upper) {
    constexpr int V = (H + 1) / 2;
    __m512 acc[C][V];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        const __m512 b = bias ? _mm512_set1_ps(bias[c]) : _mm512_setzero_ps();
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[c][v] = b;
    }
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const float* src[H];
#pragma GCC unroll 6
    for (int h = 0; h < H; ++h) src[h] = in[h];
    for (int k = 0; k < K; ++k, w += M, kept += V * 16) {
        __m512 x[V];
        if (TAKE) {
            const int64_t o = k * in_pitch;
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) {
                const __m512 lo = _mm512_loadu_ps(src[2 * v] + o);
                const __m512 hi = 2 * v + 1 < H ? _mm512_loadu_ps(src[2 * v + 1 < H ? 2 * v + 1 : 0] + o) : lo;
                x[v] = _mm512_permutex2var_ps(lo, even, hi);
                _mm512_storeu_ps(kept + v * 16, x[v]);
            }
        } else {
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) x[v] = _mm512_loadu_ps(kept + v * 16);
        }
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512 wv = _mm512_set1_ps(w[c]);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[c][v] = _mm512_fmadd_ps(x[v], wv, acc[c][v]);
        }
    }
    const __m512 lo = _mm512_set1_ps(lower), hi = _mm512_set1_ps(upper);
    // A run after a row's part run starts the next row, inside the 8 floats
    // the part run spills into: it is stored second.
    bool joined[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) joined[v] = !sums && 2 * v + 1 < H && outs[2 * v + 1] == outs[2 * v] + 8;
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            __m512 r = acc[c][v];
            if (clamps) r = _mm512_min_ps(_mm512_max_ps(r, lo), hi);
            const __m256 first = _mm512_castps512_ps256(r);
            const __m256 second = _mm512_extractf32x8_ps(r, 1);
            if (sums) {
                _mm256_store_ps(sums + (2 * v * C + c) * 8, first);
                if (2 * v + 1 < H) _mm256_store_ps(sums + ((2 * v + 1) * C + c) * 8, second);
            } else if (joined[v]) {
                _mm512_storeu_ps(outs[2 * v] + c * out_pitch, r);
            } else {
                _mm256_storeu_ps(outs[2 * v] + c * out_pitch, first);
                if (2 * v + 1 < H) _mm256_storeu_ps(outs[2 * v + 1 < H ? 2 * v + 1 : 0] + c * out_pitch, second);
            }
        }
}

template <int C, int H>
void point_sums_of(float* sums, float* const* outs, int64_t out_pitch, const float* const* in, int64_t in_pitch,
                   float* kept, const float* w, int M, int K, const float* bias, bool clamps, float lower, float upper,
                   bool take) {
    if (take)
        point_sums<C, H, true>(sums, outs, out_pitch, in, in_pitch, kept, w, M, K, bias, clamps, lower, upper);
    else
        point_sums<C, H, false>(sums, outs, out_pitch, in, in_pitch, kept, w, M, K, bias, clamps, lower, upper);
}

using PointSums = void (*)(float*, float* const*, int64_t, const float* const*, int64_t, float*, const float*, int,
                           int, const float*, bool, float, float, bool);

void point_tile_avx512(float* sums, float* const* outs, int64_t out_pitch, const float* const* in, int64_t in_pitch,
                       float* kept, const float* w, int M, int K, const float* bias, bool clamps, float lower,
                       float upper, bool take, int channels, int runs) {
    static const PointSums eights[kGroupPointRuns] = {&point_sums_of<8, 1>, &point_sums_of<8, 2>, &point_sums_of<8, 3>,
                                                      &point_sums_of<8, 4>, &point_sums_of<8, 5>, &point_sums_of<8, 6>};
    static const PointSums fours[kGroupPointRuns] = {&point_sums_of<4, 1>, &point_sums_of<4, 2>, &point_sums_of<4, 3>,
                                                     &point_sums_of<4, 4>, &point_sums_of<4, 5>, &point_sums_of<4, 6>};
    (channels == 8 ? eights : fours)[runs - 1](sums, outs, out_pitch, in, in_pitch, kept, w, M, K, bias, clamps, lower,
                                               upper, take);
}

}  // namespace

GroupLaneTile group_lane_tile_avx512() { return &lane_tile_avx512; }
GroupLaneTile group_wide_lane_tile_avx512() { return &wide_lane_tile_avx512; }
GroupLaneOut group_lane_out_avx512() { return &lane_out_avx512; }
GroupLaneWindow group_lane_window_avx512() { return &lane_window_avx512; }
GroupPointTile group_point_tile_avx512() { return &point_tile_avx512; }
GroupRowLanes group_row_lanes_avx512() { return &eight_row_lanes_avx512<16>; }
GroupRowLanes group_half_row_lanes_avx512() { return &eight_row_lanes_avx512<8>; }
GroupRowLanes group_quarter_row_lanes_avx512() { return &quarter_row_lanes_avx512; }
GroupLaneWindow group_lane_phase_window_avx512() { return &lane_phase_window_avx512; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
