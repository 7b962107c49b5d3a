/*
 * Sums the deviations of x from x0 and their squares in double, lane by lane, and passes the lane
 * sums to finish with the bounds of the leftover elements.
 */
#include "core/simd/deviation_sums.h"

namespace tovra {
namespace core {
namespace simd {
namespace DeviationSumsInternal {

DeviationSums deviation_sums_nosimd(const float* x, size_t n, double x0) {
    double s1[kDeviationLanes] = {}, s2[kDeviationLanes] = {};
    // With 16 lanes and n = 37, full is 32.
    const size_t full = n - n % kDeviationLanes;
    for (size_t i = 0; i < full; i += kDeviationLanes)
        for (size_t l = 0; l < kDeviationLanes; ++l) {
            const double d = double(x[i + l]) - x0;
            s1[l] += d;
            s2[l] += d * d;
        }
    return finish(s1, s2, x, full, n, x0);
}

}  // namespace DeviationSumsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
