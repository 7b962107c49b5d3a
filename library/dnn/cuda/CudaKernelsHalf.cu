// The half-precision kernel object: every launcher on __half tensors, and
// the widening of half tensors into float buffers that only it has.
#include "dnn/cuda/CudaKernels.cuh"
#include "dnn/cuda/CudaKernelsActivation.cuh"
#include "dnn/cuda/CudaKernelsEltwise.cuh"
#include "dnn/cuda/CudaKernelsResize.cuh"
#include "dnn/cuda/CudaKernelsNormalization.cuh"
#include "dnn/cuda/CudaKernelsIndex.cuh"
#include "dnn/cuda/CudaKernelsInstanceNorm.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

TOVRA_CUDA_KERNEL_LAUNCHERS(__half)
TOVRA_CUDA_ACTIVATION_LAUNCHERS(__half)
TOVRA_CUDA_ELTWISE_LAUNCHERS(__half)
TOVRA_CUDA_RESIZE_LAUNCHERS(__half)
TOVRA_CUDA_NORMALIZATION_LAUNCHERS(__half)
TOVRA_CUDA_INDEX_LAUNCHERS(__half)

__global__ void Half2Float(int n, float* destination, const __half* source) {
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
        destination[i] = __half2float(__ldg(source + i));
}

cudaError_t cudaHalf2FloatCall(int n, const __half* source, float* destination) {
    return launch(Half2Float, n, n, destination, source);
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
