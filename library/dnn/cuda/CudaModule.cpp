/*
 * Implements the CUDA backend: it keeps the buffers, memories and handles of one device, moves
 * tensor data between host and device, and exports the functions that list devices and create or
 * destroy modules. Callers hold weak references, while the module's sets own the objects until a
 * destroy call or the teardown drops them. Host data enters through loadMemory as NCHW and leaves
 * through dumpMemory, which reads an NCHW view or reorders on the host. makeCurrent precedes
 * device work, since CUDA's current device is a per-thread setting. The copies queue on stream 0,
 * so waiting for that stream orders host access after them.
 */
#include "dnn/cuda/CudaModule.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "dnn/cuda/CudaExports.h"
#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"
#include "util/half_float.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

// Serialises the creation of the registry and the destruction of module
// objects; nothing else of the module takes it.
std::mutex moduleMutex;
std::shared_ptr<CudaResource> resourceInstance;

// Builds the registry on the first call. If its constructor throws, resourceInstance stays empty
// and the next call tries again. Once set, the pointer is not reassigned, so the exported
// functions can read it without the lock after this returns.
void init_resource() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (!resourceInstance) resourceInstance = std::make_shared<CudaResource>();
}

template <typename T>
constexpr cudnnDataType_t dataTypeOf() {
    return std::is_same<T, __half>::value ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;
}

constexpr size_t kWorkspaceLimit = 134217728;  // 128 MiB

// cuBLAS and cuBLASLt carry their own C++ runtime, whose emergency exception
// pool is lost when they are unloaded: once the module has brought them into
// the process they stay, whether or not the module is unloaded again.
const bool cublasKeptLoaded = [] {
    const std::string major = std::to_string(CUBLAS_VER_MAJOR);
    // RTLD_NOLOAD brings in nothing new: a library already in the process gains RTLD_NODELETE, and
    // for one that is absent dlopen just returns null.
    for (const std::string& name : {"libcublasLt.so." + major, "libcublas.so." + major})
        dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    return true;
}();

std::string cudaFailure(cudaError_t status) { return std::string("Cuda failure(") + cudaGetErrorString(status) + ")"; }

}  // namespace

// Warns and returns false where makeCurrent would throw, so the destroy methods can still drop
// their object when the device refuses.
bool makeCurrentForDestroy(short device, const char* operation) {
    const cudaError_t status = cudaSetDevice(device);
    if (status == cudaSuccess) return true;
    // Not left behind as the error a later launch would report.
    cudaGetLastError();
    std::printf("[WARN] library/dnn/cuda/CudaModule@%s : %s\n", operation, cudaFailure(status).c_str());
    std::fflush(stdout);
    return false;
}

// An expired reference is ignored. The local shared reference outlives the erase, so the handle is
// destroyed on return at the earliest, not in the middle of changing the set.
void eraseHandle(HandleSet& handles, const HandleRef& handle) {
    const auto locked = std::static_pointer_cast<Handle>(handle.lock());
    if (locked) handles.erase(locked);
}

template <>
float kernelScalar<float>(float value) {
    return value;
}

// Rounds to the nearest half, so a value such as 0.1 changes slightly on the way to the kernel.
template <>
__half kernelScalar<__half>(float value) {
    return __float2half_rn(value);
}

// Only looks: unlike init_resource it does not create the registry.
bool isResourceCreated() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    return resourceInstance != nullptr;
}

// The distance in elements between neighbours along the axis, which depends on the layout. For C
// 3, H 4, W 5 the steps along X, Y, Z and W are 1, 5, 20 and 60 in NCHW, but 3, 15, 1 and 60 in
// NHWC. An unknown axis gives 0.
unsigned innerSizeOf(DnnAxis axis, cudnnTensorFormat_t format, unsigned /*n*/, unsigned c, unsigned h, unsigned w) {
    const bool nhwc = format == CUDNN_TENSOR_NHWC;
    switch (axis) {
        case DNN_AXIS_X: return nhwc ? c : 1;
        case DNN_AXIS_Y: return nhwc ? c * w : w;
        case DNN_AXIS_Z: return nhwc ? 1 : h * w;
        case DNN_AXIS_W: return c * h * w;
        default: return 0;
    }
}

