/*
 * Implements two gathers driven by per-dimension tables: one picks a single element per
 * destination position along an axis, the other copies slices addressed by index tuples. Creation
 * turns the shapes into extents and strides, ordered outermost first, and copies these tables into
 * device memory that the handle owns, while the scalars stay in the handle itself. The run passes
 * both to the kernel without recomputing them. The capability tests cover the rank and axis
 * conditions under which the geometry functions throw, so they belong before creation.
 */
#include "dnn/cuda/CudaModuleGatherElements.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

// The handle owns its device tables. Null pointers are skipped because a creation that fails
// between two tables destroys a handle that is partly filled.
GatherElementsHandle::~GatherElementsHandle() {
    for (unsigned* table : {dataStrides, destinationExtents, destinationStrides})
        if (table) deviceFree(table);
}

GatherNDHandle::~GatherNDHandle() {
    for (unsigned* table : {extents, strides})
        if (table) deviceFree(table);
}

// Position of an axis in a table that runs from the outermost dimension to the innermost. At rank
// 3, Y gives 1 and W gives -1; a negative result means the tensor lacks that axis, and callers
// must test for it. An axis other than Y, Z or W counts as the innermost.
int axisEntry(DnnAxis axis, unsigned rank) {
    switch (axis) {
        case DNN_AXIS_Y: return int(rank) - 2;
        case DNN_AXIS_Z: return int(rank) - 3;
        case DNN_AXIS_W: return int(rank) - 4;
        default: return int(rank) - 1;
    }
}

// Reverses the innermost-first shape and derives row-major strides. Shape (4, 3, 2, 1) at rank 3
// gives extents {2, 3, 4, 1} and strides {12, 4, 1, 0}. Entries past the rank keep extent 1 and
// stride 0, adding nothing to an offset. The rank must not exceed 4, the size of the tables.
void dimensionTables(const uint4& whcn, unsigned rank, DimensionTable& extents, DimensionTable& strides) {
    const unsigned inner[4] = {whcn.x, whcn.y, whcn.z, whcn.w};
    extents = {1, 1, 1, 1};
    strides = {0, 0, 0, 0};
    for (unsigned k = 0; k < rank; ++k) extents[rank - 1 - k] = inner[k];
    // Without this return, rank - 1 would wrap around and index far outside the table.
    if (rank == 0) return;
    strides[rank - 1] = 1;
    // The counter is signed so that the loop can end below 0; at rank 1 it starts at -1 and does
    // not run.
    for (int i = int(rank) - 2; i >= 0; --i) strides[i] = extents[i + 1] * strides[i + 1];
}

namespace {

// The tables have four entries; the capability tests refuse the rest.
void checkEntry(int entry, unsigned rank) {
    if (rank < 1 || rank > 4 || entry < 0)
        throw Util::Exceptions::TovraInternalLogicError("Cuda error. Gather axis outside the rank.");
}

bool hasRank(const _DnnMemorySpec& spec) { return spec.shape.dim >= 1 && spec.shape.dim <= 4; }

}  // namespace

GatherElementsGeometry gatherElementsGeometry(const uint4& data, const uint4& destination, unsigned rank,
                                              DnnAxis axis) {
    const int p = axisEntry(axis, rank);
    checkEntry(p, rank);
    GatherElementsGeometry g{};
    DimensionTable dataExtents;
    dimensionTables(data, rank, dataExtents, g.dataStrides);
    // Uses the same rank as the data, so that entry i means the same dimension in both sets of
    // tables.
    dimensionTables(destination, rank, g.destinationExtents, g.destinationStrides);
    g.axisExtent = dataExtents[p];
    g.axisStride = g.dataStrides[p];
    // Takes the axis out of the data offset, where the index value replaces the destination's
    // coordinate; its stride must be saved first. Data (4, 3, 2, 1) at rank 3 along Y gives
    // axisExtent 3, axisStride 4 and data strides {12, 0, 1, 0}.
    g.dataStrides[p] = 0;
    return g;
}

