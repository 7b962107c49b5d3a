// Normalisation, softmax and inner-product kernels, and the block
// reduction that the row statistics share.
#pragma once

#include "dnn/cuda/CudaKernels.cuh"
#include "dnn/cuda/CudaNormalizationFunctions.h"

namespace tovra {
namespace dnn {
namespace cuda {

// --- Block reduction ----------------------------------------------------------------

TOVRA_HD inline float reduceStep(float a, float b, bool isMax) { return isMax ? fmaxf(a, b) : a + b; }
TOVRA_HD inline __half reduceStep(__half a, __half b, bool isMax) {
    return isMax ? (__hgt(a, b) ? a : b) : __hadd(a, b);
}

// Pairwise within the warp, then lane 0's value to every lane.
template <bool IsMax, typename V>
__device__ inline V warpReduce(V v) {
    for (int offset = warpSize / 2; offset > 0; offset /= 2)
        v = reduceStep(v, __shfl_down_sync(0xffffffffu, v, offset), IsMax);
    return __shfl_sync(0xffffffffu, v, 0);
}

// The block's sum or maximum in every thread; the block is whole warps and
// wbuf holds 512 values.
template <bool IsMax, typename V>
__device__ inline V blockReduce(V v, V* wbuf) {
    v = warpReduce<IsMax>(v);
    const unsigned warps = (blockDim.x + warpSize - 1) / warpSize;
    if (warps == 1)
        return v;
    const unsigned lane = threadIdx.x % warpSize, warp = threadIdx.x / warpSize;
    __syncthreads();
    if (lane == 0)
        wbuf[warp] = v;
    for (unsigned len = warps; len > 1;) {
        const unsigned next = (len + warpSize - 1) / warpSize;
        __syncthreads();
        v = threadIdx.x < len ? wbuf[threadIdx.x] : reduceIdentity<V>(IsMax);
        v = warpReduce<IsMax>(v);
        __syncthreads();
        if (lane == 0)
            wbuf[warp] = v;
        len = next;
    }
    __syncthreads();
    return wbuf[0];
}

// --- Per-channel kernels ------------------------------------------------------------

template <typename T>
__global__ void BatchNormalizationForward(int n, T* source, const T* mean, const T* scale, int inner, int channels,
                                          T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const int c = channelOf(i, inner, channels);
        destination[i] = batchNormValue(source[i], __ldg(mean + c), __ldg(scale + c));
    }
}

template <typename T>
__global__ void BatchNormalizationBiasForward(int n, T* source, const T* mean, const T* scale, const T* bias,
                                              int inner, int channels, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const int c = channelOf(i, inner, channels);
        destination[i] = batchNormValue(source[i], __ldg(mean + c), __ldg(scale + c), __ldg(bias + c));
    }
}

template <typename T>
__global__ void ScaleForward(int n, T* source, const T* scale, int channels, int inner, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = scaleValue(source[i], __ldg(scale + channelOf(i, inner, channels)));
}

template <typename T>
__global__ void ScaleBiasForward(int n, T* source, const T* scale, const T* bias, int channels, int inner,
                                 T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const int c = channelOf(i, inner, channels);
        destination[i] = scaleValue(source[i], __ldg(scale + c), __ldg(bias + c));
    }
}

// --- L1, L2 and mean-variance normalisation ------------------------------------------

// One warp per row: the sums reduce with the warp step alone.
template <typename T>
__global__ void Normalize_prepare(int rows, int length, const unsigned* descriptor, const T* source, T* scratch) {
    unsigned d[9];
    for (int k = 0; k < 9; ++k)
        d[k] = __ldg(descriptor + k);
    for (unsigned r = blockIdx.x; r < static_cast<unsigned>(rows); r += gridDim.x) {
        const unsigned base = normalizeRowBase(r, d);
        const float shift = normalizeIsCentred(d[0]) && length > 0 ? toFloat(__ldg(source + base)) : 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
        for (int t = threadIdx.x; t < length; t += blockDim.x) {
            const float x = toFloat(__ldg(source + normalizeOffset(base, unsigned(t), d)));
            addDeviation(s1, s2, d[0] == 0 ? fabsf(x) : x, shift);
        }
        s1 = warpReduce<false>(s1);
        s2 = warpReduce<false>(s2);
        const float2 scaleShift = normalizeScaleShift(d[0], s1, s2, length, shift);
        scratch[2 * r] = fromFloat<T>(scaleShift.x);
        scratch[2 * r + 1] = fromFloat<T>(scaleShift.y);
    }
}

