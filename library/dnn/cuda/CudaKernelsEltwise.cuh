// Element-wise kernels: six binary operations in four variants each, five
// unary functions and the broadcast copy.
#pragma once

#include "dnn/cuda/CudaEltwiseFunctions.h"
#include "dnn/cuda/CudaKernels.cuh"

namespace tovra {
namespace dnn {
namespace cuda {

// The float kernels take plain operand pointers (ordinary loads), the half
// kernels const ones read through the read-only cache.
template <typename T>
__device__ inline T loadOperand(T* p) {
    return *p;
}
template <>
__device__ inline __half loadOperand<__half>(__half* p) {
    return __ldg(p);
}

template <class Op, typename T>
__device__ inline void eltwiseElementwise(int n, T* out, T* a, T* b) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) out[i] = Op::apply(loadOperand(a + i), loadOperand(b + i));
}
template <class Op, typename T>
__device__ inline void eltwiseScalarVector(int n, T* out, T* a, T* b) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) out[i] = Op::apply(loadOperand(a), loadOperand(b + i));
}
template <class Op, typename T>
__device__ inline void eltwiseVectorScalar(int n, T* out, T* a, T* b) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) out[i] = Op::apply(loadOperand(a + i), loadOperand(b));
}
template <class Op, typename T>
__device__ inline void eltwiseBroadCast(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                        const uint4& bStrides) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        const unsigned u = static_cast<unsigned>(i);
        out[i] = Op::apply(loadOperand(a + static_cast<int>(broadcastOperandOffset(u, dims, aStrides))),
                           loadOperand(b + static_cast<int>(broadcastOperandOffset(u, dims, bStrides))));
    }
}

