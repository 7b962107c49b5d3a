/*
 * Multiplies a source, flattened into M rows of K values, by a weight of N rows of K values and
 * optionally adds a bias, giving M rows of N values. Creation stores the references and the axis
 * and labels the destination NCHW without comparing shapes. A run flattens the present source
 * shape, checks it against the other extents and launches one kernel, with or without bias.
 */
#include "dnn/cuda/CudaModuleInnerProduct.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

bool innerProductRows(DnnAxis axis, const uint4& s, unsigned& k, unsigned& m) {
    // A source of (4, 3, 2, 5) gives k 24 and m 5 at W, and k 12 and m 2 at Z. Another axis leaves
    // k and m as they were.
    switch (axis) {
        case DNN_AXIS_Y: k = s.x, m = s.y; return true;
        case DNN_AXIS_Z: k = s.x * s.y, m = s.z; return true;
        case DNN_AXIS_W: k = s.x * s.y * s.z, m = s.w; return true;
        default: return false;
    }
}

bool canExecuteInnerProductShapes(const _DnnShape& dst, const _DnnShape& src, const _DnnShape& weight, DnnAxis axis) {
    unsigned k = 0, m = 0;
    if (!innerProductRows(axis, make_uint4(src.x, src.y, src.z, src.w), k, m)) return false;
    // The same comparisons as in checkInnerProductShapes, answered with false instead of an
    // exception; the bias extent is compared only there.
    return k == weight.x && m == dst.y && weight.y == dst.x;
}

void checkInnerProductShapes(DnnAxis axis, const uint4& dst, const uint4& src, const uint4& weight, const uint4* bias,
                             unsigned& k, unsigned& m) {
    if (!innerProductRows(axis, src, k, m)) throw TovraDnnError("Cuda error. Invalid input dim was passed.");
    if (k != weight.x) throw TovraDnnError("Cuda error. Weight has unexpected shape(K).");
    if (m != dst.y) throw TovraDnnError("Cuda error. Dst has unexpected shape(M).");
    if (weight.y != dst.x) throw TovraDnnError("Cuda error. Weight has unexpected shape(N).");
    if (bias && bias->x != dst.x) throw TovraDnnError("Cuda error. Bias has unexpected shape(N).");
}

template <typename T>
bool CudaModule<T>::canExecuteInnerProduct(Spec dst, Spec src, Spec weight, Spec, DnnAxis axis) {
    return canExecuteInnerProductShapes(dst.shape, src.shape, weight.shape, axis);
}

template <typename T>
HandleRef CudaModule<T>::createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                                  DnnAxis axis) {
    const auto target = liveMemory<T>(dst);
    const HandleRef ref = registerHandle(handles, [&] {
        auto handle = std::make_shared<InnerProductHandle>();
        handle->dst = dst;
        handle->src = src;
        handle->weight = weight;
        handle->bias = bias;
        handle->axis = axis;
        return handle;
    });
    // Relabelled after registration, so a throw from there leaves the destination's format alone.
    target->setFormat(CUDNN_TENSOR_NCHW);
    return ref;
}

template <typename T>
void CudaModule<T>::innerProduct(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<InnerProductHandle>(handleRef);
    const auto srcMemory = liveMemory<T>(handle->src);
    Memory& src = srcMemory->getMemory(CUDNN_TENSOR_NCHW);
    const auto dst = liveMemory<T>(handle->dst);
    const auto weightMemory = liveMemory<T>(handle->weight);
    Memory& weight = weightMemory->getMemory(CUDNN_TENSOR_NCHW);
    // An expired bias reference counts as no bias and selects the kernel without one.
    const auto biasMemory = handle->bias.expired() ? nullptr : mem_cast(handle->bias);
    Memory* bias = biasMemory ? &biasMemory->getMemory(CUDNN_TENSOR_NCHW) : nullptr;
    const uint4 ds = dst->getNCHWShape();
    uint4 bs{};
    if (bias) bs = bias->getNCHWShape();
    unsigned k = 0, m = 0;
    // Done on each run because creation compares no shapes. It throws before a kernel starts, even
    // when the destination is empty.
    checkInnerProductShapes(handle->axis, ds, src.getNCHWShape(), weight.getNCHWShape(), bias ? &bs : nullptr, k, m);
    if (dst->getLength() > 0) {
        if (bias)
            error_check(cudaInnerProductBiasForwardCall(int(ds.x), int(ds.y), int(k), src.get(), weight.get(),
                                                        bias->get(), dst->get()));
        else
            error_check(cudaInnerProductForwardCall(int(ds.x), int(ds.y), int(k), src.get(), weight.get(), dst->get()));
    }
    if (profileMode) sync(dst);
    dst->update(false);
}

// A further storage type needs its own instantiations here, since the bodies are not visible to
// other sources.
template bool CudaModule<float>::canExecuteInnerProduct(Spec, Spec, Spec, Spec, DnnAxis);
template bool CudaModule<__half>::canExecuteInnerProduct(Spec, Spec, Spec, Spec, DnnAxis);
template HandleRef CudaModule<float>::createInnerProductHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, DnnAxis);
template HandleRef CudaModule<__half>::createInnerProductHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, DnnAxis);
template void CudaModule<float>::innerProduct(HandleRef);
template void CudaModule<__half>::innerProduct(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
