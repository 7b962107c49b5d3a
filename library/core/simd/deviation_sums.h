// The double-precision sums that the normalisation layers take their mean
// and variance from: of x[i] - x0 and of their squares over x[0, n).
// Deviations from a value of the group keep the sums small, so the variance
// neither cancels to a wrong value nor goes negative.
//
// Sixteen running sums, element i in sum i % 16, combined in lane order at
// the end: the additions are independent (they pipeline and fill vectors),
// and every instruction set gives the same bits, however the groups are
// shared out over threads.
#pragma once

#include <cstddef>

namespace tovra {
namespace Util {
class CPUInfo;
}

namespace core {
namespace simd {

struct DeviationSums {
    double sum = 0.0;
    double squares = 0.0;
};

using DeviationSumsKernel = DeviationSums (*)(const float* x, size_t n, double x0);

constexpr size_t kDeviationLanes = 16;

// The sums on the best instruction set of this processor, chosen once.
DeviationSums deviation_sums(const float* x, size_t n, double x0);

// The choice on a given flag record: AVX-512, AVX2, then the portable one.
DeviationSumsKernel pick_deviation_sums(const Util::CPUInfo& cpu);

namespace DeviationSumsInternal {
DeviationSums deviation_sums_avx512(const float* x, size_t n, double x0);
DeviationSums deviation_sums_avx2(const float* x, size_t n, double x0);
DeviationSums deviation_sums_nosimd(const float* x, size_t n, double x0);

// Adds the elements past the last whole block of sixteen to their lanes and
// combines the lanes in order.
inline DeviationSums finish(double* s1, double* s2, const float* x, size_t full, size_t n, double x0) {
    for (size_t i = full; i < n; ++i) {
        const double d = double(x[i]) - x0;
        s1[i - full] += d;
        s2[i - full] += d * d;
    }
    DeviationSums r;
    for (size_t l = 0; l < kDeviationLanes; ++l) {
        r.sum += s1[l];
        r.squares += s2[l];
    }
    return r;
}
}  // namespace DeviationSumsInternal

}  // namespace simd
}  // namespace core
}  // namespace tovra
