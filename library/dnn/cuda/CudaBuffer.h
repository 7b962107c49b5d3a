// A raw device block that the core asks for, so that tensors with disjoint
// lifetimes share it as regions (CudaMemory::allocateRegionOfBuffer).
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace cuda {

// Tensors and buffers of up to this many bytes become mapped host memory
// where the device allows it; buffers of up to this size own no storage.
constexpr size_t kHostMemThreshold = 4096;

// Every device block of the module is made and freed here. The Windows build
// allocates asynchronously on the default stream.
inline cudaError_t deviceMalloc(void** pointer, size_t bytes) {
#if defined(_WIN32)
    return cudaMallocAsync(pointer, bytes, 0);
#else
    return cudaMalloc(pointer, bytes);
#endif
}

inline cudaError_t deviceFree(void* pointer) {
#if defined(_WIN32)
    return cudaFreeAsync(pointer, 0);
#else
    return cudaFree(pointer);
#endif
}

// Location values of buffers and memories.
enum CudaLocation : int {
    CUDA_LOCATION_DEVICE = 0,
    CUDA_LOCATION_MAPPED_HOST = 1,
};

class CudaBuffer : public DnnBufferInterface {
public:
    CudaBuffer() = default;
    CudaBuffer(const CudaBuffer&) = delete;
    CudaBuffer& operator=(const CudaBuffer&) = delete;

    // Above the threshold: a device block of that size, or the runtime's
    // error with the buffer left empty. Up to it: no storage, location 1.
    cudaError_t allocate(size_t bytes);
    void free();
    // The shared reference's deleter: frees the block, then the object.
    static void deleter(CudaBuffer* buffer);

    size_t getSize() const { return size_; }
    void* get() const { return pointer_; }
    int getLocation() const { return location_; }

private:
    size_t size_ = 0;
    void* pointer_ = nullptr;
    unsigned char location_ = CUDA_LOCATION_DEVICE;
};

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
