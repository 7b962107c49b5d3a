// The module's transposed convolution on the software device, in both
// storage types, against a double-precision scatter loop: the choice of
// the direct and col2im kernels, strides, pads and output padding, blocks
// not a multiple of 4, the recording against the shared scratch memory, and
// the refusals made before anything is built.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleDeconvolution.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Kind = ConvolutionKind;

// N, C, H, W, M, kernel, stride, pads (top, left, bottom, right), output
// padding, group.
struct Deconv {
    // The first seven fields have no default and are filled by position in deconv(), so their
    // order must stay as it is; the fields after them fall back to stride 1, no padding and one
    // group.
    unsigned n, cin, h, w, cout, kh, kw;
    unsigned strideH = 1, strideW = 1;
    unsigned pads[4] = {0, 0, 0, 0};
    unsigned outPad[2] = {0, 0};
    unsigned group = 1;
    // Output height of a transposed convolution: the last source row starts at (h - 1) * strideH
    // and the kernel reaches kh rows from there, less the cropped pads. With h 5, stride 2, kernel
    // 3 and pads 1 and 1 that is 8 + 3 - 2 = 9. The arithmetic is unsigned, so a case needs h of
    // at least 1 and pads no larger than the uncropped size.
    unsigned oh() const { return (h - 1) * strideH + kh - pads[0] - pads[2] + outPad[0]; }
    unsigned ow() const { return (w - 1) * strideW + kw - pads[1] - pads[3] + outPad[1]; }
};

// Covers the common square case: one kernel size, one stride and one pad for all four sides. Cases
// that need uneven values change the result afterwards, by withPads, withOutputPadding or direct
// assignment.
Deconv deconv(unsigned n, unsigned cin, unsigned h, unsigned w, unsigned cout, unsigned k, unsigned stride = 1,
              unsigned pad = 0, unsigned group = 1) {
    Deconv d{n, cin, h, w, cout, k, k};
    d.strideH = d.strideW = stride;
    for (unsigned& p : d.pads)
        p = pad;
    d.group = group;
    return d;
}

// The bottom and right pads and the output padding have no field of their own here; they reach the
// geometry only through the destination size. Shapes list the innermost size first, so the weight
// is kw, kh, outputs per group, then all input channels.
DeconvolutionGeometry geometryOf(const Deconv& d, bool bias) {
    DeconvolutionGeometry g;
    g.dst = shapeOf(d.ow(), d.oh(), d.cout, d.n, 4);
    g.src = shapeOf(d.w, d.h, d.cin, d.n, 4);
    g.weight = shapeOf(d.kw, d.kh, d.cout / d.group, d.cin, 4);
    g.paddingTop = d.pads[0], g.paddingLeft = d.pads[1];
    g.strideH = d.strideH, g.strideW = d.strideW;
    g.group = d.group;
    g.hasBias = bias;
    g.biasLength = bias ? d.cout : 0;
    return g;
}

// The work group limits are kept generous and the same for every caller, which leaves the storage
// range as the device limit that varies between the cases. Vendor and subgroup size are set by the
// tests that need them.
ConvolutionDevice deviceWithRange(uint32_t range) {
    ConvolutionDevice device;
    device.maxStorageBufferRange = range;
    for (int i = 0; i < 3; ++i) {
        device.maxComputeWorkGroupCount[i] = 65535;
        device.maxComputeWorkGroupSize[i] = 1024;
    }
    device.maxComputeWorkGroupInvocations = 1024;
    return device;
}

// The choice depends on cin / group, not on the group count alone: 4 / 4 and 1 / 1 give one
// channel and the direct kernel, while 2 / 1 and 4 / 2 give two and the column path.
TEST(DeconvolutionChoice, OneInputChannelPerGroupTakesTheDirectKernel) {
    const struct {
        const char* name;
        Deconv d;
        Kind kind;
    } rows[] = {
        {"depthwise", deconv(1, 4, 3, 3, 4, 3, 2, 0, 4), Kind::DeconvolutionDirect},
        {"one_input_channel", deconv(1, 1, 3, 3, 5, 3), Kind::DeconvolutionDirect},
        {"two_input_channels", deconv(1, 2, 3, 3, 5, 3), Kind::Col2im},
        {"group2_two_per_group", deconv(1, 4, 3, 3, 2, 3, 1, 0, 2), Kind::Col2im},
    };
    for (const auto& r : rows)
        EXPECT_EQ(chooseDeconvolution(geometryOf(r.d, true)), r.kind) << r.name;
}

