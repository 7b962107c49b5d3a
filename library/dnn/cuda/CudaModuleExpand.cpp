/*
 * Broadcasts a source to the destination's extents with one kernel launch. The handle holds just
 * the two memory references, so a reshape between runs needs no new handle.
 */
#include "dnn/cuda/CudaModuleExpand.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
HandleRef CudaModule<T>::createExpandHandle(MemoryRef destination, MemoryRef source) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<ExpandHandle>();
        handle->destination = destination;
        handle->source = source;
        return handle;
    });
}

// The shapes are read at every run.
template <typename T>
void CudaModule<T>::expand(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ExpandHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    const auto source = liveMemory<T>(handle->source);
    // Set ahead of the launch, which writes the destination in NCHW order and describes it by its
    // NCHW shape.
    destination->setFormat(CUDNN_TENSOR_NCHW);
    const unsigned n = destination->getLength();
    // An empty destination launches nothing but still goes through finishRun.
    if (n > 0) {
        Memory& input = source->getMemory(CUDNN_TENSOR_NCHW);
        error_check(cudaExpandForwardCall(n, destination->get(), input.get(), destination->getNCHWShape(),
                                          input.getNCHWShape()));
    }
    finishRun(destination);
}

// Both element types are instantiated here because the bodies are not visible to other source
// files.
template HandleRef CudaModule<float>::createExpandHandle(MemoryRef, MemoryRef);
template HandleRef CudaModule<__half>::createExpandHandle(MemoryRef, MemoryRef);
template void CudaModule<float>::expand(HandleRef);
template void CudaModule<__half>::expand(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
