// Comparison of a network output with the expected tensor of a conformance
// case: elementwise closeness as numpy's allclose decides it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovra {
namespace conformance {

struct Tolerance {
    double rtol = 1e-3;
    double atol = 1e-7;
};

// The first element out of tolerance and how many are.
struct Mismatch {
    std::size_t index = 0;
    double got = 0;
    double expected = 0;
    std::size_t count = 0;
};

// |got - expected| <= atol + rtol * |expected|; NaN matches NaN, an infinity
// only the same infinity.
bool isClose(double got, double expected, Tolerance tol);

std::optional<Mismatch> compareValues(const float* got, const std::vector<double>& expected, Tolerance tol);

// "(2,3,4)", "()" for a scalar.
std::string shapeText(const std::vector<long long>& dims);

}  // namespace conformance
}  // namespace tovra