unsigned axisSizeOf(DnnAxis axis, unsigned n, unsigned c, unsigned h, unsigned w) {
    switch (axis) {
        case DNN_AXIS_X: return w;
        case DNN_AXIS_Y: return h;
        case DNN_AXIS_Z: return c;
        case DNN_AXIS_W: return n;
        default: return 0;
    }
}

// Tells whether a reshape is needed; a different rank with equal extents counts as one. A reshape
// may not change the number of elements, so a shape with another product throws.
template <typename T>
bool isShapeChange(const CudaMemory<T>& memory, const _DnnShape& shape) {
    const uint4 current = memory.getNCHWShape();
    if (shape.dim == memory.getDim() && shape.x == current.x && shape.y == current.y && shape.z == current.z &&
        shape.w == current.w)
        return false;
    if (shape.x * shape.y * shape.z * shape.w != memory.getLength())
        throw TovraInternalLogicError("Cuda error. Memory size mismatch.");
    return true;
}

// The raw data must hold the whole tensor even if count is smaller, since the first elements in
// NCHW order are scattered through NHWC storage. With N 1, C 3, H 1, W 2, the element at c 1, w 1
// is read from index 4 and written to index 3.
template <typename T>
std::vector<float> nhwcToNchw(const CudaMemory<T>& memory, const T* raw, unsigned count) {
    const uint4 s = memory.getNCHWShape();
    const size_t W = s.x, H = s.y, C = s.z, N = s.w;
    std::vector<float> out(count);
    for (size_t n = 0; n < N; ++n)
        for (size_t c = 0; c < C; ++c)
            for (size_t h = 0; h < H; ++h)
                for (size_t w = 0; w < W; ++w) {
                    const size_t to = ((n * C + c) * H + h) * W + w;
                    // Only the first count elements in NCHW order are wanted; the rest would fall
                    // outside the output.
                    if (to >= count) continue;
                    const T value = raw[((n * H + h) * W + w) * C + c];
                    if constexpr (std::is_same<T, __half>::value)
                        Util::half_float::half2float_buf(&out[to], &value, 1);
                    else
                        out[to] = value;
                }
    return out;
}

CudaModuleBase::CudaModuleBase(const std::shared_ptr<_DnnAcceleratorSpec>& spec) : DnnAcceleratorModuleImpl(spec) {}

CudaModuleBase::~CudaModuleBase() = default;

template <typename T>
CudaModule<T>::CudaModule(std::weak_ptr<CudaResource> resource, const std::shared_ptr<_DnnAcceleratorSpec>& spec,
                          short device)
    : CudaModuleBase(spec), dataType(dataTypeOf<T>()), resource(std::move(resource)), device(device) {
    // Comes first because the device flag calls below act on the current device.
    makeCurrent();
    cudaDeviceProp properties{};
    error_check(cudaGetDeviceProperties(&properties, device));
    warpSize = properties.warpSize;
    integrated = properties.integrated != 0;
    // Needs both half precision and compute capability 7 or higher.
    tensorOp = dataType == CUDNN_DATA_HALF && properties.major > 6;
    if (integrated) {
        unsigned flags = 0;
        // Asks for host mapping only if the flags could be read and lack it. A refusal is
        // tolerated, since mapHost is decided separately from the device's properties.
        if (cudaGetDeviceFlags(&flags) == cudaSuccess && !(flags & cudaDeviceMapHost)) {
            // A context that is already running keeps its flags; the refusal
            // must not stay behind as the error a later launch reports.
            if (cudaSetDeviceFlags(cudaDeviceMapHost) != cudaSuccess) cudaGetLastError();
        }
    }
    mapHost = properties.major > 6 && properties.canMapHostMemory != 0;
    init();
}

// Sets the starting state: cuDNN gets its handle here, while the cuBLAS handle and the workspace
// start out null, which releaseLibraries reads as nothing to free.
template <typename T>
void CudaModule<T>::init() {
    memories.clear();
    handles.clear();
    error_check(cudnnCreate(&cudnnHandle));
    cublasHandle = nullptr;
    workspace = nullptr;
    workspaceLimit = kWorkspaceLimit;
}

