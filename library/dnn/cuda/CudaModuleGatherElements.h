// Gather-elements and gather-ND: per-dimension geometry in small device
// tables made once per handle. Dimensions are counted from the outermost over
// the rank r (entry r - 1 is W), entries beyond the rank hold extent 1 and
// stride 0.
#pragma once

#include <array>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

using DimensionTable = std::array<unsigned, 4>;

// The entry of an axis over rank r: r - 2 for H, r - 3 for C, r - 4 for N,
// r - 1 for W and any other value; negative when outside the rank.
int axisEntry(DnnAxis axis, unsigned rank);

// Extents outermost first over the rank (at most 4), and their contiguous
// strides; extent 1 and stride 0 beyond the rank.
void dimensionTables(const uint4& whcn, unsigned rank, DimensionTable& extents, DimensionTable& strides);

struct GatherElementsGeometry {
    DimensionTable dataStrides;  // the axis entry 0
    DimensionTable destinationExtents;
    DimensionTable destinationStrides;
    unsigned axisExtent;
    unsigned axisStride;
};

// data and destination as (W, H, C, N); rank is the destination's.
GatherElementsGeometry gatherElementsGeometry(const uint4& data, const uint4& destination, unsigned rank,
                                              DnnAxis axis);

struct GatherNDGeometry {
    // Of the K addressed data dimensions, from entry 0.
    DimensionTable extents;
    DimensionTable strides;
    unsigned batches;
    unsigned batchSize;
    unsigned sliceSize;
    unsigned tuplesPerBatch;
    unsigned tupleLength;
};

// The batch axis names the data dimension after the batch dimensions; K is
// the indices' W extent.
GatherNDGeometry gatherNDGeometry(const uint4& data, unsigned rank, unsigned tupleLength, unsigned destinationCount,
                                  DnnAxis batchAxis);

// Ranks 1 to 4 and the axis within the destination's rank.
bool canGatherElements(const _DnnMemorySpec& destination, const _DnnMemorySpec& data, DnnAxis axis);
// Data rank 1 to 4, the batch axis within it and b + K not above it.
bool canGatherND(const _DnnMemorySpec& data, const _DnnMemorySpec& indices, DnnAxis batchAxis);

// Owns the device tables it was given.
class GatherElementsHandle : public Handle {
public:
    ~GatherElementsHandle() override;

    MemoryRef destination;
    MemoryRef data;
    MemoryRef indices;
    unsigned* dataStrides = nullptr;
    unsigned* destinationExtents = nullptr;
    unsigned* destinationStrides = nullptr;
    unsigned axisExtent = 0;
    unsigned axisStride = 0;
};

class GatherNDHandle : public Handle {
public:
    ~GatherNDHandle() override;

    MemoryRef destination;
    MemoryRef data;
    MemoryRef indices;
    unsigned* extents = nullptr;
    unsigned* strides = nullptr;
    unsigned batches = 0;
    unsigned batchSize = 0;
    unsigned sliceSize = 0;
    unsigned tuplesPerBatch = 0;
    unsigned tupleLength = 0;
};

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
