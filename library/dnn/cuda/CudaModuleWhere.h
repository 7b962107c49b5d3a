// The where handle: each output element from x where the condition holds
// and from y elsewhere, the three inputs broadcast by zero strides; every
// shape-dependent value fixed when the handle is made.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class WhereHandle : public Handle {
public:
    MemoryRef output;
    MemoryRef condition;
    MemoryRef x;
    MemoryRef y;
    uint4 conditionStrides = {0, 0, 0, 0};
    uint4 xStrides = {0, 0, 0, 0};
    uint4 yStrides = {0, 0, 0, 0};
    uint4 outputExtents = {0, 0, 0, 0};
    int outputCount = 0;
};

// Innermost first from stored extents: 0 on an axis of extent 1, else the
// dense stride.
uint4 whereStrides(const uint4& extents);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
