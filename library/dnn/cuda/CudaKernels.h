// Launchers of the module's own kernels. Each exists for both storage types
// (float in the single-precision kernel object, __half in the half-precision
// one), starts its kernels on the default stream and returns
// cudaGetLastError() at once: it never waits and never throws. Launches are
// (n + 511) / 512 blocks of 512 threads unless a launcher's comment gives
// another shape (layer and channel normalisation, softmax, arg-reduce and
// the NHWC instance normalisation). Records of four (shapes, strides,
// starts, steps) are innermost axis first.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <stddef.h>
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

// --- Activations ------------------------------------------------------------------
// LeakyRelu and PReLU take non-const inputs and put the output last.

template <typename T>
cudaError_t cudaLeakyReluForwardCall(int n, T* source, T slope, T* destination);
// dims (W, H, C) of the data; strides the slope's per axis, 0 where it broadcasts.
template <typename T>
cudaError_t cudaParameterizedReluForwardCall(int n, T* source, T* slope, const uint3& dims, const uint4& strides,
                                             T* destination);
// The bounds are the first elements of their tensors.
template <typename T>
cudaError_t cudaClipCall(int n, const T* source, T* destination, const T* lower, const T* upper);
template <typename T>
cudaError_t cudaErfCall(int n, const T* source, T* destination);
template <typename T>
cudaError_t cudaSoftplusCall(int n, const T* source, T* destination);
// a = alpha * gamma, b = gamma.
template <typename T>
cudaError_t cudaSeluCall(int n, const T* source, T* destination, T a, T b);
template <typename T>
cudaError_t cudaHardSigmoidCall(int n, const T* source, T* destination, T alpha, T beta);
template <typename T>
cudaError_t cudaSoftsignCall(int n, const T* source, T* destination);
template <typename T>
cudaError_t cudaCeluCall(int n, const T* source, T* destination, T alpha);
template <typename T>
cudaError_t cudaHardSwishCall(int n, const T* source, T* destination);
template <typename T>
cudaError_t cudaThresholdedReluCall(int n, const T* source, T* destination, T alpha);
template <typename T>
cudaError_t cudaGeluCall(int n, const T* source, T* destination);
template <typename T>
cudaError_t cudaSwishCall(int n, const T* source, T* destination);
template <typename T>
cudaError_t cudaMishCall(int n, const T* source, T* destination);

// --- Element-wise arithmetic -------------------------------------------------------
// out = a (op) b under broadcasting; dims (X, Y, Z) of the output, each
// operand's strides 0 on its axes of extent 1. out may be an operand of the
// output's own shape.

template <typename T>
cudaError_t cudaEltwiseProdForwardCall(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                       const uint4& bStrides);
template <typename T>
cudaError_t cudaEltwiseSumForwardCall(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                      const uint4& bStrides);
template <typename T>
cudaError_t cudaEltwiseSubForwardCall(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                      const uint4& bStrides);
template <typename T>
cudaError_t cudaEltwiseDivForwardCall(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                      const uint4& bStrides);
template <typename T>
cudaError_t cudaEltwiseMaxForwardCall(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                      const uint4& bStrides);
template <typename T>
cudaError_t cudaEltwiseMinForwardCall(int n, T* out, T* a, T* b, const uint3& dims, const uint4& aStrides,
                                      const uint4& bStrides);
template <typename T>
cudaError_t cudaEltwiseExpForwardCall(int n, T* out, T* in);
template <typename T>
cudaError_t cudaEltwiseLogForwardCall(int n, T* out, T* in);
template <typename T>
cudaError_t cudaEltwiseSqrtForwardCall(int n, T* out, T* in);
template <typename T>
cudaError_t cudaEltwiseCosForwardCall(int n, T* out, T* in);
template <typename T>
cudaError_t cudaEltwiseSinForwardCall(int n, T* out, T* in);
// shape: the destination's four extents; flags: per axis, the source has extent 1.
template <typename T>
cudaError_t cudaBroadcastCall(int n, const T* source, T* destination, const unsigned* shape, const bool* flags);

// --- Resize ------------------------------------------------------------------------
// Extents as four ints, innermost first; mode 0 nearest, 1 linear; transform
// 0 to 4; layout 0 NCHW, anything else NHWC. Other modes, transforms or
// scale counts launch nothing.

template <typename T>
cudaError_t cudaResizeCall(int n, const T* input, const T* scales, T* output, const int* inputExtents,
                           int scaleCount, const int* outputExtents, int mode, int transform, int layout);

// --- Normalisation ---------------------------------------------------------------
// Batch normalisation takes (inner, channels), scale (channels, inner).

template <typename T>
cudaError_t cudaBatchNormalizationCall(int n, T* source, const T* mean, const T* scale, int inner, int channels,
                                       T* destination);
template <typename T>
cudaError_t cudaBatchNormalizationBiasCall(int n, T* source, const T* mean, const T* scale, const T* bias,
                                           int inner, int channels, T* destination);
template <typename T>
cudaError_t cudaScaleForwardCall(int n, T* source, const T* scale, int channels, int inner, T* destination);
template <typename T>
cudaError_t cudaScaleBiasForwardCall(int n, T* source, const T* scale, const T* bias, int channels, int inner,
                                     T* destination);
