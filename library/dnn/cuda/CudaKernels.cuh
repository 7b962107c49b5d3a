// The module's own kernels and their launchers, written once over the
// storage type T; each of the two kernel sources instantiates them for its
// type. Every kernel is one grid-stride loop, one destination element a
// thread, inputs read through the read-only data cache.
#pragma once

#include <utility>

#include "dnn/cuda/CudaKernelFunctions.h"
#include "dnn/cuda/CudaKernels.h"

namespace tovra {
namespace dnn {
namespace cuda {

// The launch shape of every launcher here: (n + 511) / 512 blocks of 512
// threads, no dynamic shared memory, the default stream. A configuration
// the runtime refuses (n = 0 among them) launches nothing; its error comes
// back through cudaGetLastError() like any pending one.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), int n, Args&&... args) {
    kernel<<<launchBlocks(n), kThreadsPerBlock, 0, 0>>>(std::forward<Args>(args)...);
    return cudaGetLastError();
}

// The same with the grid and block given, for the launchers whose Part sets
// another shape; a zero extent in either is refused the same way.
template <typename... Params, typename... Args>
cudaError_t launchShaped(void (*kernel)(Params...), const dim3& grid, const dim3& block, Args&&... args) {
    kernel<<<grid, block, 0, 0>>>(std::forward<Args>(args)...);
    return cudaGetLastError();
}

inline uint4 record(const unsigned* a) { return make_uint4(a[0], a[1], a[2], a[3]); }
inline int4 record(const int* a) { return make_int4(a[0], a[1], a[2], a[3]); }

#define TOVRA_GRID_STRIDE_LOOP(Index, i, n)                                      \
    for (Index i = blockIdx.x * blockDim.x + threadIdx.x; i < static_cast<Index>(n); \
         i += blockDim.x * gridDim.x)

// --- Copy and conversion ----------------------------------------------------------

template <typename T>
__global__ void Memcpy(unsigned n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) destination[i] = __ldg(source + i);
}

template <typename Int, typename T>
__global__ void CastForward(unsigned n, T* destination, const T* source) {
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        destination[i] = fromFloat<T>(castElement<Int>(toFloat(__ldg(source + i)), kHalfStorage<T>));
    }
}

template <typename T>
cudaError_t cudaMemcpyCall(unsigned n, const T* source, T* destination) {
    return launch(Memcpy<T>, static_cast<int>(n), n, source, destination);
}

template <typename T>
cudaError_t cudaCastForwardCall(unsigned n, T* destination, const T* source, int code) {
    const int blocks = static_cast<int>(n);
    switch (code) {
    case 2:  // uint8
        return launch(CastForward<unsigned char, T>, blocks, n, destination, source);
    case 3:  // int8
        return launch(CastForward<signed char, T>, blocks, n, destination, source);
    case 4:  // uint16
        return launch(CastForward<unsigned short, T>, blocks, n, destination, source);
    case 5:  // int16
        return launch(CastForward<short, T>, blocks, n, destination, source);
    case 6:  // int32
        return launch(CastForward<int, T>, blocks, n, destination, source);
    case 7:  // int64
        return launch(CastForward<CastInt64, T>, blocks, n, destination, source);
    case 9:  // bool
        return launch(CastForward<bool, T>, blocks, n, destination, source);
    case 12:  // uint32
        return launch(CastForward<unsigned int, T>, blocks, n, destination, source);
    case 13:  // uint64
        return launch(CastForward<CastUInt64, T>, blocks, n, destination, source);
    default:
        // No kernel for this type: the destination stays as it was.
        return cudaGetLastError();
    }
}

// --- Data movement ----------------------------------------------------------------

// The source pointer is not const here: ordinary loads, as the concat
// layer hands its inputs over.
template <typename T>
__global__ void ConcatForward(int n, T* source, int innerSize, int sourceBlock, int destinationBlock, int axisOffset,
                              T* destination) {
    const int offset = axisOffset * innerSize;
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[concatDestinationOffset(i, sourceBlock, destinationBlock, offset)] = source[i];
    }
}

template <typename T>
__global__ void OnnxSplitForward(unsigned n, const T* source, T* destination, unsigned offset, unsigned sourceBlock,
                                 unsigned destinationBlock) {
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        destination[i] = __ldg(source + splitSourceOffset(i, offset, sourceBlock, destinationBlock));
    }
}

