/*
 * Rearranges spatial blocks into channels by handing its kernel to runDepthSpace. Creation records
 * the two tensors and the block size, and the shapes are left to be read at run time.
 */
#include "dnn/cuda/CudaModuleSpaceToDepth.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
HandleRef CudaModule<T>::createSpaceToDepthHandle(MemoryRef output, MemoryRef input, int blockSize) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<SpaceToDepthHandle>();
        handle->output = output;
        handle->input = input;
        handle->blockSize = blockSize;
        liveMemory<T>(output)->setFormat(CUDNN_TENSOR_NCHW);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::spaceToDepth(HandleRef handle) {
    // The context, the handle lookup as a DepthSpaceHandle, the empty-output test and the
    // completion all happen inside runDepthSpace.
    runDepthSpace(*this, handle, cudaSpaceToDepthCall<T>);
}

template HandleRef CudaModule<float>::createSpaceToDepthHandle(MemoryRef, MemoryRef, int);
template HandleRef CudaModule<__half>::createSpaceToDepthHandle(MemoryRef, MemoryRef, int);
template void CudaModule<float>::spaceToDepth(HandleRef);
template void CudaModule<__half>::spaceToDepth(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
