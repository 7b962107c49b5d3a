// Block copies, im2col and col2im.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor_math.h"
#include "util/tensor/tensor_math_internal.h"
#include "util/thread_pool.h"

namespace tovra {
namespace TensorUtil {
namespace TensorMathInternal {
namespace {

using Util::Exceptions::TovraInternalLogicError;

// Without a pool the whole range goes to fn in one call and step is ignored, so fn has to give the
// same result for however the range is cut.
template <class F>
void run1D(Util::ThreadPool* pool, int begin, int end, int step, const F& fn) {
    if (pool)
        pool->exec(begin, end, step, fn);
    else
        fn(begin, end);
}

// The two-axis form of run1D: fn receives a rectangle of the two ranges, and without a pool that
// rectangle is everything.
template <class F>
void run2D(Util::ThreadPool* pool, int b0, int e0, int s0, int b1, int e1, int s1, const F& fn) {
    if (pool)
        pool->exec2D(b0, e0, s0, b1, e1, s1, fn);
    else
        fn(b0, e0, b1, e1);
}

// For rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5 throw. For rank 0 every axis throws.
int normaliseAxis(int axis, unsigned rank) {
    const int r = static_cast<int>(rank);
    if (axis < -r || axis >= r) throw TovraInternalLogicError("Axis is out of range.");
    return axis < 0 ? axis + r : axis;
}

// Rounds towards minus infinity for a positive b, where plain division rounds towards 0:
// floorDiv(-1, 2) is -1 and floorDiv(-4, 2) is -2. accumulate needs this for windows that start in
// the top padding.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// Copies the block as rows of its last axis, one memcpy per row, and shares the rows out over the
// pool. dst, src and block must have the same rank, the block must fit into both tensors at its
// offsets, and the two ranges must not overlap, since memcpy does not allow it.
void copyWithOffset(Tensor& dst, const Tensor& src, const Shape& block, const std::vector<int>& dstOffsets,
                    const std::vector<int>& srcOffsets, std::weak_ptr<TovraInstance> instance) {
    const unsigned R = dst.shape.getDim();
    if (R == 0) return;
    // Skips carry a running position from the end of one axis extent to the
    // start of the next index of the axis before it.
    std::vector<size_t> dskip(R), sskip(R), dstStride(R), srcStride(R), blockSize(R), blockStride(R);
    for (unsigned i = 0; i < R; ++i) {
        const int a = static_cast<int>(i);
        blockSize[i] = block.get(a);
        blockStride[i] = block.getStride(a);
        dstStride[i] = dst.shape.getStride(a);
        srcStride[i] = src.shape.getStride(a);
        // The elements left over on this axis once the block's extent is passed. A dst of 4 x 5
        // with a block of 2 x 3 gives a skip of 2 on the last axis: a row written at 6 to 8 leaves
        // the position at 9, and the skip takes it to 11, the same column one row down.
        dskip[i] = (size_t(dst.shape.get(a)) - blockSize[i]) * dstStride[i];
        sskip[i] = (size_t(src.shape.get(a)) - blockSize[i]) * srcStride[i];
    }
    const size_t L = blockSize[R - 1];
    size_t rows64 = 1;
    for (unsigned i = 0; i + 1 < R; ++i) rows64 *= blockSize[i];
    // Returning here keeps the division by L below away from 0. It also comes before the check of
    // the offset lists, so an empty block is accepted with short lists.
    if (L == 0 || rows64 == 0) return;
    if (dstOffsets.size() < R || srcOffsets.size() < R)
        throw TovraInternalLogicError("Offset list is shorter than the rank.");

    size_t dstBase = 0, srcBase = 0;
    for (unsigned i = 0; i < R; ++i) {
        dstBase += size_t(dstOffsets[i]) * dstStride[i];
        srcBase += size_t(srcOffsets[i]) * srcStride[i];
    }
    float* d = dst.data.get();
    const float* s = src.data.get();
    const int rows = static_cast<int>(rows64);
    // A unit is about 16384 elements: rows of 100 go 163 to a unit, and long rows go one at a
    // time. The first case also prevents a step of 0, which the quotient would give for L above
    // 16384.
    const int rowsPerUnit = L > 8191 ? 1 : static_cast<int>(16384 / L);

    // Each call can start at any row, because it derives its own digits and positions from r0 and
    // shares nothing it writes except dst, where rows do not overlap.
    auto worker = [&](int r0, int r1) {
        std::vector<size_t> digit(R, 0);
        // Position of the first row as an element index within the block, split into digits by the
        // block's strides. For a block of 2 x 3 x 4, row 4 is element 16, which gives digits 1 and
        // 1. The last digit stays 0 because a row starts at the beginning of its axis.
        size_t e = size_t(r0) * L;
        size_t dp = dstBase, sp = srcBase;
        for (unsigned i = 0; i + 1 < R; ++i) {
            digit[i] = e / blockStride[i];
            e -= digit[i] * blockStride[i];
            dp += digit[i] * dstStride[i];
            sp += digit[i] * srcStride[i];
        }
        for (int r = r0; r < r1; ++r) {
            std::memcpy(d + dp, s + sp, L * sizeof(float));
            dp += L;
            sp += L;
            // Works like an odometer. The last digit is full after every row, so its skip is
            // applied each time; an outer skip is added on top when that digit is full too. Axis 0
            // has nothing to carry into, so the loop stops at 1.
            digit[R - 1] += L;
            for (unsigned j = R - 1; j >= 1; --j) {
                if (digit[j] < blockSize[j]) break;
                digit[j] -= blockSize[j];
                ++digit[j - 1];
                dp += dskip[j];
                sp += sskip[j];
            }
        }
    };
    const std::shared_ptr<Util::ThreadPool> pool = poolOf(instance);
    run1D(pool.get(), 0, rows, rowsPerUnit, worker);
}

void copyAxisOffset(Tensor& dst, const Tensor& src, const Shape& block, int dstAxis, unsigned dstOffset,
                    int srcAxis, unsigned srcOffset) {
    // The lists are all zero but for one entry: axis -1 with offset 3 on a rank-4 tensor gives {0,
    // 0, 0, 3}. Each axis is normalised against the rank of its own tensor.
    std::vector<int> dstOffsets(dst.shape.getDim(), 0);
    std::vector<int> srcOffsets(src.shape.getDim(), 0);
    dstOffsets[normaliseAxis(dstAxis, dst.shape.getDim())] = static_cast<int>(dstOffset);
    srcOffsets[normaliseAxis(srcAxis, src.shape.getDim())] = static_cast<int>(srcOffset);
    copyWithOffset(dst, src, block, dstOffsets, srcOffsets, dst.instance);
}

// Number of window positions along one axis. Size 5, kernel 3, stride 2, dilation 1 and padding 1
// on both sides give a span of 3, a room of 4 and so 3 positions. The arithmetic is signed and 64
// bits wide so that a window longer than the padded axis shows as a negative room and yields 0
// instead of wrapping around.
unsigned im2colOutSize(unsigned size, unsigned kernel, unsigned stride, unsigned dilation, unsigned padBegin,
                       unsigned padEnd) {
    if (stride == 0 || kernel == 0) throw TovraInternalLogicError("Window stride and size must not be 0.");
    const int64_t span = (int64_t(kernel) - 1) * dilation + 1;
    const int64_t room = int64_t(size) + padBegin + padEnd - span;
    return room < 0 ? 0u : static_cast<unsigned>(room / stride + 1);
}

// Writes one matrix row per window, with the columns ordered by channel, then kernel row, then
// kernel column. Batches and window rows are numbered from firstBatch and firstRow in the input
// but from 0 in the matrix. Consecutive batches start oh * ow matrix rows apart even when rowCount
// is below oh.
void im2colLoop2D(Tensor& matrix, const Tensor& input, const unsigned* kernel, const unsigned* stride,
                  const unsigned* dilation, const unsigned* padBegin, unsigned oh, unsigned ow, unsigned c0,
                  unsigned cc, unsigned firstBatch, unsigned batchCount, unsigned firstRow, unsigned rowCount,
                  Util::ThreadPool* pool) {
    const Shape& is = input.shape;
    const int64_t H = is.get(2), W = is.get(3);
    const size_t sN = is.getZeroStride(0), sC = is.getZeroStride(1);
    const size_t sY = is.getZeroStride(2) ? is.getZeroStride(2) : 1;
    const size_t sX = is.getZeroStride(3) ? is.getZeroStride(3) : 1;
    const size_t mRow = matrix.shape.getZeroStride(0), mCol = matrix.shape.getZeroStride(1);
    const unsigned kh = kernel[0], kw = kernel[1];
    const int64_t sH = stride[0], sW = stride[1], dH = dilation[0], dW = dilation[1];
    const int64_t pH = padBegin[0], pW = padBegin[1];
    const float* in = input.data.get() + size_t(firstBatch) * sN;
    float* m = matrix.data.get();
    const size_t batchRows = size_t(oh) * ow;

    // Every pair of batch and window row fills matrix rows of its own, so the rectangles can run
    // in any order.
    run2D(pool, 0, int(batchCount), 1, 0, int(rowCount), 1, [&](int a0, int a1, int r0, int r1) {
        for (int a = a0; a < a1; ++a) {
            const float* image = in + size_t(a) * sN;
            for (int r = r0; r < r1; ++r) {
                // Signed, since a window may begin in the padding: with stride 2 and padding 1,
                // window row 0 starts at image row -1.
                const int64_t y0 = (int64_t(firstRow) + r) * sH - pH;
                for (unsigned x = 0; x < ow; ++x) {
                    const int64_t x0 = int64_t(x) * sW - pW;
                    float* out = m + (size_t(a) * batchRows + size_t(r) * ow + x) * mRow;
                    for (unsigned c = 0; c < cc; ++c) {
                        const float* plane = image + size_t(c0 + c) * sC;
                        for (unsigned ky = 0; ky < kh; ++ky) {
                            const int64_t y = y0 + int64_t(ky) * dH;
                            if (y < 0 || y >= H) {
                                // A kernel row outside the image still has to write its kw zeros
                                // and move out on; skipping it would shift all later taps into the
                                // wrong columns.
                                for (unsigned kx = 0; kx < kw; ++kx, out += mCol) *out = 0.0f;
                                continue;
                            }
                            const float* row = plane + size_t(y) * sY;
                            for (unsigned kx = 0; kx < kw; ++kx, out += mCol) {
                                const int64_t xx = x0 + int64_t(kx) * dW;
                                *out = (xx < 0 || xx >= W) ? 0.0f : row[size_t(xx) * sX];
                            }
                        }
                    }
                }
            }
        }
    });
}

// The same layout as im2colLoop2D for any number of spatial axes, over all batches and positions.
// It addresses the matrix as packed rows of cols values.
void im2colLoop(Tensor& matrix, const Tensor& input, unsigned ndim, const unsigned* kernel, const unsigned* stride,
                const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, unsigned c0, unsigned cc,
                Util::ThreadPool* pool) {
    const Shape& is = input.shape;
    const unsigned N = is.get(0);
    std::vector<unsigned> outSize(ndim), outStride(ndim), kStride(ndim), size(ndim);
    std::vector<size_t> inStride(ndim);
    size_t positions = 1, taps = 1;
    for (unsigned j = ndim; j-- > 0;) {
        size[j] = is.get(int(2 + j));
        inStride[j] = is.getStride(int(2 + j));
        outSize[j] = im2colOutSize(size[j], kernel[j], stride[j], dilation[j], padBegin[j], padEnd[j]);
        // Position and tap numbers are split like digits of mixed radix, the last axis running
        // fastest. With 3 x 4 positions the strides are 4 and 1, so position 6 is (1, 2); with a 2
        // x 3 kernel they are 3 and 1, so tap 4 is (1, 1). No outSize may be 0 where these are
        // used as a modulus, which im2colND ensures by returning first.
        outStride[j] = static_cast<unsigned>(positions);
        kStride[j] = static_cast<unsigned>(taps);
        positions *= outSize[j];
        taps *= kernel[j];
    }
    const size_t sN = is.getStride(0), sC = is.getStride(1);
    const size_t cols = size_t(cc) * taps;
    const float* in = input.data.get();
    float* m = matrix.data.get();

    run2D(pool, 0, int(N), 1, 0, int(positions), 1, [&](int a0, int a1, int i0, int i1) {
        // Allocated per call, so that tasks do not share it.
        std::vector<int64_t> start(ndim);
        for (int a = a0; a < a1; ++a) {
            for (int i = i0; i < i1; ++i) {
                for (unsigned j = 0; j < ndim; ++j)
                    start[j] = int64_t(unsigned(i) / outStride[j] % outSize[j]) * stride[j] - padBegin[j];
                float* out = m + (size_t(a) * positions + size_t(i)) * cols;
                for (unsigned c = 0; c < cc; ++c) {
                    const float* plane = in + size_t(a) * sN + size_t(c0 + c) * sC;
                    for (size_t l = 0; l < taps; ++l, ++out) {
                        size_t at = 0;
                        bool inside = true;
                        for (unsigned j = 0; j < ndim && inside; ++j) {
                            const int64_t p = int64_t(l / kStride[j] % kernel[j]) * dilation[j] + start[j];
                            inside = p >= 0 && p < int64_t(size[j]);
                            // For a negative p this wraps, which does no harm: inside is false
                            // then, the loop ends and at is not used.
                            at += size_t(p) * inStride[j];
                        }
                        *out = inside ? plane[at] : 0.0f;
                    }
                }
            }
        }
    });
}

namespace {
// Adds the windows that touch image rows [yBegin, yEnd) of batches
// [a0, a1); every such row is owned by one caller, which fixes the order of
// the additions per element.
struct Col2imGeometry {
    // outH and outW count the windows per axis, H and W the image pixels.
    unsigned kh, kw, sH, sW, pH, pW, c0, cc, outH, outW, H, W;
    // Element steps of the image and of the matrix, in axis order.
    size_t iN, iC, iY, iX, mRow, mCol;

