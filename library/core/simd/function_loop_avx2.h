// The run loop of the AVX2 exp/log kernels. Include only from *_avx2.cpp files.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/simd/exp_log_avx2.h"

namespace tovra {
namespace core {
namespace simd {
namespace avx2 {

template <bool Aligned, class F>
inline void map_blocks(float* out, const float* in, int m, F f) {
    for (int i = 0; i < m; i += 8) {
        const __m256 x = Aligned ? _mm256_load_ps(in + i) : _mm256_loadu_ps(in + i);
        if (Aligned)
            _mm256_store_ps(out + i, f(x));
        else
            _mm256_storeu_ps(out + i, f(x));
    }
}

// Whole 8-float blocks (aligned accesses when both pointers allow), then the
// 1 to 7 left over with one masked load and store.
template <class F>
inline void map_run(float* out, const float* in, int n, F f) {
    const int m = n & ~7;
    if (((reinterpret_cast<uintptr_t>(out) | reinterpret_cast<uintptr_t>(in)) & 31) == 0)
        map_blocks<true>(out, in, m, f);
    else
        map_blocks<false>(out, in, m, f);
    if (m < n) {
        const __m256i mask = lane_mask(n - m);
        _mm256_maskstore_ps(out + m, mask, f(_mm256_maskload_ps(in + m, mask)));
    }
}

}  // namespace avx2
}  // namespace simd
}  // namespace core
}  // namespace tovra
