/*
 * Joins tensors along one axis by copying each input to a running offset. Creation settles the
 * working layout and the destination's block sizes; the run views each input in that layout,
 * checks it against the destination and then copies it. Sources are resolved one by one during the
 * run, so an error on a later input leaves the earlier ones already copied.
 */
#include "dnn/cuda/CudaModuleConcat.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

// Two NHWC inputs give NHWC; one NHWC and one NCHW input give NCHW. An empty list skips the loop
// and gives NCHW, without front() being called on it.
cudnnTensorFormat_t concatFormat(const std::vector<cudnnTensorFormat_t>& formats) {
    for (const cudnnTensorFormat_t format : formats)
        if (format != formats.front()) return CUDNN_TENSOR_NCHW;
    return formats.empty() ? CUDNN_TENSOR_NCHW : formats.front();
}

template <typename T>
void prepareConcat(ConcatHandle& handle, CudaMemory<T>& destination, const std::vector<const CudaMemory<T>*>& sources,
                   DnnAxis axis) {
    std::vector<cudnnTensorFormat_t> formats;
    for (const CudaMemory<T>* source : sources) formats.push_back(source->getFormat());
    handle.format = concatFormat(formats);
    // Relabelled before the sizes below are taken, since the number of elements inside one step of
    // an axis depends on the layout.
    destination.setFormat(handle.format);
    handle.axis = axis;
    handle.innerSize = CudaModule<T>::CalcInnerSize(axis, destination);
    // For an NCHW destination with W = 4, H = 2 and C = 5 joined along C, the inner size is 8 and
    // the chunk 8 * 5 = 40.
    handle.destinationChunk = handle.innerSize * CudaModule<T>::GetAxisSize(axis, destination);
}

template <typename T>
void checkConcatInput(const CudaMemory<T>& input, const CudaMemory<T>& destination, DnnAxis axis, unsigned offset) {
    using Module = CudaModule<T>;
    // With a destination extent of 5 and offset 3, an input of extent 2 passes (5 > 5 is false)
    // and one of extent 3 throws.
    if (offset + Module::GetAxisSize(axis, input) > Module::GetAxisSize(axis, destination))
        throw TovraDnnError("Cuda error. Concat out of range.");
    for (const DnnAxis other : {DNN_AXIS_X, DNN_AXIS_Y, DNN_AXIS_Z, DNN_AXIS_W})
        if (other != axis && Module::GetAxisSize(other, input) != Module::GetAxisSize(other, destination))
            throw TovraDnnError("Cuda error. Concat invalid input shape.");
}

template <typename T>
HandleRef CudaModule<T>::createConcatHandle(MemoryRef destinationRef, unsigned count, const MemoryRef* sourceRefs,
                                            DnnAxis axis) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<ConcatHandle>();
        handle->destination = destinationRef;
        handle->sources.assign(sourceRefs, sourceRefs + count);
        // Holds shared ownership while prepareConcat works on the raw pointers.
        std::vector<std::shared_ptr<Memory>> held;
        std::vector<const Memory*> sources;
        for (unsigned i = 0; i < count; ++i) {
            held.push_back(mem_cast(sourceRefs[i]));
            sources.push_back(held.back().get());
        }
        prepareConcat<T>(*handle, *mem_cast(destinationRef), sources, axis);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::concat(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ConcatHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    // Set again at each run, as the destination may have been relabelled since creation.
    destination->setFormat(handle->format);
    unsigned offset = 0;
    for (const MemoryRef& sourceRef : handle->sources) {
        const auto source = liveMemory<T>(sourceRef);
        Memory& input = source->getMemory(handle->format);
        // The check stands before the copy because the kernel gets bare pointers and sizes and is
        // told no destination bound along the axis other than the chunk.
        checkConcatInput(input, *destination, handle->axis, offset);
        const unsigned extent = GetAxisSize(handle->axis, input);
        if (input.getLength() > 0)
            error_check(cudaConcatForwardCall(int(input.getLength()), input.get(), int(handle->innerSize),
                                              int(extent * handle->innerSize), int(handle->destinationChunk),
                                              int(offset), destination->get()));
        // Advances for inputs without elements too. Extents 2 and 3 land at offsets 0 and 2.
        offset += extent;
    }
    finishRun(destination);
}

template void prepareConcat(ConcatHandle&, CudaMemory<float>&, const std::vector<const CudaMemory<float>*>&, DnnAxis);
template void prepareConcat(ConcatHandle&, CudaMemory<__half>&, const std::vector<const CudaMemory<__half>*>&,
                            DnnAxis);
template void checkConcatInput(const CudaMemory<float>&, const CudaMemory<float>&, DnnAxis, unsigned);
template void checkConcatInput(const CudaMemory<__half>&, const CudaMemory<__half>&, DnnAxis, unsigned);
template HandleRef CudaModule<float>::createConcatHandle(MemoryRef, unsigned, const MemoryRef*, DnnAxis);
template HandleRef CudaModule<__half>::createConcatHandle(MemoryRef, unsigned, const MemoryRef*, DnnAxis);
template void CudaModule<float>::concat(HandleRef);
template void CudaModule<__half>::concat(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
