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

// The clamped run over consecutive planes of plane floats (at least 16),
// flat from plane 0 of out, clamped and x: floats [from, to), plane p's
// floats taking the factor and shift of channel p % channels. Lanes on
// either side of a plane boundary take their own plane's pair, so the
// whole lines of out stream across the boundaries.
struct ScaleShiftPlanes {
    const float* factor;
    const float* shift;
    size_t channels;
    size_t plane;
};
using ScaleShiftPlanesKernel = void (*)(float* out, float* clamped, const float* x, const ScaleShiftPlanes& planes,
                                        size_t from, size_t to, float lower, float upper, bool stream_out);

// The run on the best instruction set of this processor, chosen once.
void scale_shift(float* out, const float* x, float f, float b, size_t n);

// The choice on a given flag record: AVX2, SSE2, then the portable one.
ScaleShiftKernel pick_scale_shift(const Util::CPUInfo& cpu);

// The clamped run on this processor, null where it has none (only AVX2 has
// one, as only its clamping activations give their bounds).
ScaleShiftClampedKernel scale_shift_clamped();
ScaleShiftClampedKernel pick_scale_shift_clamped(const Util::CPUInfo& cpu);
// The same for the run over planes (AVX2 only as well).
ScaleShiftPlanesKernel scale_shift_planes();

namespace ScaleShiftInternal {
void scale_shift_avx2(float* out, const float* x, float f, float b, size_t n);
void scale_shift_clamped_avx2(float* out, float* clamped, const float* x, float f, float b, float lower, float upper,
                              size_t n, bool stream_out);
void scale_shift_planes_avx2(float* out, float* clamped, const float* x, const ScaleShiftPlanes& planes, size_t from,
                             size_t to, float lower, float upper, bool stream_out);
void scale_shift_sse2(float* out, const float* x, float f, float b, size_t n);
void scale_shift_nosimd(float* out, const float* x, float f, float b, size_t n);
}  // namespace ScaleShiftInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
