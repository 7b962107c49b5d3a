// Instance normalisation of half tensors held in NHWC form, in three passes:
// per-chunk sums and squared deviations into the caller's workspace, one
// block per instance for its multiplier and shift, then the element pass.
// The data are B outer blocks of S positions of X innermost values.
#pragma once

#include "dnn/cuda/CudaKernelsNormalization.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

template <int R>
__global__ void InstanceNormalizationNHWC_partsum(unsigned n, float* sums, float* squareSums, unsigned S, unsigned P,
                                                  unsigned chunk, uint4 shape, const __half* source) {
    const unsigned X = shape.x;
    if (threadIdx.x >= X)
        return;
    const unsigned k = blockIdx.x * blockDim.y + threadIdx.y, b = blockIdx.y;
    const unsigned count = instanceNormChunkCount(k, S);
    for (unsigned a = threadIdx.x; a < X; a += blockDim.x * blockDim.y) {
        // Deviations from the chunk's first value.
        const float shift = count > 0 ? __half2float(__ldg(source + (b * S + chunk * k) * X + a)) : 0.0f;
        float s1 = 0.0f, s2 = 0.0f;
        for (unsigned s = chunk * k; s < chunk * k + chunk; ++s) {
            if (s < S)
                addDeviation(s1, s2, __half2float(__ldg(source + (b * S + s) * X + a)), shift);
        }
        const float2 moments = instanceNormChunkMoments(s1, s2, shift, count);
        sums[(b * X + a) * P + k] = moments.x;
        squareSums[(b * X + a) * P + k] = moments.y;
    }
}

template <int R>
__global__ void InstanceNormalizationNHWC_mod_scale_bias(const __half* scale, const __half* bias, float* sums,
                                                         float* squareSums, float* multipliers, float* shifts,
                                                         unsigned P, unsigned S, uint4 shape, float epsilon) {
    __shared__ float wbuf[512];
    const unsigned j = blockIdx.x, X = shape.x;
    float s1 = 0.0f;
    for (unsigned k = threadIdx.x; k < P; k += blockDim.x)
        s1 += __ldg(sums + j * P + k);
    const float mean = blockReduce<false>(s1, wbuf) / static_cast<float>(S);
    // The chunks' squared deviations, moved from their means to this one.
    float s2 = 0.0f;
    for (unsigned k = threadIdx.x; k < P; k += blockDim.x)
        s2 += instanceNormChunkDeviation(__ldg(sums + j * P + k), __ldg(squareSums + j * P + k),
                                         instanceNormChunkCount(k, S), mean);
    s2 = blockReduce<false>(s2, wbuf);
    if (threadIdx.x == 0) {
        const unsigned B = R == 3 ? shape.z : shape.w;
        const unsigned c = R == 4 ? j % X : j / X;
        const float2 ms = instanceNormMultiplierShift(mean, s2, S, epsilon, __half2float(__ldg(scale + c)),
                                                      __half2float(__ldg(bias + c)));
        const unsigned o = instanceNormSlot<R>(j / X, j % X, X, B);
        multipliers[o] = ms.x;
        shifts[o] = ms.y;
    }
}

template <int R>
__global__ void InstanceNormalizationNHWC_body(int n, __half* destination, uint4 shape, const float* shifts,
                                               const float* multipliers, const __half* source) {
    const unsigned X = shape.x, S = R == 3 ? shape.y : shape.y * shape.z, B = R == 3 ? shape.z : shape.w;
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const unsigned u = static_cast<unsigned>(i);
        const unsigned o = instanceNormSlot<R>(u / (X * S), u % X, X, B);
        destination[i] = __float2half_rn(fmaf(__half2float(__ldg(source + i)), __ldg(multipliers + o), __ldg(shifts + o)));
    }
}

template <int R>
cudaError_t instanceNormalizationNHWC(int n, __half* destination, const __half* source, const __half* bias,
                                      const __half* scale, uint4 shape, int warpSize, float epsilon, float* scratch,
                                      float* workspace) {
    const InstanceNormShape s = instanceNormShape(shape, R, warpSize);
    float* sums = workspace;
    float* squareSums = workspace + size_t(s.P) * s.I;
    return launchInOrder(
        [&] {
            return launchShaped(InstanceNormalizationNHWC_partsum<R>, dim3(s.gx, s.B), dim3(s.bx, s.by), unsigned(n),
                                sums, squareSums, s.S, s.P, kInstanceNormChunk, shape, source);
        },
        [&] {
            return launchShaped(InstanceNormalizationNHWC_mod_scale_bias<R>, dim3(s.I), dim3(s.pass2Block), scale,
                                bias, sums, squareSums, scratch, scratch + s.I, s.P, s.S, shape, epsilon);
        },
        [&] {
            return launch(InstanceNormalizationNHWC_body<R>, n, n, destination, shape,
                          static_cast<const float*>(scratch + s.I), static_cast<const float*>(scratch), source);
        });
}

// Defined here for the half object alone, which includes this header.
cudaError_t cudaInstanceNormalizationNHWCCall(int n, __half* destination, const __half* source,
                                              const __half* bias, const __half* scale, uint4 shape, int rank,
                                              int warpSize, float epsilon, float* scratch, float* workspace) {
    if (rank == 3)
        return instanceNormalizationNHWC<3>(n, destination, source, bias, scale, shape, warpSize, epsilon, scratch,
                                            workspace);
    return instanceNormalizationNHWC<4>(n, destination, source, bias, scale, shape, warpSize, epsilon, scratch,
                                        workspace);
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
