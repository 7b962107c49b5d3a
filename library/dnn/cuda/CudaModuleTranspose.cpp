#include "dnn/cuda/CudaModuleTranspose.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

namespace {

void denseStrides(const uint4& shape, unsigned* strides) {
    strides[0] = 1;
    strides[1] = shape.x;
    strides[2] = shape.x * shape.y;
    strides[3] = shape.x * shape.y * shape.z;
}

}  // namespace

TransposeStrides transposeStrides(const uint4& sourceShape, const uint4& destinationShape, const unsigned* perm) {
    TransposeStrides strides;
    unsigned source[4];
    denseStrides(sourceShape, source);
    denseStrides(destinationShape, strides.destination);
    for (int k = 0; k < 4; ++k)
        strides.permutedSource[k] = source[perm[k]];
    return strides;
}

template <typename T>
cudaError_t transposeInternal(CudaMemory<T>& destination, const CudaMemory<T>& source, const unsigned* perm) {
    const TransposeStrides strides = transposeStrides(source.getRawShape(), destination.getRawShape(), perm);
    return cudaTransposeCall(static_cast<int>(destination.getLength()), source.get(), destination.get(),
                             strides.permutedSource, strides.destination);
}

template cudaError_t transposeInternal<float>(CudaMemory<float>&, const CudaMemory<float>&, const unsigned*);
template cudaError_t transposeInternal<__half>(CudaMemory<__half>&, const CudaMemory<__half>&, const unsigned*);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
