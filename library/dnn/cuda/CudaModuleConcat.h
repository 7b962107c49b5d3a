// Concat: each input copied into its slot of the destination along one axis,
// in the inputs' common layout (NCHW when they differ).
#pragma once

#include <vector>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class ConcatHandle : public Handle {
public:
    MemoryRef destination;
    std::vector<MemoryRef> sources;
    // Elements inside one step of the axis in the destination.
    unsigned innerSize = 0;
    // Inner size times the destination's extent along the axis.
    unsigned destinationChunk = 0;
    DnnAxis axis{};
    cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
};

// The common format of the inputs, NCHW as soon as two differ.
cudnnTensorFormat_t concatFormat(const std::vector<cudnnTensorFormat_t>& formats);

// Relabels the destination with the working format and fills the handle's
// geometry; the references are the caller's.
template <typename T>
void prepareConcat(ConcatHandle& handle, CudaMemory<T>& destination, const std::vector<const CudaMemory<T>*>& sources,
                   DnnAxis axis);

// Throws unless the input fits at offset along the axis and matches the
// destination on the other axes.
template <typename T>
void checkConcatInput(const CudaMemory<T>& input, const CudaMemory<T>& destination, DnnAxis axis, unsigned offset);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
