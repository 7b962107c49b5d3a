// Launchers of the module's own kernels. Each exists for both storage types
// (float in the single-precision kernel object, __half in the half-precision
// one), starts its kernel on the default stream with 512-thread blocks and
// returns cudaGetLastError() at once: it never waits and never throws.
// Records of four (shapes, strides, starts, steps) are innermost axis first.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <vector_types.h>

namespace tovra {
namespace dnn {
namespace cuda {

// destination[i] = source[i], bit for bit.
template <typename T>
cudaError_t cudaMemcpyCall(unsigned n, const T* source, T* destination);

// Exact widening; half object only.
cudaError_t cudaHalf2FloatCall(int n, const __half* source, float* destination);

// Rounds each value as a cast to the ONNX element type `code` would (2, 3,
// 4, 5, 6, 7, 9, 12, 13); any other code launches nothing.
template <typename T>
cudaError_t cudaCastForwardCall(unsigned n, T* destination, const T* source, int code);

// One input into its slot of the output; the axis offset in axis steps.
template <typename T>
cudaError_t cudaConcatForwardCall(int n, T* source, int innerSize, int sourceBlock, int destinationBlock,
                                  int axisOffset, T* destination);

// One output out of the input; the offset in elements.
template <typename T>
cudaError_t cudaOnnxSplitForwardCall(unsigned n, const T* source, T* destination, unsigned offset,
                                     unsigned sourceBlock, unsigned destinationBlock);

template <typename T>
cudaError_t cudaSliceCall(int n, const T* source, T* destination, const unsigned* sourceStrides,
                          const unsigned* destinationStrides, const int* starts, const int* steps);

// pads: the ONNX pads (begin pads outermost first, then the end pads) as a
// device tensor; layout 0 for NCHW storage, 1 for NHWC.
template <typename T>
cudaError_t cudaPadFixedCall(int n, const T* source, T* destination, const T* pads, const T* value,
                             const int* sourceShape, const int* destinationShape, int paddedAxes, int layout);
template <typename T>
cudaError_t cudaPadEdgeCall(int n, const T* source, T* destination, const T* pads, const int* sourceShape,
                            const int* destinationShape, int paddedAxes, int layout);
template <typename T>
cudaError_t cudaPadReflectCall(int n, const T* source, T* destination, const T* pads, const int* sourceShape,
                               const int* destinationShape, int paddedAxes, int layout);

template <typename T>
cudaError_t cudaTransposeCall(int n, const T* source, T* destination, const unsigned* permutedSourceStrides,
                              const unsigned* destinationStrides);

// Shapes as getNCHWShape gives them; an axis of source extent 1 broadcasts.
template <typename T>
cudaError_t cudaExpandForwardCall(unsigned n, T* destination, const T* source, const uint4& destinationShape,
                                  const uint4& sourceShape);

// destination = condition > 0.5 ? x : y, each operand with its broadcast strides.
template <typename T>
cudaError_t cudaWhereForwardCall(int n, T* destination, const T* condition, const T* x, const T* y,
                                 const uint4& destinationShape, const uint4& conditionStrides,
                                 const uint4& xStrides, const uint4& yStrides);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