template <typename T>
__global__ void SliceForward(int n, const T* source, T* destination, uint4 sourceStrides, uint4 destinationStrides,
                             int4 starts, int4 steps) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[i] = __ldg(source + sliceSourceOffset(i, sourceStrides, destinationStrides, starts, steps));
    }
}

template <typename T>
__global__ void TransposeForward(int n, const T* source, T* destination, uint4 permutedSourceStrides,
                                 uint4 destinationStrides) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[i] = __ldg(source + transposeSourceOffset(i, permutedSourceStrides, destinationStrides));
    }
}

template <PadMode Mode, typename T>
__device__ inline void padLoop(int n, const T* source, T* destination, const T* pads, const T* value,
                               const int4& sourceShape, const int4& destinationShape, int paddedAxes, int layout) {
    const int4 begin = padBegins([pads](int k) { return toFloat(__ldg(pads + k)); }, paddedAxes, layout != 0);
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const int s = padSourceOffset<Mode>(i, begin, sourceShape, destinationShape);
        destination[i] = s < 0 ? __ldg(value) : __ldg(source + s);
    }
}

template <typename T>
__global__ void PadFixedForward(int n, const T* source, T* destination, const T* pads, const T* value,
                                int4 sourceShape, int4 destinationShape, int paddedAxes, int layout) {
    padLoop<PadMode::Constant>(n, source, destination, pads, value, sourceShape, destinationShape, paddedAxes,
                               layout);
}

// Edge and reflect padding never take the constant branch.
template <typename T>
__global__ void PadEdgeForward(int n, const T* source, T* destination, const T* pads, int4 sourceShape,
                               int4 destinationShape, int paddedAxes, int layout) {
    padLoop<PadMode::Edge>(n, source, destination, pads, source, sourceShape, destinationShape, paddedAxes, layout);
}

template <typename T>
__global__ void PadReflectForward(int n, const T* source, T* destination, const T* pads, int4 sourceShape,
                                  int4 destinationShape, int paddedAxes, int layout) {
    padLoop<PadMode::Reflect>(n, source, destination, pads, source, sourceShape, destinationShape, paddedAxes,
                              layout);
}

template <bool SkipX, bool SkipY, typename T>
__device__ inline void expandLoop(unsigned n, T* destination, const T* source, const uint4& destinationShape,
                                  const uint4& sourceShape) {
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        destination[i] = __ldg(source + expandSourceOffset<SkipX, SkipY>(i, destinationShape, sourceShape));
    }
}

template <typename T>
__global__ void ExpandForward(unsigned n, T* destination, const T* source, uint4 destinationShape,
                              uint4 sourceShape) {
    if (sourceShape.x == 1 && sourceShape.y == 1)
        expandLoop<true, true>(n, destination, source, destinationShape, sourceShape);
    else if (sourceShape.x == 1)
        expandLoop<true, false>(n, destination, source, destinationShape, sourceShape);
    else if (sourceShape.y == 1)
        expandLoop<false, true>(n, destination, source, destinationShape, sourceShape);
    else
        expandLoop<false, false>(n, destination, source, destinationShape, sourceShape);
}

// Only the selected operand is read.
template <typename T>
__global__ void WhereForward(int n, T* destination, const T* condition, const T* x, const T* y,
                             uint4 destinationShape, uint4 conditionStrides, uint4 xStrides, uint4 yStrides) {
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        const float c = toFloat(__ldg(condition + whereOperandOffset(i, destinationShape, conditionStrides)));
        destination[i] = whereSelectsX(c) ? __ldg(x + whereOperandOffset(i, destinationShape, xStrides))
                                          : __ldg(y + whereOperandOffset(i, destinationShape, yStrides));
    }
}


template <typename T>
cudaError_t cudaConcatForwardCall(int n, T* source, int innerSize, int sourceBlock, int destinationBlock,
                                  int axisOffset, T* destination) {
    return launch(ConcatForward<T>, n, n, source, innerSize, sourceBlock, destinationBlock, axisOffset, destination);
}

