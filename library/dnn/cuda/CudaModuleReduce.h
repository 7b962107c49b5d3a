// The reduce handles: the eight arithmetic reductions through cuDNN, with
// one element-wise step where cuDNN has no direct equivalent, and ArgMin and
// ArgMax along one axis on the module's kernels. One run serves both.
#pragma once

#include <memory>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

template <typename T>
class ReduceHandle : public Handle {
public:
    ~ReduceHandle() override;

    MemoryRef dst;
    MemoryRef src;
    cudnnReduceTensorDescriptor_t reduceDescriptor = nullptr;
    void* workspace = nullptr;
    size_t workspaceBytes = 0;
    cudnnTensorDescriptor_t sourceDescriptor = nullptr;
    cudnnTensorDescriptor_t reducedDescriptor = nullptr;
    // The square of sum of squares, or the max(x, -x) of L1 and L2 over
    // nothing; null for the other modes.
    cudnnOpTensorDescriptor_t stepDescriptor = nullptr;
    bool absolute = false;
};

template <typename T>
class ReduceArgHandle : public Handle {
public:
    MemoryRef dst;
    MemoryRef src;
    DnnReduceMode mode = DNN_REDUCE_ARG_MAX;
    // The source as outer blocks of K rows of inner elements.
    uint3 strides = {1, 1, 1};
    uint3 extents = {1, 1, 1};
    int axisSize = 0;
    bool selectLast = false;
};

// Every mode but the log sums, which have neither a cuDNN reduction nor a
// kernel.
bool canExecuteReduceMode(DnnReduceMode mode);

// What cuDNN computes for modes 0 to 7 and the step after it.
struct ReduceSteps {
    cudnnReduceTensorOp_t operation;
    bool square;
    bool absolute;
};
// Modes above 7 throw the layer's -13 refusal.
ReduceSteps reduceSteps(DnnReduceMode mode);

// The reduced extents (N, C, H, W): the destination's with keepDims, else
// the source's with the masked axes (DnnAxis bits) set to 1.
void reducedExtents(bool keepDims, unsigned mask, const uint4& dst, const uint4& src, int (&nchw)[4]);

// The descriptors of a cuDNN reduction from the memories' present shapes;
// the destination is tagged NCHW and the source gets its NCHW storage.
// The workspace is not yet sized; needs no device.
template <typename T>
std::shared_ptr<ReduceHandle<T>> prepareReduce(cudnnDataType_t type, CudaMemory<T>& dst, CudaMemory<T>& src,
                                               DnnReduceMode mode, bool keepDims, unsigned mask);

// The arg road's layout of a (W, H, C, N) source of count elements along
// axis; a zero extent at or inside the axis throws.
template <typename T>
void argReduceLayout(ReduceArgHandle<T>& handle, DnnAxis axis, const uint4& shape, unsigned count);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
