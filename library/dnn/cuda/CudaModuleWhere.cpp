/*
 * Selects between two tensors element by element, with broadcasting done in the strides. Creation
 * fixes the strides, the output extents and the count; a run fetches only the data of the four
 * tensors. The shapes must therefore still be those seen at creation whenever the handle is run.
 */
#include "dnn/cuda/CudaModuleWhere.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

// A stride of 0 makes every output coordinate on that axis read the same element. Extents (4, 1,
// 3, 1) give (1, 0, 4, 0), so the output element at x = 2, z = 1 reads element 2 + 4 = 6 whatever
// its y and w.
uint4 whereStrides(const uint4& e) {
    return make_uint4(e.x == 1 ? 0 : 1, e.y == 1 ? 0 : e.x, e.z == 1 ? 0 : e.x * e.y, e.w == 1 ? 0 : e.x * e.y * e.z);
}

template <typename T>
HandleRef CudaModule<T>::createWhereHandle(MemoryRef output, MemoryRef condition, MemoryRef x, MemoryRef y) {
    return registerHandle(handles, [&] {
        // The operands' NCHW twins may be made and filled here.
        makeCurrent();
        auto handle = std::make_shared<WhereHandle>();
        handle->output = output;
        handle->condition = condition;
        handle->x = x;
        handle->y = y;
        const auto target = liveMemory<T>(output);
        // Precedes the reading of the raw shape below, which the kernel takes as NCHW extents.
        target->setFormat(CUDNN_TENSOR_NCHW);
        // Taken from the NCHW form, so that each stride lines up with the same axis of the output.
        handle->conditionStrides = whereStrides(liveMemory<T>(condition)->getMemory(CUDNN_TENSOR_NCHW).getRawShape());
        handle->xStrides = whereStrides(liveMemory<T>(x)->getMemory(CUDNN_TENSOR_NCHW).getRawShape());
        handle->yStrides = whereStrides(liveMemory<T>(y)->getMemory(CUDNN_TENSOR_NCHW).getRawShape());
        handle->outputExtents = target->getRawShape();
        handle->outputCount = int(target->getLength());
        return handle;
    });
}

template <typename T>
void CudaModule<T>::where(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<WhereHandle>(handleRef);
    const auto output = liveMemory<T>(handle->output);
    output->setFormat(CUDNN_TENSOR_NCHW);
    // The condition is held as a tensor of T, like x and y, and not as a separate boolean type.
    Memory& condition = liveMemory<T>(handle->condition)->getMemory(CUDNN_TENSOR_NCHW);
    Memory& x = liveMemory<T>(handle->x)->getMemory(CUDNN_TENSOR_NCHW);
    Memory& y = liveMemory<T>(handle->y)->getMemory(CUDNN_TENSOR_NCHW);
    // An output with no elements has nothing to select, yet it still goes through finishRun.
    if (handle->outputCount > 0)
        error_check(cudaWhereForwardCall(handle->outputCount, output->get(), condition.get(), x.get(), y.get(),
                                         handle->outputExtents, handle->conditionStrides, handle->xStrides,
                                         handle->yStrides));
    finishRun(output);
}

template HandleRef CudaModule<float>::createWhereHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef);
template HandleRef CudaModule<__half>::createWhereHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef);
template void CudaModule<float>::where(HandleRef);
template void CudaModule<__half>::where(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
