// Block loop shared by the SSE2 activation kernels. Include only from
// *_sse2.cpp files.
#pragma once

#include <emmintrin.h>

namespace tovra {
namespace core {
namespace simd {
namespace sse2 {

// Applies f to data[0, count): two aligned 4-float vectors per step, one more
// vector when four or more are left, and the last 1 to 3 floats through a
// zero-padded local vector, so no float outside the range is touched.
template <class F>
inline void transform(float* data, int count, F f) {
    const int m8 = count & ~7;
    const int m4 = count & ~3;
    for (int i = 0; i < m8; i += 8) {
        const __m128 a = _mm_load_ps(data + i);
        const __m128 b = _mm_load_ps(data + i + 4);
        _mm_store_ps(data + i, f(a));
        _mm_store_ps(data + i + 4, f(b));
    }
    if (m4 > m8) {
        _mm_store_ps(data + m8, f(_mm_load_ps(data + m8)));
    }
    const int r = count - m4;
    if (r > 0) {
        alignas(16) float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int j = 0; j < r; ++j) tail[j] = data[m4 + j];
        _mm_store_ps(tail, f(_mm_load_ps(tail)));
        for (int j = 0; j < r; ++j) data[m4 + j] = tail[j];
    }
}

inline __m128 vmax(__m128 a, __m128 b) { return _mm_max_ps(a, b); }
inline __m128 vmin(__m128 a, __m128 b) { return _mm_min_ps(a, b); }

inline __m128 select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// The 4-lane exponential rounds under the thread's SSE rounding mode, so the
// kernels that use it run under round-to-nearest. The caller's mode is put
// back on exit (the status flags the kernel raised are kept).
class NearestRounding {
public:
    NearestRounding() : saved_(_mm_getcsr() & kRoundingBits) {
        if (saved_ != 0) _mm_setcsr(_mm_getcsr() & ~kRoundingBits);
    }
    ~NearestRounding() {
        if (saved_ != 0) _mm_setcsr((_mm_getcsr() & ~kRoundingBits) | saved_);
    }
    NearestRounding(const NearestRounding&) = delete;
    NearestRounding& operator=(const NearestRounding&) = delete;

private:
    static constexpr unsigned kRoundingBits = 0x6000u;
    unsigned saved_;
};

}  // namespace sse2
}  // namespace simd
}  // namespace core
}  // namespace tovra
