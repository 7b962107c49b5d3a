#include "dnn/cuda/CudaModuleReduce.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraUnsupportDnnLayer;

template <typename T>
ReduceHandle<T>::~ReduceHandle() {
    if (stepDescriptor) cudnnDestroyOpTensorDescriptor(stepDescriptor);
    if (workspace) deviceFree(workspace);
    if (reduceDescriptor) cudnnDestroyReduceTensorDescriptor(reduceDescriptor);
    if (reducedDescriptor) cudnnDestroyTensorDescriptor(reducedDescriptor);
    if (sourceDescriptor) cudnnDestroyTensorDescriptor(sourceDescriptor);
}

ReduceSteps reduceSteps(DnnReduceMode mode) {
    switch (unsigned(mode)) {
        case 0: return {CUDNN_REDUCE_TENSOR_MIN, false, false};
        case 1: return {CUDNN_REDUCE_TENSOR_MAX, false, false};
        case 2: return {CUDNN_REDUCE_TENSOR_AVG, false, false};
        case 3: return {CUDNN_REDUCE_TENSOR_MUL, false, false};
        case 4: return {CUDNN_REDUCE_TENSOR_ADD, false, false};
        case 5: return {CUDNN_REDUCE_TENSOR_NORM2, true, false};
        case 6: return {CUDNN_REDUCE_TENSOR_NORM1, false, true};
        case 7: return {CUDNN_REDUCE_TENSOR_NORM2, false, true};
        default: throw TovraUnsupportDnnLayer("Reduce Layer", "Unsupported reduce mode");
    }
}

void reducedExtents(bool keepDims, unsigned mask, const uint4& d, const uint4& s, int (&nchw)[4]) {
    if (keepDims) {
        nchw[0] = int(d.w), nchw[1] = int(d.z), nchw[2] = int(d.y), nchw[3] = int(d.x);
        return;
    }
    nchw[0] = mask & DNN_AXIS_W ? 1 : int(s.w);
    nchw[1] = mask & DNN_AXIS_Z ? 1 : int(s.z);
    nchw[2] = mask & DNN_AXIS_Y ? 1 : int(s.y);
    nchw[3] = mask & DNN_AXIS_X ? 1 : int(s.x);
}

template <typename T>
std::shared_ptr<ReduceHandle<T>> prepareReduce(cudnnDataType_t type, CudaMemory<T>& dst, CudaMemory<T>& src,
                                               DnnReduceMode mode, bool keepDims, unsigned mask) {
    using Module = CudaModule<T>;
    dst.setFormat(CUDNN_TENSOR_NCHW);
    const uint4 s = src.allocateMemory(CUDNN_TENSOR_NCHW).getNCHWShape(), d = dst.getNCHWShape();
    auto handle = std::make_shared<ReduceHandle<T>>();
    int reduced[4];
    reducedExtents(keepDims, mask, d, s, reduced);
    Module::error_check(cudnnCreateTensorDescriptor(&handle->reducedDescriptor));
    Module::error_check(cudnnSetTensor4dDescriptor(handle->reducedDescriptor, CUDNN_TENSOR_NCHW, type, reduced[0],
                                                   reduced[1], reduced[2], reduced[3]));
    Module::error_check(cudnnCreateTensorDescriptor(&handle->sourceDescriptor));
    Module::error_check(cudnnSetTensor4dDescriptor(handle->sourceDescriptor, CUDNN_TENSOR_NCHW, type, int(s.w),
                                                   int(s.z), int(s.y), int(s.x)));
    const ReduceSteps steps = reduceSteps(mode);
    handle->absolute = steps.absolute;
    Module::error_check(cudnnCreateReduceTensorDescriptor(&handle->reduceDescriptor));
    Module::error_check(cudnnSetReduceTensorDescriptor(handle->reduceDescriptor, steps.operation, CUDNN_DATA_FLOAT,
                                                       CUDNN_NOT_PROPAGATE_NAN, CUDNN_REDUCE_TENSOR_NO_INDICES,
                                                       CUDNN_32BIT_INDICES));
    if (steps.square || steps.absolute) {
        Module::error_check(cudnnCreateOpTensorDescriptor(&handle->stepDescriptor));
        Module::error_check(cudnnSetOpTensorDescriptor(handle->stepDescriptor,
                                                       steps.square ? CUDNN_OP_TENSOR_MUL : CUDNN_OP_TENSOR_MAX,
                                                       CUDNN_DATA_FLOAT, CUDNN_NOT_PROPAGATE_NAN));
    }
    return handle;
}

