// Activation kernels: one grid-stride loop each over the per-element
// formulas of CudaActivationFunctions.h.
#pragma once

#include "dnn/cuda/CudaActivationFunctions.h"
#include "dnn/cuda/CudaKernels.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

// LeakyRelu and PReLU read their non-const inputs with ordinary loads.
template <typename T>
__global__ void LeakyReluForward(int n, T* source, T slope, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = leakyReluValue(source[i], slope);
}

// The slope is read for negative inputs only.
template <typename T>
__global__ void ParameterizedReluForward(int n, T* source, T* slope, uint3 dims, uint4 strides, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const T x = source[i];
        destination[i] = toFloat(x) < 0.0f
                             ? leakyReluValue(x, slope[preluSlopeIndex(static_cast<unsigned>(i), dims, strides)])
                             : x;
    }
}

// The bounds are read once per thread that has an element.
template <typename T>
__global__ void ClipForward(int n, const T* source, T* destination, const T* lower, const T* upper) {
    if (static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x) >= n)
        return;
    const T lo = __ldg(lower), hi = __ldg(upper);
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = clipValue(__ldg(source + i), lo, hi);
}

template <typename T>
__global__ void ErfForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = erfValue(__ldg(source + i));
}

template <typename T>
__global__ void SoftplusForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = softplusValue(__ldg(source + i));
}

template <typename T>
__global__ void SeluForward(int n, const T* source, T* destination, T a, T b) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = seluValue(__ldg(source + i), a, b);
}

template <typename T>
__global__ void HardSigmoidForward(int n, const T* source, T* destination, T alpha, T beta) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = hardSigmoidValue(__ldg(source + i), alpha, beta);
}

template <typename T>
__global__ void SoftsignForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = softsignValue(__ldg(source + i));
}

template <typename T>
__global__ void CeluForward(int n, const T* source, T* destination, T alpha) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = celuValue(__ldg(source + i), alpha);
}

template <typename T>
__global__ void HardSwishForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = hardSwishValue(__ldg(source + i));
}

template <typename T>
__global__ void ThresholdedReluForward(int n, const T* source, T* destination, T alpha) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = thresholdedReluValue(__ldg(source + i), alpha);
}

template <typename T>
__global__ void GeluForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = geluValue(__ldg(source + i));
}

template <typename T>
__global__ void SigmoidMulForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = swishValue(__ldg(source + i));
}

template <typename T>
__global__ void SoftplusTanhMulForward(int n, const T* source, T* destination) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) destination[i] = mishValue(__ldg(source + i));
}

template <typename T>
cudaError_t cudaLeakyReluForwardCall(int n, T* source, T slope, T* destination) {
    return launch(LeakyReluForward<T>, n, n, source, slope, destination);
}
template <typename T>
cudaError_t cudaParameterizedReluForwardCall(int n, T* source, T* slope, const uint3& dims, const uint4& strides,
                                             T* destination) {
    return launch(ParameterizedReluForward<T>, n, n, source, slope, dims, strides, destination);
}
template <typename T>
cudaError_t cudaClipCall(int n, const T* source, T* destination, const T* lower, const T* upper) {
    return launch(ClipForward<T>, n, n, source, destination, lower, upper);
}
template <typename T>
cudaError_t cudaErfCall(int n, const T* source, T* destination) {
    return launch(ErfForward<T>, n, n, source, destination);
}
template <typename T>
cudaError_t cudaSoftplusCall(int n, const T* source, T* destination) {
    return launch(SoftplusForward<T>, n, n, source, destination);
}
template <typename T>
cudaError_t cudaSeluCall(int n, const T* source, T* destination, T a, T b) {
    return launch(SeluForward<T>, n, n, source, destination, a, b);
}
template <typename T>
cudaError_t cudaHardSigmoidCall(int n, const T* source, T* destination, T alpha, T beta) {
    return launch(HardSigmoidForward<T>, n, n, source, destination, alpha, beta);
}
template <typename T>
cudaError_t cudaSoftsignCall(int n, const T* source, T* destination) {
    return launch(SoftsignForward<T>, n, n, source, destination);
}
template <typename T>
cudaError_t cudaCeluCall(int n, const T* source, T* destination, T alpha) {
    return launch(CeluForward<T>, n, n, source, destination, alpha);
}
template <typename T>
cudaError_t cudaHardSwishCall(int n, const T* source, T* destination) {
    return launch(HardSwishForward<T>, n, n, source, destination);
}
template <typename T>
cudaError_t cudaThresholdedReluCall(int n, const T* source, T* destination, T alpha) {
    return launch(ThresholdedReluForward<T>, n, n, source, destination, alpha);
}
template <typename T>
cudaError_t cudaGeluCall(int n, const T* source, T* destination) {
    return launch(GeluForward<T>, n, n, source, destination);
}
template <typename T>
cudaError_t cudaSwishCall(int n, const T* source, T* destination) {
    return launch(SigmoidMulForward<T>, n, n, source, destination);
}
template <typename T>
cudaError_t cudaMishCall(int n, const T* source, T* destination) {
    return launch(SoftplusTanhMulForward<T>, n, n, source, destination);
}

#define TOVRA_CUDA_ACTIVATION_LAUNCHERS(T)                                                                     \
    template cudaError_t cudaLeakyReluForwardCall<T>(int, T*, T, T*);                                          \
    template cudaError_t cudaParameterizedReluForwardCall<T>(int, T*, T*, const uint3&, const uint4&, T*);     \
    template cudaError_t cudaClipCall<T>(int, const T*, T*, const T*, const T*);                               \
    template cudaError_t cudaErfCall<T>(int, const T*, T*);                                                    \
    template cudaError_t cudaSoftplusCall<T>(int, const T*, T*);                                               \
    template cudaError_t cudaSeluCall<T>(int, const T*, T*, T, T);                                             \
    template cudaError_t cudaHardSigmoidCall<T>(int, const T*, T*, T, T);                                      \
    template cudaError_t cudaSoftsignCall<T>(int, const T*, T*);                                               \
    template cudaError_t cudaCeluCall<T>(int, const T*, T*, T);                                                \
    template cudaError_t cudaHardSwishCall<T>(int, const T*, T*);                                              \
    template cudaError_t cudaThresholdedReluCall<T>(int, const T*, T*, T);                                     \
    template cudaError_t cudaGeluCall<T>(int, const T*, T*);                                                   \
    template cudaError_t cudaSwishCall<T>(int, const T*, T*);                                                  \
    template cudaError_t cudaMishCall<T>(int, const T*, T*);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
