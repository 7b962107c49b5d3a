// The per-tile form of an element-wise layer that runs chained inside its
// producer's output loop: the same operations, element by element, as the
// layer's whole-tensor kernel, over one contiguous range of its output.
#pragma once

#include <cstddef>

namespace tovra {
namespace core {

class TileStep {
public:
    virtual ~TileStep() = default;
    // Writes out[0, count), the output elements [begin, begin + count).
    // chained[i] points at element begin of input i when that input comes
    // from the chain; the other inputs are read from their blobs, broadcast
    // as the layer reads them.
    virtual void run(size_t begin, size_t count, const float* const* chained, float* out) const = 0;
    // run() over rows r < rows of cols elements starting at begin + r * stride,
    // where every chained input and out also step by stride a row.
    virtual void runRows(size_t begin, size_t rows, size_t cols, size_t stride, const float* const* chained,
                         size_t inputs, float* out) const {
        const float* at[8];
        for (size_t r = 0; r < rows; ++r) {
            for (size_t i = 0; i < inputs && i < 8; ++i) at[i] = chained[i] ? chained[i] + r * stride : nullptr;
            run(begin + r * stride, cols, at, out + r * stride);
        }
    }
    // Whether out may be a chained input's own elements: each element is
    // read before it is written, and only once.
    virtual bool runsInPlace() const { return false; }

    // An activation that is MIN(MAX(x, lower), upper) lane by lane gives its
    // bounds, so that the member before it can apply it in the same pass.
    virtual bool clampBounds(float& lower, float& upper) const {
        (void)lower, (void)upper;
        return false;
    }
    // Whether runRowsClamped serves this step.
    virtual bool clampsRows() const { return false; }
    // runRows with its results then clamped as above into out, and written
    // unclamped to sums where given (sums may be null; out may be a chained
    // input or sums). With streamSums, sums may be written past the caches,
    // unfenced (the caller fences, stream_fence).
    virtual void runRowsClamped(size_t begin, size_t rows, size_t cols, size_t stride, const float* const* chained,
                                float* out, float* sums, float lower, float upper, bool streamSums) const {
        (void)begin, (void)rows, (void)cols, (void)stride, (void)chained, (void)out, (void)sums, (void)lower,
            (void)upper, (void)streamSums;
    }

    // An activation of one chained input x whose result the next member
    // multiplies by x: whether runRowsGated serves it.
    virtual bool gatesRows() const { return false; }
    // Over rows as runRows: x * a(x) into out, a(x) into acts where given,
    // with the bits of this step and then the product (out may be x). With
    // streamActs, acts may be written past the caches, unfenced.
    virtual void runRowsGated(size_t rows, size_t cols, size_t stride, const float* x, float* out, float* acts,
                              bool streamActs) const {
        (void)rows, (void)cols, (void)stride, (void)x, (void)out, (void)acts, (void)streamActs;
    }
    // Whether the step is the product of its two inputs, both from the
    // chain, element by element.
    virtual bool multipliesChained() const { return false; }

    // A sum of a chained input and a blob of the output's shape, element by
    // element: the blob's elements, with that input's index in chainedInput
    // and whether the blob is the left side in blobFirst; null for other
    // steps.
    virtual const float* addend(size_t& chainedInput, bool& blobFirst) const {
        (void)chainedInput, (void)blobFirst;
        return nullptr;
    }
};

}  // namespace core
}  // namespace tovra
