/*
 * Sends every call through one kernel pointer, picked from the processor's flags on the first
 * call; the static initialisation runs once even if several threads make that call together.
 */
#include "core/simd/deviation_sums.h"

#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

DeviationSumsKernel pick_deviation_sums(const Util::CPUInfo& cpu) {
    if (cpu.avx512)
        return DeviationSumsInternal::deviation_sums_avx512;
    if (cpu.avx2)
        return DeviationSumsInternal::deviation_sums_avx2;
    return DeviationSumsInternal::deviation_sums_nosimd;
}

DeviationSums deviation_sums(const float* x, size_t n, double x0) {
    static const DeviationSumsKernel kernel = pick_deviation_sums(Util::CPUInfo::getInstance());
    return kernel(x, n, x0);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
