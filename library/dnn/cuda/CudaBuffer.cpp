#include "dnn/cuda/CudaBuffer.h"

namespace tovra {
namespace dnn {
namespace cuda {

cudaError_t CudaBuffer::allocate(size_t bytes) {
    size_ = bytes;
    if (bytes > kHostMemThreshold) {
        location_ = CUDA_LOCATION_DEVICE;
        const cudaError_t status = deviceMalloc(&pointer_, bytes);
        if (status != cudaSuccess) {
            size_ = 0;
            pointer_ = nullptr;
        }
        return status;
    }
    // The module makes memories asked of such a buffer standalone instead.
    location_ = CUDA_LOCATION_MAPPED_HOST;
    size_ = 0;
    pointer_ = nullptr;
    return cudaSuccess;
}

void CudaBuffer::free() {
    if (pointer_)
        deviceFree(pointer_);
    size_ = 0;
    pointer_ = nullptr;
}

void CudaBuffer::deleter(CudaBuffer* buffer) {
    buffer->free();
    delete buffer;
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
