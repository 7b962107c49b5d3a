// Eight elements a step: deviations on eight doubles, the rest on eight floats.
// GCC 12 warns about its own AVX-512 intrinsics (an undefined merge operand
// inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "core/simd/scaled_deviations.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaledDeviationsInternal {

void scaled_deviations_avx512(float* out, const float* x, const float* scale, const float* bias, size_t n,
                              double mean, float inv) {
    const __m512d m = _mm512_set1_pd(mean);
    const __m256 f = _mm256_set1_ps(inv);
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 d = _mm512_cvtpd_ps(_mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(x + k)), m));
        __m256 y = _mm256_mul_ps(_mm256_mul_ps(d, _mm256_loadu_ps(scale + k)), f);
        if (bias)
            y = _mm256_add_ps(y, _mm256_loadu_ps(bias + k));
        _mm256_storeu_ps(out + k, y);
    }
    scaled_deviations_nosimd(out + k, x + k, scale + k, bias ? bias + k : nullptr, n - k, mean, inv);
}

}  // namespace ScaledDeviationsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
