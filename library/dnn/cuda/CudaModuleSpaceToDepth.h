// The space-to-depth handle, and the run that it shares with sub-pixel
// convolution: one launch per run over the input's NCHW form, extents read
// afresh each time.
#pragma once

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

// The fields of both block rearrangements.
class DepthSpaceHandle : public Handle {
public:
    MemoryRef output;
    MemoryRef input;
    int blockSize = 1;
};

class SpaceToDepthHandle : public DepthSpaceHandle {};

// Tags the output NCHW, runs launch(n, input, output, input extents, output
// extents, block size) with extents (W, H, C, N) and marks the output written.
template <typename T, typename Launch>
void runDepthSpace(CudaModule<T>& module, HandleRef handleRef, Launch launch) {
    module.makeCurrent();
    const auto handle = liveHandle<DepthSpaceHandle>(handleRef);
    const auto output = liveMemory<T>(handle->output);
    output->setFormat(CUDNN_TENSOR_NCHW);
    CudaMemory<T>& input = liveMemory<T>(handle->input)->getMemory(CUDNN_TENSOR_NCHW);
    const uint4 i = input.getNCHWShape(), o = output->getNCHWShape();
    const int inputShape[4] = {int(i.x), int(i.y), int(i.z), int(i.w)};
    const int outputShape[4] = {int(o.x), int(o.y), int(o.z), int(o.w)};
    const int n = int(output->getLength());
    if (n > 0)
        CudaModule<T>::error_check(launch(n, input.get(), output->get(), inputShape, outputShape, handle->blockSize));
    module.finishRun(output);
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