// Calls the non-throwing teardown, which does no harm after an earlier release because freed
// pointers were set to null. Buffers go last: memories may be regions of them and must not outlive
// them.
template <typename T>
CudaModule<T>::~CudaModule() {
    releaseLibraries(false);
    handles.clear();
    memories.clear();
    buffers.clear();
}

template <typename T>
void CudaModule<T>::makeCurrent() {
    error_check(cudaSetDevice(device));
}

template <typename T>
DnnBufferAllocType CudaModule<T>::getBufferAllocType(unsigned index) {
    if (index != 0) throw TovraInternalLogicError("Unexpected buffer type.");
    return DNN_BUFFER_ALLOC_BY_LENGTH;
}

template <typename T>
DnnBufferReuseType CudaModule<T>::getBufferReuseType(unsigned index) {
    if (index != 0) throw TovraInternalLogicError("Unexpected buffer type.");
    return DNN_BUFFER_REUSE_BY_LENGTH;
}

// The deleter is attached before allocate, so a failed allocation still cleans up the object. The
// set holds the owning reference; the caller's is weak and expires with destroyBuffer.
template <typename T>
BufferRef CudaModule<T>::createBuffer(uint64_t bytes) {
    makeCurrent();
    std::shared_ptr<CudaBuffer> buffer(new CudaBuffer(), CudaBuffer::deleter);
    error_check(buffer->allocate(bytes));
    buffers.insert(buffer);
    return buffer;
}

template <typename T>
BufferRef CudaModule<T>::createBuffer(const _DnnShape&) {
    throw TovraInternalLogicError("Unsupported buffer allocation.");
}

template <typename T>
void CudaModule<T>::destroyBuffer(BufferRef buffer) {
    const auto locked = std::static_pointer_cast<CudaBuffer>(buffer.lock());
    if (!locked) return;
    // The result is ignored on purpose: the buffer leaves the set even if the device could not be
    // made current.
    makeCurrentForDestroy(device, "destroyBuffer");
    buffers.erase(locked);
}

template <typename T>
MemoryRef CudaModule<T>::createMemory(_DnnShape shape) {
    makeCurrent();
    std::shared_ptr<Memory> memory(new Memory(), Memory::deleter);
    // The shape precedes malloc because it fixes the length that the allocation is sized by. The
    // arguments run N, C, H, W, hence w, z, y, x.
    memory->setNCHWShape(shape.w, shape.z, shape.y, shape.x, shape.dim);
    error_check(memory->malloc());
    memories.insert(memory);
    return memory;
}

template <typename T>
MemoryRef CudaModule<T>::createMemoryFromBuffer(BufferRef buffer, const _DnnShape& shape) {
    const auto locked = std::static_pointer_cast<CudaBuffer>(buffer.lock());
    if (!locked) throw TovraInternalLogicError("Unexpected buffer type.");
    // A small buffer owns no storage: the memory gets its own.
    if (locked->getLocation() == CUDA_LOCATION_MAPPED_HOST) return createMemory(shape);
    // Every memory of one buffer starts at its first byte; destroying one
    // frees nothing.
    auto memory = std::make_shared<Memory>();
    memory->setNCHWShape(shape.w, shape.z, shape.y, shape.x, shape.dim);
    // The byte count is computed in size_t, as a 32-bit product could wrap. If the buffer is too
    // small this throws before the memory enters the set, and the local reference discards it.
    memory->allocateRegionOfBuffer(*locked, 0, size_t(shape.x) * shape.y * shape.z * shape.w * sizeof(T));
    memories.insert(memory);
    return memory;
}

template <typename T>
void CudaModule<T>::destroyMemory(MemoryRef memory) {
    const auto locked = mem_cast(memory);
    if (!locked) return;
    makeCurrentForDestroy(device, "destroyMemory");
    memories.erase(locked);
}