TEST(DeconvolutionChoice, RefusesLayersNoKernelCanBindBeforeAnythingIsBuilt) {
    const ConvolutionDevice wide = deviceWithRange(0x80000000u);
    // 64 -> 32 channels, 4x4 kernel over 16x16: 512 x 256 column entries.
    const DeconvolutionGeometry fits = geometryOf(deconv(1, 64, 16, 16, 32, 4, 2, 1), true);
    EXPECT_NO_THROW(checkDeconvolution(fits, wide, 4));
    // The column takes 512 * 256 * 4 = 524288 bytes, exactly the range given here, so the limit is
    // inclusive. The refused rows below repeat the layer with a range one element smaller.
    EXPECT_NO_THROW(checkDeconvolution(fits, deviceWithRange(512 * 256 * 4), 4));
    // Each copy starts from the accepted layer, so a refusal can be traced to what was changed in
    // that copy.
    DeconvolutionGeometry zeroGroup = fits, zeroStride = fits, empty = fits, tooFewBias = fits, hugeColumn = fits;
    zeroGroup.group = 0;
    zeroStride.strideW = 0;
    empty.dst.x = 0;
    // One short of the 32 output channels.
    tooFewBias.biasLength = 31;
    // 2^32 column entries: 256 x 256 pixels, 8 x 8 kernel, 1024 outputs.
    hugeColumn.src = shapeOf(256, 256, 2, 1, 4);
    hugeColumn.weight = shapeOf(8, 8, 1024, 2, 4);
    hugeColumn.dst = shapeOf(16, 16, 1024, 1, 4);
    // The element size scales the byte count: the half column needs 512 * 256 * 2 = 262144 bytes
    // and is offered 2 fewer. The last row has one input channel and thus no column; its 64 x 64
    // floats take 16384 bytes against a range of 16380.
    const struct {
        const char* name;
        DeconvolutionGeometry g;
        ConvolutionDevice device;
        unsigned elementSize;
    } refused[] = {
        {"group_0", zeroGroup, wide, 4},
        {"stride_0", zeroStride, wide, 4},
        {"empty_destination", empty, wide, 4},
        {"short_bias", tooFewBias, wide, 4},
        {"column_past_32_bits", hugeColumn, wide, 2},
        {"column_beyond_the_range", fits, deviceWithRange(512 * 256 * 4 - 4), 4},
        {"half_column_beyond_the_range", fits, deviceWithRange(512 * 256 * 2 - 2), 2},
        {"tensor_beyond_the_range", geometryOf(deconv(1, 1, 64, 64, 1, 1), false), deviceWithRange(16380), 4},
    };
    for (const auto& r : refused)
        EXPECT_THROW(checkDeconvolution(r.g, r.device, r.elementSize), Util::Exceptions::TovraUnsupportDnnLayer)
            << r.name;
}

// A Qualcomm device's range counts as at most 256 MiB: a destination one
// row past it is refused there and taken elsewhere.
TEST(DeconvolutionChoice, QualcommCountsTheStorageRangeAsAtMost256MiB) {
    // Both devices report 1 GiB and differ only in vendor, so a different answer for the same
    // layer can come only from the vendor rule.
    ConvolutionDevice qualcomm = deviceWithRange(0x40000000u), other = qualcomm;
    qualcomm.vendorID = VENDOR_ID_QUALCOMM;
    other.vendorID = VENDOR_ID_INTEL;
    // With a 1x1 kernel and stride 1 the destination has the size of the source: 8192 * 8192 * 4
    // bytes is exactly 256 MiB. The extra row below adds 32768 bytes.
    const DeconvolutionGeometry exact = geometryOf(deconv(1, 1, 8192, 8192, 1, 1), false);
    const DeconvolutionGeometry past = geometryOf(deconv(1, 1, 8193, 8192, 1, 1), false);
    EXPECT_NO_THROW(checkDeconvolution(exact, qualcomm, 4));
    EXPECT_THROW(checkDeconvolution(past, qualcomm, 4), Util::Exceptions::TovraUnsupportDnnLayer);
    EXPECT_NO_THROW(checkDeconvolution(past, other, 4));
}