template <typename T>
void argReduceLayout(ReduceArgHandle<T>& handle, DnnAxis axis, const uint4& s, unsigned count) {
    const unsigned extents[4] = {s.x, s.y, s.z, s.w};
    const unsigned p = axis == DNN_AXIS_W ? 3 : axis == DNN_AXIS_Z ? 2 : axis == DNN_AXIS_Y ? 1 : 0;
    unsigned inner = 1;
    for (unsigned k = 0; k < p; ++k) inner *= extents[k];
    const unsigned K = extents[p];
    // The outer count divides by inner * K.
    if (inner == 0 || K == 0) throw TovraDnnError("Cuda error. Invalid input dim was passed.");
    handle.strides = make_uint3(1, inner, inner * K);
    handle.extents = make_uint3(inner, 1, count / (inner * K));
    handle.axisSize = int(K);
}

bool canExecuteReduceMode(DnnReduceMode mode) { return mode != DNN_REDUCE_LOG_SUM && mode != DNN_REDUCE_LOG_SUM_EXP; }

template <typename T>
bool CudaModule<T>::canExecuteReduce(Spec, Spec, DnnReduceMode mode, bool, unsigned) {
    return canExecuteReduceMode(mode);
}

template <typename T>
HandleRef CudaModule<T>::createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool keepDims,
                                            unsigned mask) {
    return registerHandle(handles, [&] {
        makeCurrent();
        auto handle = prepareReduce<T>(dataType, *liveMemory<T>(dst), *liveMemory<T>(src), mode, keepDims, mask);
        error_check(cudnnGetReductionWorkspaceSize(cudnnHandle, handle->reduceDescriptor, handle->sourceDescriptor,
                                                   handle->reducedDescriptor, &handle->workspaceBytes));
        if (handle->workspaceBytes > 0) error_check(deviceMalloc(&handle->workspace, handle->workspaceBytes));
        handle->dst = dst;
        handle->src = src;
        return handle;
    });
}

template <typename T>
HandleRef CudaModule<T>::createReduceArgHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, DnnAxis axis, bool,
                                               bool selectLastIndex) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<ReduceArgHandle<T>>();
        handle->mode = mode;
        handle->selectLast = selectLastIndex;
        const auto source = liveMemory<T>(src);
        liveMemory<T>(dst);
        argReduceLayout(*handle, axis, source->getNCHWShape(), source->getLength());
        handle->dst = dst;
        handle->src = src;
        return handle;
    });
}