// Turns a caller's weak reference into one that keeps the memory alive for the whole operation. It
// throws if the memory is gone or holds fewer than count elements; a count of 0 checks only that
// it is alive.
template <typename T>
std::shared_ptr<CudaMemory<T>> CudaModule<T>::lockMemory(MemoryRef memory, unsigned count) {
    auto locked = mem_cast(memory);
    if (!locked) throw TovraInternalLogicError("Memory is not alive.");
    if (count > locked->getLength()) throw TovraInternalLogicError("Cuda error. Memory size mismatch.");
    return locked;
}

// Moves small standalone memories to mapped host memory, where the CPU can read and write them
// directly. Buffer regions are left out because markAsMapped throws on them. The byte threshold is
// divided by the element size, so a half memory may hold twice as many elements as a float one.
template <typename T>
void CudaModule<T>::mapIfSmall(Memory& memory) {
    if (mapHost && !memory.isCreatedFromBuffer() && memory.getLength() <= kHostMemThreshold / sizeof(T))
        memory.markAsMapped();
}

// Takes NCHW floats, converting them on the host first when the module works in half precision.
// Mapping comes before the copy, so the data goes straight to the memory's final storage.
template <typename T>
void CudaModule<T>::loadMemory(MemoryRef dst, const float* src, unsigned count) {
    const auto memory = lockMemory(dst, count);
    makeCurrent();
    mapIfSmall(*memory);
    const void* source = src;
    std::vector<T> halves;
    if constexpr (std::is_same<T, __half>::value) {
        halves.resize(count);
        Util::half_float::float2half_buf(halves.data(), src, count);
        source = halves.data();
    }
    const size_t bytes = size_t(count) * sizeof(T);
    if (!memory->isCreatedFromBuffer() && memory->getHost()) {
        // A kernel of the previous inference may still read the block.
        error_check(cudaStreamSynchronize(0));
        std::memcpy(memory->getHost(), source, bytes);
    } else {
        error_check(cudaMemcpyAsync(memory->get(), source, bytes, cudaMemcpyHostToDevice, 0));
    }
    // The incoming data is NCHW whatever layout the memory had before, so the label is reset
    // without a transpose. Marking it persistent keeps it written across onBeginInfer.
    memory->setFormat(CUDNN_TENSOR_NCHW);
    memory->update(true);
}

// Copies the first count elements of view to out as floats. The view is memory itself or its NCHW
// twin, so ownership is asked of memory while the data and its location come from view.
template <typename T>
void CudaModule<T>::readBack(float* out, Memory& memory, Memory& view, unsigned count) {
    const size_t bytes = size_t(count) * sizeof(T);
    if constexpr (std::is_same<T, __half>::value) {
        // An integrated GPU shares physical memory with the CPU, so mapping the view lets the
        // conversion read it in place instead of through a temporary vector. The view stays mapped
        // afterwards.
        if (!memory.isCreatedFromBuffer() && integrated) view.markAsMapped();
        if (view.getLocation() == CUDA_LOCATION_MAPPED_HOST) {
            // The CPU is about to read the block directly, so work still queued on the device must
            // finish first.
            error_check(cudaDeviceSynchronize());
            Util::half_float::half2float_buf(out, view.getHost(), count);
            return;
        }
    }
    void* target = out;
    std::vector<T> halves;
    if constexpr (std::is_same<T, __half>::value) {
        halves.resize(count);
        target = halves.data();
    }
    if (!view.isCreatedFromBuffer() && view.getHost()) {
        error_check(cudaStreamSynchronize(0));
        std::memcpy(target, view.getHost(), bytes);
    } else {
        error_check(cudaMemcpyAsync(target, view.get(), bytes, cudaMemcpyDeviceToHost, 0));
        // The copy is asynchronous when out happens to be pinned memory.
        error_check(cudaStreamSynchronize(0));
    }
    if constexpr (std::is_same<T, __half>::value) Util::half_float::half2float_buf(out, halves.data(), count);
}

