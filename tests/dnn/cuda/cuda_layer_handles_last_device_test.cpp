// Normalisations, pad, reduce, scatter, slice, softmax, depth-space and
// where on a CUDA device against double-precision loops, the mended cases,
// and failed launches leaving the output unwritten. Skipped without a
// device, with the runtime's reason.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra_test;

namespace {

// Holds device results against expectations worked out on the host. The usual path is to load
// inputs through the fixture, read the stored values back with stored(), compute the expected
// output from those in double precision, create a handle, call onBeginInfer(), run the layer and
// compare what dump() returns. Starting from the stored values keeps the rounding of the inputs
// out of the comparison, which matters for the half type. Small cases spell the expected values
// out instead. The last test hands its runs to a shared helper and expects the outputs to stay
// unwritten.
template <typename T>
class CudaLastLayersOnDevice : public CudaLayerOnDevice<T> {};
// gtest needs the type list before the suite's first TYPED_TEST. Each test body is then
// instantiated once per type in StorageTypes, so its constants have to suit all of them.
TYPED_TEST_SUITE(CudaLastLayersOnDevice, StorageTypes, StorageNames);

// (x - mean) / sqrt(var + eps) over groups of `length` elements `stride` apart.
std::vector<double> normalized(const std::vector<double>& x, unsigned groups, unsigned length, unsigned inner,
                               double epsilon) {
    // The groups do not overlap, so y is filled completely when groups * length equals x.size().
    // The variance is divided by length, not by length - 1.
    std::vector<double> y(x.size());
    for (unsigned g = 0; g < groups; ++g) {
        // inner is the distance between neighbours of a group and also the number of groups
        // interleaved in one block. With length 3 and inner 20, group 21 lies in block 1 at offset
        // 1: base = 60 + 1 = 61, and its elements are 61, 81 and 101. With inner 1 the groups are
        // contiguous, so group 3 of length 20 starts at 60.
        const unsigned base = (g / inner) * length * inner + g % inner;
        double mean = 0, var = 0;
        for (unsigned t = 0; t < length; ++t) mean += x[base + t * inner];
        mean /= length;
        for (unsigned t = 0; t < length; ++t) var += (x[base + t * inner] - mean) * (x[base + t * inner] - mean);
        var /= length;
        // A group without spread and an epsilon of 0 would divide 0 by 0; the test on the sum
        // gives 0 there instead.
        for (unsigned t = 0; t < length; ++t)
            y[base + t * inner] = var + epsilon > 0 ? (x[base + t * inner] - mean) / std::sqrt(var + epsilon) : 0.0;
    }
    return y;
}

TYPED_TEST(CudaLastLayersOnDevice, InstanceNormalizationPerChannel) {
    DnnAcceleratorModule& m = *this->module;
    const unsigned N = 2, C = 3, HW = 20;
    const MemoryRef src = this->loaded(nchw(N, C, 4, 5), ramp(N * C * HW, 0.05f));
    const MemoryRef scale = this->loaded(nchw(1, 1, 1, C), {1.0f, 2.0f, -0.5f});
    const MemoryRef bias = this->loaded(nchw(1, 1, 1, C), {0.0f, 1.0f, 0.25f});
    const MemoryRef dst = m.createMemory(nchw(N, C, 4, 5));
    const std::vector<double> x = this->stored(src, N * C * HW);
    // N * C = 6 contiguous groups of 20: the statistics are taken per channel and per batch item,
    // so the two items do not share a mean.
    std::vector<double> want = normalized(x, N * C, HW, 1, 1e-5);
    const double s[3] = {1, 2, -0.5}, b[3] = {0, 1, 0.25};
    // i / HW counts channels through both batch items and % C brings that back to a channel.
    // Element 45 is in channel 2 and becomes y * -0.5 + 0.25; element 70 gives 70 / 20 = 3,
    // channel 0 of the second item, and keeps its value.
    for (unsigned i = 0; i < want.size(); ++i) want[i] = want[i] * s[(i / HW) % C] + b[(i / HW) % C];
    // The float module writes NCHW; the half module keeps the source's
    // layout, on its own kernels for NHWC.
    for (cudnnTensorFormat_t format : {CUDNN_TENSOR_NCHW, CUDNN_TENSOR_NHWC}) {
        SCOPED_TRACE(format);
        const auto source = CudaModule<TypeParam>::mem_cast(src);
        // convertFormat() flips between the two layouts and takes no target, so it is called only
        // when the layout differs. src already holds data, which moves along with the label.
        if (source->getFormat() != format) source->convertFormat();
        const HandleRef handle = m.createInstancenormalizationHandle(dst, src, scale, bias, 1e-5f);
        m.onBeginInfer();
        m.instancenormalization(handle);
        const auto out = CudaModule<TypeParam>::mem_cast(dst);
        EXPECT_TRUE(out->isUpdated());
        EXPECT_EQ(out->getFormat(), this->half ? format : CUDNN_TENSOR_NCHW);
        // want stays in NCHW order for both passes, so dump() has to return NCHW order even where
        // dst itself is NHWC.
        this->expectNear(this->dump(dst, N * C * HW), want, true);
        m.destroyHandle(handle);
    }
}

TYPED_TEST(CudaLastLayersOnDevice, LayerNormalizationWithStatistics) {
    DnnAcceleratorModule& m = *this->module;
    const unsigned rows = 6, length = 20;
    const MemoryRef src = this->loaded(nchw(2, 3, 4, 5), ramp(rows * length, 0.05f));
    std::vector<float> gamma(length), beta(length);
    // The cast keeps j - 8 signed: in unsigned arithmetic the first eight values would wrap to
    // huge numbers. gamma runs from 0.5 to 2.875 and beta from -2 to 2.75.
    for (unsigned j = 0; j < length; ++j) gamma[j] = 0.5f + 0.125f * j, beta[j] = 0.25f * (int(j) - 8);
    const MemoryRef scale = this->loaded(nchw(1, 1, 4, 5), gamma), bias = this->loaded(nchw(1, 1, 4, 5), beta);
    const MemoryRef dst = m.createMemory(nchw(2, 3, 4, 5));
    const MemoryRef mean = m.createMemory(nchw(2, 3, 1, 1)), inverse = m.createMemory(nchw(2, 3, 1, 1));
    const std::vector<double> x = this->stored(src, rows * length);
    std::vector<double> want = normalized(x, rows, length, 1, 1e-5), wantMean(rows), wantInverse(rows);
    // normalized() does not return its mean and variance, so they are worked out again for the two
    // statistics outputs. The inverse deviation includes epsilon, as the division does: a row
    // without spread would give 1 / sqrt(1e-5), about 316, and not infinity.
    for (unsigned r = 0; r < rows; ++r) {
        double mu = 0, var = 0;
        for (unsigned j = 0; j < length; ++j) mu += x[r * length + j] / length;
        for (unsigned j = 0; j < length; ++j) var += (x[r * length + j] - mu) * (x[r * length + j] - mu) / length;
        wantMean[r] = mu;
        wantInverse[r] = 1 / std::sqrt(var + 1e-5);
        for (unsigned j = 0; j < length; ++j) want[r * length + j] = want[r * length + j] * gamma[j] + beta[j];
    }
    // Normalising from DNN_AXIS_Y inwards makes one group of H * W = 20 elements per (n, c) pair.
    // That is why scale and bias are (1, 1, 4, 5) and the statistics are (2, 3, 1, 1), one value
    // for each of the 6 rows.
    const HandleRef handle =
        m.createLayernormalizationHandle(dst, mean, inverse, src, scale, bias, DNN_AXIS_Y, 1e-5f, 1);
    m.onBeginInfer();
    m.layernormalization(handle);
    this->expectNear(this->dump(dst, rows * length), want, true);
    this->expectNear(this->dump(mean, rows), wantMean, true);
    this->expectNear(this->dump(inverse, rows), wantInverse, true);
}

// A constant channel has variance 0: mean-variance normalisation gives 0
// there on every axis set, never inf or NaN.
TYPED_TEST(CudaLastLayersOnDevice, ConstantGroupGivesZeroOnEveryAxisSet) {
    DnnAcceleratorModule& m = *this->module;
    std::vector<float> values = ramp(120, 0.05f);
    // Sets channel 1 of both items, elements 20 to 39 and 80 to 99, to 1.5. That value is exact in
    // half and in float, so storing it brings in no spread.
    for (unsigned i = 0; i < 120; ++i)
        if ((i / 20) % 3 == 1) values[i] = 1.5f;
    const MemoryRef src = this->loaded(nchw(2, 3, 4, 5), values);
    const MemoryRef dst = m.createMemory(nchw(2, 3, 4, 5));
    // Walks all 16 combinations of the four axis bits. With none set, each element is a group of
    // its own with variance 0. A set that spans N but not C still finds nothing but 1.5 in channel
    // 1, because both items hold it. Once C joins in, the group mixes in ramp values and the test
    // asks only for finite results.
    for (unsigned axes = 0; axes < 16; ++axes) {
        SCOPED_TRACE(axes);
        const HandleRef handle = m.createNormalizationHandle(dst, src, axes, DnnNormalizeMode(2));
        m.onBeginInfer();
        m.normalization(handle);
        const std::vector<float> got = this->dump(dst, 120);
        for (unsigned i = 0; i < 120; ++i) {
            EXPECT_TRUE(std::isfinite(got[i])) << i;
            // Groups within the constant channel: W, H or both normalised, C kept.
            if ((i / 20) % 3 == 1 && (axes & DNN_AXIS_Z) == 0) EXPECT_EQ(got[i], 0.0f) << i;
        }
        m.destroyHandle(handle);
    }
}

TYPED_TEST(CudaLastLayersOnDevice, PadModes) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef src = this->loaded(nchw(1, 1, 2, 3), {1, 2, 3, 4, 5, 6});
    // One row before and one column after: pads (0, 0, 1, 0, 0, 0, 0, 1).
    const MemoryRef pads = this->loaded(nchw(1, 1, 1, 8), {0, 0, 1, 0, 0, 0, 0, 1});
    const MemoryRef value = this->loaded(nchw(1, 1, 1, 1), {9});
    const MemoryRef dst = m.createMemory(nchw(1, 1, 3, 4));
    // Indexed by mode. Mode 0 fills with value. Mode 1 mirrors about the edge without repeating
    // it, so the row above {1, 2, 3} is {4, 5, 6} and the column after 3 is 2. Mode 2 repeats the
    // edge, giving {1, 2, 3} above and 3 after.
    const std::vector<std::vector<double>> want = {
        {9, 9, 9, 9, 1, 2, 3, 9, 4, 5, 6, 9},
        {4, 5, 6, 5, 1, 2, 3, 2, 4, 5, 6, 5},
        {1, 2, 3, 3, 1, 2, 3, 3, 4, 5, 6, 6},
    };
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        const HandleRef handle = m.createPadHandle(dst, src, pads, value, mode);
        m.onBeginInfer();
        m.pad(handle);
        this->expectNear(this->dump(dst, 12), want[mode]);
    }
    // Creating the handle accepts the unknown mode; the refusal comes from the run.
    const HandleRef unknown = m.createPadHandle(dst, src, pads, value, 3);
    // dst has been the output of three runs by now, so a new inference has to begin before the
    // refused run for the last check to find the written mark clear.
    m.onBeginInfer();
    EXPECT_THROW(m.pad(unknown), tovra::Util::Exceptions::TovraDnnError);
    EXPECT_FALSE(CudaModule<TypeParam>::mem_cast(dst)->isUpdated());
}

