/*
 * Keeps a tensor's shape, layout and storage in step while its data moves between NCHW and NHWC
 * and between device and mapped host memory. A read in the other layout goes through getMemory,
 * which has allocateMemory make the twin and transposes into it when twinValid_ is false; methods
 * that write, relabel or move the data clear that flag. convertFormat transposes the same way,
 * then takes over the twin's storage or copies it back into a buffer region. The shape has to be
 * set before malloc, because bytes() is computed from length_. Storage is freed in deleter, not in
 * the destructor.
 */
#include "dnn/cuda/CudaMemory.h"

#include "dnn/cuda/CudaModule.h"
#include "dnn/cuda/CudaModuleTranspose.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

namespace {

cudnnTensorFormat_t otherFormat(cudnnTensorFormat_t format) {
    return format == CUDNN_TENSOR_NCHW ? CUDNN_TENSOR_NHWC : CUDNN_TENSOR_NCHW;
}

// The permutation that fills a memory of the other layout from one of this.
const unsigned* permutationFrom(cudnnTensorFormat_t format) {
    return format == CUDNN_TENSOR_NCHW ? kPermNchwToNhwc : kPermNhwcToNchw;
}

}  // namespace

template <typename T>
void CudaMemory<T>::deleter(CudaMemory* memory) {
    if (!memory->createdFromBuffer_)
        memory->releaseStorage();
    delete memory;
}

template <typename T>
void CudaMemory<T>::releaseStorage() {
    // For mapped memory data_ is only the device's alias of host_, so the host block is the one to
    // free.
    if (location_ == CUDA_LOCATION_MAPPED_HOST) {
        if (host_)
            cudaFreeHost(host_);
    } else if (data_) {
        deviceFree(data_);
    }
    host_ = nullptr;
    data_ = nullptr;
}

// Overwrites this memory's pointers without freeing them, so release them first. The other memory
// is left empty, so its deleter has nothing to free.
template <typename T>
void CudaMemory<T>::takeStorageOf(CudaMemory& other) {
    data_ = other.data_;
    host_ = other.host_;
    location_ = other.location_;
    other.data_ = nullptr;
    other.host_ = nullptr;
}

// Undoes the storage order: NHWC extents (3, 5, 4) with batch 2 come back as W 5, H 4, C 3, N 2.
template <typename T>
uint4 CudaMemory<T>::getNCHWShape() const {
    if (format_ == CUDNN_TENSOR_NHWC)
        return make_uint4(extents_.y, extents_.z, extents_.x, batch_);
    return make_uint4(extents_.x, extents_.y, extents_.z, batch_);
}

// Reads format_ to pick the order, so a caller that changes the format must assign it before this
// call.
template <typename T>
void CudaMemory<T>::setLogicalShape(const uint4& whcn) {
    if (format_ == CUDNN_TENSOR_NHWC)
        extents_ = make_uint3(whcn.z, whcn.x, whcn.y);
    else
        extents_ = make_uint3(whcn.x, whcn.y, whcn.z);
    batch_ = whcn.w;
}

template <typename T>
void CudaMemory<T>::setNCHWShape(unsigned n, unsigned c, unsigned h, unsigned w, unsigned rank) {
    const uint4 old = getNCHWShape();
    // A twin filled for the old shape holds its elements in the wrong places.
    if (old.x != w || old.y != h || old.z != c || old.w != n || rank_ != rank)
        twinValid_ = false;
    // The twin's extents and length follow, but no storage is resized on either side.
    for (CudaMemory* memory = this; memory; memory = memory->twin_.get()) {
        memory->setLogicalShape(make_uint4(w, h, c, n));
        memory->rank_ = rank;
        memory->length_ = n * c * h * w;
    }
}

template <typename T>
void CudaMemory<T>::setFormat(cudnnTensorFormat_t format) {
    if (format == format_)
        return;
    // Taken before format_ changes; afterwards the same extents would be read in the wrong order.
    const uint4 whcn = getNCHWShape();
    format_ = format;
    setLogicalShape(whcn);
    twin_.reset();
    twinValid_ = false;
}

template <typename T>
CudaMemory<T>& CudaMemory<T>::allocateMemory(cudnnTensorFormat_t format) {
    if (format == format_)
        return *this;
    // May be stale: getMemory checks that, while a caller that overwrites the twin needn't care.
    if (twin_)
        return *twin_;
    // The twin is kept only once its storage exists.
    std::shared_ptr<CudaMemory> twin(new CudaMemory(), &CudaMemory::deleter);
    // Format and length come first: setLogicalShape orders the extents by the one, and the
    // allocation below is sized by the other.
    twin->format_ = format;
    twin->length_ = length_;
    twin->rank_ = rank_;
    twin->setLogicalShape(getNCHWShape());
    // An empty tensor needs no storage.
    if (length_ > 0) {
        if (location_ == CUDA_LOCATION_MAPPED_HOST)
            twin->markAsMapped();  // unwritten: nothing to copy
        else
            CudaModule<T>::error_check(twin->malloc());
    }
    twin_ = std::move(twin);
    return *twin_;
}

