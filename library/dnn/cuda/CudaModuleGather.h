// Gather: slices of the data along one axis picked by a list of index
// values; the geometry is worked out once and passed by value.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

// The data as O blocks of s rows of J elements, the destination as O blocks
// of L rows.
struct GatherGeometry {
    uint3 dataStrides;         // 1, J, J * s
    uint3 destinationStrides;  // 1, J, J * L
    uint3 destinationExtents;  // J, L, O
    unsigned axisSize;         // s
};

class GatherHandle : public Handle {
public:
    MemoryRef destination;
    MemoryRef data;
    MemoryRef indices;
    GatherGeometry geometry{};
};

// data is (W, H, C, N); an axis other than H, C or N counts as W. Every
// extent must be at least 1.
GatherGeometry gatherGeometry(const uint4& data, unsigned dataCount, unsigned indexCount, DnnAxis axis);

// No empty extent in the data or the indices.
bool canGather(const _DnnMemorySpec& data, const _DnnMemorySpec& indices);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
