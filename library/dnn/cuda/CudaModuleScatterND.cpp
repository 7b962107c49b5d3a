/*
 * Scatters whole slices of updates into an output, each at the place an index tuple names.
 * Creation checks the tuple length against the output's rank and stores the output's extents and
 * strides on the device. The run gets its operands from scatterOperands, which also copies the
 * data in, then checks the tuple counts against the memories before it launches.
 */
#include "dnn/cuda/CudaModuleScatterND.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;

ScatterNDHandle::~ScatterNDHandle() {
    for (unsigned* table : {outputExtents, outputStrides})
        if (table) deviceFree(table);
}

// A 5 x 6 output of rank 2 gives extents 5, 6, 0, 0 and strides that begin 6, 1. The tuple (2, 3)
// then names element 2 * 6 + 3 = 15, and the one-entry tuple (2) with a slice length of 6 covers
// elements 12 to 17.
void scatterNDTables(const uint4& output, unsigned rank, DimensionTable& extents, DimensionTable& strides) {
    if (rank < 1 || rank > 4) throw TovraDnnError("Cuda error. Invalid input dim was passed.");
    dimensionTables(output, rank, extents, strides);
    for (unsigned i = rank; i < 4; ++i) extents[i] = 0;
}

// Accepts everything; the rank and tuple length are tested at creation, and the counts at the run,
// when the memories' lengths are known.
template <typename T>
bool CudaModule<T>::canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned, unsigned,
                                        unsigned) {
    return true;
}

template <typename T>
HandleRef CudaModule<T>::createScatterNDHandle(MemoryRef output, MemoryRef data, MemoryRef indices, MemoryRef updates,
                                               DnnScatterReductionMode mode, unsigned tupleLength,
                                               unsigned tupleCount, unsigned sliceLength) {
    return registerHandle(handles, [&] {
        makeCurrent();
        auto handle = std::make_shared<ScatterNDHandle>();
        handle->output = output;
        handle->data = data;
        handle->updates = updates;
        handle->indices = indices;
        handle->mode = mode;
        handle->tupleLength = tupleLength;
        handle->tupleCount = tupleCount;
        handle->sliceLength = sliceLength;
        const auto target = liveMemory<T>(output);
        target->setFormat(CUDNN_TENSOR_NCHW);
        DimensionTable extents, strides;
        scatterNDTables(target->getNCHWShape(), target->getDim(), extents, strides);
        // A tuple addresses at most every axis.
        if (tupleLength > target->getDim()) throw TovraDnnError("Cuda error. Invalid input dim was passed.");
        // The tables are made after the checks, so a refused shape or tuple length allocates no
        // device memory.
        copyTable(handle->outputStrides, strides);
        copyTable(handle->outputExtents, extents);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::scatterND(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ScatterNDHandle>(handleRef);
    // The copy of the data is issued here, before the counts are checked, so a throw below can
    // leave the output already overwritten.
    const ScatterOperands<T> o = scatterOperands(*handle);
    const auto& output = o.output;
    // Four tuples of length 2 with slices of 6 need 8 indices and 24 updates; longer memories are
    // accepted. The products are taken in 64 bits because 65536 * 65536 would wrap to 0 in 32 and
    // pass.
    Memory &updates = *o.updates, &indices = *o.indices;
    // The tuples and their updates are read within their memories.
    if (uint64_t(handle->tupleCount) * handle->tupleLength > indices.getLength() ||
        uint64_t(handle->tupleCount) * handle->sliceLength > updates.getLength())
        throw TovraDnnError("Cuda error. Invalid input dim was passed.");
    // Without tuples, or with an empty output, there is no launch, and the output keeps the copied
    // data or its own contents.
    if (handle->tupleCount > 0 && output->getLength() > 0)
        error_check(cudaScatterNDForwardCall(handle->tupleCount, output->get(), updates.get(), indices.get(),
                                             handle->outputExtents, handle->outputStrides, handle->tupleLength,
                                             handle->sliceLength, int(handle->mode)));
    finishRun(output);
}

// Instantiated for the same two element types as scatterOperands, which scatterND needs for each
// of them.
template bool CudaModule<float>::canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned,
                                                     unsigned, unsigned);
template bool CudaModule<__half>::canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned,
                                                      unsigned, unsigned);
template HandleRef CudaModule<float>::createScatterNDHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                            DnnScatterReductionMode, unsigned, unsigned, unsigned);
template HandleRef CudaModule<__half>::createScatterNDHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                             DnnScatterReductionMode, unsigned, unsigned, unsigned);
template void CudaModule<float>::scatterND(HandleRef);
template void CudaModule<__half>::scatterND(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