// Row statistics on a grid of rows blocks of threads (one warp), then the
// element pass; descriptor: nine words in device memory; scratch: two per row.
template <typename T>
cudaError_t cudaNormalizeCall(int rows, int length, int threads, const unsigned* descriptor, const T* source,
                              T* destination, T* scratch);
// One block of 512 threads per row; mean, inverse deviation and bias may be null.
template <typename T>
cudaError_t cudaLayerNormalizationForwardCall(int rows, int length, float epsilon, T* destination, T* mean,
                                              T* inverseDeviation, const T* source, const T* scale, const T* bias);

// --- Softmax and inner product ---------------------------------------------------------
// Statistics per row, then the element pass; scratch: two values per row.
// An axis extent or warp size <= 0 returns cudaErrorInvalidValue unlaunched.

template <typename T>
cudaError_t cudaSoftMaxCall(int n, T* source, int inner, int axis, int warpSize, T* scratch, T* destination);
// y (M x N) = x (M x K) times w (N x K) transposed, plus bias.
template <typename T>
cudaError_t cudaInnerProductForwardCall(int N, int M, int K, const T* x, const T* w, T* y);
template <typename T>
cudaError_t cudaInnerProductBiasForwardCall(int N, int M, int K, const T* x, const T* w, const T* bias, T* y);

// --- Arg-min and arg-max ------------------------------------------------------------
// sizes {inner, 1, outer}, strides {1, inner, inner * axis}; one block per
// result (32 or 512 threads) when inner is 1.

template <typename T>
cudaError_t cudaArgMinCall(T* output, const T* input, uint3 sizes, uint3 strides, int axisSize, bool selectLast);
template <typename T>
cudaError_t cudaArgMaxCall(T* output, const T* input, uint3 sizes, uint3 strides, int axisSize, bool selectLast);

// --- Gather and scatter ---------------------------------------------------------------
// Indices are stored values, rounded to nearest even; parameter arrays are
// four entries in device memory, outermost dimension first.

template <typename T>
cudaError_t cudaGatherForwardCall(unsigned n, const T* data, T* output, const T* indices, unsigned axisSize,
                                  const uint3& dataStrides, const uint3& sizes, const uint3& outputStrides);
template <typename T>
cudaError_t cudaGatherForwardScalarCall(unsigned n, const T* data, T* output, const T* indices, unsigned axisSize,
                                        const uint3& dataStrides, const uint3& sizes, const uint3& outputStrides);
template <typename T>
cudaError_t cudaGatherElementsForwardCall(unsigned n, const T* data, T* output, const T* indices,
                                          const unsigned* dataStrides, unsigned axisSize, unsigned axisStride,
                                          const unsigned* outputExtents, const unsigned* outputStrides);
template <typename T>
cudaError_t cudaGatherNDForwardCall(unsigned n, const T* data, T* output, const T* indices, const unsigned* dims,
                                    const unsigned* strides, unsigned batchCount, unsigned batchStride,
                                    unsigned sliceSize, unsigned tuplesPerBatch, unsigned k);
template <typename T>
cudaError_t cudaScatterElementsForwardCall(unsigned n, T* output, const T* updates, const T* indices,
                                           const unsigned* outputStrides, unsigned axisSize, unsigned axisStride,
                                           const unsigned* updateExtents, const unsigned* updateStrides,
                                           unsigned lineLength, unsigned innerSize, int reduction);
// A tuple with an index outside [-e, e) is skipped; duplicate tuples combine
// atomically under add and multiply.
template <typename T>
cudaError_t cudaScatterNDForwardCall(unsigned n, T* output, const T* updates, const T* indices,
                                     const unsigned* outputExtents, const unsigned* outputStrides, unsigned k,
                                     unsigned sliceSize, int reduction);

// --- Depth-space -------------------------------------------------------------------
// Shapes as four ints (W, H, C, N); a block size below 1 returns
// cudaErrorInvalidValue unlaunched.

template <typename T>
cudaError_t cudaSubPixelConvolutionCRDCall(int n, const T* source, T* destination, const int* sourceShape,
                                           const int* destinationShape, int blockSize);
template <typename T>
cudaError_t cudaSubPixelConvolutionDCRCall(int n, const T* source, T* destination, const int* sourceShape,
                                           const int* destinationShape, int blockSize);
template <typename T>
cudaError_t cudaSpaceToDepthCall(int n, const T* source, T* destination, const int* sourceShape,
                                 const int* destinationShape, int blockSize);

// --- NHWC instance normalisation; half object only ---------------------------------------
// shape as stored: (C, W, H, N) for rank 4, (N, L, C, .) for rank 3. scratch:
// 2 * N * C floats; workspace: the partial sums, instanceNormWorkspaceBytes
// of the launch shape (8 * P * N * C bytes). Three passes; the output is
// written only when the first two launched.
cudaError_t cudaInstanceNormalizationNHWCCall(int n, __half* destination, const __half* source, const __half* bias,
                                              const __half* scale, uint4 shape, int rank, int warpSize,
                                              float epsilon, float* scratch, float* workspace);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