template <typename T>
CudaMemory<T>& CudaMemory<T>::getMemory(cudnnTensorFormat_t format) {
    if (format == format_)
        return *this;
    CudaMemory& twin = allocateMemory(format);
    if (twinValid_ || length_ == 0)
        return twin;
    // A failed transpose leaves the twin stale, so no reader takes old data.
    CudaModule<T>::error_check(transposeInternal(twin, *this, permutationFrom(format_)));
    twinValid_ = true;
    // Marked written so that a later markAsMapped on the twin carries its data across.
    twin.written_ = true;
    twin.persistent_ = false;
    return twin;
}

template <typename T>
void CudaMemory<T>::convertFormat() {
    // The twin is about to be overwritten or dropped, so it must not count as current if a step
    // below throws.
    twinValid_ = false;
    const cudnnTensorFormat_t target = otherFormat(format_);
    // An empty tensor has nothing to move: only its layout changes.
    if (written_ && length_ > 0) {
        CudaMemory& twin = allocateMemory(target);
        CudaModule<T>::error_check(transposeInternal(twin, *this, permutationFrom(format_)));
        twin.written_ = true;
        twin.persistent_ = false;
        if (!data_) {
            takeStorageOf(twin);
        } else if (createdFromBuffer_) {
            // A region keeps its place in the buffer: the data comes back.
            CudaModule<T>::error_check(cudaMemcpyAsync(data_, twin.data_, bytes(), cudaMemcpyDeviceToDevice, 0));
        } else {
            // The transposed data already sits in the twin, so the old block can go and the twin's
            // pointers and location move in without another copy.
            releaseStorage();
            takeStorageOf(twin);
        }
    }
    // A twin left from before holds the old layout, now the memory's own.
    twin_.reset();
    twinValid_ = false;
    const uint4 whcn = getNCHWShape();
    format_ = target;
    setLogicalShape(whcn);
}

template <typename T>
void CudaMemory<T>::update(bool persistent) {
    written_ = true;
    twinValid_ = false;
    persistent_ = persistent;
}

template <typename T>
void CudaMemory<T>::resetUpdate() {
    if (!persistent_)
        written_ = false;
}

template <typename T>
void CudaMemory<T>::markAsMapped() {
    if (createdFromBuffer_)
        throw Util::Exceptions::TovraInternalLogicError("Memory is created from buffer.");
    if (location_ == CUDA_LOCATION_MAPPED_HOST)
        return;
    // Every step is checked; on a failure the memory keeps its device storage.
    void* host = nullptr;
    CudaModule<T>::error_check(cudaHostAlloc(&host, bytes(), cudaHostAllocMapped));
    void* alias = nullptr;
    cudaError_t status = cudaHostGetDevicePointer(&alias, host, 0);
    if (status == cudaSuccess && written_) {
        // Kernels queued earlier may still be writing data_, so they finish before its contents
        // are copied.
        status = cudaStreamSynchronize(0);
        if (status == cudaSuccess)
            status = cudaMemcpyAsync(alias, data_, bytes(), cudaMemcpyDeviceToDevice, 0);
    }
    if (status != cudaSuccess) {
        cudaFreeHost(host);
        CudaModule<T>::error_check(status);
    }
    if (data_)
        deviceFree(data_);
    data_ = static_cast<T*>(alias);
    host_ = static_cast<T*>(host);
    location_ = CUDA_LOCATION_MAPPED_HOST;
    // The twin still lies in device storage. The next request makes a new one, mapped like this
    // memory.
    twin_.reset();
    twinValid_ = false;
}

template <typename T>
cudaError_t CudaMemory<T>::malloc() {
    createdFromBuffer_ = false;
    if (location_ == CUDA_LOCATION_MAPPED_HOST) {
        void* host = nullptr;
        cudaError_t status = cudaHostAlloc(&host, bytes(), cudaHostAllocMapped);
        if (status != cudaSuccess)
            return status;
        // Stored before the alias is looked up, so the deleter can free the block if that lookup
        // fails.
        host_ = static_cast<T*>(host);
        void* alias = nullptr;
        status = cudaHostGetDevicePointer(&alias, host, 0);
        data_ = static_cast<T*>(alias);
        return status;
    }
    if (host_) {
        cudaFreeHost(host_);
        host_ = nullptr;
    }
    void* device = nullptr;
    const cudaError_t status = deviceMalloc(&device, bytes());
    data_ = static_cast<T*>(device);
    return status;
}

template <typename T>
void CudaMemory<T>::allocateRegionOfBuffer(const CudaBuffer& buffer, size_t offset, size_t size) {
    createdFromBuffer_ = true;
    if (host_) {
        cudaFreeHost(host_);
        host_ = nullptr;
    }
    // Written so that offset + size cannot wrap.
    if (size > buffer.getSize() || offset > buffer.getSize() - size)
        throw Util::Exceptions::TovraDnnError("cannot allocate memory in buffer.");
    // The offset counts bytes, not elements, hence the step through char*.
    data_ = reinterpret_cast<T*>(static_cast<char*>(buffer.get()) + offset);
    location_ = buffer.getLocation();
}

// The member bodies live in this source, so other sources link against these two instantiations.
template class CudaMemory<float>;
template class CudaMemory<__half>;

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
