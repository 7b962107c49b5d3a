/*
 * Chooses kernels by the processor's flags and keeps each choice in a function-local static, so it
 * is made on the first call and reused afterwards. The clamped and planes getters give null
 * without AVX2, so callers must test the pointer before using it; scale_shift needs no such test,
 * as its choice ends in the portable kernel.
 */
#include "core/simd/scale_shift.h"

#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

ScaleShiftKernel pick_scale_shift(const Util::CPUInfo& cpu) {
    if (cpu.avx2)
        return ScaleShiftInternal::scale_shift_avx2;
    if (cpu.sse2)
        return ScaleShiftInternal::scale_shift_sse2;
    return ScaleShiftInternal::scale_shift_nosimd;
}

ScaleShiftClampedKernel pick_scale_shift_clamped(const Util::CPUInfo& cpu) {
    return cpu.avx2 ? ScaleShiftInternal::scale_shift_clamped_avx2 : nullptr;
}

ScaleShiftClampedKernel scale_shift_clamped() {
    static const ScaleShiftClampedKernel kernel = pick_scale_shift_clamped(Util::CPUInfo::getInstance());
    return kernel;
}

ScaleShiftPlanesKernel scale_shift_planes() {
    static const ScaleShiftPlanesKernel kernel =
        Util::CPUInfo::getInstance().avx2 ? ScaleShiftInternal::scale_shift_planes_avx2 : nullptr;
    return kernel;
}

void scale_shift(float* out, const float* x, float f, float b, size_t n) {
    static const ScaleShiftKernel kernel = pick_scale_shift(Util::CPUInfo::getInstance());
    kernel(out, x, f, b, n);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
