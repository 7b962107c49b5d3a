// Arg-min and arg-max, gather and scatter, and depth-space kernels.
#pragma once

#include "dnn/cuda/CudaIndexFunctions.h"
#include "dnn/cuda/CudaKernels.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

// --- Arg-min and arg-max --------------------------------------------------------------

// One thread per result, scanning its line.
template <bool IsMax, bool SelectLast, typename T>
__global__ void cudaReduceArgForward(int n, uint3 sizes, uint3 strides, int axisSize, T* output, const T* input) {
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        unsigned position = 0;
        if (static_cast<unsigned>(axisSize) > 1u) {
            const unsigned base = (i % sizes.x) * strides.x + (i / sizes.x) * strides.z;
            T best = __ldg(input + base);
            for (unsigned j = 1; j < static_cast<unsigned>(axisSize); ++j) {
                const T v = __ldg(input + base + j * strides.y);
                if (argReduceReplaces<IsMax, SelectLast>(best, v)) {
                    best = v;
                    position = j;
                }
            }
        }
        output[i] = positionValue<T>(position);
    }
}

// One block per result over a contiguous line; blockDim.x is a power of two
// up to 512.
template <bool IsMax, bool SelectLast, typename T>
__global__ void cudaReduceArgInnerSize1Forward(int n, uint3 sizes, uint3 strides, int axisSize, T* output,
                                               const T* input) {
    __shared__ unsigned wbuf0[512];
    __shared__ T wbuf1[512];
    const unsigned t = threadIdx.x, axis = static_cast<unsigned>(axisSize);
    for (unsigned b = blockIdx.x; b < static_cast<unsigned>(n); b += gridDim.x) {
        const unsigned base = b * strides.z;
        unsigned position = 0;
        T best = axis > 0 ? __ldg(input + base) : fromFloat<T>(0.0f);
        for (unsigned j = t; j < axis; j += blockDim.x) {
            const T v = __ldg(input + base + j);
            if (j == 0 || argReduceReplaces<IsMax, SelectLast>(best, v)) {
                best = v;
                position = j;
            }
        }
        wbuf0[t] = position;
        wbuf1[t] = best;
        for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
            __syncthreads();
            if (t < s) {
                T a = wbuf1[t];
                unsigned pa = wbuf0[t];
                argReduceCombine<IsMax, SelectLast>(a, pa, wbuf1[t + s], wbuf0[t + s]);
                wbuf1[t] = a;
                wbuf0[t] = pa;
            }
        }
        __syncthreads();
        if (t == 0)
            output[b] = positionValue<T>(wbuf0[0]);
        __syncthreads();
    }
}

template <bool IsMax, typename T>
cudaError_t cudaArgReduceCall(T* output, const T* input, uint3 sizes, uint3 strides, int axisSize, bool selectLast) {
    const int n = static_cast<int>(sizes.x * sizes.y * sizes.z);
    const int block = argReduceBlock(sizes.x, axisSize);
    if (block != 0) {
        const dim3 grid(static_cast<unsigned>(n));
        return selectLast ? launchShaped(cudaReduceArgInnerSize1Forward<IsMax, true, T>, grid, dim3(block), n, sizes,
                                         strides, axisSize, output, input)
                          : launchShaped(cudaReduceArgInnerSize1Forward<IsMax, false, T>, grid, dim3(block), n,
                                         sizes, strides, axisSize, output, input);
    }
    return selectLast
               ? launch(cudaReduceArgForward<IsMax, true, T>, n, n, sizes, strides, axisSize, output, input)
               : launch(cudaReduceArgForward<IsMax, false, T>, n, n, sizes, strides, axisSize, output, input);
}

template <typename T>
cudaError_t cudaArgMinCall(T* output, const T* input, uint3 sizes, uint3 strides, int axisSize, bool selectLast) {
    return cudaArgReduceCall<false>(output, input, sizes, strides, axisSize, selectLast);
}

template <typename T>
cudaError_t cudaArgMaxCall(T* output, const T* input, uint3 sizes, uint3 strides, int axisSize, bool selectLast) {
    return cudaArgReduceCall<true>(output, input, sizes, strides, axisSize, selectLast);
}

// --- Gather and scatter ---------------------------------------------------------------

// A parameter array of four entries in device memory.
__device__ inline uint4 parameterRecord(const unsigned* a) {
    return make_uint4(__ldg(a), __ldg(a + 1), __ldg(a + 2), __ldg(a + 3));
}

template <typename T>
__device__ inline int loadIndex(const T* indices, unsigned k) {
    return roundedIndex(toFloat(__ldg(indices + k)));
}

