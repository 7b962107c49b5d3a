// The single-precision kernel object: every launcher on float tensors.
#include "dnn/cuda/CudaKernels.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

TOVRA_CUDA_KERNEL_LAUNCHERS(float)

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