TYPED_TEST(CudaLastLayersOnDevice, ReduceAndArgReduce) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef src = this->loaded(nchw(2, 3, 4, 5), ramp(120, 0.05f));
    const std::vector<double> x = this->stored(src, 120);
    const MemoryRef channels = m.createMemory(nchw(2, 1, 4, 5)), same = m.createMemory(nchw(2, 3, 4, 5));
    std::vector<double> sum(40, 0), sumSquare(40, 0), argMax(40, 0), absolute(120), square(120);
    for (unsigned n = 0; n < 2; ++n)
        for (unsigned c = 0; c < 3; ++c)
            for (unsigned i = 0; i < 20; ++i) {
                const double v = x[(n * 3 + c) * 20 + i];
                sum[n * 20 + i] += v;
                sumSquare[n * 20 + i] += v * v;
                // The strict comparison keeps the lowest channel among equal maxima. argMax starts
                // at 0, so channel 0 is first compared with itself and changes nothing.
                if (v > x[(n * 3 + unsigned(argMax[n * 20 + i])) * 20 + i]) argMax[n * 20 + i] = c;
            }
    // With an empty axis set nothing is combined, yet the per-element part of the operation still
    // applies: L1 gives |x| and the sum of squares gives x * x, not a plain copy.
    for (unsigned i = 0; i < 120; ++i) absolute[i] = std::fabs(x[i]), square[i] = x[i] * x[i];
    struct Case {
        const char* name;
        HandleRef handle;
        MemoryRef dst;
        std::vector<double> want;
    };
    // The three cases over C share one destination, so a result has to be read back before the
    // next case runs, as the loop below does.
    const std::vector<Case> cases = {
        {"sum over C", m.createReduceHandle(channels, src, DNN_REDUCE_SUM, true, DNN_AXIS_Z), channels, sum},
        {"sum of squares over C", m.createReduceHandle(channels, src, DNN_REDUCE_SUM_SQUARE, true, DNN_AXIS_Z),
         channels, sumSquare},
        {"L1 over nothing", m.createReduceHandle(same, src, DNN_REDUCE_L1, true, 0), same, absolute},
        {"sum of squares over nothing", m.createReduceHandle(same, src, DNN_REDUCE_SUM_SQUARE, true, 0), same,
         square},
        {"arg max over C", m.createReduceArgHandle(channels, src, DNN_REDUCE_ARG_MAX, DNN_AXIS_Z, true, false),
         channels, argMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.onBeginInfer();
        m.reduce(c.handle);
        this->expectNear(this->dump(c.dst, unsigned(c.want.size())), c.want, true);
    }
}

