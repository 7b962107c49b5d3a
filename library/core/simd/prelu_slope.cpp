#include "core/simd/prelu_slope.h"

namespace tovra {
namespace core {
namespace simd {

PReluSlope prelu_slope_of(const float* data, const std::vector<unsigned>& sizes) {
    const int rank = static_cast<int>(sizes.size());
    auto size = [&](int axis) { return sizes[rank + axis]; };
    // Row-major stride of a trailing axis, or 0 for an axis that broadcasts.
    auto zeroStride = [&](int axis) {
        if (size(axis) <= 1) return 0u;
        unsigned stride = 1;
        for (int a = axis + 1; a < 0; ++a) stride *= size(a);
        return stride;
    };
    PReluSlope s;
    s.S = data;
    if (rank >= 4) s.sN = zeroStride(-4);
    if (rank >= 3) s.sC = zeroStride(-3);
    if (rank >= 2) {
        s.sH = zeroStride(-2);
        s.H = static_cast<int>(size(-2));
    }
    if (rank >= 1) {
        s.sW = zeroStride(-1);
        s.W = static_cast<int>(size(-1));
    }
    return s;
}

}  // namespace simd
}  // namespace core
}  // namespace tovra
