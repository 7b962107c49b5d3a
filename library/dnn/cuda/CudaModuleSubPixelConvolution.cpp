/*
 * Moves channels into spatial blocks, in one of two channel orders. The mode stored at creation
 * picks the kernel at each run, and the rest of the work is shared with space-to-depth through
 * runDepthSpace, which looks the same handle up again by its base class.
 */
#include "dnn/cuda/CudaModuleSubPixelConvolution.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
HandleRef CudaModule<T>::createSubPixelConvolutionHandle(MemoryRef output, MemoryRef input, int blockSize,
                                                         DnnSubPixelConvolutionMode mode) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<SubPixelConvolutionHandle>();
        handle->output = output;
        handle->input = input;
        handle->blockSize = blockSize;
        handle->mode = mode;
        liveMemory<T>(output)->setFormat(CUDNN_TENSOR_NCHW);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::sub_pixel_convolution(HandleRef handleRef) {
    // Looked up by its own type here because the mode is not part of DepthSpaceHandle.
    const auto handle = liveHandle<SubPixelConvolutionHandle>(handleRef);
    // The two kernels take the same arguments, so only the choice of launch differs; a mode of 1
    // or 2 alike ends in the DCR branch.
    if (isCrdOrder(handle->mode))
        runDepthSpace(*this, handleRef, cudaSubPixelConvolutionCRDCall<T>);
    else
        runDepthSpace(*this, handleRef, cudaSubPixelConvolutionDCRCall<T>);
}

template HandleRef CudaModule<float>::createSubPixelConvolutionHandle(MemoryRef, MemoryRef, int,
                                                                      DnnSubPixelConvolutionMode);
template HandleRef CudaModule<__half>::createSubPixelConvolutionHandle(MemoryRef, MemoryRef, int,
                                                                       DnnSubPixelConvolutionMode);
template void CudaModule<float>::sub_pixel_convolution(HandleRef);
template void CudaModule<__half>::sub_pixel_convolution(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
