// Tensor computations shared by the CPU layers: batched matrix products,
// block copies, im2col/col2im, element-wise functions, whole-tensor
// reductions and the LSTM over a whole sequence. Outputs come first and are
// already shaped and allocated, except for the forms returning a tensor.
// Sizes and offsets are element counts and are trusted.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/graph/layer/lstm_layer.h"
#include "util/tensor/tensor.h"

namespace tovra {
class TovraInstance;

namespace TensorMath {

// out[p] = op(A[p]) * op(B[p]) over out's batch axes, the operands' batch
// axes aligned from the right and broadcast where their size is below 2.
void calc_batch_matmul(Tensor& out, const Tensor& A, const Tensor& B, bool transA, bool transB,
                       std::weak_ptr<TovraInstance> instance);

// Copies the block of src starting at srcOffsets into dst at dstOffsets.
void copyWithOffset(Tensor& dst, const Tensor& src, const TensorUtil::Shape& block,
                    const std::vector<int>& dstOffsets, const std::vector<int>& srcOffsets);
// The same with one non-zero start per tensor.
void copyAxisOffset(Tensor& dst, const Tensor& src, const TensorUtil::Shape& block, int dstAxis,
                    unsigned dstOffset, int srcAxis, unsigned srcOffset);

// Each row of the column matrix is one sliding window of the channel group
// [c0, c0 + cc) (all channels when cc <= 0); arrays hold one value per
// spatial axis.
Tensor im2col(const Tensor& input, unsigned ndim, const unsigned* kernel, const unsigned* stride,
              const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, int c0, int cc);
// Batch count or output row count below 0 mean all. An empty matrix is
// allocated on the input's instance.
void im2col2D(Tensor& matrix, const Tensor& input, const unsigned* kernel, const unsigned* stride,
              const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, int c0, int cc,
              int firstBatch, int batchCount, int firstRow, int rowCount);
void im2colND(Tensor& matrix, const Tensor& input, unsigned ndim, const unsigned* kernel, const unsigned* stride,
              const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, int c0, int cc);

// Sums the column matrix back into an image; overlapping windows add up.
Tensor col2im(const TensorUtil::Shape& imageShape, const Tensor& matrix, unsigned kh, unsigned kw, unsigned sH,
              unsigned sW, unsigned pH, unsigned pW, unsigned eH, unsigned eW);
void col2im(Tensor& image, const Tensor& matrix, unsigned kh, unsigned kw, unsigned sH, unsigned sW, unsigned pH,
            unsigned pW, unsigned eH, unsigned eW, int c0, int cc);
Tensor col2im(const TensorUtil::Shape& imageShape, const Tensor& matrix, unsigned kh, unsigned kw, unsigned s,
              unsigned p);

void sigmoid(Tensor& out, const Tensor& in);
void sigmoid(Tensor& t);
void relu(Tensor& out, const Tensor& in);
void relu(Tensor& t);
void parametricRelu(Tensor& out, const Tensor& in, float slope);
void parametricRelu(Tensor& t, float slope);
void elu(Tensor& out, const Tensor& in, float alpha);
void elu(Tensor& t, float alpha);
void exp(Tensor& out, const Tensor& in);
void log(Tensor& out, const Tensor& in);
void sqrt(Tensor& out, const Tensor& in);
Tensor sqrt(const Tensor& in);
void pow(Tensor& out, const Tensor& in, unsigned n);
Tensor pow(const Tensor& in, unsigned n);
void tanh(Tensor& out, const Tensor& in);
void tanh(Tensor& t);

// Index-order single-precision sum.
float sum(const Tensor& t);
float max(const Tensor& t);
// First position of the largest element of a rank-1 tensor.
float argMax1D(const Tensor& t);

// The LSTM layer's sigmoid and tanh. The sequence computation recognises
// them in its activation table and runs them over whole blocks of gates.
struct LSTMSigmoid {
    float operator()(float x) const { return 1.0f / (expf(-x) + 1.0f); }
};
struct LSTMTanh {
    float operator()(float x) const { return tanhf(x); }
};

// W, R and B of an LSTM rearranged once for the sequence computation, every
// direction: W's gate rows by blocks of units, R packed block by block for
// products of a batch of rows, the two biases summed.
struct LSTMWeights;
// For batches of `rows` over sequences of `steps`. Throws std::bad_alloc.
std::shared_ptr<const LSTMWeights> prepareLSTMWeights(const Tensor& W, const Tensor& R, const Tensor& B,
                                                      unsigned hidden_size, int input_forget, unsigned rows,
                                                      unsigned steps);
// Whether the prepared weights are packed for the products of such batches
// and sequences.
bool servesLSTMRows(const LSTMWeights& weights, unsigned rows, unsigned steps);
// Whether W (recurrence false) or R can be written back from the prepared
// weights, and the writing back, bit for bit, as the tensor stores them.
bool canRestoreLSTMWeights(const LSTMWeights& weights, bool recurrence);
void restoreLSTMWeights(const LSTMWeights& weights, bool recurrence, float* values);

// ONNX LSTM over the whole sequence. Absent inputs are empty tensors;
// activations holds f, g, h per direction. With prepared weights (made for
// this hidden size, input width, gate coupling and number of directions),
// W, R and B are not read.
void lstm(Tensor& Y, Tensor& Y_h, Tensor& Y_c, const Tensor& X, const Tensor& W, const Tensor& R, const Tensor& B,
          const Tensor& sequence_lens, const Tensor& initial_h, const Tensor& initial_c, const Tensor& P,
          const std::function<float(float)>* activations, float clip, core::LSTMLayer::DIRECTION direction,
          unsigned hidden_size, int input_forget, const LSTMWeights* prepared = nullptr);

struct LSTMProcessor {
    // The sequence driver: clipping and coupled gates are compile-time.
    template <bool Clip, bool Coupled>
    static void processLSTM(Tensor& Y, Tensor& Y_h, Tensor& Y_c, const Tensor& X, const Tensor& W, const Tensor& R,
                            const Tensor& B, const Tensor& sequence_lens, const Tensor& initial_h,
                            const Tensor& initial_c, const Tensor& P, const std::function<float(float)>* activations,
                            float clip, core::LSTMLayer::DIRECTION direction, unsigned hidden_size,
                            const LSTMWeights* prepared);
};

}  // namespace TensorMath
}  // namespace tovra