GatherNDGeometry gatherNDGeometry(const uint4& data, unsigned rank, unsigned tupleLength, unsigned destinationCount,
                                  DnnAxis batchAxis) {
    checkEntry(axisEntry(batchAxis, rank), rank);
    // Relies on the check above: a negative entry would become a huge value in the cast.
    if (uint64_t(axisEntry(batchAxis, rank)) + tupleLength > rank)
        throw Util::Exceptions::TovraInternalLogicError("Cuda error. GatherND tuples longer than the rank.");
    GatherNDGeometry g{};
    DimensionTable extents, strides;
    dimensionTables(data, rank, extents, strides);
    const unsigned b = unsigned(axisEntry(batchAxis, rank)), k = tupleLength;
    g.tupleLength = k;
    // The dimensions split into b batch ones, k addressed by the tuple and the rest forming a
    // slice. Extents {2, 3, 4, 5} with b = 1 and k = 2 give 2 batches of 60 elements and slices of
    // 5.
    g.batches = g.batchSize = g.sliceSize = 1;
    for (unsigned i = 0; i < b; ++i) g.batches *= extents[i];
    if (b < rank) {
        for (unsigned i = b; i < rank; ++i) g.batchSize *= extents[i];
    }
    for (unsigned i = b + k; i < rank; ++i) g.sliceSize *= extents[i];
    const unsigned rows = g.batches * g.sliceSize;
    // Each batch holds tuplesPerBatch slices: in that example 70 destination elements over 2 * 5
    // make 7. An empty batch or slice dimension gives 0 instead of a division by zero.
    g.tuplesPerBatch = rows ? destinationCount / rows : 0;
    g.extents = extents;
    g.strides = strides;
    // Moves the addressed dimensions to the front, so that tuple component i pairs with entry i.
    // Strides {60, 20, 5, 1} then start with 20, 5; entries from k on keep the data's own values.
    for (unsigned i = 0; i < k; ++i) {
        g.extents[i] = extents[b + i];
        g.strides[i] = strides[b + i];
    }
    return g;
}

// The axis is tested against the destination's rank because creation builds both sets of tables
// with that rank.
bool canGatherElements(const _DnnMemorySpec& destination, const _DnnMemorySpec& data, DnnAxis axis) {
    return hasRank(destination) && hasRank(data) && axisEntry(axis, destination.shape.dim) >= 0;
}

// The innermost extent of the indices is the tuple length. With rank 4 and one batch dimension,
// tuples of up to 3 components fit.
bool canGatherND(const _DnnMemorySpec& data, const _DnnMemorySpec& indices, DnnAxis batchAxis) {
    if (!hasRank(data)) return false;
    const int b = axisEntry(batchAxis, data.shape.dim);
    return b >= 0 && uint64_t(b) + indices.shape.x <= data.shape.dim;
}

template <typename T>
void CudaModule<T>::copyTable(unsigned*& target, const DimensionTable& table) {
    void* block = nullptr;
    error_check(deviceMalloc(&block, sizeof(DimensionTable)));
    // Assigned before the copy, so that the handle already owns the block and its destructor can
    // free it if the copy fails.
    target = static_cast<unsigned*>(block);
    error_check(cudaMemcpyAsync(target, table.data(), sizeof(DimensionTable), cudaMemcpyHostToDevice, 0));
}

template <typename T>
bool CudaModule<T>::canExecuteGatherElements(Spec destination, Spec data, Spec, DnnAxis axis) {
    return canGatherElements(destination, data, axis);
}

