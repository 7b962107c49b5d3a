/*
 * Decides through isClose whether each output element matches its expected value, condenses the
 * failures into one Mismatch, and formats shapes for messages.
 */
#include "output_compare.h"

#include <cmath>

namespace tovra {
namespace conformance {

bool isClose(double got, double expected, Tolerance tol) {
    if (std::isnan(got) || std::isnan(expected)) {
        return std::isnan(got) && std::isnan(expected);
    }
    // Infinities are settled before the subtraction: inf - inf is NaN, and an infinite expected
    // value would make the bound infinite.
    if (std::isinf(got) || std::isinf(expected)) {
        return got == expected;
    }
    return std::fabs(got - expected) <= tol.atol + tol.rtol * std::fabs(expected);
}

std::optional<Mismatch> compareValues(const float* got, const std::vector<double>& expected, Tolerance tol) {
    std::optional<Mismatch> first;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (isClose(got[i], expected[i], tol)) {
            continue;
        }
        if (!first) {
            // The count starts at 0 because the increment below also counts this first element.
            first = Mismatch{i, got[i], expected[i], 0};
        }
        ++first->count;
    }
    return first;
}

std::string shapeText(const std::vector<long long>& dims) {
    std::string text = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(dims[i]);
    }
    return text + ")";
}

}  // namespace conformance
}  // namespace tovra
