/*
 * Computes softmax over groups of elements that lie a fixed distance apart. The group layout is
 * worked out once, at creation, and sizes a device scratch that the handle owns and each run
 * reuses. A run therefore takes the count, distance and span from the handle, and only the
 * tensors' data is looked up again. Without an input the output is also the source, which decides
 * when it may be tagged NCHW.
 */
#include "dnn/cuda/CudaModuleSoftmax.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

template <typename T>
SoftMaxHandle<T>::~SoftMaxHandle() {
    // Still null when creation throws before the allocation, for example on an invalid axis.
    if (scratch) deviceFree(scratch);
}

SoftmaxGroups softmaxGroups(DnnAxis axis, const uint4& s, unsigned count, bool flatten, size_t elementBytes) {
    const unsigned extent = axisSizeOf(axis, s.w, s.z, s.y, s.x);
    unsigned inner = innerSizeOf(axis, CUDNN_TENSOR_NCHW, s.w, s.z, s.y, s.x);
    // The group count divides by the span.
    if (extent == 0) throw TovraDnnError("Cuda error. Invalid axis was passed.");
    unsigned span = extent;
    // Extents (4, 3, 2, 5) along DNN_AXIS_Y have extent 3 and inner 4. Unflattened, 120 elements
    // make 40 groups of 3; flattened, they make 10 groups of 12 neighbours, so inner becomes 1.
    if (flatten) {
        span = extent * inner;
        inner = 1;
    }
    // An empty inner block leaves no group.
    const size_t groups = span ? count / span : 0;
    // Ten groups of float take 10 * 2 * 4 = 80 bytes; the product is formed in size_t, not in 32
    // bits.
    return {inner, span, groups * 2 * elementBytes};
}

// Refuses an extent of 0 up front, the case for which softmaxGroups would throw at creation.
bool canExecuteSoftmaxShape(const _DnnShape& s, DnnSoftmaxMode mode, DnnAxis axis) {
    return mode != DNN_LOG_SOFTMAX && axisSizeOf(axis, s.w, s.z, s.y, s.x) > 0;
}

template <typename T>
bool CudaModule<T>::canExecuteSoftmax(Spec dst, Spec, DnnSoftmaxMode mode, DnnAxis axis, bool) {
    return canExecuteSoftmaxShape(dst.shape, mode, axis);
}

template <typename T>
HandleRef CudaModule<T>::createSoftmaxHandle(MemoryRef output, MemoryRef input, DnnSoftmaxMode, DnnAxis axis,
                                             bool flatten) {
    return registerHandle(handles, [&] {
        makeCurrent();
        auto handle = std::make_shared<SoftMaxHandle<T>>();
        handle->output = output;
        handle->input = input;
        handle->axis = axis;
        handle->flatten = flatten;
        handle->warpSize = unsigned(warpSize);
        const auto target = liveMemory<T>(output);
        handle->count = target->getLength();
        // In place, the output still holds the data to be read, so its tag has to stay until
        // softmax has fetched the NCHW form.
        if (mem_cast(input)) target->setFormat(CUDNN_TENSOR_NCHW);
        const SoftmaxGroups g = softmaxGroups(axis, target->getNCHWShape(), handle->count, flatten, sizeof(T));
        handle->inner = g.inner;
        handle->axisSpan = g.axisSpan;
        error_check(deviceMalloc(reinterpret_cast<void**>(&handle->scratch), g.scratchBytes));
        return handle;
    });
}

template <typename T>
void CudaModule<T>::softmax(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<SoftMaxHandle<T>>(handleRef);
    const auto output = liveMemory<T>(handle->output);
    const auto input = mem_cast(handle->input);
    Memory& source = (input ? *input : *output).getMemory(CUDNN_TENSOR_NCHW);
    // The span is 0 when flatten meets an empty inner axis; there is then no group to launch for.
    if (handle->count > 0 && handle->axisSpan > 0)
        error_check(cudaSoftMaxCall(int(handle->count), source.get(), int(handle->inner), int(handle->axisSpan),
                                    int(handle->warpSize), handle->scratch, output->get()));
    // Comes after getMemory above: in place, tagging earlier would relabel the source before it
    // was brought to NCHW.
    output->setFormat(CUDNN_TENSOR_NCHW);
    finishRun(output);
}

template class SoftMaxHandle<float>;
template class SoftMaxHandle<__half>;
template bool CudaModule<float>::canExecuteSoftmax(Spec, Spec, DnnSoftmaxMode, DnnAxis, bool);
template bool CudaModule<__half>::canExecuteSoftmax(Spec, Spec, DnnSoftmaxMode, DnnAxis, bool);
template HandleRef CudaModule<float>::createSoftmaxHandle(MemoryRef, MemoryRef, DnnSoftmaxMode, DnnAxis, bool);
template HandleRef CudaModule<__half>::createSoftmaxHandle(MemoryRef, MemoryRef, DnnSoftmaxMode, DnnAxis, bool);
template void CudaModule<float>::softmax(HandleRef);
template void CudaModule<__half>::softmax(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
