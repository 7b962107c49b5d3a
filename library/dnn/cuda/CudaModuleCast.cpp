/*
 * Casts elements through a kernel that is told the target by a numeric type code. Creation records
 * the references and the code, and the run resolves them and passes the code on; neither tests it,
 * so canExecuteCast has to be asked first.
 */
#include "dnn/cuda/CudaModuleCast.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

// Codes 8, 10 and 11 fall in the gaps and give false, as do 0, 1 and 14 upwards.
bool hasCastKernel(unsigned code) { return (code >= 2 && code <= 7) || code == 9 || code == 12 || code == 13; }

// Only codes with a kernel: any other would leave the destination stale.
template <typename T>
bool CudaModule<T>::canExecuteCast(Spec, Spec, DnnCastMode code) {
    return hasCastKernel(code);
}

template <typename T>
HandleRef CudaModule<T>::createCastHandle(MemoryRef destination, MemoryRef source, DnnCastMode code) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<CastHandle>();
        handle->destination = destination;
        handle->source = source;
        handle->code = code;
        return handle;
    });
}

template <typename T>
void CudaModule<T>::cast(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<CastHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    const auto source = liveMemory<T>(handle->source);
    // The destination's length sets the count, so the source must hold at least as many elements.
    const unsigned n = destination->getLength();
    if (n > 0) error_check(cudaCastForwardCall(n, destination->get(), source->get(), int(handle->code)));
    finishRun(destination);
}

// One member list serves both element types, so their instantiations cannot drift apart.
#define TOVRA_CAST_MEMBERS(T)                                                         \
    template bool CudaModule<T>::canExecuteCast(Spec, Spec, DnnCastMode);             \
    template HandleRef CudaModule<T>::createCastHandle(MemoryRef, MemoryRef, DnnCastMode); \
    template void CudaModule<T>::cast(HandleRef);
TOVRA_CAST_MEMBERS(float)
TOVRA_CAST_MEMBERS(__half)
#undef TOVRA_CAST_MEMBERS

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
