// Cast to an integer or boolean type: each element passes through the target
// type and back into the module's element type.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class CastHandle : public Handle {
public:
    MemoryRef destination;
    MemoryRef source;
    DnnCastMode code{};
};

// The ONNX element types the cast kernel converts to: 2-7, 9, 12, 13.
bool hasCastKernel(unsigned code);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
