/*
 * Picks slices of a tensor along one axis, in NCHW. Creation folds the four dimensions into three,
 * the part inside the axis, the axis itself and the part outside it, and stores the resulting
 * strides and extents in the handle. The run reuses them and chooses between a kernel launched per
 * element and one launched per row. The capability test has to pass before creation, since the
 * geometry divides by the data's extents.
 */
#include "dnn/cuda/CudaModuleGather.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

GatherGeometry gatherGeometry(const uint4& data, unsigned dataCount, unsigned indexCount, DnnAxis axis) {
    unsigned inner = 1, extent = data.x;
    switch (axis) {
        case DNN_AXIS_Y: inner = data.x, extent = data.y; break;
        case DNN_AXIS_Z: inner = data.x * data.y, extent = data.z; break;
        case DNN_AXIS_W: inner = data.x * data.y * data.z, extent = data.w; break;
        default: break;
    }
    // Data of W 4, H 3, C 2, N 1 gathered along H with 5 indices: inner is 4, extent 3 and outer
    // 24 / 12 = 2. The data strides are (1, 4, 12), the destination strides (1, 4, 20) and the
    // destination extents (4, 5, 2), 40 elements in all.
    const unsigned outer = dataCount / (inner * extent);
    return GatherGeometry{make_uint3(1, inner, inner * extent), make_uint3(1, inner, inner * indexCount),
                          make_uint3(inner, indexCount, outer), extent};
}

namespace {

// Multiplied in 64 bits: extents of 65536 and 65536 would wrap to 0 in 32 bits and pass for empty.
bool hasNoEmptyExtent(const _DnnShape& s) { return uint64_t(s.x) * s.y * s.z * s.w != 0; }

}  // namespace

// Creation divides by J * s and the run by J.
bool canGather(const _DnnMemorySpec& data, const _DnnMemorySpec& indices) {
    return hasNoEmptyExtent(data.shape) && hasNoEmptyExtent(indices.shape);
}

template <typename T>
bool CudaModule<T>::canExecuteGather(Spec, Spec data, Spec indices, DnnAxis) {
    return canGather(data, indices);
}

template <typename T>
HandleRef CudaModule<T>::createGatherHandle(MemoryRef destinationRef, MemoryRef dataRef, MemoryRef indicesRef,
                                            DnnAxis axis) {
    makeCurrent();
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<GatherHandle>();
        handle->destination = destinationRef;
        handle->data = dataRef;
        handle->indices = indicesRef;
        const auto data = mem_cast(dataRef);
        mem_cast(destinationRef)->setFormat(CUDNN_TENSOR_NCHW);
        // The index tensor counts as a flat list: its length enters the geometry, its shape does
        // not.
        handle->geometry =
            gatherGeometry(data->getNCHWShape(), data->getLength(), mem_cast(indicesRef)->getLength(), axis);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::gather(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<GatherHandle>(handleRef);
    const auto destination = liveMemory<T>(handle->destination);
    destination->setFormat(CUDNN_TENSOR_NCHW);
    const GatherGeometry& g = handle->geometry;
    const unsigned n = destination->getLength();
    if (n > 0) {
        const T* data = liveMemory<T>(handle->data)->getMemory(CUDNN_TENSOR_NCHW).get();
        // Index values are stored in the element type T, like the data.
        const T* indices = liveMemory<T>(handle->indices)->getMemory(CUDNN_TENSOR_NCHW).get();
        // One index and one outer block leave a single row, so the launch covers its n elements
        // directly. Otherwise it covers rows: the 40 elements above in rows of 4 make 10.
        if (g.destinationExtents.y == 1 && g.destinationExtents.z == 1)
            error_check(cudaGatherForwardScalarCall(n, data, destination->get(), indices, g.axisSize, g.dataStrides,
                                                    g.destinationExtents, g.destinationStrides));
        else
            error_check(cudaGatherForwardCall(n / g.destinationExtents.x, data, destination->get(), indices,
                                              g.axisSize, g.dataStrides, g.destinationExtents, g.destinationStrides));
    }
    finishRun(destination);
}

// Lists the members whose bodies are in this source file, to be instantiated once per element
// type.
#define TOVRA_GATHER_MEMBERS(T)                                                                 \
    template bool CudaModule<T>::canExecuteGather(Spec, Spec, Spec, DnnAxis);                   \
    template HandleRef CudaModule<T>::createGatherHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis); \
    template void CudaModule<T>::gather(HandleRef);
TOVRA_GATHER_MEMBERS(float)
TOVRA_GATHER_MEMBERS(__half)
#undef TOVRA_GATHER_MEMBERS

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
