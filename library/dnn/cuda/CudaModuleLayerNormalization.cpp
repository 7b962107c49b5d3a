#include "dnn/cuda/CudaModuleLayerNormalization.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

LayerRows layerNormRows(DnnAxis axis, const uint4& s) {
    switch (axis) {
        case DNN_AXIS_X: return {s.w * s.z * s.y, s.x};
        case DNN_AXIS_Y: return {s.w * s.z, s.y * s.x};
        case DNN_AXIS_Z: return {s.w, s.z * s.y * s.x};
        case DNN_AXIS_W: return {1, s.w * s.z * s.y * s.x};
        default: return {0, 0};
    }
}

bool canExecuteLayerNormalizationShapes(const _DnnShape& source, const _DnnMemorySpec& scale,
                                        const _DnnMemorySpec& bias, DnnAxis axis) {
    const LayerRows rows = layerNormRows(axis, make_uint4(source.x, source.y, source.z, source.w));
    if (rows.length == 0) return false;
    const auto count = [](const _DnnShape& s) { return uint64_t(s.x) * s.y * s.z * s.w; };
    if (scale.empty || count(scale.shape) != rows.length) return false;
    return bias.empty || count(bias.shape) == rows.length;
}

template <typename T>
bool CudaModule<T>::canExecuteLayernormalization(Spec, Spec, Spec, Spec src, Spec scale, Spec bias, DnnAxis axis,
                                                 float, int) {
    return canExecuteLayerNormalizationShapes(src.shape, scale, bias, axis);
}

template <typename T>
HandleRef CudaModule<T>::createLayernormalizationHandle(MemoryRef dst, MemoryRef mean, MemoryRef inverseDeviation,
                                                        MemoryRef src, MemoryRef scale, MemoryRef bias, DnnAxis axis,
                                                        float epsilon, int) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<LayerNormalizationHandle>();
        const LayerRows rows = layerNormRows(axis, liveMemory<T>(src)->getNCHWShape());
        handle->dst = dst;
        handle->mean = mean;
        handle->inverseDeviation = inverseDeviation;
        handle->src = src;
        handle->scale = scale;
        handle->bias = bias;
        handle->rowLength = int(rows.length);
        handle->rowCount = int(rows.count);
        handle->epsilon = epsilon;
        return handle;
    });
}

template <typename T>
void CudaModule<T>::layernormalization(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<LayerNormalizationHandle>(handleRef);
    const auto dst = liveMemory<T>(handle->dst);
    dst->setFormat(CUDNN_TENSOR_NCHW);
    const auto mean = mem_cast(handle->mean), inverse = mem_cast(handle->inverseDeviation);
    for (const auto& statistic : {mean, inverse})
        if (statistic) statistic->setFormat(CUDNN_TENSOR_NCHW);
    Memory& source = liveMemory<T>(handle->src)->getMemory(CUDNN_TENSOR_NCHW);
    Memory& scale = liveMemory<T>(handle->scale)->getMemory(CUDNN_TENSOR_NCHW);
    const auto biasMemory = mem_cast(handle->bias);
    T* bias = biasMemory ? biasMemory->getMemory(CUDNN_TENSOR_NCHW).get() : nullptr;
    // Rows of no element (an axis that is not one of the four) have no kernel.
    if (handle->rowLength <= 0 && dst->getLength() > 0)
        throw TovraDnnError("Cuda error. Invalid axis was passed.");
    if (handle->rowCount > 0 && handle->rowLength > 0)
        error_check(cudaLayerNormalizationForwardCall(handle->rowCount, handle->rowLength, handle->epsilon, dst->get(),
                                                      mean ? mean->get() : nullptr, inverse ? inverse->get() : nullptr,
                                                      source.get(), scale.get(), bias));
    if (profileMode) sync(dst);
    dst->update(false);
    for (const auto& statistic : {mean, inverse})
        if (statistic) statistic->update(false);
}

template bool CudaModule<float>::canExecuteLayernormalization(Spec, Spec, Spec, Spec, Spec, Spec, DnnAxis, float, int);
template bool CudaModule<__half>::canExecuteLayernormalization(Spec, Spec, Spec, Spec, Spec, Spec, DnnAxis, float,
                                                               int);
template HandleRef CudaModule<float>::createLayernormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                     MemoryRef, MemoryRef, DnnAxis, float, int);
template HandleRef CudaModule<__half>::createLayernormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                      MemoryRef, MemoryRef, DnnAxis, float, int);
template void CudaModule<float>::layernormalization(HandleRef);
template void CudaModule<__half>::layernormalization(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
