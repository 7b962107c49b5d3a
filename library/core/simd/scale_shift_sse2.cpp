// Vectors of 4, the tail element by element.
#include <emmintrin.h>

#include "core/simd/scale_shift.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaleShiftInternal {

void scale_shift_sse2(float* out, const float* x, float f, float b, size_t n) {
    const __m128 vf = _mm_set1_ps(f), vb = _mm_set1_ps(b);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) _mm_storeu_ps(out + k, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + k), vf), vb));
    scale_shift_nosimd(out + k, x + k, f, b, n - k);
}

}  // namespace ScaleShiftInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
