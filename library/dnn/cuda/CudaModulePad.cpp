#include "dnn/cuda/CudaModulePad.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

template <typename T>
HandleRef CudaModule<T>::createPadHandle(MemoryRef dst, MemoryRef src, MemoryRef pads, MemoryRef constantValue,
                                         int mode) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<PadHandle>();
        handle->dst = dst;
        handle->src = src;
        handle->pads = pads;
        handle->constantValue = constantValue;
        handle->format = liveMemory<T>(src)->getFormat();
        handle->mode = mode;
        return handle;
    });
}

template <typename T>
void CudaModule<T>::pad(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<PadHandle>(handleRef);
    const auto dst = liveMemory<T>(handle->dst);
    dst->setFormat(handle->format);
    const auto src = liveMemory<T>(handle->src);
    Memory& pads = liveMemory<T>(handle->pads)->getMemory(CUDNN_TENSOR_NCHW);
    Memory& value = liveMemory<T>(handle->constantValue)->getMemory(CUDNN_TENSOR_NCHW);
    const int paddedAxes = int(pads.getLength() / 2);
    const uint4 s = src->getRawShape(), d = dst->getRawShape();
    const int sourceShape[4] = {int(s.x), int(s.y), int(s.z), int(s.w)};
    const int destinationShape[4] = {int(d.x), int(d.y), int(d.z), int(d.w)};
    const int n = int(dst->getLength()), layout = int(handle->format);
    if (n > 0) {
        switch (handle->mode) {
            case 0:
                error_check(cudaPadFixedCall(n, src->get(), dst->get(), pads.get(), value.get(), sourceShape,
                                             destinationShape, paddedAxes, layout));
                break;
            case 1:
                error_check(cudaPadReflectCall(n, src->get(), dst->get(), pads.get(), sourceShape, destinationShape,
                                               paddedAxes, layout));
                break;
            case 2:
                error_check(cudaPadEdgeCall(n, src->get(), dst->get(), pads.get(), sourceShape, destinationShape,
                                            paddedAxes, layout));
                break;
            default:
                // No kernel would write the destination.
                throw TovraDnnError("Cuda error. Unsupported pad mode was passed.");
        }
    }
    finishRun(dst);
}

template HandleRef CudaModule<float>::createPadHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, int);
template HandleRef CudaModule<__half>::createPadHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, int);
template void CudaModule<float>::pad(HandleRef);
template void CudaModule<__half>::pad(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
