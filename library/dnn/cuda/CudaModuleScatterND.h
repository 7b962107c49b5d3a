// The scatter-ND handle: each index tuple addresses a slice of the output's
// leading axes, which takes the tuple's updates; the output's extents and
// strides live on the device, made once per handle.
#pragma once

#include "dnn/cuda/CudaModule.h"
#include "dnn/cuda/CudaModuleScatterElements.h"

namespace tovra {
namespace dnn {
namespace cuda {

// Owns its device tables.
class ScatterNDHandle : public ScatterHandle {
public:
    ~ScatterNDHandle() override;

    unsigned* outputExtents = nullptr;
    unsigned* outputStrides = nullptr;
    unsigned tupleLength = 0;
    unsigned tupleCount = 0;
    unsigned sliceLength = 0;
};

// The output's extents and strides outermost first, both 0 beyond the rank
// (1 to 4; another rank throws).
void scatterNDTables(const uint4& output, unsigned rank, DimensionTable& extents, DimensionTable& strides);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
