/*
 * Normalises through one of two kernels, with or without bias. Creation just records references
 * and flags; the run resolves them, brings the per-channel vectors to NCHW, takes the geometry
 * from the source and labels the destination last. A reference that dies in between therefore
 * matters at the run, not at creation.
 */
#include "dnn/cuda/CudaModuleBatchNormalization.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
HandleRef CudaModule<T>::createBatchnormalizationHandle(MemoryRef destination, MemoryRef source, MemoryRef mean,
                                                        MemoryRef scale, MemoryRef bias, DnnAxis axis) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<BatchNormalizationHandle>();
        // Both flags are fixed here. A source or bias that expires later does not switch the
        // handle to in-place or bias-free work: the run still asks for it through liveMemory.
        handle->inPlace = source.expired();
        handle->hasBias = !bias.expired();
        handle->axis = axis;
        handle->destination = destination;
        handle->source = source;
        handle->mean = mean;
        handle->scale = scale;
        handle->bias = bias;
        return handle;
    });
}

// Shapes and formats are read at every run; the kernel walks the source's
// storage order, which the destination takes.
template <typename T>
void CudaModule<T>::batchnormalization(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<BatchNormalizationHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    const T* mean = liveMemory<T>(handle->mean)->getMemory(CUDNN_TENSOR_NCHW).get();
    const T* scale = liveMemory<T>(handle->scale)->getMemory(CUDNN_TENSOR_NCHW).get();
    const auto source = handle->inPlace ? destination : liveMemory<T>(handle->source);
    // Both sizes come from the source because its storage order is the one walked. In NCHW with W
    // = 4, H = 2 and C = 3, normalising along C gives inner = 8 and channels = 3.
    const int inner = int(CalcInnerSize(handle->axis, source));
    const int channels = int(GetAxisSize(handle->axis, source));
    const int n = int(destination->getLength());
    if (n > 0) {
        if (handle->hasBias) {
            const T* bias = liveMemory<T>(handle->bias)->getMemory(CUDNN_TENSOR_NCHW).get();
            error_check(cudaBatchNormalizationBiasCall(n, source->get(), mean, scale, bias, inner, channels,
                                                       destination->get()));
        } else {
            error_check(
                cudaBatchNormalizationCall(n, source->get(), mean, scale, inner, channels, destination->get()));
        }
    }
    // In place this gives the destination its own format, so nothing changes.
    destination->setFormat(*source);
    finishRun(destination);
}

template HandleRef CudaModule<float>::createBatchnormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                     MemoryRef, DnnAxis);
template HandleRef CudaModule<__half>::createBatchnormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                      MemoryRef, DnnAxis);
template void CudaModule<float>::batchnormalization(HandleRef);
template void CudaModule<__half>::batchnormalization(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
