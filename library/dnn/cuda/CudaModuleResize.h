// The resize handle: nearest or linear resizing in the source's own layout,
// one launch per run, the scale factors read on the device.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class ResizeHandle : public Handle {
public:
    MemoryRef dst;
    MemoryRef src;
    MemoryRef scales;
    DnnResizeMode mode = DNN_RESIZE_NEAREST;
    DnnResizeTransformMode transform = DNN_RESIZE_TRANSFORM_HALF_PIXEL;
    cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
};

// Linear always; nearest only asymmetric, and then mode 0, floor where no
// axis shrinks, or ceil where no axis grows.
bool canExecuteResizeShapes(const _DnnShape& dst, const _DnnShape& src, DnnResizeMode mode,
                            DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transform);

// Whether the kernels have a variant for these values; for any other the
// launcher would launch nothing.
bool hasResizeKernel(DnnResizeMode mode, DnnResizeTransformMode transform, int scaleCount);

// The capability answer: the shape rules and a kernel variant for the run,
// counting the scale values where the core describes them.
bool canExecuteResizeSpecs(const _DnnMemorySpec& dst, const _DnnMemorySpec& src, const _DnnMemorySpec& scales,
                           DnnResizeMode mode, DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transform);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
