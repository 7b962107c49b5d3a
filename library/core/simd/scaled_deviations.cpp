/*
 * Picks the widest kernel the processor's flags allow and passes each row to it. The choice is
 * made on the first call and kept in a function-local static; the portable kernel needs no flag,
 * so there is always one to call.
 */
#include "core/simd/scaled_deviations.h"

#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

ScaledDeviationsKernel pick_scaled_deviations(const Util::CPUInfo& cpu) {
    if (cpu.avx512)
        return ScaledDeviationsInternal::scaled_deviations_avx512;
    if (cpu.avx2)
        return ScaledDeviationsInternal::scaled_deviations_avx2;
    return ScaledDeviationsInternal::scaled_deviations_nosimd;
}

void scaled_deviations(float* out, const float* x, const float* scale, const float* bias, size_t n, double mean,
                       float inv) {
    static const ScaledDeviationsKernel kernel = pick_scaled_deviations(Util::CPUInfo::getInstance());
    kernel(out, x, scale, bias, n, mean, inv);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