// An axis of extent 0 has no position to gather: nothing is written.
template <typename T>
__global__ void GatherForward(unsigned n, const T* data, T* output, const T* indices, unsigned axisSize,
                              uint3 dataStrides, uint3 sizes, uint3 outputStrides) {
    if (axisSize == 0 || sizes.y == 0)
        return;
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        const unsigned q = i / sizes.y, p = i % sizes.y;
        const unsigned pos = wrappedPosition(loadIndex(indices, p), axisSize);
        const T* from = data + (q * dataStrides.z + pos * dataStrides.y);
        T* to = output + i * sizes.x;
        for (unsigned e = 0; e < sizes.x; ++e)
            to[e] = __ldg(from + e);
    }
}

template <typename T>
__global__ void GatherForwardScalar(unsigned n, const T* data, T* output, const T* indices, unsigned axisSize,
                                    uint3 dataStrides, uint3 sizes, uint3 outputStrides) {
    if (axisSize == 0)
        return;
    const unsigned pos = wrappedPosition(loadIndex(indices, 0), axisSize);
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) output[i] = __ldg(data + (i + pos * dataStrides.y));
}

template <typename T>
__global__ void GatherElementsForward(unsigned n, const T* data, T* output, const T* indices,
                                      const unsigned* dataStrides, unsigned axisSize, unsigned axisStride,
                                      const unsigned* outputExtents, const unsigned* outputStrides) {
    if (axisSize == 0)
        return;
    const uint4 to = parameterRecord(dataStrides), extents = parameterRecord(outputExtents), strides = parameterRecord(outputStrides);
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        const unsigned pos = wrappedPosition(loadIndex(indices, i), axisSize);
        output[i] = __ldg(data + (pos * axisStride + movedOffset(i, to, extents, strides)));
    }
}

template <typename T>
__global__ void GatherNDForward(unsigned n, const T* data, T* output, const T* indices, const unsigned* dims,
                                const unsigned* strides, unsigned batchCount, unsigned batchStride,
                                unsigned sliceSize, unsigned tuplesPerBatch, unsigned k) {
    if (tuplesPerBatch == 0)
        return;
    const uint4 d = parameterRecord(dims), s = parameterRecord(strides);
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        const long long offset = gatherNdOffset(
            i, [&](unsigned j) { return toFloat(__ldg(indices + (i * k + j))); }, d, s, batchStride, tuplesPerBatch,
            k);
        if (offset < 0)
            continue;
        const T* from = data + static_cast<unsigned>(offset);
        T* to = output + i * sliceSize;
        for (unsigned e = 0; e < sliceSize; ++e)
            to[e] = __ldg(from + e);
    }
}

// One thread per line of the updates, applied in line order.
template <int R, typename T>
__global__ void ScatterElementsForward(unsigned n, T* output, const T* updates, const T* indices,
                                       const unsigned* outputStrides, unsigned axisSize, unsigned axisStride,
                                       const unsigned* updateExtents, const unsigned* updateStrides,
                                       unsigned lineLength, unsigned innerSize) {
    if (axisSize == 0 || innerSize == 0)
        return;
    const uint4 to = parameterRecord(outputStrides), extents = parameterRecord(updateExtents), strides = parameterRecord(updateStrides);
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        const unsigned q = i / innerSize, c = i % innerSize;
        for (unsigned t = 0; t < lineLength; ++t) {
            const unsigned u = (q * lineLength + t) * innerSize + c;
            const unsigned pos = wrappedPosition(loadIndex(indices, u), axisSize);
            T* o = output + (pos * axisStride + movedOffset(u, to, extents, strides));
            *o = scatterValue<R>(*o, __ldg(updates + u));
        }
    }
}

// Duplicate tuples: add and multiply combine atomically.
__device__ inline void scatterCombine(float* o, float v, int r) {
    if (r == 1) {
        atomicAdd(o, v);
        return;
    }
    unsigned* word = reinterpret_cast<unsigned*>(o);
    unsigned seen = *word, expected;
    do {
        expected = seen;
        seen = atomicCAS(word, expected, __float_as_uint(__uint_as_float(expected) * v));
    } while (seen != expected);
}

__device__ inline void scatterCombine(__half* o, __half v, int r) {
    if (r == 1) {
        atomicAdd(o, v);
        return;
    }
    unsigned short* word = reinterpret_cast<unsigned short*>(o);
    unsigned short seen = *word, expected;
    do {
        expected = seen;
        seen = atomicCAS(word, expected, __half_as_ushort(__hmul(__ushort_as_half(expected), v)));
    } while (seen != expected);
}