TEST(DeconvolutionPlan, SizesBothPassesOfTheColumnPath) {
    ConvolutionDevice device = deviceWithRange(0x80000000u);
    device.subgroupSize = 32;
    // GEMM_M = 3 * 3 * 1 (one output channel), GEMM_N = 5 * 5.
    const Col2imPlan p = planCol2im(geometryOf(deconv(2, 3, 5, 5, 1, 3, 2), true), device, 4);
    EXPECT_EQ(p.gemmM, 9u);
    EXPECT_EQ(p.gemmN, 25u);
    EXPECT_EQ(p.gemmK, 3u);
    EXPECT_EQ(p.nb, 7u);
    EXPECT_EQ(p.gemmWorkGroupSize, 7u);
    EXPECT_EQ(p.gemmGlobalSizeX, 32u);
    EXPECT_EQ(p.gemmGroups[2], 2u);
    EXPECT_EQ(p.columnBytes, 9u * 25 * 2 * 4);
    EXPECT_EQ(p.dstWorkGroupSize, 2u * 11 * 11);
}

template <class T>
class VulkanDeconvolution : public VulkanLayerTest<T> {
protected:
    // Carries the expected result along with the handle. For each output element, scale is the sum
    // of the absolute values of the terms added into value; expectMatches widens its tolerance by
    // it, since terms that cancel leave a small value with a comparatively large rounding error.
    struct Run {
        MemoryRef dst;
        HandleRef handle;
        std::vector<double> value, scale;
    };

