// The 4-position step of the AVX2 and AVX-512 pointwise members over up to
// four groups of output channels at once: 4 rows of 4 positions a group, one
// 128-bit chain a row, so up to 16 independent chains where one group alone
// leaves the fused multiply-adds waiting on 4; and their one-position step.
// Every sum keeps its order of terms. Only member files compiled with FMA
// include this.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

// Tile q at dst + 16 q, group q's weights at w + 4 * channels * q.
template <int COUNT>
inline void pointwise_calc_4_count(float* dst, const float* src, const float* w, int channels) {
    __m128 acc[COUNT][4];
    const float* wq[COUNT];
#pragma GCC unroll 4
    for (int q = 0; q < COUNT; ++q) {
        wq[q] = w + size_t(4) * channels * q;
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) acc[q][r] = _mm_load_ps(dst + 16 * q + 4 * r);
    }
    for (int k = 0; k < channels; ++k, src += 4) {
        const __m128 s = _mm_load_ps(src);
#pragma GCC unroll 4
        for (int q = 0; q < COUNT; ++q)
#pragma GCC unroll 4
            for (int r = 0; r < 4; ++r) acc[q][r] = _mm_fmadd_ps(s, _mm_broadcast_ss(wq[q] + 4 * k + r), acc[q][r]);
    }
#pragma GCC unroll 4
    for (int q = 0; q < COUNT; ++q)
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) _mm_store_ps(dst + 16 * q + 4 * r, acc[q][r]);
}

inline void pointwise_calc_4_groups(float* dst, const float* src, const float* w, int channels, int count) {
    switch (count) {
        case 4: return pointwise_calc_4_count<4>(dst, src, w, channels);
        case 3: return pointwise_calc_4_count<3>(dst, src, w, channels);
        case 2: return pointwise_calc_4_count<2>(dst, src, w, channels);
        default: return pointwise_calc_4_count<1>(dst, src, w, channels);
    }
}

// One position: up to 8 groups of 4 output channels, one 128-bit chain a
// group, the input channel broadcast once for all of them.
template <int COUNT>
inline void pointwise_calc_1_count(float* dst, const float* src, const float* w, int channels) {
    __m128 acc[COUNT];
    const size_t pitch = size_t(4) * channels;
#pragma GCC unroll 8
    for (int q = 0; q < COUNT; ++q) acc[q] = _mm_load_ps(dst + 4 * q);
    for (int k = 0; k < channels; ++k, w += 4) {
        const __m128 s = _mm_broadcast_ss(src + k);
#pragma GCC unroll 8
        for (int q = 0; q < COUNT; ++q) acc[q] = _mm_fmadd_ps(s, _mm_loadu_ps(w + pitch * q), acc[q]);
    }
#pragma GCC unroll 8
    for (int q = 0; q < COUNT; ++q) _mm_store_ps(dst + 4 * q, acc[q]);
}

inline void pointwise_calc_1_groups(float* dst, const float* src, const float* w, int channels, int count) {
    switch (count) {
        case 8: return pointwise_calc_1_count<8>(dst, src, w, channels);
        case 7: return pointwise_calc_1_count<7>(dst, src, w, channels);
        case 6: return pointwise_calc_1_count<6>(dst, src, w, channels);
        case 5: return pointwise_calc_1_count<5>(dst, src, w, channels);
        case 4: return pointwise_calc_1_count<4>(dst, src, w, channels);
        case 3: return pointwise_calc_1_count<3>(dst, src, w, channels);
        case 2: return pointwise_calc_1_count<2>(dst, src, w, channels);
        default: return pointwise_calc_1_count<1>(dst, src, w, channels);
    }
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