TOVRA_HD inline float normalizeValue(float x, float scale, float shift) { return fmaf(x, scale, shift); }
TOVRA_HD inline __half normalizeValue(__half x, __half scale, __half shift) {
    return __hadd_rn(__hmul_rn(x, scale), shift);
}

template <typename T>
__global__ void Normalize_body(int rows, int length, const unsigned* descriptor, const T* source, const T* scratch,
                               T* destination) {
    unsigned d[9];
    for (int k = 0; k < 9; ++k)
        d[k] = __ldg(descriptor + k);
    const int n = rows * length;
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const int r = i / length, t = i - r * length;
        const unsigned offset = normalizeOffset(normalizeRowBase(unsigned(r), d), unsigned(t), d);
        destination[offset] = normalizeValue(__ldg(source + offset), scratch[2 * r], scratch[2 * r + 1]);
    }
}

template <typename T>
cudaError_t cudaNormalizeCall(int rows, int length, int threads, const unsigned* descriptor, const T* source,
                              T* destination, T* scratch) {
    return launchInOrder(
        [&] {
            return launchShaped(Normalize_prepare<T>, dim3(unsigned(rows > 0 ? rows : 0)),
                                dim3(unsigned(threads > 0 ? threads : 0)), rows, length, descriptor, source, scratch);
        },
        [&] {
            return launch(Normalize_body<T>, rows * length, rows, length, descriptor, source,
                          static_cast<const T*>(scratch), destination);
        });
}

// --- Layer normalisation --------------------------------------------------------------

template <typename T>
__global__ void LayerNormalizationForward(unsigned rows, unsigned length, float epsilon, T* destination, T* mean,
                                          T* inverseDeviation, const T* source, const T* scale, const T* bias) {
    __shared__ float wbuf[512];
    for (unsigned r = blockIdx.x; r < rows; r += gridDim.x) {
        const T* row = source + r * length;
        const float shift = length > 0 ? toFloat(__ldg(row)) : 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
        for (unsigned t = threadIdx.x; t < length; t += blockDim.x)
            addDeviation(s1, s2, toFloat(__ldg(row + t)), shift);
        s1 = blockReduce<false>(s1, wbuf);
        s2 = blockReduce<false>(s2, wbuf);
        const float2 statistics = layerNormStatistics(s1, s2, shift, length, epsilon);
        if (threadIdx.x == 0) {
            if (mean != nullptr)
                mean[r] = fromFloat<T>(statistics.x);
            if (inverseDeviation != nullptr)
                inverseDeviation[r] = fromFloat<T>(statistics.y);
        }
        for (unsigned t = threadIdx.x; t < length; t += blockDim.x) {
            const float x = toFloat(__ldg(row + t)), g = toFloat(__ldg(scale + t));
            const float y = bias != nullptr
                                ? layerNormValue(x, statistics.x, statistics.y, g, toFloat(__ldg(bias + t)))
                                : layerNormValue(x, statistics.x, statistics.y, g);
            destination[r * length + t] = fromFloat<T>(y);
        }
        // wbuf is reused by the next row's reduction.
        __syncthreads();
    }
}

template <typename T>
cudaError_t cudaLayerNormalizationForwardCall(int rows, int length, float epsilon, T* destination, T* mean,
                                              T* inverseDeviation, const T* source, const T* scale, const T* bias) {
    return launchShaped(LayerNormalizationForward<T>, dim3(unsigned(rows > 0 ? rows : 0)), dim3(kThreadsPerBlock),
                        unsigned(rows), unsigned(length), epsilon, destination, mean, inverseDeviation, source, scale,
                        bias);
}