    void accumulate(float* image, const float* m, int a0, int a1, int64_t yBegin, int64_t yEnd) const {
        // Window j covers image rows j * sH - pH up to kh - 1 further. For rows [4, 6) with kh =
        // 3, sH = 2 and pH = 1 this gives first = 1 and last = 4. Rounding down may admit one
        // window too many, here window 1 with rows 1 to 3; the test on v below drops its rows.
        const int64_t first = std::max<int64_t>(0, floorDiv(yBegin + pH - kh + 1, sH));
        const int64_t last = std::min<int64_t>(outH, (yEnd + pH + sH - 1) / sH);
        for (int a = a0; a < a1; ++a)
            for (int64_t j = first; j < last; ++j)
                for (unsigned i = 0; i < outW; ++i) {
                    const float* row = m + ((size_t(a) * outH + size_t(j)) * outW + i) * mRow;
                    for (unsigned l = 0; l < cc; ++l)
                        for (unsigned ky = 0; ky < kh; ++ky) {
                            const int64_t v = j * sH + ky - int64_t(pH);
                            // Drops rows that belong to another call as well as rows in the
                            // padding, since the range lies within the image.
                            if (v < yBegin || v >= yEnd) continue;
                            float* dst = image + size_t(a) * iN + size_t(c0 + l) * iC + size_t(v) * iY;
                            // Same column order as im2col: channel, kernel row, kernel column. The
                            // channel is counted within the group here, whereas the image address
                            // adds c0.
                            const float* src = row + (size_t(l * kh + ky) * kw) * mCol;
                            for (unsigned kx = 0; kx < kw; ++kx) {
                                const int64_t u = int64_t(i) * sW + kx - int64_t(pW);
                                if (u >= 0 && u < int64_t(W)) dst[size_t(u) * iX] += src[size_t(kx) * mCol];
                            }
                        }
                }
    }
};
}  // namespace

// Adds to what the image already holds and does not clear it. The matrix must have one row for
// each window of the grid worked out here, batch by batch.
void col2imLoop(Tensor& image, const Tensor& matrix, unsigned kh, unsigned kw, unsigned sH, unsigned sW, unsigned pH,
                unsigned pW, unsigned eH, unsigned eW, unsigned c0, unsigned cc, Util::ThreadPool* pool) {
    const Shape& is = image.shape;
    const unsigned N = is.get(0), H = is.get(2), W = is.get(3);
    if (sH == 0 || sW == 0 || kh == 0 || kw == 0) throw TovraInternalLogicError("Window stride and size must not be 0.");
    const int64_t roomH = int64_t(H) + 2 * int64_t(pH) - kh - eH;
    const int64_t roomW = int64_t(W) + 2 * int64_t(pW) - kw - eW;
    // No window fits, so the image stays as it is.
    if (roomH < 0 || roomW < 0) return;
    // The extras are taken off before dividing: H = 6, kh = 3, sH = 2, pH = 1 and eH = 1 leave a
    // room of 4, hence 3 window rows. The initialisers follow the order in which the fields are
    // declared.
    Col2imGeometry g{kh, kw, sH, sW, pH, pW, c0, cc, unsigned(roomH / sH + 1), unsigned(roomW / sW + 1), H, W,
                     is.getZeroStride(0), is.getZeroStride(1), is.getZeroStride(2), is.getZeroStride(3),
                     matrix.shape.getZeroStride(0), matrix.shape.getZeroStride(1)};
    float* img = image.data.get();
    const float* m = matrix.data.get();
    if (eH < sH && eW < sW) {
        // Cuts by image rows, not by windows: overlapping windows write the same pixels, so
        // sharing out windows would let two threads add to one element.
        run2D(pool, 0, int(N), 1, 0, int(H), int(sH),
              [&](int a0, int a1, int y0, int y1) { g.accumulate(img, m, a0, a1, y0, y1); });
    } else {
        // Extras of a whole stride or more: the same grid, one batch per unit.
        run1D(pool, 0, int(N), 1, [&](int a0, int a1) { g.accumulate(img, m, a0, a1, 0, H); });
    }
}

}  // namespace TensorMathInternal
}  // namespace TensorUtil
}  // namespace tovra

namespace tovra {
namespace TensorMath {
namespace {
namespace Internal = TensorUtil::TensorMathInternal;

// A cc of 0 or less selects all channels and also discards c0: with 8 channels, c0 = 3 and cc = 0
// become 0 and 8. A positive cc is taken as given. It must run before the values are cast to
// unsigned.
void groupOf(unsigned channels, int& c0, int& cc) {
    if (cc <= 0) {
        c0 = 0;
        cc = static_cast<int>(channels);
    }
}
}  // namespace

void copyWithOffset(Tensor& dst, const Tensor& src, const TensorUtil::Shape& block,
                    const std::vector<int>& dstOffsets, const std::vector<int>& srcOffsets) {
    Internal::copyWithOffset(dst, src, block, dstOffsets, srcOffsets, dst.instance);
}

void copyAxisOffset(Tensor& dst, const Tensor& src, const TensorUtil::Shape& block, int dstAxis,
                    unsigned dstOffset, int srcAxis, unsigned srcOffset) {
    Internal::copyAxisOffset(dst, src, block, dstAxis, dstOffset, srcAxis, srcOffset);
}

Tensor im2col(const Tensor& input, unsigned ndim, const unsigned* kernel, const unsigned* stride,
              const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, int c0, int cc) {
    // The matrix starts on the default instance, but the allocation in the two forms below
    // replaces it with one on the input's instance. The arguments 0, -1, 0, -1 ask for all batches
    // and all window rows.
    Tensor matrix(TovraInstance::getDefault());
    if (ndim == 2)
        im2col2D(matrix, input, kernel, stride, dilation, padBegin, padEnd, c0, cc, 0, -1, 0, -1);
    else
        im2colND(matrix, input, ndim, kernel, stride, dilation, padBegin, padEnd, c0, cc);
    return matrix;
}

// A matrix that already has a shape is written as it is, so it must have the layout described
// below. Counts of 0 or more are not clipped to the input; a rowCount above oh would make the
// blocks of neighbouring batches overlap.
void im2col2D(Tensor& matrix, const Tensor& input, const unsigned* kernel, const unsigned* stride,
              const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, int c0, int cc,
              int firstBatch, int batchCount, int firstRow, int rowCount) {
    const unsigned N = input.shape.get(0), C = input.shape.get(1);
    const unsigned oh = Internal::im2colOutSize(input.shape.get(2), kernel[0], stride[0], dilation[0], padBegin[0],
                                                padEnd[0]);
    const unsigned ow = Internal::im2colOutSize(input.shape.get(3), kernel[1], stride[1], dilation[1], padBegin[1],
                                                padEnd[1]);
    groupOf(C, c0, cc);
    // "All" counts from the first entry, so the range never leaves the input.
    if (batchCount < 0) batchCount = std::max(0, int(N) - firstBatch);
    if (rowCount < 0) rowCount = std::max(0, int(oh) - firstRow);
    // Comes before the allocation, so with nothing to do an empty matrix stays empty.
    if (batchCount == 0 || rowCount == 0 || ow == 0) return;
    if (matrix.shape.isEmpty()) {
        // Batch blocks stay oh * ow rows apart, so the last block ends
        // rowCount * ow rows after its start.
        const size_t rows = size_t(batchCount - 1) * oh * ow + size_t(rowCount) * ow;
        // Two batches with oh = 4, ow = 5 and rowCount = 2 take 20 + 10 = 30 rows.
        matrix = Tensor(static_cast<unsigned>(rows), kernel[0] * unsigned(cc) * kernel[1], input.instance);
        // In that example rows 10 to 19 lie between the two blocks and are not written by the
        // loop, hence the zeros.
        if (batchCount > 1 && unsigned(rowCount) < oh) matrix.fill(0.0f);
    }
    // Chosen after the allocation, which may have replaced matrix together with its instance. The
    // shared_ptr stays in this scope while the loop uses the raw pointer.
    const auto pool = Internal::poolOf(TovraInstance::select(input.instance, matrix.instance, matrix.instance));
    Internal::im2colLoop2D(matrix, input, kernel, stride, dilation, padBegin, oh, ow, unsigned(c0), unsigned(cc),
                           unsigned(firstBatch), unsigned(batchCount), unsigned(firstRow), unsigned(rowCount),
                           pool.get());
}

void im2colND(Tensor& matrix, const Tensor& input, unsigned ndim, const unsigned* kernel, const unsigned* stride,
              const unsigned* dilation, const unsigned* padBegin, const unsigned* padEnd, int c0, int cc) {
    const unsigned N = input.shape.get(0), C = input.shape.get(1);
    groupOf(C, c0, cc);
    size_t positions = 1, taps = 1;
    for (unsigned j = 0; j < ndim; ++j) {
        positions *= Internal::im2colOutSize(input.shape.get(int(2 + j)), kernel[j], stride[j], dilation[j],
                                             padBegin[j], padEnd[j]);
        taps *= kernel[j];
    }
    // Besides sparing the work, this keeps a zero position count out of im2colLoop, which takes a
    // remainder by each axis's count.
    if (N == 0 || positions == 0) return;
    if (matrix.shape.isEmpty())
        matrix = Tensor(static_cast<unsigned>(N * positions), static_cast<unsigned>(cc * taps), input.instance);
    const auto pool = Internal::poolOf(TovraInstance::select(input.instance, matrix.instance, matrix.instance));
    Internal::im2colLoop(matrix, input, ndim, kernel, stride, dilation, padBegin, padEnd, unsigned(c0), unsigned(cc),
                         pool.get());
}

// Sums into the given image, so a caller wanting the plain result has to zero it first; the forms
// returning a tensor do. Only channels [c0, c0 + cc) are touched, which lets groups be added one
// after another.
void col2im(Tensor& image, const Tensor& matrix, unsigned kh, unsigned kw, unsigned sH, unsigned sW, unsigned pH,
            unsigned pW, unsigned eH, unsigned eW, int c0, int cc) {
    groupOf(image.shape.get(1), c0, cc);
    const auto pool = Internal::poolOf(TovraInstance::select(image.instance, matrix.instance, matrix.instance));
    Internal::col2imLoop(image, matrix, kh, kw, sH, sW, pH, pW, eH, eW, unsigned(c0), unsigned(cc), pool.get());
}

Tensor col2im(const TensorUtil::Shape& imageShape, const Tensor& matrix, unsigned kh, unsigned kw, unsigned sH,
              unsigned sW, unsigned pH, unsigned pW, unsigned eH, unsigned eW) {
    Tensor image(imageShape, matrix.instance);
    // Needed because the loop only adds to the image.
    image.fill(0.0f);
    col2im(image, matrix, kh, kw, sH, sW, pH, pW, eH, eW, 0, static_cast<int>(imageShape.get(1)));
    return image;
}

// Square case: one stride and one padding for both axes, no extras.
Tensor col2im(const TensorUtil::Shape& imageShape, const Tensor& matrix, unsigned kh, unsigned kw, unsigned s,
              unsigned p) {
    return col2im(imageShape, matrix, kh, kw, s, s, p, p, 0, 0);
}

}  // namespace TensorMath
}  // namespace tovra
