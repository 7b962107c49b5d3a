// The run loop of the SSE2 exp/log kernels. Include only from *_sse2.cpp files.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace tovra {
namespace core {
namespace simd {
namespace sse2 {

template <bool Aligned>
inline __m128 load4(const float* p) {
    return Aligned ? _mm_load_ps(p) : _mm_loadu_ps(p);
}
template <bool Aligned>
inline void store4(float* p, __m128 v) {
    if (Aligned)
        _mm_store_ps(p, v);
    else
        _mm_storeu_ps(p, v);
}

// Blocks of 8 as two vectors, then one block of 4, aligned accesses when both
// pointers allow.
template <bool Aligned, class F>
inline int map_blocks(float* out, const float* in, int n, F f) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 a = load4<Aligned>(in + i);
        const __m128 b = load4<Aligned>(in + i + 4);
        store4<Aligned>(out + i, f(a));
        store4<Aligned>(out + i + 4, f(b));
    }
    if (i + 4 <= n) {
        store4<Aligned>(out + i, f(load4<Aligned>(in + i)));
        i += 4;
    }
    return i;
}

// The 1 to 3 left over go through a zeroed vector and a local buffer.
template <class F>
inline void map_run(float* out, const float* in, int n, F f) {
    const int m = ((reinterpret_cast<uintptr_t>(out) | reinterpret_cast<uintptr_t>(in)) & 15) == 0
                      ? map_blocks<true>(out, in, n, f)
                      : map_blocks<false>(out, in, n, f);
    if (m < n) {
        alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int k = 0; k < n - m; ++k) lanes[k] = in[m + k];
        _mm_store_ps(lanes, f(_mm_load_ps(lanes)));
        for (int k = 0; k < n - m; ++k) out[m + k] = lanes[k];
    }
}

}  // namespace sse2
}  // namespace simd
}  // namespace core
}  // namespace tovra