// Delivers NCHW floats whatever the stored layout. The usual way goes through getMemory, which may
// need device storage for a twin; if that fails, the stored NHWC data is reordered on the host.
template <typename T>
void CudaModule<T>::dumpMemory(float* dst, MemoryRef src, unsigned count) {
    const auto memory = lockMemory(src, count);
    makeCurrent();
    mapIfSmall(*memory);
    try {
        readBack(dst, *memory, memory->getMemory(CUDNN_TENSOR_NCHW), count);
        return;
    } catch (const TovraDnnError&) {
        // For an NCHW memory no twin was involved, so reordering could not help and the error goes
        // on to the caller.
        if (memory->getFormat() == CUDNN_TENSOR_NCHW) throw;
    }
    // No NCHW twin could be made: read the NHWC data as it is, whole, and
    // reorder it here.
    const unsigned length = memory->getLength();
    std::vector<T> raw(length);
    if (!memory->isCreatedFromBuffer() && memory->getHost()) {
        error_check(cudaStreamSynchronize(0));
        std::memcpy(raw.data(), memory->getHost(), size_t(length) * sizeof(T));
    } else {
        error_check(cudaMemcpyAsync(raw.data(), memory->get(), size_t(length) * sizeof(T), cudaMemcpyDeviceToHost, 0));
        error_check(cudaStreamSynchronize(0));
    }
    // The shape still describes the stored tensor, since the failed attempt changes neither its
    // format nor its extents.
    const std::vector<float> ordered = nhwcToNchw(*memory, raw.data(), count);
    std::memcpy(dst, ordered.data(), size_t(count) * sizeof(float));
}

// Copies all of the source's elements; the destination may be longer but not shorter. The
// destination's format is settled before the copy, because setFormat relabels without moving data.
template <typename T>
void CudaModule<T>::copyMemory(MemoryRef dst, MemoryRef src) {
    const auto source = lockMemory(src, 0);
    const auto destination = lockMemory(dst, source->getLength());
    if (source->getLength() == 0) return;
    makeCurrent();
    const uint4 a = destination->getNCHWShape(), b = source->getNCHWShape();
    const bool sameShape = a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    // Holds for two of the three cases below; a reshape from another layout replaces it with the
    // NCHW view.
    const T* from = source->get();
    if (destination->getFormat() == CUDNN_TENSOR_NCHW && source->getFormat() == CUDNN_TENSOR_NCHW) {
        destination->setFormat(CUDNN_TENSOR_NCHW);
    } else if (!sameShape) {
        // A reshape: the elements move in NCHW order.
        destination->setFormat(CUDNN_TENSOR_NCHW);
        from = source->getMemory(CUDNN_TENSOR_NCHW).get();
    } else {
        // Equal shapes need no transpose: the raw elements are copied and the destination takes
        // over the source's layout.
        destination->setFormat(*source);
    }
    error_check(cudaMemcpyCall(source->getLength(), from, destination->get()));
    destination->update(true);
}

// Makes the same choice of destination format as copyMemory but copies nothing and does not mark
// the destination written. Keep the two in step, or the label will not match the data that
// follows.
template <typename T>
void CudaModule<T>::copyMemoryMetadata(MemoryRef dst, MemoryRef src) {
    const auto source = lockMemory(src, 0);
    const auto destination = lockMemory(dst, 0);
    const uint4 a = destination->getNCHWShape(), b = source->getNCHWShape();
    const bool sameShape = a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    if (destination->getFormat() == CUDNN_TENSOR_NCHW && source->getFormat() == CUDNN_TENSOR_NCHW)
        destination->setFormat(CUDNN_TENSOR_NCHW);
    else if (sameShape)
        destination->setFormat(*source);
    else
        destination->setFormat(CUDNN_TENSOR_NCHW);
}

template <typename T>
void CudaModule<T>::updateMemoryShape(MemoryRef memory, _DnnShape shape, bool) {
    const auto locked = lockMemory(memory, 0);
    if (!isShapeChange(*locked, shape)) return;
    // A reshape keeps the NCHW order of the elements, so NHWC data has to be reordered first.
    // Flattening C 3, W 2 to W 6 expects the element at c 1, w 1 at index 3, while NHWC storage
    // holds it at index 4.
    if (locked->getFormat() == CUDNN_TENSOR_NHWC) {
        makeCurrent();
        locked->convertFormat();
    }
    locked->setNCHWShape(shape.w, shape.z, shape.y, shape.x, shape.dim);
}