template <int R, typename T>
__global__ void ScatterNDForward(unsigned n, T* output, const T* updates, const T* indices,
                                 const unsigned* outputExtents, const unsigned* outputStrides, unsigned k,
                                 unsigned sliceSize) {
    const uint4 d = parameterRecord(outputExtents), s = parameterRecord(outputStrides);
    TOVRA_GRID_STRIDE_LOOP(unsigned, i, n) {
        const long long offset =
            scatterNdOffset([&](unsigned j) { return toFloat(__ldg(indices + (i * k + j))); }, d, s, k);
        if (offset < 0)
            continue;
        T* to = output + static_cast<unsigned>(offset);
        const T* from = updates + i * sliceSize;
        for (unsigned e = 0; e < sliceSize; ++e) {
            if (R == 0)
                to[e] = __ldg(from + e);
            else
                scatterCombine(to + e, __ldg(from + e), R);
        }
    }
}

template <typename T>
cudaError_t cudaGatherForwardCall(unsigned n, const T* data, T* output, const T* indices, unsigned axisSize,
                                  const uint3& dataStrides, const uint3& sizes, const uint3& outputStrides) {
    return launch(GatherForward<T>, int(n), n, data, output, indices, axisSize, dataStrides, sizes, outputStrides);
}
template <typename T>
cudaError_t cudaGatherForwardScalarCall(unsigned n, const T* data, T* output, const T* indices, unsigned axisSize,
                                        const uint3& dataStrides, const uint3& sizes, const uint3& outputStrides) {
    return launch(GatherForwardScalar<T>, int(n), n, data, output, indices, axisSize, dataStrides, sizes,
                  outputStrides);
}
template <typename T>
cudaError_t cudaGatherElementsForwardCall(unsigned n, const T* data, T* output, const T* indices,
                                          const unsigned* dataStrides, unsigned axisSize, unsigned axisStride,
                                          const unsigned* outputExtents, const unsigned* outputStrides) {
    return launch(GatherElementsForward<T>, int(n), n, data, output, indices, dataStrides, axisSize, axisStride,
                  outputExtents, outputStrides);
}
template <typename T>
cudaError_t cudaGatherNDForwardCall(unsigned n, const T* data, T* output, const T* indices, const unsigned* dims,
                                    const unsigned* strides, unsigned batchCount, unsigned batchStride,
                                    unsigned sliceSize, unsigned tuplesPerBatch, unsigned k) {
    return launch(GatherNDForward<T>, int(n), n, data, output, indices, dims, strides, batchCount, batchStride,
                  sliceSize, tuplesPerBatch, k);
}
template <typename T>
cudaError_t cudaScatterElementsForwardCall(unsigned n, T* output, const T* updates, const T* indices,
                                           const unsigned* outputStrides, unsigned axisSize, unsigned axisStride,
                                           const unsigned* updateExtents, const unsigned* updateStrides,
                                           unsigned lineLength, unsigned innerSize, int reduction) {
    switch (scatterReduction(reduction)) {
    case 1:
        return launch(ScatterElementsForward<1, T>, int(n), n, output, updates, indices, outputStrides, axisSize,
                      axisStride, updateExtents, updateStrides, lineLength, innerSize);
    case 2:
        return launch(ScatterElementsForward<2, T>, int(n), n, output, updates, indices, outputStrides, axisSize,
                      axisStride, updateExtents, updateStrides, lineLength, innerSize);
    default:
        return launch(ScatterElementsForward<0, T>, int(n), n, output, updates, indices, outputStrides, axisSize,
                      axisStride, updateExtents, updateStrides, lineLength, innerSize);
    }
}
template <typename T>
cudaError_t cudaScatterNDForwardCall(unsigned n, T* output, const T* updates, const T* indices,
                                     const unsigned* outputExtents, const unsigned* outputStrides, unsigned k,
                                     unsigned sliceSize, int reduction) {
    switch (scatterReduction(reduction)) {
    case 1:
        return launch(ScatterNDForward<1, T>, int(n), n, output, updates, indices, outputExtents, outputStrides, k,
                      sliceSize);
    case 2:
        return launch(ScatterNDForward<2, T>, int(n), n, output, updates, indices, outputExtents, outputStrides, k,
                      sliceSize);
    default:
        return launch(ScatterNDForward<0, T>, int(n), n, output, updates, indices, outputExtents, outputStrides, k,
                      sliceSize);
    }
}

