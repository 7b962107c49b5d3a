// The scale handle: every element times the factor of its position along one
// axis, plus that position's bias when there is one; in place without a
// source.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class ScaleHandle : public Handle {
public:
    MemoryRef dst;
    // Empty in place.
    MemoryRef src;
    MemoryRef scale;
    MemoryRef bias;
    // Consecutive elements sharing one factor, in the data's layout.
    int innerSize = 0;
    int scaleCount = 0;
    int count = 0;
};

// A kernel can pick a factor only for one of the four axes and at least one
// factor.
bool canExecuteScaleShapes(DnnAxis axis, const _DnnShape& scale);

// The sizes of a handle over data (the source, else the destination) and a
// scale memory; makes the scale's NCHW storage. Needs no device.
template <typename T>
std::shared_ptr<ScaleHandle> prepareScale(CudaMemory<T>& data, CudaMemory<T>& scale, DnnAxis axis);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
