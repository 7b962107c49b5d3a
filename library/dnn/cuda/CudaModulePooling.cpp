#include "dnn/cuda/CudaModulePooling.h"

#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

PoolingHandle::~PoolingHandle() {
    if (poolingDescriptor) cudnnDestroyPoolingDescriptor(poolingDescriptor);
    if (sourceDescriptor) cudnnDestroyTensorDescriptor(sourceDescriptor);
    if (destinationDescriptor) cudnnDestroyTensorDescriptor(destinationDescriptor);
}

cudnnPoolingMode_t poolingModeOf(DnnPoolOperation operation, bool countIncludePad) {
    if (unsigned(operation) != 1) return CUDNN_POOLING_MAX;
    return countIncludePad ? CUDNN_POOLING_AVERAGE_COUNT_INCLUDE_PADDING : CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING;
}

template <typename T>
std::shared_ptr<PoolingHandle> preparePooling(cudnnDataType_t type, CudaMemory<T>& dst, CudaMemory<T>& src,
                                              DnnPoolOperation operation, unsigned windowH, unsigned windowW,
                                              const unsigned* padsH, const unsigned* padsW, unsigned strideH,
                                              unsigned strideW, bool countIncludePad) {
    using Module = CudaModule<T>;
    auto handle = std::make_shared<PoolingHandle>();
    Module::error_check(cudnnCreateTensorDescriptor(&handle->sourceDescriptor));
    Module::error_check(cudnnCreateTensorDescriptor(&handle->destinationDescriptor));
    Module::error_check(cudnnCreatePoolingDescriptor(&handle->poolingDescriptor));
    dst.setFormat(src);
    Module::setTensorDescriptor(handle->sourceDescriptor, src, type);
    Module::setTensorDescriptor(handle->destinationDescriptor, dst, type);
    const cudnnPoolingMode_t mode = poolingModeOf(operation, countIncludePad);
    Module::error_check(cudnnSetPooling2dDescriptor(handle->poolingDescriptor, mode, CUDNN_NOT_PROPAGATE_NAN,
                                                    int(windowH), int(windowW), padsH ? int(padsH[0]) : 0,
                                                    padsW ? int(padsW[0]) : 0, int(strideH), int(strideW)));
    return handle;
}

template <typename T>
HandleRef CudaModule<T>::createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation operation,
                                             unsigned windowH, unsigned windowW, const unsigned* padsH,
                                             const unsigned* padsW, unsigned strideH, unsigned strideW,
                                             bool countIncludePad) {
    return registerHandle(handles, [&] {
        makeCurrent();
        auto handle = preparePooling<T>(dataType, *liveMemory<T>(dst), *liveMemory<T>(src), operation, windowH,
                                        windowW, padsH, padsW, strideH, strideW, countIncludePad);
        handle->dst = dst;
        handle->src = src;
        return handle;
    });
}

template <typename T>
void CudaModule<T>::pooling(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<PoolingHandle>(handleRef);
    const auto src = liveMemory<T>(handle->src);
    const auto dst = liveMemory<T>(handle->dst);
    if (dst->getLength() > 0) {
        const float alpha = 1.0f, beta = 0.0f;
        error_check(cudnnPoolingForward(cudnnHandle, handle->poolingDescriptor, &alpha, handle->sourceDescriptor,
                                        src->get(), &beta, handle->destinationDescriptor, dst->get()));
    }
    if (profileMode) sync(dst);
    dst->update(false);
}

template std::shared_ptr<PoolingHandle> preparePooling(cudnnDataType_t, CudaMemory<float>&, CudaMemory<float>&,
                                                       DnnPoolOperation, unsigned, unsigned, const unsigned*,
                                                       const unsigned*, unsigned, unsigned, bool);
template std::shared_ptr<PoolingHandle> preparePooling(cudnnDataType_t, CudaMemory<__half>&, CudaMemory<__half>&,
                                                       DnnPoolOperation, unsigned, unsigned, const unsigned*,
                                                       const unsigned*, unsigned, unsigned, bool);
template HandleRef CudaModule<float>::createPoolingHandle(MemoryRef, MemoryRef, DnnPoolOperation, unsigned, unsigned,
                                                          const unsigned*, const unsigned*, unsigned, unsigned, bool);
template HandleRef CudaModule<__half>::createPoolingHandle(MemoryRef, MemoryRef, DnnPoolOperation, unsigned, unsigned,
                                                           const unsigned*, const unsigned*, unsigned, unsigned, bool);
template void CudaModule<float>::pooling(HandleRef);
template void CudaModule<__half>::pooling(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
