// Lanes 0-7 and 8-15 in two vectors of each sum.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/simd/deviation_sums.h"

namespace tovra {
namespace core {
namespace simd {
namespace DeviationSumsInternal {

namespace {

inline __m512d deviation(const float* x, __m512d base) {
    return _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x)), base);
}

}  // namespace

DeviationSums deviation_sums_avx512(const float* x, size_t n, double x0) {
    const __m512d base = _mm512_set1_pd(x0);
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, b0 = a0, b1 = a0;
    const size_t full = n - n % kDeviationLanes;
    for (size_t i = 0; i < full; i += kDeviationLanes) {
        const __m512d d0 = deviation(x + i, base), d1 = deviation(x + i + 8, base);
        a0 = _mm512_add_pd(a0, d0);
        a1 = _mm512_add_pd(a1, d1);
        b0 = _mm512_add_pd(b0, _mm512_mul_pd(d0, d0));
        b1 = _mm512_add_pd(b1, _mm512_mul_pd(d1, d1));
    }
    double s1[kDeviationLanes], s2[kDeviationLanes];
    _mm512_storeu_pd(s1, a0);
    _mm512_storeu_pd(s1 + 8, a1);
    _mm512_storeu_pd(s2, b0);
    _mm512_storeu_pd(s2 + 8, b1);
    return finish(s1, s2, x, full, n, x0);
}

}  // namespace DeviationSumsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
