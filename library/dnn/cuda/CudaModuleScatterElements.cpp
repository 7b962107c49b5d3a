/*
 * Scatters updates into an output along one axis, and supplies the operand setup that both scatter
 * kinds share. Creation reduces the shapes to strides and extents and puts the tables on the
 * device. Each run first has scatterOperands fill the output from the data, then launches the
 * kernel over the lines of the updates, so the updates combine with the data and not with old
 * output values.
 */
#include "dnn/cuda/CudaModuleScatterElements.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

// The tables start as null, so a handle abandoned partway through creation frees just those it
// already has.
ScatterElementsHandle::~ScatterElementsHandle() {
    for (unsigned* table : {outputStrides, updatesExtents, updatesStrides})
        if (table) deviceFree(table);
}

// Take a 3 x 4 output scattered along its outer axis: the strides are 4 and 1, the axis extent is
// 3 and the axis stride 4, and the output strides become 0 and 1. An update at row 1, column 2
// with index 2 goes to 1 * 0 + 2 * 1 + 2 * 4 = 10, which is row 2, column 2.
ScatterElementsGeometry scatterElementsGeometry(const uint4& output, const uint4& updates, unsigned rank,
                                                DnnAxis axis) {
    const int p = axisEntry(axis, rank);
    // The tables hold four axes.
    if (rank < 1 || rank > 4 || p < 0) throw TovraDnnError("Cuda error. Invalid axis was passed.");
    ScatterElementsGeometry g{};
    DimensionTable outputExtents;
    dimensionTables(output, rank, outputExtents, g.outputStrides);
    dimensionTables(updates, rank, g.updatesExtents, g.updatesStrides);
    g.outputAxisExtent = outputExtents[p];
    g.outputAxisStride = g.outputStrides[p];
    g.updatesAxisExtent = g.updatesExtents[p];
    g.updatesAxisStride = g.updatesStrides[p];
    // Cleared only after outputAxisStride has taken its value. The index replaces the update's own
    // coordinate on this axis, so that coordinate must add nothing to the position.
    g.outputStrides[p] = 0;
    return g;
}

// Accepts everything; a bad rank or axis is refused at creation, where scatterElementsGeometry
// throws.
template <typename T>
bool CudaModule<T>::canExecuteScatterElements(Spec, Spec, Spec, Spec, DnnScatterReductionMode, DnnAxis) {
    return true;
}

template <typename T>
HandleRef CudaModule<T>::createScatterElementsHandle(MemoryRef output, MemoryRef data, MemoryRef indices,
                                                     MemoryRef updates, DnnScatterReductionMode mode, DnnAxis axis) {
    return registerHandle(handles, [&] {
        makeCurrent();
        auto handle = std::make_shared<ScatterElementsHandle>();
        handle->output = output;
        handle->data = data;
        handle->updates = updates;
        handle->indices = indices;
        handle->mode = mode;
        const auto target = liveMemory<T>(output);
        target->setFormat(CUDNN_TENSOR_NCHW);
        // The output's dimension count serves for both shapes, so the updates are described with
        // the output's rank.
        const ScatterElementsGeometry g = scatterElementsGeometry(
            target->getNCHWShape(), liveMemory<T>(updates)->getNCHWShape(), target->getDim(), axis);
        handle->outputAxisExtent = g.outputAxisExtent;
        handle->outputAxisStride = g.outputAxisStride;
        handle->updatesAxisExtent = g.updatesAxisExtent;
        handle->updatesAxisStride = g.updatesAxisStride;
        copyTable(handle->outputStrides, g.outputStrides);
        copyTable(handle->updatesExtents, g.updatesExtents);
        copyTable(handle->updatesStrides, g.updatesStrides);
        return handle;
    });
}

template <typename T>
ScatterOperands<T> CudaModule<T>::scatterOperands(const ScatterHandle& handle) {
    ScatterOperands<T> o;
    o.output = liveMemory<T>(handle.output);
    o.updatesMemory = liveMemory<T>(handle.updates);
    o.indicesMemory = liveMemory<T>(handle.indices);
    o.output->setFormat(CUDNN_TENSOR_NCHW);
    // Without a data memory the output is used with what it already holds. With one, an output of
    // 12 elements takes the first 12 of 16, while a data memory of 8 throws.
    if (const auto base = mem_cast(handle.data)) {
        Memory& source = base->getMemory(CUDNN_TENSOR_NCHW);
        // The output's own elements, never past the data's.
        if (source.getLength() < o.output->getLength())
            throw TovraDnnError("Cuda error. Invalid input dim was passed.");
        if (o.output->getLength() > 0)
            error_check(cudaMemcpyAsync(o.output->get(), source.get(), size_t(o.output->getLength()) * sizeof(T),
                                        cudaMemcpyDeviceToDevice, 0));
    }
    // These are plain pointers; the shared pointers kept beside them in the result hold the
    // memories for as long as the caller uses it.
    o.updates = &o.updatesMemory->getMemory(CUDNN_TENSOR_NCHW);
    o.indices = &o.indicesMemory->getMemory(CUDNN_TENSOR_NCHW);
    return o;
}

template <typename T>
void CudaModule<T>::scatterElements(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ScatterElementsHandle>(handleRef);
    const ScatterOperands<T> o = scatterOperands(*handle);
    const auto& output = o.output;
    Memory &updates = *o.updates, &indices = *o.indices;
    // A line is one run of updates along the scatter axis: 2 x 4 updates along the outer axis give
    // 8 / 2 = 4 lines. The test for a zero extent avoids a division by zero.
    const unsigned lines = handle->updatesAxisExtent ? updates.getLength() / handle->updatesAxisExtent : 0;
    // With no updates nothing is launched and the output stays as scatterOperands left it, but the
    // run is still finished.
    if (lines > 0 && output->getLength() > 0)
        error_check(cudaScatterElementsForwardCall(lines, output->get(), updates.get(), indices.get(),
                                                   handle->outputStrides, handle->outputAxisExtent,
                                                   handle->outputAxisStride, handle->updatesExtents,
                                                   handle->updatesStrides, handle->updatesAxisExtent,
                                                   handle->updatesAxisStride, int(handle->mode)));
    finishRun(output);
}

template bool CudaModule<float>::canExecuteScatterElements(Spec, Spec, Spec, Spec, DnnScatterReductionMode, DnnAxis);
template bool CudaModule<__half>::canExecuteScatterElements(Spec, Spec, Spec, Spec, DnnScatterReductionMode, DnnAxis);
template HandleRef CudaModule<float>::createScatterElementsHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                  DnnScatterReductionMode, DnnAxis);
template HandleRef CudaModule<__half>::createScatterElementsHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                   DnnScatterReductionMode, DnnAxis);
// The ScatterND run calls this member from another translation unit and links against these two
// instantiations.
template ScatterOperands<float> CudaModule<float>::scatterOperands(const ScatterHandle&);
template ScatterOperands<__half> CudaModule<__half>::scatterOperands(const ScatterHandle&);
template void CudaModule<float>::scatterElements(HandleRef);
template void CudaModule<__half>::scatterElements(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