// --- Softmax --------------------------------------------------------------------------

// exp of x - m: expf in float, hexp on the half difference.
__device__ inline float softmaxExp(float x, float m) { return expf(x - m); }
__device__ inline __half softmaxExp(__half x, __half m) { return hexp(__hsub(x, m)); }

__device__ inline float softmaxSum(float a, float b) { return a + b; }
__device__ inline __half softmaxSum(__half a, __half b) { return __hadd(a, b); }

__device__ inline float softmaxReciprocal(float s) { return 1.0f / s; }
__device__ inline __half softmaxReciprocal(__half s) { return __hdiv(__float2half_rn(1.0f), s); }

__device__ inline float softmaxMax(float a, float b) { return fmaxf(a, b); }
__device__ inline __half softmaxMax(__half a, __half b) { return __hgt(a, b) ? a : b; }

__device__ inline float softmaxScale(float e, float inv) { return inv * e; }
__device__ inline __half softmaxScale(__half e, __half inv) { return __hmul(e, inv); }

template <typename T>
__global__ void SoftMax_prepare_for_small_axis_size(int rows, T* source, int inner, int axis, int outerStride,
                                                    T* scratch) {
    TOVRA_GRID_STRIDE_LOOP(int, r, rows) {
        const T* row = source + softmaxRowBase(r, inner, outerStride);
        T m = reduceIdentity<T>(true);
        for (int a = 0; a < axis; ++a)
            m = softmaxMax(m, row[a * inner]);
        T s = fromFloat<T>(0.0f);
        for (int a = 0; a < axis; ++a)
            s = softmaxSum(s, softmaxExp(row[a * inner], m));
        scratch[2 * r] = softmaxReciprocal(s);
        scratch[2 * r + 1] = m;
    }
}

template <typename T>
__global__ void SoftMax_prepare(int rows, T* source, int inner, int axis, int outerStride, T* scratch) {
    __shared__ T wbuf[512];
    for (int r = blockIdx.x; r < rows; r += gridDim.x) {
        const T* row = source + softmaxRowBase(r, inner, outerStride);
        T m = reduceIdentity<T>(true);
        for (int a = threadIdx.x; a < axis; a += blockDim.x)
            m = softmaxMax(m, row[a * inner]);
        m = blockReduce<true>(m, wbuf);
        T s = fromFloat<T>(0.0f);
        for (int a = threadIdx.x; a < axis; a += blockDim.x)
            s = softmaxSum(s, softmaxExp(row[a * inner], m));
        s = blockReduce<false>(s, wbuf);
        scratch[2 * r] = softmaxReciprocal(s);
        scratch[2 * r + 1] = m;
        __syncthreads();
    }
}

template <typename T>
__global__ void SoftMax_body(int n, int inner, int outerStride, const T* source, const T* scratch, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const int r = softmaxRowOf(i, inner, outerStride);
        destination[i] = softmaxScale(softmaxExp(source[i], __ldg(scratch + 2 * r + 1)), __ldg(scratch + 2 * r));
    }
}

template <typename T>
cudaError_t cudaSoftMaxCall(int n, T* source, int inner, int axis, int warpSize, T* scratch, T* destination) {
    const SoftmaxShape s = softmaxShape(n, inner, axis, warpSize);
    if (s.status != cudaSuccess)
        return s.status;
    const auto prepare = s.smallAxis ? SoftMax_prepare_for_small_axis_size<T> : SoftMax_prepare<T>;
    return launchInOrder(
        [&] {
            return launchShaped(prepare, dim3(unsigned(s.prepareGrid > 0 ? s.prepareGrid : 0)),
                                dim3(unsigned(s.prepareBlock)), s.rows, source, inner, axis, s.outerStride, scratch);
        },
        [&] {
            return launch(SoftMax_body<T>, n, n, inner, s.outerStride, static_cast<const T*>(source),
                          static_cast<const T*>(scratch), destination);
        });
}

