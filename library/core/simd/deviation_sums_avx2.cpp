// Lanes 0-3, 4-7, 8-11 and 12-15 in four vectors of each sum.
#include <immintrin.h>

#include "core/simd/deviation_sums.h"

namespace tovra {
namespace core {
namespace simd {
namespace DeviationSumsInternal {

namespace {

// Widens four floats to double, which is exact, before subtracting, so the only rounding is that
// of the double difference.
inline __m256d deviation(const float* x, __m256d base) { return _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)), base); }

}  // namespace

DeviationSums deviation_sums_avx2(const float* x, size_t n, double x0) {
    const __m256d base = _mm256_set1_pd(x0);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    // With n = 37, full is 32: two blocks run here and finish adds elements 32-36 to lanes 0-4.
    // Below 16 the loop is skipped and finish does all the work.
    const size_t full = n - n % kDeviationLanes;
    for (size_t i = 0; i < full; i += kDeviationLanes) {
        const __m256d d0 = deviation(x + i, base), d1 = deviation(x + i + 4, base);
        const __m256d d2 = deviation(x + i + 8, base), d3 = deviation(x + i + 12, base);
        a0 = _mm256_add_pd(a0, d0);
        a1 = _mm256_add_pd(a1, d1);
        a2 = _mm256_add_pd(a2, d2);
        a3 = _mm256_add_pd(a3, d3);
        // The square is rounded before it is added; a fused multiply-add would round once and
        // could change the last bits.
        b0 = _mm256_add_pd(b0, _mm256_mul_pd(d0, d0));
        b1 = _mm256_add_pd(b1, _mm256_mul_pd(d1, d1));
        b2 = _mm256_add_pd(b2, _mm256_mul_pd(d2, d2));
        b3 = _mm256_add_pd(b3, _mm256_mul_pd(d3, d3));
    }
    double s1[kDeviationLanes], s2[kDeviationLanes];
    // Stored in lane order, so s1[l] holds the elements with i % 16 == l, as finish expects.
    _mm256_storeu_pd(s1, a0);
    _mm256_storeu_pd(s1 + 4, a1);
    _mm256_storeu_pd(s1 + 8, a2);
    _mm256_storeu_pd(s1 + 12, a3);
    _mm256_storeu_pd(s2, b0);
    _mm256_storeu_pd(s2 + 4, b1);
    _mm256_storeu_pd(s2 + 8, b2);
    _mm256_storeu_pd(s2 + 12, b3);
    return finish(s1, s2, x, full, n, x0);
}

}  // namespace DeviationSumsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
