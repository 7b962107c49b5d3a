// The instance-normalisation handle: cuDNN batch normalisation in training
// mode on one instance at a time, or in the half module on an NHWC source
// the module's own kernels over the whole tensor.
#pragma once

#include <memory>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class InstanceNormalizationHandle : public Handle {
public:
    ~InstanceNormalizationHandle() override;

    MemoryRef dst;
    MemoryRef src;
    MemoryRef scale;
    MemoryRef bias;
    // One instance of the source and of the destination.
    cudnnTensorDescriptor_t sourceDescriptor = nullptr;
    cudnnTensorDescriptor_t destinationDescriptor = nullptr;
    // Scale, bias, mean and variance, derived from the source's.
    cudnnTensorDescriptor_t channelDescriptor = nullptr;
    cudnnTensorFormat_t format = CUDNN_TENSOR_NCHW;
    double epsilon = 0.0;
    // Float copies of the scale and the bias (half module, NCHW road).
    float* scaleValues = nullptr;
    float* biasValues = nullptr;
    // Half NHWC road: four floats per instance and channel, and the partial
    // sums of the launch shape.
    float* scratch = nullptr;
    float* workspace = nullptr;
    size_t scaleBytes = 0;
    size_t biasBytes = 0;
    size_t scratchBytes = 0;
    size_t workspaceBytes = 0;
};

// Ranks 3 and 4 only.
bool canExecuteInstanceNormalizationRank(unsigned rank);

// eps, raised to 2^-23 where it is smaller, in single precision.
float instanceNormEpsilon(double epsilon);

// Instances and per-instance element strides of a destination of rank 3 or
// 4; another rank throws the layer's -13 refusal.
struct InstanceSplit {
    unsigned instances;
    unsigned destinationStride;
    unsigned sourceStride;
};
InstanceSplit instanceSplit(unsigned rank, const uint4& destination, const uint4& source);

// The descriptors and buffer sizes of a handle from the memories' present
// shapes; the destination takes the source's layout. Allocates nothing and
// needs no device. halfWarp: the warp size of the half module, 0 in the
// float module (no NHWC road, no workspace).
template <typename T>
std::shared_ptr<InstanceNormalizationHandle> prepareInstanceNormalization(cudnnDataType_t type, CudaMemory<T>& dst,
                                                                          CudaMemory<T>& src, CudaMemory<T>& scale,
                                                                          CudaMemory<T>& bias, float epsilon,
                                                                          int halfWarp);

// The handle's device buffers, each allocation checked.
void allocateInstanceNormalization(InstanceNormalizationHandle& handle);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
