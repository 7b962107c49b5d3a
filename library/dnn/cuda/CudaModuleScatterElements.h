// The scatter-elements handle: every update combined into the output element
// its index names along the scatter axis; the shape tables live on the
// device, made once per handle.
#pragma once

#include <memory>

#include "dnn/cuda/CudaModule.h"
#include "dnn/cuda/CudaModuleGatherElements.h"

namespace tovra {
namespace dnn {
namespace cuda {

// The memories of both scatter kinds.
class ScatterHandle : public Handle {
public:
    MemoryRef output;
    // Empty when the output already holds the data.
    MemoryRef data;
    MemoryRef updates;
    MemoryRef indices;
    DnnScatterReductionMode mode = DNN_SCATTER_REDUCTION_NONE;
};

// What a scatter run reads and writes: the output, tagged NCHW and holding
// the data, and the NCHW forms of the updates and indices.
template <typename T>
struct ScatterOperands {
    std::shared_ptr<CudaMemory<T>> output, updatesMemory, indicesMemory;
    CudaMemory<T>* updates;
    CudaMemory<T>* indices;
};

// Owns its device tables.
class ScatterElementsHandle : public ScatterHandle {
public:
    ~ScatterElementsHandle() override;

    unsigned* outputStrides = nullptr;
    unsigned* updatesExtents = nullptr;
    unsigned* updatesStrides = nullptr;
    unsigned outputAxisExtent = 0;
    unsigned outputAxisStride = 0;
    unsigned updatesAxisExtent = 0;
    unsigned updatesAxisStride = 0;
};

struct ScatterElementsGeometry {
    // Outermost first; the axis entry of the output strides is 0.
    DimensionTable outputStrides;
    DimensionTable updatesExtents;
    DimensionTable updatesStrides;
    unsigned outputAxisExtent;
    unsigned outputAxisStride;
    unsigned updatesAxisExtent;
    unsigned updatesAxisStride;
};

// output and updates as (W, H, C, N), rank the output's; DnnAxis 0 and
// other values name the innermost axis. A rank outside 1 to 4 or an axis
// outside the rank throws.
ScatterElementsGeometry scatterElementsGeometry(const uint4& output, const uint4& updates, unsigned rank,
                                                DnnAxis axis);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
