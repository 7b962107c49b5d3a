// Inference batch normalisation with per-channel vectors folded by the core:
// (x - mean) * scale, plus bias when there is one.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class BatchNormalizationHandle : public Handle {
public:
    // No live source at preparation: the run reads the destination.
    bool inPlace = false;
    bool hasBias = false;
    DnnAxis axis{};
    MemoryRef destination;
    MemoryRef source;
    MemoryRef mean;
    MemoryRef scale;
    MemoryRef bias;
};

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
