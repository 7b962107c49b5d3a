// The inner-product handle: the source flattened at its outermost axis into
// M rows of K values, times a weight of N rows of K values, plus a bias of N.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class InnerProductHandle : public Handle {
public:
    MemoryRef dst;
    MemoryRef src;
    MemoryRef weight;
    MemoryRef bias;
    DnnAxis axis = DNN_AXIS_NONE;
};

// K and M of a source of (W, H, C, N) extents flattened at axis (2, 4 or 8);
// false for any other axis.
bool innerProductRows(DnnAxis axis, const uint4& src, unsigned& k, unsigned& m);
bool canExecuteInnerProductShapes(const _DnnShape& dst, const _DnnShape& src, const _DnnShape& weight, DnnAxis axis);
// The run's checks in order, each throwing its message; bias null when none.
void checkInnerProductShapes(DnnAxis axis, const uint4& dst, const uint4& src, const uint4& weight, const uint4* bias,
                             unsigned& k, unsigned& m);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