// The four named kernels of one operation and its launcher.
#define TOVRA_ELTWISE_OPERATION(Name, Op)                                                                       \
    template <typename T>                                                                                       \
    __global__ void Eltwise##Name##ForwardElementwise(int n, T* out, T* a, T* b) {                              \
        eltwiseElementwise<Op>(n, out, a, b);                                                                   \
    }                                                                                                           \
    template <typename T>                                                                                       \
    __global__ void Eltwise##Name##ForwardScalarVector(int n, T* out, T* a, T* b) {                             \
        eltwiseScalarVector<Op>(n, out, a, b);                                                                  \
    }                                                                                                           \
    template <typename T>                                                                                       \
    __global__ void Eltwise##Name##ForwardVectorScalar(int n, T* out, T* a, T* b) {                             \
        eltwiseVectorScalar<Op>(n, out, a, b);                                                                  \
    }                                                                                                           \
    template <typename T>                                                                                       \
    __global__ void Eltwise##Name##ForwardBroadCast(int n, T* out, T* a, T* b, uint3 dims, uint4 aStrides,      \
                                                    uint4 bStrides) {                                           \
        eltwiseBroadCast<Op>(n, out, a, b, dims, aStrides, bStrides);                                           \
    }                                                                                                           \
    template <typename T>                                                                                       \
    cudaError_t cudaEltwise##Name##ForwardCall(int n, T* out, T* a, T* b, const uint3& dims,                    \
                                               const uint4& aStrides, const uint4& bStrides) {                  \
        switch (eltwiseVariant(n, dims, aStrides, bStrides)) {                                                  \
        case EltwiseVariant::Elementwise:                                                                       \
            return launch(Eltwise##Name##ForwardElementwise<T>, n, n, out, a, b);                               \
        case EltwiseVariant::ScalarVector:                                                                      \
            return launch(Eltwise##Name##ForwardScalarVector<T>, n, n, out, a, b);                              \
        case EltwiseVariant::VectorScalar:                                                                      \
            return launch(Eltwise##Name##ForwardVectorScalar<T>, n, n, out, a, b);                              \
        default:                                                                                                \
            return launch(Eltwise##Name##ForwardBroadCast<T>, n, n, out, a, b, dims, aStrides, bStrides);       \
        }                                                                                                       \
    }

TOVRA_ELTWISE_OPERATION(Prod, EltwiseProd)
TOVRA_ELTWISE_OPERATION(Sum, EltwiseSum)
TOVRA_ELTWISE_OPERATION(Sub, EltwiseSub)
TOVRA_ELTWISE_OPERATION(Div, EltwiseDiv)
TOVRA_ELTWISE_OPERATION(Max, EltwiseMax)
TOVRA_ELTWISE_OPERATION(Min, EltwiseMin)
#undef TOVRA_ELTWISE_OPERATION

// Unary functions in float, the half ones widened and narrowed.
#define TOVRA_ELTWISE_UNARY(Name, function)                                                   \
    template <typename T>                                                                     \
    __global__ void Eltwise##Name##Forward(int n, T* out, T* in) {                            \
        TOVRA_GRID_STRIDE_LOOP(int, i, n) out[i] = fromFloat<T>(function(toFloat(in[i])));    \
    }                                                                                         \
    template <typename T>                                                                     \
    cudaError_t cudaEltwise##Name##ForwardCall(int n, T* out, T* in) {                        \
        return launch(Eltwise##Name##Forward<T>, n, n, out, in);                              \
    }

TOVRA_ELTWISE_UNARY(Exp, expf)
TOVRA_ELTWISE_UNARY(Log, logf)
TOVRA_ELTWISE_UNARY(Sqrt, sqrtf)
TOVRA_ELTWISE_UNARY(Cos, cosf)
TOVRA_ELTWISE_UNARY(Sin, sinf)
#undef TOVRA_ELTWISE_UNARY

template <bool B0, bool B1, bool B2, bool B3, typename T>
__global__ void Broadcast(int n, const T* source, T* destination, uint4 shape) {
    TOVRA_GRID_STRIDE_LOOP(int, i, n) {
        destination[i] = __ldg(source + broadcastSourceIndex<B0, B1, B2, B3>(static_cast<unsigned>(i), shape));
    }
}

// Kernel k has the flags x = bit 0 ... w = bit 3 of k.
#define TOVRA_BROADCAST_KERNEL(k) Broadcast<(k & 8) != 0, (k & 4) != 0, (k & 2) != 0, (k & 1) != 0, T>

template <typename T>
cudaError_t cudaBroadcastCall(int n, const T* source, T* destination, const unsigned* shape, const bool* flags) {
    using Kernel = void (*)(int, const T*, T*, uint4);
    const Kernel kernels[16] = {
        TOVRA_BROADCAST_KERNEL(0),  TOVRA_BROADCAST_KERNEL(1),  TOVRA_BROADCAST_KERNEL(2),  TOVRA_BROADCAST_KERNEL(3),
        TOVRA_BROADCAST_KERNEL(4),  TOVRA_BROADCAST_KERNEL(5),  TOVRA_BROADCAST_KERNEL(6),  TOVRA_BROADCAST_KERNEL(7),
        TOVRA_BROADCAST_KERNEL(8),  TOVRA_BROADCAST_KERNEL(9),  TOVRA_BROADCAST_KERNEL(10), TOVRA_BROADCAST_KERNEL(11),
        TOVRA_BROADCAST_KERNEL(12), TOVRA_BROADCAST_KERNEL(13), TOVRA_BROADCAST_KERNEL(14), TOVRA_BROADCAST_KERNEL(15),
    };
    return launch(kernels[broadcastFlagCode(flags)], n, n, source, destination, record(shape));
}
#undef TOVRA_BROADCAST_KERNEL

#define TOVRA_CUDA_ELTWISE_LAUNCHERS(T)                                                                         \
    template cudaError_t cudaEltwiseProdForwardCall<T>(int, T*, T*, T*, const uint3&, const uint4&, const uint4&); \
    template cudaError_t cudaEltwiseSumForwardCall<T>(int, T*, T*, T*, const uint3&, const uint4&, const uint4&);  \
    template cudaError_t cudaEltwiseSubForwardCall<T>(int, T*, T*, T*, const uint3&, const uint4&, const uint4&);  \
    template cudaError_t cudaEltwiseDivForwardCall<T>(int, T*, T*, T*, const uint3&, const uint4&, const uint4&);  \
    template cudaError_t cudaEltwiseMaxForwardCall<T>(int, T*, T*, T*, const uint3&, const uint4&, const uint4&);  \
    template cudaError_t cudaEltwiseMinForwardCall<T>(int, T*, T*, T*, const uint3&, const uint4&, const uint4&);  \
    template cudaError_t cudaEltwiseExpForwardCall<T>(int, T*, T*);                                             \
    template cudaError_t cudaEltwiseLogForwardCall<T>(int, T*, T*);                                             \
    template cudaError_t cudaEltwiseSqrtForwardCall<T>(int, T*, T*);                                            \
    template cudaError_t cudaEltwiseCosForwardCall<T>(int, T*, T*);                                             \
    template cudaError_t cudaEltwiseSinForwardCall<T>(int, T*, T*);                                             \
    template cudaError_t cudaBroadcastCall<T>(int, const T*, T*, const unsigned*, const bool*);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
