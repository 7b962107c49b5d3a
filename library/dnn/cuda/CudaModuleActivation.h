// The activation handle: four kinds run through cuDNN with descriptors made
// once, the other fourteen through the module's kernels with their
// parameters read from the record at every run.
#pragma once

#include <memory>

#include "dnn/cuda/CudaModule.h"

namespace tovra {
namespace dnn {
namespace cuda {

class ActivationHandle : public Handle {
public:
    ~ActivationHandle() override;

    // Null for an in-place handle.
    cudnnTensorDescriptor_t sourceDescriptor = nullptr;
    cudnnTensorDescriptor_t destinationDescriptor = nullptr;
    // Made only for the kinds cuDNN runs.
    cudnnActivationDescriptor_t activationDescriptor = nullptr;
    std::shared_ptr<ActivationArgs> args;
    bool inPlace = false;
};

// Whether cuDNN runs the kind (Relu, TanH, Sigmoid, Elu).
bool isCudnnActivation(int kind);

// The handle for a destination and an optional source (null: in place),
// made from their present shapes; relabels the destination with the
// source's format. Needs no device.
template <typename T>
std::shared_ptr<ActivationHandle> prepareActivation(cudnnDataType_t type, CudaMemory<T>& destination,
                                                    CudaMemory<T>* source, ArgsRef args);

// Steps in the slope for one step along W, H, C and N of the destination;
// 0 where the slope is broadcast. Both are (W, H, C, N) extents.
uint4 preluSlopeStrides(const uint4& destination, const uint4& slope);

// The two scalars of the Selu kernel: alpha times gamma (formed in float),
// and gamma.
template <typename T>
void seluScalars(float alpha, float gamma, T& a, T& b);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