    // Creates the tensors and the handle, then computes the expected output on the host without
    // running the layer. Different seeds give two layers in one test different data.
    Run make(const Deconv& d, bool bias, int seed = 0) {
        const unsigned mg = d.cout / d.group, cg = d.cin / d.group, oh = d.oh(), ow = d.ow();
        std::vector<float> input = ramp(size_t(d.n) * d.cin * d.h * d.w, 1 + seed);
        std::vector<float> weights = ramp(size_t(d.cin) * mg * d.kh * d.kw, 2 + seed);
        std::vector<float> biases = ramp(d.cout, 3 + seed);
        // Dividing by a power of two changes only the exponent, so the scaling of inputs and
        // weights adds no rounding of its own.
        for (float& v : input)
            v /= 8.0f;
        for (float& v : weights)
            v /= 16.0f;
        Run run;
        // The destination is sized with the output padding included, and the call below passes
        // only the top and left pads, so the bottom and right pads show up only in this shape.
        run.dst = this->destination(shapeOf(ow, oh, d.cout, d.n, 4));
        MemoryRef src = this->memoryWith(shapeOf(d.w, d.h, d.cin, d.n, 4), input);
        MemoryRef weight = this->memoryWith(shapeOf(d.kw, d.kh, mg, d.cin, 4), weights);
        MemoryRef b = bias ? this->memoryWith(shapeOf(d.cout, 1, 1, 1, 1), biases) : MemoryRef();
        run.handle = this->module->createDeconvolutionHandle(run.dst, src, weight, b, d.pads[0], d.pads[1],
                                                             d.outPad[0], d.outPad[1], d.strideH, d.strideW, d.group);
        run.value.assign(size_t(d.n) * d.cout * oh * ow, 0.0);
        run.scale.assign(run.value.size(), 0.0);
        for (size_t n = 0; n < d.n; ++n)
            for (size_t m = 0; m < d.cout; ++m)
                for (size_t i = 0; i < size_t(oh) * ow; ++i) {
                    // The bias goes in once per element, before the scatter. Elements that no
                    // kernel position reaches keep it alone: with stride 3, kernel 2 and 3 source
                    // rows, output rows 2 and 5 of 8 receive nothing else.
                    run.value[(n * d.cout + m) * oh * ow + i] = bias ? biases[m] : 0.0;
                    run.scale[(n * d.cout + m) * oh * ow + i] = bias ? std::fabs(biases[m]) : 0.0;
                }
        // Scatter each input value through the kernel.
        for (size_t n = 0; n < d.n; ++n)
            for (size_t c = 0; c < d.cin; ++c)
                for (size_t iy = 0; iy < d.h; ++iy)
                    for (size_t ix = 0; ix < d.w; ++ix)
                        for (size_t j = 0; j < mg; ++j)
                            for (size_t ky = 0; ky < d.kh; ++ky)
                                for (size_t kx = 0; kx < d.kw; ++kx) {
                                    // Signed arithmetic is needed because the pad can exceed the
                                    // position: source row 0, kernel row 0 and pad 1 give -1,
                                    // which an unsigned type would turn into a huge index.
                                    const long oy = long(iy * d.strideH + ky) - long(d.pads[0]);
                                    const long ox = long(ix * d.strideW + kx) - long(d.pads[1]);
                                    // Drops what the pads crop on either side. Output padding
                                    // moves the far edge: 3 rows, kernel 3, stride 2, pad 1 and
                                    // output padding 1 give 6 rows, so the contribution to row 5
                                    // is kept, where without output padding it would fall outside.
                                    if (oy < 0 || ox < 0 || oy >= long(oh) || ox >= long(ow))
                                        continue;
                                    // The division has to come first, since it yields the group
                                    // number. For 4 inputs, 6 outputs and 2 groups, cg is 2 and mg
                                    // is 3, so input channel 3 lies in group 1 and feeds outputs 3
                                    // to 5.
                                    const size_t m = c / cg * mg + j;
                                    const double a = input[((n * d.cin + c) * d.h + iy) * d.w + ix];
                                    // Weights are laid out by input channel first, then by output
                                    // within the group, so c is the global channel while j counts
                                    // only up to mg.
                                    const double b = weights[((c * mg + j) * d.kh + ky) * d.kw + kx];
                                    const size_t o = ((n * d.cout + m) * oh + size_t(oy)) * ow + size_t(ox);
                                    run.value[o] += a * b;
                                    run.scale[o] += std::fabs(a * b);
                                }
        return run;
    }

    // Reports at most five elements per call, so a wholly wrong tensor does not flood the log. The
    // size check is fatal only to this helper; the calling test goes on.
    void expectMatches(const Run& run, const std::string& what) {
        const std::vector<float> got = this->dump(run.dst);
        ASSERT_EQ(got.size(), run.value.size()) << what;
        const bool single = std::is_same<T, float>::value;
        size_t failures = 0;
        for (size_t i = 0; i < got.size() && failures < 5; ++i) {
            // At a scale of 10 the limit is about 2e-4 for float and 0.104 for half. The constant
            // term covers elements whose scale is zero or nearly so.
            const double tolerance = single ? 1e-6 + 2e-5 * run.scale[i] : 4e-3 + 1e-2 * run.scale[i];
            // Written as a negated comparison so that a NaN, for which every comparison is false,
            // counts as a failure.
            if (!(std::fabs(got[i] - run.value[i]) <= tolerance)) {
                ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << run.value[i];
                ++failures;
            }
        }
    }
};

TYPED_TEST_SUITE(VulkanDeconvolution, StorageTypes, StorageName);

// Takes the case by value, so calls can be nested in the initializer of a table row.
Deconv withOutputPadding(Deconv d, unsigned y, unsigned x) {
    d.outPad[0] = y, d.outPad[1] = x;
    return d;
}

