// The slope tensor of a PRelu kernel as its run entries read it: the first
// float and the broadcast strides of the last four axes.
#pragma once

#include <cstddef>
#include <vector>

namespace tovra {
namespace core {
namespace simd {

struct PReluSlope {
    const float* S = nullptr;
    // Broadcast strides in elements of axes -4..-1: 0 where the axis has size
    // 0 or 1 or is missing.
    unsigned sN = 0, sC = 0, sH = 0, sW = 0;
    // Sizes of axes -2 and -1 (1 when missing).
    int H = 1, W = 1;

    const float* plane(int n, int c) const { return S + static_cast<size_t>(n) * sN + static_cast<size_t>(c) * sC; }
    size_t offset(int y, int x) const { return static_cast<size_t>(y) * sH + static_cast<size_t>(x) * sW; }
    bool perChannel() const { return H == 1 && W == 1; }
};

// The binding of a slope tensor with these sizes (outermost first). Axes in
// front of the last four are ignored: their first slice is used.
PReluSlope prelu_slope_of(const float* data, const std::vector<unsigned>& sizes);

}  // namespace simd
}  // namespace core
}  // namespace tovra
