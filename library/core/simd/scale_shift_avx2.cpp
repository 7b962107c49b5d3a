// Four vectors of 8 a step, then single vectors, the tail under a mask
// (masked lanes are neither read nor written).
#include <immintrin.h>

#include "core/simd/scale_shift.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaleShiftInternal {

void scale_shift_avx2(float* out, const float* x, float f, float b, size_t n) {
    const __m256 vf = _mm256_set1_ps(f), vb = _mm256_set1_ps(b);
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256 x0 = _mm256_loadu_ps(x + k), x1 = _mm256_loadu_ps(x + k + 8), x2 = _mm256_loadu_ps(x + k + 16),
                     x3 = _mm256_loadu_ps(x + k + 24);
        _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(x0, vf), vb));
        _mm256_storeu_ps(out + k + 8, _mm256_add_ps(_mm256_mul_ps(x1, vf), vb));
        _mm256_storeu_ps(out + k + 16, _mm256_add_ps(_mm256_mul_ps(x2, vf), vb));
        _mm256_storeu_ps(out + k + 24, _mm256_add_ps(_mm256_mul_ps(x3, vf), vb));
    }
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), vf), vb));
    if (k < n) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(out + k, mask, _mm256_add_ps(_mm256_mul_ps(_mm256_maskload_ps(x + k, mask), vf), vb));
    }
}

}  // namespace ScaleShiftInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
