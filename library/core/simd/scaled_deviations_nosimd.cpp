/*
 * Computes the row element by element, and also finishes the tails of the AVX2 and AVX-512
 * kernels. Its order of operations and roundings must therefore match theirs, or a value would
 * depend on its position in the row.
 */
#include "core/simd/scaled_deviations.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaledDeviationsInternal {

void scaled_deviations_nosimd(float* out, const float* x, const float* scale, const float* bias, size_t n,
                              double mean, float inv) {
    if (bias)
        for (size_t k = 0; k < n; ++k) out[k] = (static_cast<float>(x[k] - mean) * scale[k]) * inv + bias[k];
    else
        for (size_t k = 0; k < n; ++k) out[k] = (static_cast<float>(x[k] - mean) * scale[k]) * inv;
}

}  // namespace ScaledDeviationsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
