// Batch normalisation's per-channel step over a run of one plane: out[k] =
// x[k] * f + b, the product rounded before the sum (no product is fused into
// it), so that every instruction set gives the same bits. out may be x.
#pragma once

#include <cstddef>

namespace tovra {
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

using ScaleShiftKernel = void (*)(float* out, const float* x, float f, float b, size_t n);

// The run on the best instruction set of this processor, chosen once.
void scale_shift(float* out, const float* x, float f, float b, size_t n);

// The choice on a given flag record: AVX2, SSE2, then the portable one.
ScaleShiftKernel pick_scale_shift(const Util::CPUInfo& cpu);

namespace ScaleShiftInternal {
void scale_shift_avx2(float* out, const float* x, float f, float b, size_t n);
void scale_shift_sse2(float* out, const float* x, float f, float b, size_t n);
void scale_shift_nosimd(float* out, const float* x, float f, float b, size_t n);
}  // namespace ScaleShiftInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
