#include "core/graph/layer/deviation_sums.h"

namespace tovra {
namespace core {

DeviationSums deviationSums(const float* x, size_t n, double x0) {
    constexpr size_t kLanes = 4;
    double s1[kLanes] = {}, s2[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        // The deviations first, then the sums: in this form the compiler
        // makes vector code of both.
        double d[kLanes];
        for (size_t l = 0; l < kLanes; ++l)
            d[l] = double(x[i + l]) - x0;
        for (size_t l = 0; l < kLanes; ++l) {
            s1[l] += d[l];
            s2[l] += d[l] * d[l];
        }
    }
    for (size_t l = 0; i < n; ++i, ++l) {
        const double d = double(x[i]) - x0;
        s1[l] += d;
        s2[l] += d * d;
    }
    DeviationSums r;
    for (size_t l = 0; l < kLanes; ++l) {
        r.sum += s1[l];
        r.squares += s2[l];
    }
    return r;
}

}  // namespace core
}  // namespace tovra