template <typename T>
_DnnShape CudaModule<T>::getMemoryShape(MemoryRef memory) {
    return getMemoryShape(*lockMemory(memory, 0));
}

template <typename T>
unsigned CudaModule<T>::getMemoryLen(MemoryRef memory) {
    return lockMemory(memory, 0)->getLength();
}

template <typename T>
_DnnShape CudaModule<T>::getMemoryShape(const Memory& memory) {
    const uint4 s = memory.getNCHWShape();
    // The logical order is given even for NHWC storage, so a caller does not see the layout in the
    // result.
    return _DnnShape{s.x, s.y, s.z, s.w, 0, memory.getDim()};
}

template <typename T>
unsigned CudaModule<T>::getMemoryLen(const Memory& memory) {
    return memory.getLength();
}

template <typename T>
void CudaModule<T>::destroyHandle(HandleRef handle) {
    const auto locked = std::static_pointer_cast<Handle>(handle.lock());
    if (!locked) return;
    makeCurrentForDestroy(device, "destroyHandle");
    eraseHandle(handles, locked);
}

// Lengths are kept in 32 bits, so the product is formed in 64. A shape of 65536 x 65536 x 1 x 1
// gives 2^32 and is refused, where a 32-bit product would have wrapped to 0.
template <typename T>
bool CudaModule<T>::fitsMemoryLength(const _DnnShape& shape) {
    return uint64_t(shape.x) * shape.y * shape.z * shape.w < (uint64_t(1) << 32);
}

// Results of the last run become unwritten, while loaded or copied data, marked persistent, stays
// valid.
template <typename T>
void CudaModule<T>::onBeginInfer() {
    for (const auto& memory : memories) memory->resetUpdate();
}

template <typename T>
void CudaModule<T>::release() {
    releaseLibraries(true);
}

// Shared by release, which reports failures, and the destructor, which must not throw. Buffers are
// left alone here; the destructor clears them afterwards.
template <typename T>
void CudaModule<T>::releaseLibraries(bool throwing) {
    DnnAcceleratorModuleImpl::release();
    // Memories and handles free device storage of this module's device. In
    // the destructor nothing may throw, so a refusal there is let pass.
    const cudaError_t current = cudaSetDevice(device);
    if (throwing) error_check(current);
    memories.clear();
    handles.clear();
    if (cudnnHandle) {
        cudnnDestroy(cudnnHandle);
        cudnnHandle = nullptr;
    }
    // The status is kept and checked at the very end, so a cuBLAS failure does not stop the
    // workspace from being freed.
    cublasStatus_t destroyed = CUBLAS_STATUS_SUCCESS;
    if (cublasHandle) {
        destroyed = cublasDestroy_v2(cublasHandle);
        cublasHandle = nullptr;
    }
    if (workspace) {
        deviceFree(workspace);
        workspace = nullptr;
    }
    if (throwing) error_check(destroyed);
}

// The cast is unchecked: the reference must come from a module of the same T. An expired reference
// gives a null pointer.
template <typename T>
std::shared_ptr<CudaMemory<T>> CudaModule<T>::mem_cast(MemoryRef memory) {
    return std::static_pointer_cast<Memory>(memory.lock());
}

template <typename T>
void CudaModule<T>::sync(const std::shared_ptr<Memory>& memory) {
    // Into pageable memory: returns when all earlier work of stream 0 is done.
    makeCurrent();
    // An empty memory has no element to read back.
    if (memory->getLength() == 0 || memory->get() == nullptr) {
        error_check(cudaStreamSynchronize(0));
        return;
    }
    T value;
    error_check(cudaMemcpyAsync(&value, memory->get(), sizeof(T), cudaMemcpyDeviceToHost, 0));
}

// Ends a layer's run. With profileMode set it waits for the stream, so the time of the queued
// kernels falls within the run. The result is marked non-persistent, so the next onBeginInfer
// makes it unwritten again.
template <typename T>
void CudaModule<T>::finishRun(const std::shared_ptr<Memory>& destination) {
    if (profileMode) sync(destination);
    destination->update(false);
}

