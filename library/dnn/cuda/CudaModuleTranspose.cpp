/*
 * Permutes the axes of four-dimensional tensors by strides alone. The kernel walks the
 * destination, and the source strides are reordered so that both sides can be indexed by the
 * destination's coordinates. Two users share this path: layout changes pass a fixed permutation to
 * transposeInternal, while the transpose layer first converts the caller's axis list into the same
 * form and keeps it in its handle.
 */
#include "dnn/cuda/CudaModuleTranspose.h"

#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

namespace {

// The outermost extent, w, plays no part: it bounds the tensor but scales no stride.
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
    // With kPermNchwToNhwc, a source stored as (4, 3, 2, 5) has strides 1, 4, 12, 24, reordered to
    // 12, 1, 4, 24. The destination (2, 4, 3, 5) has strides 1, 2, 8, 24, so one step along its
    // axis 0 moves 12 elements in the source, to the next channel.
    for (int k = 0; k < 4; ++k)
        strides.permutedSource[k] = source[perm[k]];
    return strides;
}

template <typename T>
cudaError_t transposeInternal(CudaMemory<T>& destination, const CudaMemory<T>& source, const unsigned* perm) {
    // The permutation names stored axes, so the raw shapes are used and not the NCHW ones.
    const TransposeStrides strides = transposeStrides(source.getRawShape(), destination.getRawShape(), perm);
    return cudaTransposeCall(static_cast<int>(destination.getLength()), source.get(), destination.get(),
                             strides.permutedSource, strides.destination);
}

template cudaError_t transposeInternal<float>(CudaMemory<float>&, const CudaMemory<float>&, const unsigned*);
template cudaError_t transposeInternal<__half>(CudaMemory<__half>&, const CudaMemory<__half>&, const unsigned*);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra

namespace tovra {
namespace dnn {
namespace cuda {

void transposePermutation(const DnnAxis* perm, unsigned rank, unsigned permutation[4]) {
    using Util::Exceptions::TovraDnnError;
    // Four stored axes: a larger rank would write past them.
    if (rank > 4) throw TovraDnnError("Cuda error. Invalid input dim was passed.");
    for (unsigned i = 0; i < 4; ++i) permutation[i] = i;
    // The caller lists axes outermost first and the stored order is innermost first, so the
    // positions are mirrored. Rank 3 with X, Z, Y fills entries 2, 1, 0 with 0, 2, 1, which gives
    // {1, 2, 0, 3}.
    for (unsigned j = 0; j < rank; ++j) {
        unsigned axis;
        switch (perm[j]) {
            case DNN_AXIS_X: axis = 0; break;
            case DNN_AXIS_Y: axis = 1; break;
            case DNN_AXIS_Z: axis = 2; break;
            case DNN_AXIS_W: axis = 3; break;
            default: throw TovraDnnError("Unexpected perm value was passed.");
        }
        permutation[rank - 1 - j] = axis;
    }
}

template <typename T>
HandleRef CudaModule<T>::createTransposeHandle(MemoryRef output, MemoryRef input, const DnnAxis* perm) {
    return registerHandle(handles, [&] {
        auto handle = std::make_shared<TransposeHandle>();
        handle->output = output;
        handle->input = input;
        const auto target = liveMemory<T>(output);
        target->setFormat(CUDNN_TENSOR_NCHW);
        transposePermutation(perm, target->getDim(), handle->permutation);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::transpose(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<TransposeHandle>(handleRef);
    const auto output = liveMemory<T>(handle->output);
    // The stored permutation counts x as axis 0 of an NCHW tensor, so both sides are brought to
    // that layout before transposeInternal reads their raw shapes.
    output->setFormat(CUDNN_TENSOR_NCHW);
    const auto inputMemory = liveMemory<T>(handle->input);
    Memory& input = inputMemory->getMemory(CUDNN_TENSOR_NCHW);
    if (output->getLength() > 0) error_check(transposeInternal(*output, input, handle->permutation));
    if (profileMode) sync(output);
    output->update(false);
}

template HandleRef CudaModule<float>::createTransposeHandle(MemoryRef, MemoryRef, const DnnAxis*);
template HandleRef CudaModule<__half>::createTransposeHandle(MemoryRef, MemoryRef, const DnnAxis*);
template void CudaModule<float>::transpose(HandleRef);
template void CudaModule<__half>::transpose(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
