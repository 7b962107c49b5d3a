// The pooling layer's shader: one invocation per output cell, folding the
// source cells of its window (max or average, 1-D pooling as a window of
// height 1). Sums and the divisor are kept in single precision whatever the
// storage type; only the result is stored in it.
#pragma once

#include <cstdint>
#include <string>

namespace tovra {
namespace dnn {
namespace vulkan {

extern const std::string pooling_kernel;

// The sizes and parameters one pooling shader is compiled for.
struct PoolingGeometry {
    uint32_t dstX, dstY, srcX, srcY;
    uint32_t kernelW, kernelH;
    uint32_t padLeft, padTop, padRight, padBottom;
    uint32_t strideW, strideH;
    bool countIncludePad;
    uint32_t operation;  // 0 maximum, 1 average
};

// The template with every layer macro filled; "$N$", "$GLOBAL_SIZE$",
// "$WORK_GROUP_SIZE$" and the type macros are left.
std::string fill_pooling_kernel(const PoolingGeometry& geometry);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