template <typename T>
void CudaModule<T>::error_check(cudaError_t status) {
    if (status != cudaSuccess) throw TovraDnnError(cudaFailure(status));
}

template <typename T>
void CudaModule<T>::error_check(cudnnStatus_t status) {
    if (status != CUDNN_STATUS_SUCCESS)
        throw TovraDnnError(std::string("cuDNN failure(") + cudnnGetErrorString(status) + ")");
}

template <typename T>
void CudaModule<T>::error_check(cublasStatus_t status) {
    if (status != CUBLAS_STATUS_SUCCESS)
        throw TovraDnnError(std::string("cuDNN failure(") + cublasGetErrorString(status) + ")");
}

// The _l variants test the same statuses as error_check but throw an exception that also names the
// layer.
template <typename T>
void CudaModule<T>::error_check_l(cudaError_t status, const std::string& layer) {
    if (status != cudaSuccess) throw TovraUnsupportDnnLayer(layer, cudaFailure(status));
}

template <typename T>
void CudaModule<T>::error_check_l(cudnnStatus_t status, const std::string& layer) {
    if (status != CUDNN_STATUS_SUCCESS)
        throw TovraUnsupportDnnLayer(layer, std::string("cuDNN failure(") + cudnnGetErrorString(status) + ")");
}

template <typename T>
void CudaModule<T>::error_check_l(cublasStatus_t status, const std::string& layer) {
    if (status != CUBLAS_STATUS_SUCCESS)
        throw TovraUnsupportDnnLayer(layer, std::string("cuDNN failure(") + cublasGetErrorString(status) + ")");
}

// The module's own names: cuBLAS's newer statuses are not among them.
template <typename T>
const char* CudaModule<T>::cublasGetErrorString(cublasStatus_t status) {
    // Values outside the list, such as 2, fall through to the default text, so the result is never
    // null and can be joined to a string.
    switch (static_cast<int>(status)) {
        case 0: return "CUBLAS_STATUS_SUCCESS";
        case 1: return "CUBLAS_STATUS_NOT_INITIALIZED";
        case 3: return "CUBLAS_STATUS_ALLOC_FAILED";
        case 7: return "CUBLAS_STATUS_INVALID_VALUE";
        case 8: return "CUBLAS_STATUS_ARCH_MISMATCH";
        case 11: return "CUBLAS_STATUS_MAPPING_ERROR";
        case 13: return "CUBLAS_STATUS_EXECUTION_FAILED";
        case 14: return "CUBLAS_STATUS_INTERNAL_ERROR";
        default: return "unknown error (cublasGetErrorString)";
    }
}

// Combines the logical shape with the stored format, so the step matches the memory's current
// layout and must be asked for again after a conversion.
template <typename T>
unsigned CudaModule<T>::CalcInnerSize(DnnAxis axis, const Memory& memory) {
    const uint4 s = memory.getNCHWShape();
    return innerSizeOf(axis, memory.getFormat(), s.w, s.z, s.y, s.x);
}

template <typename T>
unsigned CudaModule<T>::CalcInnerSize(DnnAxis axis, const std::shared_ptr<Memory>& memory) {
    return CalcInnerSize(axis, *memory);
}

template <typename T>
unsigned CudaModule<T>::GetAxisSize(DnnAxis axis, const Memory& memory) {
    const uint4 s = memory.getNCHWShape();
    return axisSizeOf(axis, s.w, s.z, s.y, s.x);
}

template <typename T>
unsigned CudaModule<T>::GetAxisSize(DnnAxis axis, const std::shared_ptr<Memory>& memory) {
    return GetAxisSize(axis, *memory);
}

namespace {

// cuDNN takes the extents in N, C, H, W order for either layout and learns the real order from the
// format argument, so the logical shape is passed, not the raw one.
template <typename M>
cudnnStatus_t describe(cudnnTensorDescriptor_t& descriptor, const M& memory, cudnnDataType_t type) {
    const uint4 s = memory.getNCHWShape();
    return cudnnSetTensor4dDescriptor(descriptor, memory.getFormat(), type, int(s.w), int(s.z), int(s.y), int(s.x));
}

}  // namespace