TYPED_TEST(CudaLastLayersOnDevice, ScatterSliceDepthSpaceWhere) {
    DnnAcceleratorModule& m = *this->module;
    // ScatterElements along W of a 2 x 4 tensor, -1 naming the last column.
    const MemoryRef data = this->loaded(nchw(1, 1, 2, 4), {1, 2, 3, 4, 5, 6, 7, 8});
    const MemoryRef indices = this->loaded(nchw(1, 1, 2, 1), {-1, 0});
    const MemoryRef updates = this->loaded(nchw(1, 1, 2, 1), {10, 20});
    const MemoryRef scattered = m.createMemory(nchw(1, 1, 2, 4));
    m.onBeginInfer();
    // Each row has one update. Row 0 adds 10 to column -1 + 4 = 3, so 4 becomes 14; row 1 adds 20
    // to column 0, so 5 becomes 25.
    m.scatterElements(m.createScatterElementsHandle(scattered, data, indices, updates, DNN_SCATTER_REDUCTION_ADD,
                                                    DNN_AXIS_X));
    this->expectNear(this->dump(scattered, 8), {1, 2, 3, 14, 25, 6, 7, 8});
    // Reverse the columns of every second row.
    const int starts[2] = {1, 3}, steps[2] = {2, -1};
    // _DnnShape lists the innermost extent first, the reverse of nchw(): 4 columns, 2 rows, then 1
    // and 1, followed by the element count 8 and the number of dimensions 2.
    MemoryRef source2d = this->loaded(_DnnShape{4, 2, 1, 1, 8, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    const MemoryRef slice2d = m.createMemory(_DnnShape{4, 1, 1, 1, 4, 2});
    m.slice(m.createSliceHandle(slice2d, source2d, starts, steps));
    this->expectNear(this->dump(slice2d, 4), {8, 7, 6, 5});
    // Depth-to-space of 4 channels with b = 2: CRD and DCR agree for C' = 1.
    const MemoryRef deep = this->loaded(nchw(1, 4, 1, 1), {1, 2, 3, 4});
    const MemoryRef wide = m.createMemory(nchw(1, 1, 2, 2));
    // Four channels with b = 2 leave 4 / (2 * 2) = 1 output channel, and channel c goes to row c /
    // 2, column c % 2.
    for (auto mode : {DNN_SUB_PIXEL_CRD, DNN_SUB_PIXEL_DCR}) {
        m.sub_pixel_convolution(m.createSubPixelConvolutionHandle(wide, deep, 2, mode));
        this->expectNear(this->dump(wide, 4), {1, 2, 3, 4});
    }
    // Where with a per-channel condition.
    const MemoryRef condition = this->loaded(nchw(1, 2, 1, 1), {1, 0});
    const MemoryRef a = this->loaded(nchw(1, 2, 1, 2), {1, 2, 3, 4}), b = this->loaded(nchw(1, 2, 1, 2), {5, 6, 7, 8});
    const MemoryRef chosen = m.createMemory(nchw(1, 2, 1, 2));
    // condition has one value per channel and is stretched along W: channel 0 takes 1, 2 from a
    // and channel 1 takes 7, 8 from b.
    m.where(m.createWhereHandle(chosen, condition, a, b));
    this->expectNear(this->dump(chosen, 4), {1, 2, 7, 8});
}

TYPED_TEST(CudaLastLayersOnDevice, SoftmaxOverShortAndLongAxes) {
    DnnAcceleratorModule& m = *this->module;
    for (unsigned classes : {10u, 1000u}) {
        SCOPED_TRACE(classes);
        // classes is the innermost extent, so DNN_AXIS_X runs over contiguous elements and row r
        // starts at r * classes.
        const MemoryRef src = this->loaded(_DnnShape{classes, 3, 1, 1, 3 * classes, 2}, ramp(3 * classes, 0.01f));
        const MemoryRef dst = m.createMemory(_DnnShape{classes, 3, 1, 1, 3 * classes, 2});
        const std::vector<double> x = this->stored(src, 3 * classes);
        std::vector<double> want(3 * classes);
        for (unsigned r = 0; r < 3; ++r) {
            // Subtracting the row's maximum leaves the quotient unchanged and keeps the exponents
            // at or below 0, so exp cannot overflow and the sum is at least 1. The start value is
            // below anything a float can hold, so the first element replaces it.
            double top = -1e300, sum = 0;
            for (unsigned j = 0; j < classes; ++j) top = std::max(top, x[r * classes + j]);
            for (unsigned j = 0; j < classes; ++j) sum += std::exp(x[r * classes + j] - top);
            for (unsigned j = 0; j < classes; ++j) want[r * classes + j] = std::exp(x[r * classes + j] - top) / sum;
        }
        const HandleRef handle = m.createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false);
        m.onBeginInfer();
        m.softmax(handle);
        this->expectNear(this->dump(dst, 3 * classes), want, true);
    }
}

// The runs whose launch status the mended code now checks: a pending runtime
// error makes the run throw and leaves the output unwritten.
TYPED_TEST(CudaLastLayersOnDevice, FailedLaunchLeavesTheOutputUnwritten) {
    DnnAcceleratorModule& m = *this->module;
    const MemoryRef src = this->loaded(nchw(2, 3, 4, 5), ramp(120, 0.05f));
    const MemoryRef dst = m.createMemory(nchw(2, 3, 4, 5)), channels = m.createMemory(nchw(2, 1, 4, 5));
    // Five values are enough because normalising over DNN_AXIS_X alone gives groups of W = 5.
    const MemoryRef scale = this->loaded(nchw(1, 1, 1, 5), std::vector<float>(5, 1.0f));
    // Zero padding on all sides keeps the output shape equal to the input's, so pad can use the
    // shared dst.
    const MemoryRef pads = this->loaded(nchw(1, 1, 1, 8), std::vector<float>(8, 0.0f));
    const MemoryRef value = this->loaded(nchw(1, 1, 1, 1), {0});
    // This order leaves the axes where they are, so the transpose fits dst as well.
    const DnnAxis perm[4] = {DNN_AXIS_W, DNN_AXIS_Z, DNN_AXIS_Y, DNN_AXIS_X};
    // An entry carries the handle, the call to make and the memory that must stay unwritten. The
    // handles are created here, ahead of the helper, so that a failure belongs to the run and not
    // to the creation. The empty references leave out the mean, the inverse deviation and the
    // bias.
    const std::vector<LaunchCase> cases = {
        {"layer normalisation", m.createLayernormalizationHandle(dst, {}, {}, src, scale, {}, DNN_AXIS_X, 1e-5f, 0),
         [&](HandleRef h) { m.layernormalization(h); }, dst},
        {"pad", m.createPadHandle(dst, src, pads, value, 0), [&](HandleRef h) { m.pad(h); }, dst},
        {"arg max", m.createReduceArgHandle(channels, src, DNN_REDUCE_ARG_MAX, DNN_AXIS_Z, true, false),
         [&](HandleRef h) { m.reduce(h); }, channels},
        {"transpose", m.createTransposeHandle(dst, src, perm), [&](HandleRef h) { m.transpose(h); }, dst},
        {"where", m.createWhereHandle(dst, src, src, src), [&](HandleRef h) { m.where(h); }, dst},
        {"mean-variance", m.createNormalizationHandle(dst, src, DNN_AXIS_X | DNN_AXIS_Y, DnnNormalizeMode(2)),
         [&](HandleRef h) { m.normalization(h); }, dst},
        {"softmax", m.createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_Z, false),
         [&](HandleRef h) { m.softmax(h); }, dst},
    };
    // TypeParam is spelled out because neither argument carries the storage type.
    expectFailedLaunchesLeaveOutputsUnwritten<TypeParam>(m, cases);
}

}  // namespace
