// A tensor of the module on the device: its logical shape (N, C, H, W), the
// layout its elements are stored in (NCHW or NHWC), and where the storage
// is: a device block, mapped pinned host memory that the device reads
// directly, or a region of a CudaBuffer. A twin keeps the same tensor in the
// other layout; it is made and filled on demand and goes stale when the
// memory is written again.
#pragma once

#include <cstddef>
#include <memory>

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <cudnn.h>
#include <vector_types.h>

#include "dnn/cuda/CudaBuffer.h"
#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace cuda {

// T is float or __half.
template <typename T>
class CudaMemory : public DnnMemoryInterface {
public:
    CudaMemory() = default;
    CudaMemory(const CudaMemory&) = delete;
    CudaMemory& operator=(const CudaMemory&) = delete;
    // Frees no storage: the shared reference's deleter does.
    ~CudaMemory() override = default;

    // The shared reference's deleter: frees the storage the memory owns (none
    // for a region of a buffer), then the object and with it the twin.
    static void deleter(CudaMemory* memory);

    T* get() const { return data_; }
    // Empty for a region of a buffer and for device storage.
    T* getHost() const { return createdFromBuffer_ ? nullptr : host_; }
    cudnnTensorFormat_t getFormat() const { return format_; }
    int getLocation() const { return location_; }
    bool isCreatedFromBuffer() const { return createdFromBuffer_; }
    bool isUpdated() const { return written_; }
    unsigned getLength() const { return length_; }
    unsigned getDim() const { return rank_; }

    // (W, H, C, N) whatever the format.
    uint4 getNCHWShape() const;
    // The stored extents innermost first and N: (W, H, C, N) in NCHW,
    // (C, W, H, N) in NHWC.
    uint4 getRawShape() const { return make_uint4(extents_.x, extents_.y, extents_.z, batch_); }
    // Sets the shape of the memory and of its twin, each in its own order;
    // allocates nothing.
    void setNCHWShape(unsigned n, unsigned c, unsigned h, unsigned w, unsigned rank);

    // Relabels the storage as holding the tensor in that layout; no data
    // moves and the twin is dropped.
    void setFormat(cudnnTensorFormat_t format);
    void setFormat(const CudaMemory& other) { setFormat(other.format_); }
    // Moves the data of a written memory into the other layout and takes
    // that layout; the memory ends without a twin.
    void convertFormat();
    // The memory itself in its own format; else its twin, filled by a
    // transpose unless it is current.
    CudaMemory& getMemory(cudnnTensorFormat_t format);
    // The memory itself in its own format; else its twin, made with storage
    // on first use, no data moved.
    CudaMemory& allocateMemory(cudnnTensorFormat_t format);

    // Written by a layer (persistent false) or by a load or copy (true); the
    // twin goes stale.
    void update(bool persistent);
    // At the start of an inference: unwritten again unless persistent.
    void resetUpdate();

    // Moves a standalone memory to mapped pinned host memory for good,
    // keeping written data.
    void markAsMapped();
    // Standalone storage for the current location; the runtime's status.
    cudaError_t malloc();
    // The storage becomes bytes [offset, offset + size) of the buffer, which
    // must outlive the memory.
    void allocateRegionOfBuffer(const CudaBuffer& buffer, size_t offset, size_t size);

private:
    size_t bytes() const { return static_cast<size_t>(length_) * sizeof(T); }
    void setLogicalShape(const uint4& whcn);
    void releaseStorage();
    void takeStorageOf(CudaMemory& other);

    T* data_ = nullptr;
    cudnnTensorFormat_t format_ = CUDNN_TENSOR_NCHW;
    int location_ = CUDA_LOCATION_DEVICE;
    bool written_ = false;
    bool createdFromBuffer_ = false;
    unsigned length_ = 0;
    uint3 extents_ = {0, 0, 0};
    unsigned batch_ = 0;
    unsigned rank_ = 0;
    std::shared_ptr<CudaMemory> twin_;
    bool twinValid_ = false;
    bool persistent_ = false;
    T* host_ = nullptr;
};

extern template class CudaMemory<float>;
extern template class CudaMemory<__half>;

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