// --- Inner product ----------------------------------------------------------------------

template <typename T>
__device__ inline void innerProductLoop(int N, int M, int K, const T* x, const T* w, const T* bias, T* y) {
    const int n = N * M;
    TOVRA_GRID_STRIDE_LOOP(int, index, n) {
        const int m = index / N, j = index - m * N;
        T acc = bias != nullptr ? __ldg(bias + j) : fromFloat<T>(0.0f);
        for (int k = 0; k < K; ++k)
            acc = multiplyAdd(acc, __ldg(x + m * K + k), __ldg(w + j * K + k));
        y[index] = acc;
    }
}

template <typename T>
__global__ void InnerProductForward(int N, int M, int K, const T* x, const T* w, T* y) {
    innerProductLoop(N, M, K, x, w, static_cast<const T*>(nullptr), y);
}

template <typename T>
__global__ void InnerProductBiasForward(int N, int M, int K, const T* x, const T* w, const T* bias, T* y) {
    innerProductLoop(N, M, K, x, w, bias, y);
}

template <typename T>
cudaError_t cudaInnerProductForwardCall(int N, int M, int K, const T* x, const T* w, T* y) {
    return launch(InnerProductForward<T>, N * M, N, M, K, x, w, y);
}

template <typename T>
cudaError_t cudaInnerProductBiasForwardCall(int N, int M, int K, const T* x, const T* w, const T* bias, T* y) {
    return launch(InnerProductBiasForward<T>, N * M, N, M, K, x, w, bias, y);
}

template <typename T>
cudaError_t cudaBatchNormalizationCall(int n, T* source, const T* mean, const T* scale, int inner, int channels,
                                       T* destination) {
    return launch(BatchNormalizationForward<T>, n, n, source, mean, scale, inner, channels, destination);
}
template <typename T>
cudaError_t cudaBatchNormalizationBiasCall(int n, T* source, const T* mean, const T* scale, const T* bias,
                                           int inner, int channels, T* destination) {
    return launch(BatchNormalizationBiasForward<T>, n, n, source, mean, scale, bias, inner, channels, destination);
}
template <typename T>
cudaError_t cudaScaleForwardCall(int n, T* source, const T* scale, int channels, int inner, T* destination) {
    return launch(ScaleForward<T>, n, n, source, scale, channels, inner, destination);
}
template <typename T>
cudaError_t cudaScaleBiasForwardCall(int n, T* source, const T* scale, const T* bias, int channels, int inner,
                                     T* destination) {
    return launch(ScaleBiasForward<T>, n, n, source, scale, bias, channels, inner, destination);
}

#define TOVRA_CUDA_NORMALIZATION_LAUNCHERS(T)                                                                   \
    template cudaError_t cudaBatchNormalizationCall<T>(int, T*, const T*, const T*, int, int, T*);              \
    template cudaError_t cudaBatchNormalizationBiasCall<T>(int, T*, const T*, const T*, const T*, int, int, T*); \
    template cudaError_t cudaScaleForwardCall<T>(int, T*, const T*, int, int, T*);                              \
    template cudaError_t cudaScaleBiasForwardCall<T>(int, T*, const T*, const T*, int, int, T*);                \
    template cudaError_t cudaNormalizeCall<T>(int, int, int, const unsigned*, const T*, T*, T*);                \
    template cudaError_t cudaLayerNormalizationForwardCall<T>(int, int, float, T*, T*, T*, const T*, const T*,  \
                                                              const T*);                                        \
    template cudaError_t cudaSoftMaxCall<T>(int, T*, int, int, int, T*, T*);                                    \
    template cudaError_t cudaInnerProductForwardCall<T>(int, int, int, const T*, const T*, T*);                 \
    template cudaError_t cudaInnerProductBiasForwardCall<T>(int, int, int, const T*, const T*, const T*, T*);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
