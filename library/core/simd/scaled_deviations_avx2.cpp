// Four elements a step: deviations on four doubles, the rest on four floats.
#include <immintrin.h>

#include "core/simd/scaled_deviations.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaledDeviationsInternal {

void scaled_deviations_avx2(float* out, const float* x, const float* scale, const float* bias, size_t n,
                            double mean, float inv) {
    const __m256d m = _mm256_set1_pd(mean);
    const __m128 f = _mm_set1_ps(inv);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 d = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + k)), m));
        __m128 y = _mm_mul_ps(_mm_mul_ps(d, _mm_loadu_ps(scale + k)), f);
        if (bias)
            y = _mm_add_ps(y, _mm_loadu_ps(bias + k));
        _mm_storeu_ps(out + k, y);
    }
    scaled_deviations_nosimd(out + k, x + k, scale + k, bias ? bias + k : nullptr, n - k, mean, inv);
}

}  // namespace ScaledDeviationsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
