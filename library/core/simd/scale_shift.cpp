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

void scale_shift(float* out, const float* x, float f, float b, size_t n) {
    static const ScaleShiftKernel kernel = pick_scale_shift(Util::CPUInfo::getInstance());
    kernel(out, x, f, b, n);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