// --- Depth-space ----------------------------------------------------------------------

// CRD moves the bits; DCR and space-to-depth pass the value through float.
template <typename T>
__global__ void SubPixelConvolutionCRDForward(int n, const T* source, T* destination, uint4 sourceShape,
                                              uint4 destinationShape, int s) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[i] = __ldg(source + depthToSpaceSourceOffset<false>(i, sourceShape, destinationShape, s));
    }
}

template <typename T>
__global__ void SubPixelConvolutionDCRForward(int n, const T* source, T* destination, uint4 sourceShape,
                                              uint4 destinationShape, int s) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[i] = fromFloat<T>(
            toFloat(__ldg(source + depthToSpaceSourceOffset<true>(i, sourceShape, destinationShape, s))));
    }
}

template <typename T>
__global__ void SpaceToDepthForward(int n, const T* source, T* destination, uint4 sourceShape,
                                    uint4 destinationShape, int s) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[i] =
            fromFloat<T>(toFloat(__ldg(source + spaceToDepthSourceOffset(i, sourceShape, destinationShape, s))));
    }
}

inline uint4 shapeRecord(const int* a) {
    return make_uint4(unsigned(a[0]), unsigned(a[1]), unsigned(a[2]), unsigned(a[3]));
}

template <typename T>
cudaError_t cudaSubPixelConvolutionCRDCall(int n, const T* source, T* destination, const int* sourceShape,
                                           const int* destinationShape, int blockSize) {
    if (blockSize < 1)
        return cudaErrorInvalidValue;
    return launch(SubPixelConvolutionCRDForward<T>, n, n, source, destination, shapeRecord(sourceShape),
                  shapeRecord(destinationShape), blockSize);
}
template <typename T>
cudaError_t cudaSubPixelConvolutionDCRCall(int n, const T* source, T* destination, const int* sourceShape,
                                           const int* destinationShape, int blockSize) {
    if (blockSize < 1)
        return cudaErrorInvalidValue;
    return launch(SubPixelConvolutionDCRForward<T>, n, n, source, destination, shapeRecord(sourceShape),
                  shapeRecord(destinationShape), blockSize);
}
template <typename T>
cudaError_t cudaSpaceToDepthCall(int n, const T* source, T* destination, const int* sourceShape,
                                 const int* destinationShape, int blockSize) {
    if (blockSize < 1)
        return cudaErrorInvalidValue;
    return launch(SpaceToDepthForward<T>, n, n, source, destination, shapeRecord(sourceShape),
                  shapeRecord(destinationShape), blockSize);
}

#define TOVRA_CUDA_INDEX_LAUNCHERS(T)                                                                           \
    template cudaError_t cudaArgMinCall<T>(T*, const T*, uint3, uint3, int, bool);                              \
    template cudaError_t cudaArgMaxCall<T>(T*, const T*, uint3, uint3, int, bool);                              \
    template cudaError_t cudaGatherForwardCall<T>(unsigned, const T*, T*, const T*, unsigned, const uint3&,     \
                                                  const uint3&, const uint3&);                                  \
    template cudaError_t cudaGatherForwardScalarCall<T>(unsigned, const T*, T*, const T*, unsigned,             \
                                                        const uint3&, const uint3&, const uint3&);              \
    template cudaError_t cudaGatherElementsForwardCall<T>(unsigned, const T*, T*, const T*, const unsigned*,    \
                                                          unsigned, unsigned, const unsigned*, const unsigned*); \
    template cudaError_t cudaGatherNDForwardCall<T>(unsigned, const T*, T*, const T*, const unsigned*,          \
                                                    const unsigned*, unsigned, unsigned, unsigned, unsigned,    \
                                                    unsigned);                                                  \
    template cudaError_t cudaScatterElementsForwardCall<T>(unsigned, T*, const T*, const T*, const unsigned*,   \
                                                           unsigned, unsigned, const unsigned*,                 \
                                                           const unsigned*, unsigned, unsigned, int);           \
    template cudaError_t cudaScatterNDForwardCall<T>(unsigned, T*, const T*, const T*, const unsigned*,         \
                                                     const unsigned*, unsigned, unsigned, int);                 \
    template cudaError_t cudaSubPixelConvolutionCRDCall<T>(int, const T*, T*, const int*, const int*, int);     \
    template cudaError_t cudaSubPixelConvolutionDCRCall<T>(int, const T*, T*, const int*, const int*, int);     \
    template cudaError_t cudaSpaceToDepthCall<T>(int, const T*, T*, const int*, const int*, int);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
