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
        // A vector whose lanes all go out in one run is stored whole.
        if (vec[v].parts == 1 && vec[v].mask[0] == 0xffu) {
            const intptr_t at = out_c0 + intptr_t(vec[v].to[0]) * intptr_t(sizeof(float));
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m) _mm256_storeu_ps(reinterpret_cast<float*>(at + m * pitch), acc[m][v]);
            continue;
        }
        // Lane 0's place may lie before the plane; the mask keeps the lanes
        // inside.
        for (int i = 0; i < vec[v].parts; ++i) {
            const __m256i keep = lane_bits(int(vec[v].mask[i]));
            const intptr_t at = out_c0 + intptr_t(vec[v].to[i]) * intptr_t(sizeof(float));
#pragma GCC unroll 4
            for (int m = 0; m < M; ++m) _mm256_maskstore_ps(reinterpret_cast<float*>(at + m * pitch), keep, acc[m][v]);
        }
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

}  // namespace

GroupRowLanes group_row_lanes_avx2() { return &row_lanes_avx2<16>; }
GroupRowLanes group_wide_row_lanes_avx2() { return &row_lanes_avx2<32>; }

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
