/*
 * Multiplies data by per-position factors along one axis, with an optional bias, in one kernel
 * launch. Creation measures the data and the factors once through prepareScale, and the run uses
 * those stored sizes as they stand. Both steps choose the data in the same way: the source if
 * there is one, else the destination.
 */
#include "dnn/cuda/CudaModuleScale.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

// The axis must equal exactly one of the four values, so a combination of them is refused. One
// zero extent makes the product 0 and refuses the scale too.
bool canExecuteScaleShapes(DnnAxis axis, const _DnnShape& scale) {
    const bool oneAxis = axis == DNN_AXIS_X || axis == DNN_AXIS_Y || axis == DNN_AXIS_Z || axis == DNN_AXIS_W;
    return oneAxis && scale.x * scale.y * scale.z * scale.w > 0;
}

// For NCHW data of 2 x 3 x 4 x 5 scaled by channel with 3 factors, innerSize is 20, scaleCount 3
// and count 120. Elements 0 to 19 take factor 0, 20 to 39 factor 1, and element 60 starts again at
// factor 0.
template <typename T>
std::shared_ptr<ScaleHandle> prepareScale(CudaMemory<T>& data, CudaMemory<T>& scale, DnnAxis axis) {
    auto handle = std::make_shared<ScaleHandle>();
    const CudaMemory<T>& factors = scale.allocateMemory(CUDNN_TENSOR_NCHW);
    handle->innerSize = int(CudaModule<T>::CalcInnerSize(axis, data));
    handle->scaleCount = int(factors.getLength());
    handle->count = int(data.getLength());
    return handle;
}

template <typename T>
bool CudaModule<T>::canExecuteScale(Spec, Spec, Spec scale, DnnAxis axis, Spec) {
    return canExecuteScaleShapes(axis, scale.shape);
}

template <typename T>
HandleRef CudaModule<T>::createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, DnnAxis axis,
                                           MemoryRef bias) {
    return registerHandle(handles, [&] {
        // The factors' NCHW twin may be allocated here.
        makeCurrent();
        const auto target = liveMemory<T>(dst);
        const auto factors = liveMemory<T>(scale);
        // The source may be absent, so it is looked up with mem_cast and tested, while the
        // destination and the factors are required.
        const auto source = mem_cast(src);
        auto handle = prepareScale<T>(source ? *source : *target, *factors, axis);
        handle->dst = dst;
        handle->src = src;
        handle->scale = scale;
        handle->bias = bias;
        return handle;
    });
}

template <typename T>
void CudaModule<T>::scale(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ScaleHandle>(handleRef);
    const auto dst = liveMemory<T>(handle->dst);
    const auto scaleMemory = liveMemory<T>(handle->scale);
    Memory& factors = scaleMemory->getMemory(CUDNN_TENSOR_NCHW);
    const auto source = mem_cast(handle->src);
    Memory& data = source ? *source : *dst;
    const auto biasMemory = mem_cast(handle->bias);
    // A factor index needs both sizes.
    if (handle->count > 0 && (handle->innerSize <= 0 || handle->scaleCount <= 0))
        throw TovraDnnError("Cuda error. Invalid axis was passed.");
    if (handle->count > 0) {
        // The bias has no count of its own. It is indexed with the factors' sizes, so it must hold
        // at least scaleCount values.
        if (biasMemory) {
            Memory& bias = biasMemory->getMemory(CUDNN_TENSOR_NCHW);
            error_check(cudaScaleBiasForwardCall(handle->count, data.get(), factors.get(), bias.get(),
                                                 handle->scaleCount, handle->innerSize, dst->get()));
        } else {
            error_check(cudaScaleForwardCall(handle->count, data.get(), factors.get(), handle->scaleCount,
                                             handle->innerSize, dst->get()));
        }
    }
    // Results land at the same linear positions as their inputs, so the destination has to carry
    // the data's format. In place this changes nothing.
    dst->setFormat(data);
    if (profileMode) sync(dst);
    dst->update(false);
}

// prepareScale is a free template declared in the header, so it needs its own instantiations
// beside those of the members.
template std::shared_ptr<ScaleHandle> prepareScale(CudaMemory<float>&, CudaMemory<float>&, DnnAxis);
template std::shared_ptr<ScaleHandle> prepareScale(CudaMemory<__half>&, CudaMemory<__half>&, DnnAxis);
template bool CudaModule<float>::canExecuteScale(Spec, Spec, Spec, DnnAxis, Spec);
template bool CudaModule<__half>::canExecuteScale(Spec, Spec, Spec, DnnAxis, Spec);
template HandleRef CudaModule<float>::createScaleHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis, MemoryRef);
template HandleRef CudaModule<__half>::createScaleHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis, MemoryRef);
template void CudaModule<float>::scale(HandleRef);
template void CudaModule<__half>::scale(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
