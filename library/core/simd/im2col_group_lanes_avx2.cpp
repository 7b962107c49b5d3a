// The AVX2 tiles of the grouped rows' positions in the lanes: 8 places of a
// band's flat window rows a vector, tiles of 4 output channels by 3 vectors
// (12 sums, 3 loads and 4 broadcast weights a reduction index), so that the
// 16 (or 32) channels of a group take four (eight) tiles over the same
// vectors, read from L1.
#include <immintrin.h>

#include <cstdint>

#include "core/simd/im2col_group_rows_avx2.h"
#include "core/simd/im2col_panel_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// 4 output channels from c0 of V vectors, weights [C / 4][K][4].
template <int C, int V>
void row_lane_tile(float* out, int64_t out_channel, const float* window, const int32_t* off, const float* w, int K,
                   const float* bias, const GroupRowLaneVector* vec, int c0, bool clamps, float lower, float upper) {
    constexpr int M = 4;
    __m256 acc[M][V];
#pragma GCC unroll 4
    for (int m = 0; m < M; ++m) {
        const __m256 b = _mm256_broadcast_ss(bias + c0 + m);
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) acc[m][v] = b;
    }
    const float* x[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) x[v] = window + vec[v].at;
    w += c0 * K;
    for (int k = 0; k < K; ++k, w += M) {
        const int64_t o = off[k];
        __m256 in[V];
#pragma GCC unroll 3
        for (int v = 0; v < V; ++v) in[v] = _mm256_loadu_ps(x[v] + o);
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m) {
            const __m256 wv = _mm256_broadcast_ss(w + m);
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[m][v] = _mm256_fmadd_ps(wv, in[v], acc[m][v]);
        }
    }
    if (clamps) {
        const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[m][v] = _mm256_min_ps(_mm256_max_ps(acc[m][v], lo), hi);
    }
    const intptr_t out_c0 = reinterpret_cast<intptr_t>(out + c0 * out_channel);
    const intptr_t pitch = intptr_t(out_channel) * intptr_t(sizeof(float));
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) {
        const GroupRowLaneVector& q = vec[v];
        if (q.outputs == 0) continue;
        // The output lanes packed from lane 0, where a row end lies between
        // them.
        if (q.moved) {
            const __m256i take = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.take));
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m) acc[m][v] = _mm256_permutevar8x32_ps(acc[m][v], take);
        }
        const intptr_t at = out_c0 + intptr_t(q.first) * intptr_t(sizeof(float));
        if (q.whole) {
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m) _mm256_storeu_ps(reinterpret_cast<float*>(at + m * pitch), acc[m][v]);
            continue;
        }
        const __m256i keep = lanes8(q.outputs);
#pragma GCC unroll 4
        for (int m = 0; m < M; ++m) _mm256_maskstore_ps(reinterpret_cast<float*>(at + m * pitch), keep, acc[m][v]);
    }
}

// Threes of vectors, each under the channel tiles in turn; four left go as
// two twos, as a tile of one vector's 4 sums waits on its multiply-adds (in
// the network, 8 threads, per-layer medians of 6-8 rounds in turn, us:
// ResNeXt-50's 3x3 s2 1024 on 14x14 g32, 7 vectors a group, 81.5 -> 76.5;
// RegNetX-400MF's six 160 on 14x14 g10, 28 vectors a band, 1 thread
// 97.5-99 -> 95-97 each, 8 threads 25-26 -> 25).
template <int C>
void row_lanes_avx2(float* out, int64_t out_channel, const float* window, const int32_t* off, const float* w, int K,
                    const float* bias, const GroupRowLaneVector* vectors, int count, bool clamps, float lower,
                    float upper) {
    for (int v = 0; v < count;) {
        const int left = count - v;
        const int n = left == 4 ? 2 : left >= 3 ? 3 : left;
        for (int c0 = 0; c0 < C; c0 += 4) {
            if (n == 3)
                row_lane_tile<C, 3>(out, out_channel, window, off, w, K, bias, vectors + v, c0, clamps, lower, upper);
            else if (n == 2)
                row_lane_tile<C, 2>(out, out_channel, window, off, w, K, bias, vectors + v, c0, clamps, lower, upper);
            else
                row_lane_tile<C, 1>(out, out_channel, window, off, w, K, bias, vectors + v, c0, clamps, lower, upper);
        }
        v += n;
    }
}

// The 32 channels of a group by P positions, four vectors of 8 channels a
// position: each broadcast input takes four multiply-adds. Sums from the
// bias over the K indices in ascending order, into to[q * 32].
template <int P>
void wide_tile(float* to, const float* const* base, const int32_t* off, const float* w, int K, const float* bias) {
    constexpr int V = 4;
    __m256 acc[P][V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        const __m256 b = _mm256_loadu_ps(bias + 8 * v);
#pragma GCC unroll 3
        for (int p = 0; p < P; ++p) acc[p][v] = b;
    }
    const float* x[P];
#pragma GCC unroll 3
    for (int p = 0; p < P; ++p) x[p] = base[p];
    for (int k = 0; k < K; ++k, w += 8 * V) {
        const int64_t o = off[k];
        __m256 in[P];
#pragma GCC unroll 3
        for (int p = 0; p < P; ++p) in[p] = _mm256_broadcast_ss(x[p] + o);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __m256 wv = _mm256_loadu_ps(w + 8 * v);
#pragma GCC unroll 3
            for (int p = 0; p < P; ++p) acc[p][v] = _mm256_fmadd_ps(wv, in[p], acc[p][v]);
        }
    }
#pragma GCC unroll 3
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) _mm256_storeu_ps(to + 32 * p + 8 * v, acc[p][v]);
}

// Even tiles of up to 3 positions (12 sums).
void wide_lane_tile_avx2(float* to, const float* const* base, const int32_t* off, const float* w, int K,
                         const float* bias, int count) {
    const int parts = (count + 2) / 3;
    for (int q = 0, i = 0; i < parts; ++i) {
        const int n = (count - q + (parts - i) - 1) / (parts - i);
        if (n == 3)
            wide_tile<3>(to + 32 * q, base + q, off, w, K, bias);
        else if (n == 2)
            wide_tile<2>(to + 32 * q, base + q, off, w, K, bias);
        else
            wide_tile<1>(to + 32 * q, base + q, off, w, K, bias);
        q += n;
    }
}

}  // namespace

GroupLaneTile group_wide_lane_tile_avx2() { return &wide_lane_tile_avx2; }
GroupRowLanes group_row_lanes_avx2() { return &row_lanes_avx2<16>; }
GroupRowLanes group_wide_row_lanes_avx2() { return &row_lanes_avx2<32>; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
