// Selection primitives of the plain activation kernels, with the semantics of
// the packed maximum/minimum instructions (element first): a NaN or an equal
// pair gives the second operand.
#pragma once

namespace tovra {
namespace core {
namespace simd {
namespace plain {

inline float select_max(float a, float b) { return a > b ? a : b; }
inline float select_min(float a, float b) { return a < b ? a : b; }

template <class F>
inline void transform(float* data, int count, F f) {
    for (int i = 0; i < count; ++i) data[i] = f(data[i]);
}

}  // namespace plain
}  // namespace simd
}  // namespace core
}  // namespace tovra
