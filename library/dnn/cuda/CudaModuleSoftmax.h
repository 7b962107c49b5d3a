// The softmax handle: a statistics pass leaves two values per group in a
// scratch made once, then every element becomes its share of its group.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
class SoftMaxHandle : public Handle {
public:
    ~SoftMaxHandle() override;

    MemoryRef output;
    // Empty in place.
    MemoryRef input;
    DnnAxis axis = DNN_AXIS_X;
    bool flatten = false;
    // Distance between the members of a group, and their number.
    unsigned inner = 1;
    unsigned axisSpan = 1;
    unsigned count = 0;
    unsigned warpSize = 0;
    T* scratch = nullptr;
};

struct SoftmaxGroups {
    unsigned inner;
    unsigned axisSpan;
    size_t scratchBytes;
};
// The groups of an NCHW tensor of (W, H, C, N) extents and count elements
// along axis, two values of elementBytes each per group; flatten makes one
// group of everything from the axis inward. A value that is not one axis or
// an axis of extent 0 throws.
SoftmaxGroups softmaxGroups(DnnAxis axis, const uint4& shape, unsigned count, bool flatten, size_t elementBytes);

// Softmax (not log-softmax) along one of the four axes, of extent above 0.
bool canExecuteSoftmaxShape(const _DnnShape& shape, DnnSoftmaxMode mode, DnnAxis axis);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
