// The pooling handle: one cuDNN 2-D max or average pooling per run, with
// every descriptor made once.
#pragma once

#include <memory>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class PoolingHandle : public Handle {
public:
    ~PoolingHandle() override;

    MemoryRef dst;
    MemoryRef src;
    cudnnTensorDescriptor_t sourceDescriptor = nullptr;
    cudnnTensorDescriptor_t destinationDescriptor = nullptr;
    cudnnPoolingDescriptor_t poolingDescriptor = nullptr;
};

// Operation 1 averages, with or without the padded positions; any other
// value takes the maximum.
cudnnPoolingMode_t poolingModeOf(DnnPoolOperation operation, bool countIncludePad);

// The handle's descriptors from the memories' present shapes; the
// destination takes the source's layout. Only the top and left pads reach
// cuDNN. Needs no device.
template <typename T>
std::shared_ptr<PoolingHandle> preparePooling(cudnnDataType_t type, CudaMemory<T>& dst, CudaMemory<T>& src,
                                              DnnPoolOperation operation, unsigned windowH, unsigned windowW,
                                              const unsigned* padsH, const unsigned* padsW, unsigned strideH,
                                              unsigned strideW, bool countIncludePad);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