// Both element types are accepted whatever the module's own T, so a half module can also describe
// a float memory. The data type comes from the caller and is not derived from the memory.
template <typename T>
void CudaModule<T>::setTensorDescriptor(cudnnTensorDescriptor_t& descriptor, const CudaMemory<float>& memory,
                                        cudnnDataType_t type) {
    error_check(describe(descriptor, memory, type));
}

template <typename T>
void CudaModule<T>::setTensorDescriptor(cudnnTensorDescriptor_t& descriptor, const CudaMemory<__half>& memory,
                                        cudnnDataType_t type) {
    error_check(describe(descriptor, memory, type));
}

template bool isShapeChange(const CudaMemory<float>&, const _DnnShape&);
template bool isShapeChange(const CudaMemory<__half>&, const _DnnShape&);
template std::vector<float> nhwcToNchw(const CudaMemory<float>&, const float*, unsigned);
template std::vector<float> nhwcToNchw(const CudaMemory<__half>&, const __half*, unsigned);
// Emits every member for the two element types that createDnnAcceleratorInstance chooses between.
template class CudaModule<float>;
template class CudaModule<__half>;

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra

using tovra::dnn::DnnAcceleratorModule;
using tovra::dnn::cuda::CudaModule;
using tovra::dnn::cuda::init_resource;
using tovra::dnn::cuda::resourceInstance;

// A null pointer is ignored. The first call may build the registry, so it can take longer and can
// throw.
TOVRA_CUDA_EXPORT void getAcceleratorCount(int* count) {
    if (!count) return;
    init_resource();
    *count = static_cast<int>(resourceInstance->getCudaList().size());
}

TOVRA_CUDA_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int index) {
    if (!spec) return;
    init_resource();
    tovra::dnn::cuda::fillAcceleratorSpec(*resourceInstance, *spec, index);
}

TOVRA_CUDA_EXPORT void getAcceleratorProviderName(const char** name) {
    if (name) *name = "cuDNN";
}

TOVRA_CUDA_EXPORT void getAcceleratorProviderID(int* id) {
    if (id) *id = 2;
}

TOVRA_CUDA_EXPORT void getAcceleratorProviderType(int* type) {
    if (type) *type = 2;
}

// The mutex is not held while the object is made: a device that fails to
// initialise throws out of here, and the half-made object is freed.
TOVRA_CUDA_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* id) {
    if (!id) return nullptr;
    init_resource();
    // The id is compared as text, so the caller's string need not be the registry's own pointer.
    for (const auto& entry : resourceInstance->getCudaList()) {
        if (std::strcmp(entry->id, id) != 0) continue;
        // The lookup uses at, so an entry without a device number throws instead of silently
        // selecting device 0.
        const short device = resourceInstance->getDeviceIds().at(entry->id);
        // The flag of the registry entry, not the caller, decides the precision. The caller owns
        // the returned object and gives it back through destroyDnnAcceleratorInstance.
        if (entry->flags & tovra::dnn::DNN_ACCELERATOR_SPEC_FLAG_FP16)
            return new CudaModule<__half>(resourceInstance, entry, device);
        return new CudaModule<float>(resourceInstance, entry, device);
    }
    // An id that matches no entry gives null, while a matching device that fails to start throws.
    return nullptr;
}

TOVRA_CUDA_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    if (!module) return;
    // Held through the whole destructor. The mutex is not recursive, so code reached from there
    // must not call init_resource or isResourceCreated.
    std::lock_guard<std::mutex> lock(tovra::dnn::cuda::moduleMutex);
    delete module;
}

// The module keeps no files.
TOVRA_CUDA_EXPORT void setAcceleratorCachePath(const char*) {}

// Clears the caller's pointer in each call, as failures leave the module as exceptions and no
// message is stored.
TOVRA_CUDA_EXPORT void checkAcceleratorError(const char** error) {
    if (error) *error = nullptr;
}
