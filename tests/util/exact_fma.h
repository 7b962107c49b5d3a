// A correctly rounded fused multiply-add for the references that model the
// kernels' rounding. mingw-w64's fmaf is not correctly rounded (about one
// result in four differs from the instruction's), so Windows builds take the
// processor's instruction; these references run only where it has FMA.
#pragma once

#include <cmath>

namespace tovra_test {

#if defined(_WIN32) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("fma"))) inline float exactFma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#else
inline float exactFma(float a, float b, float c) { return std::fma(a, b, c); }
#endif

}  // namespace tovra_test
