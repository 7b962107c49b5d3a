#include "core/simd/scale_shift.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaleShiftInternal {

void scale_shift_nosimd(float* out, const float* x, float f, float b, size_t n) {
    for (size_t k = 0; k < n; ++k) out[k] = x[k] * f + b;
}

}  // namespace ScaleShiftInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
