// The loops behind the tensor math functions, exposed for the functions'
// own tests and for callers that pick the pool themselves.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "util/tensor/tensor.h"

namespace tovra {
class TovraInstance;
namespace Util {
class ThreadPool;
}

namespace TensorUtil {
namespace TensorMathInternal {

// The pool of the instance, or null when the instance is gone (work then
// runs on the calling thread).
std::shared_ptr<Util::ThreadPool> poolOf(const std::weak_ptr<TovraInstance>& instance);

void copyWithOffset(Tensor& dst, const Tensor& src, const Shape& block, const std::vector<int>& dstOffsets,
                    const std::vector<int>& srcOffsets, std::weak_ptr<TovraInstance> instance);
void copyAxisOffset(Tensor& dst, const Tensor& src, const Shape& block, int dstAxis, unsigned dstOffset,
                    int srcAxis, unsigned srcOffset);

// Window geometry of one spatial axis; out is 0 when no window fits.
unsigned im2colOutSize(unsigned size, unsigned kernel, unsigned stride, unsigned dilation, unsigned padBegin,
                       unsigned padEnd);

// Matrix row a * oh * ow + r * ow + x holds window (firstRow + r, x) of
// batch firstBatch + a.
void im2colLoop2D(Tensor& matrix, const Tensor& input, const unsigned* kernel, const unsigned* stride,
                  const unsigned* dilation, const unsigned* padBegin, unsigned oh, unsigned ow, unsigned c0,
                  unsigned cc, unsigned firstBatch, unsigned batchCount, unsigned firstRow, unsigned rowCount,
                  Util::ThreadPool* pool);
void im2colLoop(Tensor& matrix, const Tensor& input, unsigned ndim, const unsigned* kernel, const unsigned* stride,
                const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, unsigned c0, unsigned cc,
                Util::ThreadPool* pool);
void col2imLoop(Tensor& image, const Tensor& matrix, unsigned kh, unsigned kw, unsigned sH, unsigned sW, unsigned pH,
                unsigned pW, unsigned eH, unsigned eW, unsigned c0, unsigned cc, Util::ThreadPool* pool);

// One time step t of direction pass d for every batch entry and hidden unit.
template <bool Clip, bool Coupled>
void processLSTM(Tensor& Y, Tensor& h_out, Tensor& c_out, const Tensor& X, const Tensor& W, const Tensor& R,
                 const Tensor& B, const Tensor& sequence_lens, const Tensor& h_prev, const Tensor& c_prev,
                 const Tensor& P, const std::function<float(float)>* activations, float clip, unsigned hidden_size,
                 unsigned t, unsigned d);
// dst[t][n] = src[L - 1 - t][n] for t < L, L the length of entry n.
void revertXLSTM(Tensor& dst, const Tensor& src, const Tensor& sequence_lens);
// Puts the last direction slice back into input-time order, zeros past L.
void revertYLSTM(Tensor& dst, const Tensor& src, const Tensor& sequence_lens);

}  // namespace TensorMathInternal
}  // namespace TensorUtil
}  // namespace tovra
