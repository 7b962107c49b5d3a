// The sub-pixel convolution (depth-to-space) handle, in the CRD or the DCR
// channel order.
#pragma once

#include "dnn/cuda/CudaModuleSpaceToDepth.h"

namespace tovra {
namespace dnn {
namespace cuda {

class SubPixelConvolutionHandle : public DepthSpaceHandle {
public:
    DnnSubPixelConvolutionMode mode = DNN_SUB_PIXEL_CRD;
};

// Mode 0 reads in CRD order, every other value in DCR order.
inline bool isCrdOrder(DnnSubPixelConvolutionMode mode) { return unsigned(mode) == 0; }

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
