// The single-precision kernel object: every launcher on float tensors.
#include "dnn/cuda/CudaKernels.cuh"
#include "dnn/cuda/CudaKernelsActivation.cuh"
#include "dnn/cuda/CudaKernelsEltwise.cuh"
#include "dnn/cuda/CudaKernelsResize.cuh"
#include "dnn/cuda/CudaKernelsNormalization.cuh"
#include "dnn/cuda/CudaKernelsIndex.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

TOVRA_CUDA_KERNEL_LAUNCHERS(float)
TOVRA_CUDA_ACTIVATION_LAUNCHERS(float)
TOVRA_CUDA_ELTWISE_LAUNCHERS(float)
TOVRA_CUDA_RESIZE_LAUNCHERS(float)
TOVRA_CUDA_NORMALIZATION_LAUNCHERS(float)
TOVRA_CUDA_INDEX_LAUNCHERS(float)

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
