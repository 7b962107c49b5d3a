// The L1, L2 and mean-variance normalisation handle: each element against
// the statistics of its group (the elements that share every axis outside
// the normalised set), on the module's two kernels for every axis set.
#pragma once

#include <memory>

#include "dnn/cuda/CudaModule.h"
#include "dnn/cuda/CudaNormalizationFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
class NormalizeHandle : public Handle {
public:
    ~NormalizeHandle() override;

    // Mode, then the reduced and the kept runs (extents, strides).
    NormalizeDescriptor block{};
    MemoryRef dst;
    MemoryRef src;
    unsigned* deviceBlock = nullptr;
    // Two values of T per group.
    T* scratch = nullptr;
    unsigned groups = 0;
    unsigned groupSize = 0;
};

// The block of a normalisation over the DnnAxis bits of axes (higher bits
// ignored) of a (W, H, C, N) tensor; the group count and size with it.
NormalizeDescriptor normalizeBlock(unsigned mode, const uint4& shape, unsigned axes, unsigned& groups,
                                   unsigned& groupSize);

// The block, count and size of a handle over the destination, which is
// tagged NCHW. Allocates nothing and needs no device.
template <typename T>
std::shared_ptr<NormalizeHandle<T>> prepareNormalization(CudaMemory<T>& dst, unsigned axes, DnnNormalizeMode mode);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
