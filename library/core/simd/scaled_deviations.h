// The layer normalisation's output row: out[k] = (float(x[k] - mean) *
// scale[k]) * inv + bias[k] (no bias term when bias is null), the deviation
// taken from the double mean before it is rounded, so that a small spread
// around a large value is not shifted by the mean's float rounding. No
// product is fused into a sum: every instruction set gives the same bits.
#pragma once

#include <cstddef>

namespace tovra {
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

using ScaledDeviationsKernel = void (*)(float* out, const float* x, const float* scale, const float* bias, size_t n,
                                        double mean, float inv);

// The row on the best instruction set of this processor, chosen once.
void scaled_deviations(float* out, const float* x, const float* scale, const float* bias, size_t n, double mean,
                       float inv);

// The choice on a given flag record: AVX-512, AVX2, then the portable one.
ScaledDeviationsKernel pick_scaled_deviations(const Util::CPUInfo& cpu);

namespace ScaledDeviationsInternal {
void scaled_deviations_avx512(float* out, const float* x, const float* scale, const float* bias, size_t n,
                              double mean, float inv);
void scaled_deviations_avx2(float* out, const float* x, const float* scale, const float* bias, size_t n,
                            double mean, float inv);
void scaled_deviations_nosimd(float* out, const float* x, const float* scale, const float* bias, size_t n,
                              double mean, float inv);
}  // namespace ScaledDeviationsInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
