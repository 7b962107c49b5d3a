// The pad handle: constant, reflect or edge padding in the source's layout,
// the amounts and the fill value read on the device at every run.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class PadHandle : public Handle {
public:
    MemoryRef dst;
    MemoryRef src;
    MemoryRef pads;
    MemoryRef constantValue;
    // 0 constant, 1 reflect, 2 edge.
    int mode = 0;
    cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
};

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
