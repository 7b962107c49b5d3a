// Expand: the source broadcast to the destination's extents, in NCHW.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class ExpandHandle : public Handle {
public:
    MemoryRef destination;
    MemoryRef source;
};

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
