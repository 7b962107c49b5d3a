// The double-precision sums that the normalisation layers take their mean
// and variance from.
#pragma once

#include <cstddef>

namespace tovra {
namespace core {

struct DeviationSums {
    double sum = 0.0;
    double squares = 0.0;
};

// Sums of x[i] - x0 and of their squares over x[0, n). Deviations from a value
// of the group keep the sums small, so the variance neither cancels to a wrong
// value nor goes negative. Four running sums, element i in sum i % 4, keep
// the additions independent (they pipeline and vectorise) and the result the
// same however the groups are shared out over threads.
DeviationSums deviationSums(const float* x, size_t n, double x0);

}  // namespace core
}  // namespace tovra