Deconv withPads(Deconv d, unsigned top, unsigned left, unsigned bottom, unsigned right) {
    d.pads[0] = top, d.pads[1] = left, d.pads[2] = bottom, d.pads[3] = right;
    return d;
}

TYPED_TEST(VulkanDeconvolution, BothKernelsComputeTheTransposedConvolution) {
    Deconv rectangular = deconv(1, 3, 4, 6, 4, 3);
    // Height keeps kernel 3 and stride 1, while width has kernel 2 and stride 3. The output is 6 x
    // 17, and its columns 2, 5, 8, 11 and 14 hold only the bias.
    rectangular.kw = 2, rectangular.strideW = 3;
    const struct {
        const char* name;
        Deconv d;
        bool bias;
        Kind kind;
    } rows[] = {
        {"depthwise_stride2", deconv(2, 4, 5, 6, 4, 3, 2, 1, 4), true, Kind::DeconvolutionDirect},
        {"one_input_channel_pads", withPads(deconv(1, 1, 4, 5, 3, 3, 1), 1, 2, 0, 1), false,
         Kind::DeconvolutionDirect},
        {"direct_stride_beyond_kernel", deconv(1, 1, 3, 4, 2, 2, 3), true, Kind::DeconvolutionDirect},
        {"direct_output_padding", withOutputPadding(deconv(1, 3, 3, 3, 3, 3, 2, 1, 3), 1, 1), true,
         Kind::DeconvolutionDirect},
        {"col2im_two_channels", deconv(1, 2, 4, 4, 4, 3, 1, 1), true, Kind::Col2im},
        {"col2im_stride2_4x4_output_padding", withOutputPadding(deconv(2, 8, 4, 4, 8, 4, 2, 1), 1, 1), true,
         Kind::Col2im},
        {"col2im_stride_beyond_kernel", deconv(1, 3, 3, 3, 2, 2, 3), false, Kind::Col2im},
        {"col2im_m_and_n_not_multiples_of_4", deconv(1, 3, 5, 5, 1, 3, 2), true, Kind::Col2im},
        {"col2im_stride_not_dividing_kernel", rectangular, true, Kind::Col2im},
        {"col2im_group2", deconv(1, 4, 3, 3, 6, 3, 2, 0, 2), false, Kind::Col2im},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto run = this->make(r.d, r.bias);
        // Checked before the run because both kernels would give the same numbers: a wrong choice
        // could not be seen in the output.
        ASSERT_EQ(convolutionHandleKind<TypeParam>(run.handle), r.kind);
        this->module->deconvolution(run.handle);
        this->expectMatches(run, r.name);
        // The second run writes to the same destination, so a kernel that added to the old
        // contents instead of replacing them would show here.
        this->module->deconvolution(run.handle);
        this->expectMatches(run, std::string(r.name) + " second run");
        this->module->destroyHandle(run.handle);
    }
}

