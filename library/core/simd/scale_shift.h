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
// The same run, its results then clamped as MIN(MAX(y, lower), upper) into
// clamped as well (clamped may be out or x). With stream_out, out's whole
// 64-byte lines are written past the caches; the caller fences them
// (stream_fence) before anything reads out.
using ScaleShiftClampedKernel = void (*)(float* out, float* clamped, const float* x, float f, float b, float lower,
                                         float upper, size_t n, bool stream_out);

// The run on the best instruction set of this processor, chosen once.
void scale_shift(float* out, const float* x, float f, float b, size_t n);

// The choice on a given flag record: AVX2, SSE2, then the portable one.
ScaleShiftKernel pick_scale_shift(const Util::CPUInfo& cpu);

// The clamped run on this processor, null where it has none (only AVX2 has
// one, as only its clamping activations give their bounds).
ScaleShiftClampedKernel scale_shift_clamped();
ScaleShiftClampedKernel pick_scale_shift_clamped(const Util::CPUInfo& cpu);

namespace ScaleShiftInternal {
void scale_shift_avx2(float* out, const float* x, float f, float b, size_t n);
void scale_shift_clamped_avx2(float* out, float* clamped, const float* x, float f, float b, float lower, float upper,
                              size_t n, bool stream_out);
void scale_shift_sse2(float* out, const float* x, float f, float b, size_t n);
void scale_shift_nosimd(float* out, const float* x, float f, float b, size_t n);
}  // namespace ScaleShiftInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