template <typename T>
HandleRef CudaModule<T>::createGatherElementsHandle(MemoryRef destinationRef, MemoryRef dataRef, MemoryRef indicesRef,
                                                    DnnAxis axis) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<GatherElementsHandle>();
        handle->destination = destinationRef;
        handle->data = dataRef;
        handle->indices = indicesRef;
        const auto destination = mem_cast(destinationRef);
        destination->setFormat(CUDNN_TENSOR_NCHW);
        // The geometry is fixed here from the shapes at creation; a later reshape needs a new
        // handle.
        const GatherElementsGeometry g = gatherElementsGeometry(
            mem_cast(dataRef)->getNCHWShape(), destination->getNCHWShape(), destination->getDim(), axis);
        handle->axisExtent = g.axisExtent;
        handle->axisStride = g.axisStride;
        copyTable(handle->dataStrides, g.dataStrides);
        copyTable(handle->destinationExtents, g.destinationExtents);
        copyTable(handle->destinationStrides, g.destinationStrides);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::gatherElements(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<GatherElementsHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    destination->setFormat(CUDNN_TENSOR_NCHW);
    const unsigned n = destination->getLength();
    if (n > 0) {
        const T* data = liveMemory<T>(handle->data)->getMemory(CUDNN_TENSOR_NCHW).get();
        const T* indices = liveMemory<T>(handle->indices)->getMemory(CUDNN_TENSOR_NCHW).get();
        error_check(cudaGatherElementsForwardCall(n, data, destination->get(), indices, handle->dataStrides,
                                                  handle->axisExtent, handle->axisStride, handle->destinationExtents,
                                                  handle->destinationStrides));
    }
    finishRun(destination);
}

template <typename T>
bool CudaModule<T>::canExecuteGatherND(Spec, Spec data, Spec indices, DnnAxis batchAxis) {
    return canGatherND(data, indices, batchAxis);
}

template <typename T>
HandleRef CudaModule<T>::createGatherNDHandle(MemoryRef destinationRef, MemoryRef dataRef, MemoryRef indicesRef,
                                              DnnAxis batchAxis) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<GatherNDHandle>();
        handle->destination = destinationRef;
        handle->data = dataRef;
        handle->indices = indicesRef;
        const auto destination = mem_cast(destinationRef);
        destination->setFormat(CUDNN_TENSOR_NCHW);
        const auto data = mem_cast(dataRef);
        // The destination must already have its final length, from which the number of tuples per
        // batch is derived.
        const GatherNDGeometry g = gatherNDGeometry(data->getNCHWShape(), data->getDim(),
                                                    mem_cast(indicesRef)->getNCHWShape().x, destination->getLength(),
                                                    batchAxis);
        handle->batches = g.batches;
        handle->batchSize = g.batchSize;
        handle->sliceSize = g.sliceSize;
        handle->tuplesPerBatch = g.tuplesPerBatch;
        handle->tupleLength = g.tupleLength;
        copyTable(handle->extents, g.extents);
        copyTable(handle->strides, g.strides);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::gatherND(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<GatherNDHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    destination->setFormat(CUDNN_TENSOR_NCHW);
    // The launch covers one item per tuple, each standing for a whole slice: 70 elements in slices
    // of 5 make 14, or 7 for each of 2 batches. A slice size of 0 launches nothing.
    const unsigned tuples = handle->sliceSize ? destination->getLength() / handle->sliceSize : 0;
    if (tuples > 0) {
        const T* data = liveMemory<T>(handle->data)->getMemory(CUDNN_TENSOR_NCHW).get();
        const T* indices = liveMemory<T>(handle->indices)->getMemory(CUDNN_TENSOR_NCHW).get();
        error_check(cudaGatherNDForwardCall(tuples, data, destination->get(), indices, handle->extents,
                                            handle->strides, handle->batches, handle->batchSize, handle->sliceSize,
                                            handle->tuplesPerBatch, handle->tupleLength));
    }
    finishRun(destination);
}

// Instantiates the members defined above for each element type, copyTable included, since their
// bodies are not in a header.
#define TOVRA_GATHER_TABLE_MEMBERS(T)                                                                        \
    template void CudaModule<T>::copyTable(unsigned*&, const DimensionTable&);                               \
    template bool CudaModule<T>::canExecuteGatherElements(Spec, Spec, Spec, DnnAxis);                        \
    template HandleRef CudaModule<T>::createGatherElementsHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis);  \
    template void CudaModule<T>::gatherElements(HandleRef);                                                  \
    template bool CudaModule<T>::canExecuteGatherND(Spec, Spec, Spec, DnnAxis);                              \
    template HandleRef CudaModule<T>::createGatherNDHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis);        \
    template void CudaModule<T>::gatherND(HandleRef);
TOVRA_GATHER_TABLE_MEMBERS(float)
TOVRA_GATHER_TABLE_MEMBERS(__half)
#undef TOVRA_GATHER_TABLE_MEMBERS

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
