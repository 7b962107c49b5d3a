/*
 * Decides whether a resize can run, records it in a handle and carries it out as one kernel
 * launch. The shape rules and hasResizeKernel together form the capability answer, and the run
 * asks hasResizeKernel again because only then is the true number of scale values known. Creation
 * takes the layout from the source and tags the destination with it, and the run works on raw
 * extents in that layout.
 */
#include "dnn/cuda/CudaModuleResize.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

bool canExecuteResizeShapes(const _DnnShape& d, const _DnnShape& s, DnnResizeMode mode,
                            DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transform) {
    if (mode != DNN_RESIZE_NEAREST) return true;
    if (transform != DNN_RESIZE_TRANSFORM_ASYMMETRIC) return false;
    // All four axes have to agree. Going from 4 x 4 to 8 x 8 passes case 3, but 4 x 4 to 8 x 2
    // fails both case 3 and case 4, since one axis grows while the other shrinks. Equal extents
    // pass both.
    switch (unsigned(nearestMode)) {
        case 0: return true;
        case 3: return s.x <= d.x && s.y <= d.y && s.z <= d.z && s.w <= d.w;
        case 4: return s.x >= d.x && s.y >= d.y && s.z >= d.z && s.w >= d.w;
        default: return false;
    }
}

// The casts to unsigned turn a negative value into a huge one, so a single comparison refuses both
// ends of the range.
bool hasResizeKernel(DnnResizeMode mode, DnnResizeTransformMode transform, int scaleCount) {
    return unsigned(mode) <= 1 && unsigned(transform) <= 4 && scaleCount >= 1 && scaleCount <= 4;
}

bool canExecuteResizeSpecs(const _DnnMemorySpec& dst, const _DnnMemorySpec& src, const _DnnMemorySpec& scales,
                           DnnResizeMode mode, DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transform) {
    if (!canExecuteResizeShapes(dst.shape, src.shape, mode, nearestMode, transform)) return false;
    // The run counts the scale values as the innermost extent; a layer that
    // describes no scales tensor has its count checked at the run.
    const int scaleCount = scales.empty ? 1 : int(scales.shape.x);
    // A spec without scales counts as 1 and passes the count test, while 0 or 5 described values
    // are refused.
    return hasResizeKernel(mode, transform, scaleCount);
}

template <typename T>
bool CudaModule<T>::canExecuteResize(Spec dst, Spec src, Spec scales, DnnResizeMode mode,
                                     DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transform) {
    return canExecuteResizeSpecs(dst, src, scales, mode, nearestMode, transform);
}

// The nearest mode stays unnamed because neither the handle nor the kernel call carries it; it
// counts only in the capability answer.
template <typename T>
HandleRef CudaModule<T>::createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode,
                                            DnnResizeNearesetMode, DnnResizeTransformMode transform) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<ResizeHandle>();
        handle->mode = mode;
        handle->transform = transform;
        handle->dst = dst;
        handle->src = src;
        handle->scales = scales;
        handle->format = liveMemory<T>(src)->getFormat();
        liveMemory<T>(dst)->setFormat(handle->format);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::resize(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ResizeHandle>(handleRef);
    const auto dst = liveMemory<T>(handle->dst);
    // Tagged again on each run, before the raw shape is read, so that source and destination
    // extents are listed in the same axis order.
    dst->setFormat(handle->format);
    const auto src = liveMemory<T>(handle->src);
    const auto scaleMemory = liveMemory<T>(handle->scales);
    Memory& scales = scaleMemory->getMemory(CUDNN_TENSOR_NCHW);
    const uint4 d = dst->getRawShape(), s = src->getRawShape();
    const int dstExtents[4] = {int(d.x), int(d.y), int(d.z), int(d.w)};
    const int srcExtents[4] = {int(s.x), int(s.y), int(s.z), int(s.w)};
    const int scaleCount = int(scales.getRawShape().x);
    // An empty destination skips the parameter check as well as the launch, so unsupported values
    // throw only when there is something to write.
    if (dst->getLength() > 0) {
        // The launcher would launch nothing and report the last error.
        if (!hasResizeKernel(handle->mode, handle->transform, scaleCount))
            throw TovraDnnError("Cuda error. Unsupported resize parameters were passed.");
        error_check(cudaResizeCall(int(dst->getLength()), src->get(), scales.get(), dst->get(), srcExtents, scaleCount,
                                   dstExtents, int(handle->mode), int(handle->transform), int(handle->format)));
    }
    if (profileMode) sync(dst);
    dst->update(false);
}

// The template bodies are defined here and not in a header, so other translation units can link
// only the element types instantiated below.
template bool CudaModule<float>::canExecuteResize(Spec, Spec, Spec, DnnResizeMode, DnnResizeNearesetMode,
                                                  DnnResizeTransformMode);
template bool CudaModule<__half>::canExecuteResize(Spec, Spec, Spec, DnnResizeMode, DnnResizeNearesetMode,
                                                   DnnResizeTransformMode);
template HandleRef CudaModule<float>::createResizeHandle(MemoryRef, MemoryRef, MemoryRef, DnnResizeMode,
                                                         DnnResizeNearesetMode, DnnResizeTransformMode);
template HandleRef CudaModule<__half>::createResizeHandle(MemoryRef, MemoryRef, MemoryRef, DnnResizeMode,
                                                          DnnResizeNearesetMode, DnnResizeTransformMode);
template void CudaModule<float>::resize(HandleRef);
template void CudaModule<__half>::resize(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