template <typename T>
void CudaModule<T>::reduce(HandleRef handleRef) {
    makeCurrent();
    const auto locked = handleRef.lock();
    if (!locked) throw TovraDnnError("Cuda error. Handle expired.");
    if (const auto handle = std::dynamic_pointer_cast<ReduceHandle<T>>(locked)) {
        const auto dst = liveMemory<T>(handle->dst);
        dst->setFormat(CUDNN_TENSOR_NCHW);
        Memory& source = liveMemory<T>(handle->src)->getMemory(CUDNN_TENSOR_NCHW);
        const float one = 1.0f, zero = 0.0f, minusOne = -1.0f;
        if (dst->getLength() > 0) {
            if (dst->getLength() != source.getLength()) {
                error_check(cudnnReduceTensor(cudnnHandle, handle->reduceDescriptor, nullptr, 0, handle->workspace,
                                              handle->workspaceBytes, &one, handle->sourceDescriptor, source.get(),
                                              &zero, handle->reducedDescriptor, dst->get()));
            } else if (handle->absolute) {
                error_check(cudnnOpTensor(cudnnHandle, handle->stepDescriptor, &one, handle->sourceDescriptor,
                                          source.get(), &minusOne, handle->sourceDescriptor, source.get(), &zero,
                                          handle->reducedDescriptor, dst->get()));
            } else {
                error_check(cudaMemcpyAsync(dst->get(), source.get(), size_t(dst->getLength()) * sizeof(T),
                                            cudaMemcpyDeviceToDevice, 0));
            }
            if (handle->stepDescriptor && !handle->absolute)
                error_check(cudnnOpTensor(cudnnHandle, handle->stepDescriptor, &one, handle->reducedDescriptor,
                                          dst->get(), &one, handle->reducedDescriptor, dst->get(), &zero,
                                          handle->reducedDescriptor, dst->get()));
        }
        finishRun(dst);
        return;
    }
    const auto handle = std::dynamic_pointer_cast<ReduceArgHandle<T>>(locked);
    if (!handle) throw TovraDnnError("Cuda error. Unexpected handle was passed.");
    const auto dst = liveMemory<T>(handle->dst);
    dst->setFormat(CUDNN_TENSOR_NCHW);
    Memory& source = liveMemory<T>(handle->src)->getMemory(CUDNN_TENSOR_NCHW);
    if (dst->getLength() > 0) {
        if (handle->mode == DNN_REDUCE_ARG_MAX)
            error_check(cudaArgMaxCall(dst->get(), source.get(), handle->extents, handle->strides, handle->axisSize,
                                       handle->selectLast));
        else if (handle->mode == DNN_REDUCE_ARG_MIN)
            error_check(cudaArgMinCall(dst->get(), source.get(), handle->extents, handle->strides, handle->axisSize,
                                       handle->selectLast));
        else
            throw TovraUnsupportDnnLayer("Reduce Layer", "Unsupported reduce mode");
    }
    finishRun(dst);
}

template class ReduceHandle<float>;
template class ReduceHandle<__half>;
template std::shared_ptr<ReduceHandle<float>> prepareReduce(cudnnDataType_t, CudaMemory<float>&, CudaMemory<float>&,
                                                            DnnReduceMode, bool, unsigned);
template std::shared_ptr<ReduceHandle<__half>> prepareReduce(cudnnDataType_t, CudaMemory<__half>&,
                                                             CudaMemory<__half>&, DnnReduceMode, bool, unsigned);
template void argReduceLayout(ReduceArgHandle<float>&, DnnAxis, const uint4&, unsigned);
template void argReduceLayout(ReduceArgHandle<__half>&, DnnAxis, const uint4&, unsigned);
template bool CudaModule<float>::canExecuteReduce(Spec, Spec, DnnReduceMode, bool, unsigned);
template bool CudaModule<__half>::canExecuteReduce(Spec, Spec, DnnReduceMode, bool, unsigned);
template HandleRef CudaModule<float>::createReduceHandle(MemoryRef, MemoryRef, DnnReduceMode, bool, unsigned);
template HandleRef CudaModule<__half>::createReduceHandle(MemoryRef, MemoryRef, DnnReduceMode, bool, unsigned);
template HandleRef CudaModule<float>::createReduceArgHandle(MemoryRef, MemoryRef, DnnReduceMode, DnnAxis, bool, bool);
template HandleRef CudaModule<__half>::createReduceArgHandle(MemoryRef, MemoryRef, DnnReduceMode, DnnAxis, bool,
                                                             bool);
template void CudaModule<float>::reduce(HandleRef);
template void CudaModule<__half>::reduce(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