template <typename T>
cudaError_t cudaOnnxSplitForwardCall(unsigned n, const T* source, T* destination, unsigned offset,
                                     unsigned sourceBlock, unsigned destinationBlock) {
    return launch(OnnxSplitForward<T>, static_cast<int>(n), n, source, destination, offset, sourceBlock,
                  destinationBlock);
}

template <typename T>
cudaError_t cudaSliceCall(int n, const T* source, T* destination, const unsigned* sourceStrides,
                          const unsigned* destinationStrides, const int* starts, const int* steps) {
    return launch(SliceForward<T>, n, n, source, destination, record(sourceStrides), record(destinationStrides),
                  record(starts), record(steps));
}

template <typename T>
cudaError_t cudaPadFixedCall(int n, const T* source, T* destination, const T* pads, const T* value,
                             const int* sourceShape, const int* destinationShape, int paddedAxes, int layout) {
    return launch(PadFixedForward<T>, n, n, source, destination, pads, value, record(sourceShape),
                  record(destinationShape), paddedAxes, layout);
}

template <typename T>
cudaError_t cudaPadEdgeCall(int n, const T* source, T* destination, const T* pads, const int* sourceShape,
                            const int* destinationShape, int paddedAxes, int layout) {
    return launch(PadEdgeForward<T>, n, n, source, destination, pads, record(sourceShape), record(destinationShape),
                  paddedAxes, layout);
}

template <typename T>
cudaError_t cudaPadReflectCall(int n, const T* source, T* destination, const T* pads, const int* sourceShape,
                               const int* destinationShape, int paddedAxes, int layout) {
    return launch(PadReflectForward<T>, n, n, source, destination, pads, record(sourceShape),
                  record(destinationShape), paddedAxes, layout);
}

template <typename T>
cudaError_t cudaTransposeCall(int n, const T* source, T* destination, const unsigned* permutedSourceStrides,
                              const unsigned* destinationStrides) {
    return launch(TransposeForward<T>, n, n, source, destination, record(permutedSourceStrides),
                  record(destinationStrides));
}

template <typename T>
cudaError_t cudaExpandForwardCall(unsigned n, T* destination, const T* source, const uint4& destinationShape,
                                  const uint4& sourceShape) {
    return launch(ExpandForward<T>, static_cast<int>(n), n, destination, source, destinationShape, sourceShape);
}

template <typename T>
cudaError_t cudaWhereForwardCall(int n, T* destination, const T* condition, const T* x, const T* y,
                                 const uint4& destinationShape, const uint4& conditionStrides,
                                 const uint4& xStrides, const uint4& yStrides) {
    return launch(WhereForward<T>, n, n, destination, condition, x, y, destinationShape, conditionStrides, xStrides,
                  yStrides);
}

// The launchers of one storage type, for its kernel source to instantiate.
#define TOVRA_CUDA_KERNEL_LAUNCHERS(T)                                                                              \
    template cudaError_t cudaMemcpyCall<T>(unsigned, const T*, T*);                                                 \
    template cudaError_t cudaCastForwardCall<T>(unsigned, T*, const T*, int);                                       \
    template cudaError_t cudaConcatForwardCall<T>(int, T*, int, int, int, int, T*);                                 \
    template cudaError_t cudaOnnxSplitForwardCall<T>(unsigned, const T*, T*, unsigned, unsigned, unsigned);         \
    template cudaError_t cudaSliceCall<T>(int, const T*, T*, const unsigned*, const unsigned*, const int*,          \
                                          const int*);                                                              \
    template cudaError_t cudaPadFixedCall<T>(int, const T*, T*, const T*, const T*, const int*, const int*, int,    \
                                             int);                                                                  \
    template cudaError_t cudaPadEdgeCall<T>(int, const T*, T*, const T*, const int*, const int*, int, int);         \
    template cudaError_t cudaPadReflectCall<T>(int, const T*, T*, const T*, const int*, const int*, int, int);      \
    template cudaError_t cudaTransposeCall<T>(int, const T*, T*, const unsigned*, const unsigned*);                 \
    template cudaError_t cudaExpandForwardCall<T>(unsigned, T*, const T*, const uint4&, const uint4&);              \
    template cudaError_t cudaWhereForwardCall<T>(int, T*, const T*, const T*, const T*, const uint4&, const uint4&, \
                                                 const uint4&, const uint4&);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
