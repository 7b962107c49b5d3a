// The 4-position step of the AVX2 and AVX-512 pointwise members over up to
// four groups of output channels at once: 4 rows of 4 positions a group, one
// 128-bit chain a row, so up to 16 independent chains where one group alone
// leaves the fused multiply-adds waiting on 4. Every sum keeps its order of
// terms. Only member files compiled with FMA include this.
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

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
