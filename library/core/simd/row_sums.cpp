/*
 * Sums rows of floats through a kernel picked from the processor's flags, AVX2 or portable.
 */
#include "core/simd/row_sums.h"

#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {

RowSumsKernel pick_row_sums(const Util::CPUInfo& cpu) {
    if (cpu.avx2)
        return RowSumsInternal::row_sums_avx2;
    return RowSumsInternal::row_sums_nosimd;
}

void row_sums(const float* x, size_t n, size_t rows, RowTerm term, float* sums) {
    // A local static is initialised once, even when threads arrive together.
    static const RowSumsKernel kernel = pick_row_sums(Util::CPUInfo::getInstance());
    kernel(x, n, rows, term, sums);
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