// Two work groups per axis: every kernel loops over the elements, blocks
// and pairs beyond its dispatch.
// The compiled shaders are kept on disk by their text: the same layer again
// reads them, one with a wider source compiles its own.
TYPED_TEST(VulkanDeconvolution, CompiledShadersAreCachedByTheirText) {
    const struct {
        const char* name;
        Deconv d, wider;
    } rows[] = {
        {"direct", deconv(2, 4, 5, 6, 4, 3, 2, 1, 4), deconv(2, 4, 5, 7, 4, 3, 2, 1, 4)},
        {"col2im", deconv(1, 2, 4, 4, 4, 3, 1, 1), deconv(1, 2, 4, 5, 4, 3, 1, 1)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each call makes a new handle, so nothing is carried over from an earlier one. The
        // temporary Run lives until the end of the full expression, which keeps its destination
        // alive during the layer call.
        this->expectDiskCacheFollowsTheText([&] { this->module->deconvolution(this->make(r.d, true).handle); },
                                            [&] { this->module->deconvolution(this->make(r.wider, true).handle); });
    }
}

TYPED_TEST(VulkanDeconvolution, KernelsLoopBeyondTheLargestDispatch) {
    // Two groups of 16 cover 32 invocations along an axis, far fewer than the 2 * 3 * 9 * 11 = 594
    // output elements of the direct case below.
    this->start("maxComputeWorkGroupCount=2,maxComputeWorkGroupSize=16");
    const struct {
        const char* name;
        Deconv d;
        Kind kind;
    } rows[] = {
        {"direct", deconv(2, 3, 5, 6, 3, 3, 2, 1, 3), Kind::DeconvolutionDirect},
        {"col2im", deconv(3, 4, 9, 7, 6, 3, 2, 1), Kind::Col2im},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto run = this->make(r.d, true);
        ASSERT_EQ(convolutionHandleKind<TypeParam>(run.handle), r.kind);
        this->module->deconvolution(run.handle);
        this->expectMatches(run, r.name);
    }
}

TYPED_TEST(VulkanDeconvolution, Col2imRecordsAgainAfterAnotherLayerGrowsTheScratch) {
    auto small = this->make(deconv(1, 2, 3, 3, 2, 3), true);
    this->module->deconvolution(small.handle);
    // A repeat with unchanged scratch reuses the recorded commands, hence the count of 1 after two
    // runs.
    this->module->deconvolution(small.handle);
    EXPECT_EQ(convolutionRecordings<TypeParam>(small.handle), 1u);
    // This column has 128 x 64 entries against 18 x 9 for the small layer, so the shared scratch
    // has to grow. Commands recorded before that must not be submitted again, which the count of 2
    // below confirms.
    auto large = this->make(deconv(1, 4, 8, 8, 8, 4, 2, 1), false, 1);
    this->module->deconvolution(large.handle);
    this->module->deconvolution(small.handle);
    EXPECT_EQ(convolutionRecordings<TypeParam>(small.handle), 2u);
    this->expectMatches(small, "small after growth");
    // Checked last, so it also shows that the small layer's rerun left the large layer's output
    // intact.
    this->expectMatches(large, "large");
}

TYPED_TEST(VulkanDeconvolution, Col2imBuildFailureIsReportedAndRetried) {
    auto run = this->make(deconv(1, 2, 3, 3, 2, 3), true);
    // Set after make, so creating the handle succeeds and the failure strikes the first run, where
    // the kernels are built.
    setConvolutionTestFailure(true);
    EXPECT_THROW(this->module->deconvolution(run.handle), Util::Exceptions::TovraDnnError);
    // The expectation above is not fatal, so this reset is reached even when nothing was thrown
    // and the forced failure does not leak into later tests.
    setConvolutionTestFailure(false);
    this->module->deconvolution(run.handle);
    this->expectMatches(run, "after the retry");
}

TYPED_TEST(VulkanDeconvolution, LayersBeyondTheRangeAreRefusedAndStillAdmitted) {
    // 64 -> 32 channels, 4x4 stride 2 over 8x8: a column of 512 x 64
    // entries against tensors of at most 32 x 16 x 16.
    const unsigned e = sizeof(TypeParam);
    // One element less than the column needs, in whichever storage type is being tested.
    this->start("maxStorageBufferRange=" + std::to_string(512 * 64 * e - e));
    _DnnMemorySpec spec{};
    // About a million elements, far beyond the range just set. The query still answers true: size
    // is judged when the handle is created, not at admission.
    spec.shape = shapeOf(1u << 20, 1, 1, 1, 1);
    EXPECT_TRUE(this->module->canExecuteDeconvolution(spec, spec, spec, spec, 0, 0, 0, 0, 1, 1, 1));
    EXPECT_THROW(this->make(deconv(1, 64, 8, 8, 32, 4, 2, 1), true), Util::Exceptions::TovraUnsupportDnnLayer);
    // A refused creation must not leave a registered handle behind.
    EXPECT_TRUE(this->module->liveHandles().empty());
    // The direct kernel has no column buffer.
    auto depthwise = this->make(deconv(1, 32, 8, 8, 32, 4, 2, 1, 32), true);
    this->module->deconvolution(depthwise.handle);
    this->expectMatches(depthwise, "depthwise under the range");
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
