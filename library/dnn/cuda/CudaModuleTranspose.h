// The 4-D axis permutation between two CUDA memories, which the tensor
// memories use to change layout.
#pragma once

#include <cuda_runtime.h>
#include <vector_types.h>

#include "dnn/cuda/CudaMemory.h"
#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

// perm[k]: the stored axis of the source (0 = x ... 3 = w) that feeds
// stored axis k of the destination.
constexpr unsigned kPermNchwToNhwc[4] = {2, 0, 1, 3};
constexpr unsigned kPermNhwcToNchw[4] = {1, 2, 0, 3};

struct TransposeStrides {
    unsigned permutedSource[4];
    unsigned destination[4];
};

// Dense strides of both stored shapes, the source's taken in the
// destination's axis order.
TransposeStrides transposeStrides(const uint4& sourceShape, const uint4& destinationShape, const unsigned* perm);

// Fills the destination, which already carries the permuted shape and its
// storage, from the source on the default stream; tags and shapes stay as
// they are. Returns the launch status and does not wait.
template <typename T>
cudaError_t transposeInternal(CudaMemory<T>& destination, const CudaMemory<T>& source, const unsigned* perm);

// The transpose layer: the output from the input's NCHW form.
class TransposeHandle : public Handle {
public:
    MemoryRef output;
    MemoryRef input;
    // Entry i: the input axis (0 = x ... 3 = w) of output axis i.
    unsigned permutation[4] = {0, 1, 2, 3};
};

// The stored permutation of an output of the given rank (at most 4) from the
// core's axes, outermost output axis first; entries past the rank keep their
// place. A value that is not one axis throws.
void transposePermutation(const DnnAxis* perm, unsigned rank, unsigned permutation[4]);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
