// The half-precision kernel object: every launcher on __half tensors, and
// the widening of half tensors into float buffers that only it has.
#include "dnn/cuda/CudaKernels.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

TOVRA_CUDA_KERNEL_LAUNCHERS(__half)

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
