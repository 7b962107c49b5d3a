// The 1-D and 3-D convolutions of the module on the software device, in
// both storage types, against double-precision loops: the 1-D choice rows
// and the split plan, both 1-D kernels with bias and activations, the 3-D
// direct kernel's sizes, groups, taps outside the source and fused PRelu.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Kind = ConvolutionKind;

// Fills a device description by hand, so the choice, plan and kernel functions can be checked as
// plain arithmetic on limits. Only the vendor differs between callers. The dispatch limits return
// in the numbers below: 65535 groups of 1024 invocations reach 67,107,840 elements.
ConvolutionDevice deviceOf(uint32_t vendorID) {
    ConvolutionDevice d;
    d.vendorID = vendorID;
    d.maxStorageBufferRange = 0x80000000u;
    for (int i = 0; i < 3; ++i) {
        d.maxComputeWorkGroupCount[i] = 65535;
        d.maxComputeWorkGroupSize[i] = 1024;
    }
    d.maxComputeWorkGroupInvocations = 1024;
    d.subgroupSize = 32;
    return d;
}

TEST(Convolution1DChoice, TakesTheTwoPassKernelWithinItsThreeLimits) {
    // The rows sit on both sides of each limit, with the other quantities kept small. Length 1023
    // passes and 1024 does not. Length times channels per group must stay below 131,072: 1023 x
    // 128 = 130,944 passes, 1023 x 129 = 131,967 does not. Weight elements must stay below
    // 1,048,576: 1023 x 1025 = 1,048,575 passes, 1024 x 1024 does not. The first row is within all
    // three limits, so its vendor alone decides it.
    const struct {
        const char* name;
        uint32_t vendor;
        unsigned length, kernel, channelsPerGroup, outputs;
        Kind kind;
    } rows[] = {
        {"nvidia", VENDOR_ID_NVIDIA, 16, 3, 4, 4, Kind::Im2colSingle},
        {"length_1023", VENDOR_ID_INTEL, 1023, 1, 128, 8, Kind::Im2col},
        {"length_1024", VENDOR_ID_INTEL, 1024, 1, 1, 1, Kind::Im2colSingle},
        {"column_131071", 0, 1, 1, 131071, 1, Kind::Im2col},
        {"column_131072", 0, 1, 1, 131072, 1, Kind::Im2colSingle},
        {"column_1023x129", 0, 1023, 1, 129, 1, Kind::Im2colSingle},
        {"weights_1048575", 0, 1, 1, 1023, 1025, Kind::Im2col},
        {"weights_1048576", 0, 1, 1, 1024, 1024, Kind::Im2colSingle},
        {"qualcomm", VENDOR_ID_QUALCOMM, 100, 3, 8, 8, Kind::Im2col},
    };
    for (const auto& r : rows) {
        // Shapes are given innermost axis first, with the rank last: length, channels, batch for
        // the destination and kernel, channels per group, outputs for the weights.
        const _DnnShape dst = shapeOf(r.length, r.outputs, 1, 1, 3);
        const _DnnShape weight = shapeOf(r.kernel, r.channelsPerGroup, r.outputs, 1, 3);
        EXPECT_EQ(chooseConvolution1D(dst, weight, deviceOf(r.vendor)), r.kind) << r.name;
    }
}

TEST(Convolution1DPlan, SplitsTheBatchOf256IntoPassesUnderTheColumnLimit) {
    // 131 channels, kernel 1, length 1000: 134,144 column bytes per
    // position in float.
    const _DnnShape dst = shapeOf(1000, 2, 256, 1, 3), weight = shapeOf(1, 131, 2, 1, 3);
    // The last argument is the element size in bytes. A position needs 256 x 131 x 4 = 134,144
    // bytes, so all 1000 would take 134,144,000, which is over the limit, and the plan has to
    // split.
    const Im2colPlan f = planIm2col1D(dst, weight, 1, deviceOf(VENDOR_ID_INTEL), 4);
    ASSERT_EQ(f.passes.size(), 2u);
    EXPECT_EQ(f.passes[0].positions, 952u);
    EXPECT_EQ(f.passes[1].offset, 952u);
    // The passes must join without a gap or overlap: the second starts at 952, where the first
    // ends, and 952 + 48 covers the length of 1000.
    EXPECT_EQ(f.passes[1].positions, 48u);
    // The column buffer is sized for the largest pass, not for the sum: 952 x 134,144 =
    // 127,705,088 bytes. The passes share it one after the other.
    EXPECT_EQ(f.columnBytes, 127705088u);
    const Im2colPlan h = planIm2col1D(dst, weight, 1, deviceOf(VENDOR_ID_INTEL), 2);
    ASSERT_EQ(h.passes.size(), 1u);
    // Half elements halve the bytes per position to 67,072, so the 1000 positions fit in a single
    // pass.
    EXPECT_EQ(h.columnBytes, 67072000u);
    EXPECT_EQ(planIm2col1D(dst, weight, 1, deviceOf(VENDOR_ID_QUALCOMM), 4).passesPerCommandBuffer, 1u);
    EXPECT_EQ(f.passesPerCommandBuffer, 32u);
    // One position alone above the column limit: no plan.
    EXPECT_THROW(planIm2col1D(shapeOf(10, 1, 1000000, 1, 3), shapeOf(1, 131, 1, 1, 3), 1, deviceOf(0), 4),
                 Util::Exceptions::TovraUnsupportDnnLayer);
}

TEST(Convolution3DKernel, SizesItsDispatchAndAccumulatorByDeviceAndStorage) {
    Convolution3DGeometry g;
    // The destination has 5 x 5 x 1 x 4 = 100 elements, few enough for one work group of exactly
    // that size. Batch and channels share the fourth axis, which is why the geometry also carries
    // them separately.
    g.batch = 1, g.inputChannels = 1, g.outputChannels = 4;
    g.dst = shapeOf(5, 5, 1, 4, 5);
    g.src = shapeOf(5, 5, 1, 1, 5);
    g.weight = shapeOf(1, 1, 1, 4, 5);
    const Convolution3DKernel small = convolution3DKernel(g, deviceOf(0), 4);
    EXPECT_EQ(small.workGroupSize, 100u);
    EXPECT_EQ(small.groupCount, 1u);
    EXPECT_NE(small.text.find("layout(local_size_x = 100)"), std::string::npos);
    // The generated text compares the element count with what one dispatch can reach, group size
    // times group count. Here both are 100, so the conditional part stays out.
    EXPECT_NE(small.text.find("#if 100 > 100"), std::string::npos);
    // 10000 x 100 x 100 = 100,000,000 elements exceed the 65535 x 1024 = 67,107,840 invocations of
    // a full dispatch. The group count is therefore capped at the device limit and the condition
    // in the text becomes true.
    g.dst = shapeOf(10000, 100, 100, 1, 5);
    g.batch = 1, g.outputChannels = 1, g.inputChannels = 1, g.weight = shapeOf(1, 1, 1, 1, 5);
    const Convolution3DKernel large = convolution3DKernel(g, deviceOf(0), 4);
    EXPECT_EQ(large.groupCount, 65535u);
    EXPECT_NE(large.text.find("#if 100000000 > 67107840"), std::string::npos);
    // Reads the accumulator's type out of the generated source. Half storage accumulates in half
    // except on Qualcomm, where it stays float; float storage accumulates in float on either
    // vendor.
    const auto accumulator = [&](uint32_t vendor, unsigned size) {
        return convolution3DKernel(g, deviceOf(vendor), size).text.find("float16_t acc") != std::string::npos
                   ? "half"
                   : "float";
    };
    EXPECT_STREQ(accumulator(0, 4), "float");
    EXPECT_STREQ(accumulator(VENDOR_ID_QUALCOMM, 4), "float");
    EXPECT_STREQ(accumulator(0, 2), "half");
    EXPECT_STREQ(accumulator(VENDOR_ID_QUALCOMM, 2), "float");
}

TEST(Convolution3DKernel, RefusesAnEmptyDestinationAndGroupsNotDividingTheChannels) {
    Convolution3DGeometry g;
    // A valid starting point: two groups of 2 inputs and 3 outputs, with 6 x 2 = 12 kernels along
    // the weight's fourth axis. It must be accepted first, or the refusals below could come from
    // something other than the one property each copy changes.
    g.batch = 1, g.inputChannels = 4, g.outputChannels = 6, g.group = 2;
    g.dst = shapeOf(2, 2, 2, 6, 5);
    g.src = shapeOf(2, 2, 2, 4, 5);
    g.weight = shapeOf(1, 1, 1, 12, 5);
    EXPECT_NO_THROW(convolution3DKernel(g, deviceOf(0), 4));
    Convolution3DGeometry empty = g;
    empty.dst = shapeOf(0, 2, 2, 6, 5);
    Convolution3DGeometry three = g;
    // Three groups divide the 6 outputs but not the 4 inputs, so the refusal must come from
    // checking the input channels.
    three.group = 3;
    three.weight = shapeOf(1, 1, 1, 6, 5);
    Convolution3DGeometry zero = g;
    zero.group = 0;
    for (const Convolution3DGeometry* bad : {&empty, &three, &zero})
        EXPECT_THROW(convolution3DKernel(*bad, deviceOf(0), 4), Util::Exceptions::TovraUnsupportDnnLayer);
}

// One 1-D layer: N, C, L, M, kernel, pads, stride, dilation, group.
struct Layer1D {
    unsigned n, cin, length, cout, kernel;
    unsigned padBegin = 0, padEnd = 0, stride = 1, dilation = 1, group = 1;
    // The usual output length, with the division rounding down. Length 19, pads 2 and 1, kernel 3
    // and stride 2 give (22 - 2 - 1) / 2 + 1 = 10. The arithmetic is unsigned, so the padded
    // length must be at least the dilated kernel's span, dilation * (kernel - 1) + 1, or the
    // subtraction wraps.
    unsigned outLength() const { return (length + padBegin + padEnd - dilation * (kernel - 1) - 1) / stride + 1; }
};

// One 3-D layer; per-axis arrays (depth, height, width).
struct Layer3D {
    unsigned n, cin, d, h, w, cout, kd, kh, kw;
    unsigned pads[3] = {0, 0, 0}, padsEnd[3] = {0, 0, 0};
    unsigned strides[3] = {1, 1, 1}, dilations[3] = {1, 1, 1};
    unsigned group = 1;
    // Axis 0 is depth, 1 height and 2 width, the reverse of the order in which shapeOf takes them.
    // As in the 1-D case, the padded extent must cover the dilated kernel, because the subtraction
    // is unsigned.
    unsigned out(int axis) const {
        const unsigned in[3] = {d, h, w}, k[3] = {kd, kh, kw};
        return (in[axis] + pads[axis] + padsEnd[axis] - dilations[axis] * (k[axis] - 1) - 1) / strides[axis] + 1;
    }
};

// Each activation exists twice, as module arguments in activationOf and as reference arithmetic in
// activate. A new entry needs both, with the same constants.
enum class Act { None, Relu, Clip, PRelu };

// The callers divide by powers of two, which adds no rounding in binary floating point and keeps
// the sums of products small enough for half storage to be compared meaningfully.
std::vector<float> scaled(size_t n, int seed, float divisor) {
    std::vector<float> v = ramp(n, seed);
    for (float& x : v)
        x /= divisor;
    return v;
}

struct Result {
    // Parallel arrays in destination order. scale holds the sum of the absolute values of the
    // terms behind each value and is used only to set its tolerance.
    std::vector<double> value, scale;
};

template <class T>
class VulkanConvolutionND : public VulkanLayerTest<T> {
protected:
    // The slope arguments matter only to PRelu. The clip bounds are one-element tensors and must
    // equal the constants in activate. None gives an empty reference, which the convolution takes
    // as no fused activation.
    ArgsRef activationOf(Act act, const _DnnShape& slopeShape, const std::vector<float>& slope) {
        switch (act) {
        case Act::None: return {};
        case Act::Relu: return this->module->createReluArgs();
        case Act::Clip:
            return this->module->createClipArgs(this->memoryWith(shapeOf(1, 1, 1, 1, 1), {-0.5f}),
                                                this->memoryWith(shapeOf(1, 1, 1, 1, 1), {0.75f}));
        case Act::PRelu: return this->module->createParameterizedReluArgs(this->memoryWith(slopeShape, slope));
        }
        return {};
    }

    // The slope applies to negative values only: -2 with slope 0.25 becomes -0.5, while 2 stays 2.
    static double activate(Act act, double v, double slope) {
        switch (act) {
        case Act::None: return v;
        case Act::Relu: return std::max(v, 0.0);
        case Act::Clip: return std::min(std::max(v, -0.5), 0.75);
        case Act::PRelu: return v < 0 ? v * slope : v;
        }
        return v;
    }

    // The bound grows with the size of the summed terms, not with the result: large terms that
    // cancel to nearly zero still leave a rounding error of their own size. For a scale of 10 it
    // is about 0.0002 in float and 0.104 in half.
    double tolerance(double scale) const {
        return std::is_same<T, float>::value ? 1e-6 + 2e-5 * scale : 4e-3 + 1e-2 * scale;
    }

    // Stops after five reports, so that a kernel that is wrong throughout doesn't flood the log.
    // The size check has to come first because the loop indexes the expected arrays by the dumped
    // size.
    void expectMatches(const std::vector<float>& got, const Result& r, const std::string& what) {
        ASSERT_EQ(got.size(), r.value.size()) << what;
        size_t failures = 0;
        // The comparison below is written as a negated "within tolerance" so that a NaN, which
        // compares false with everything, counts as a failure.
        for (size_t i = 0; i < got.size() && failures < 5; ++i)
            if (!(std::fabs(got[i] - r.value[i]) <= tolerance(r.scale[i]))) {
                ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << r.value[i];
                ++failures;
            }
    }

    // Slope: per channel, or per position along the length when lengthSlope.
    struct Run1D {
        HandleRef handle;
        MemoryRef dst;
        Result expected;
    };
    // Creates the tensors and the handle and computes the expected result, but does not run the
    // layer. The caller does that, so it can inspect the handle before the first run or run it
    // twice.
    Run1D make1D(const Layer1D& l, bool bias, Act act, bool lengthSlope = false) {
        // cg and mg are the input and output channels per group. With 6 inputs, 4 outputs and 2
        // groups they are 3 and 2, so output 3 belongs to group 1 and reads inputs 3 to 5.
        const unsigned ol = l.outLength(), cg = l.cin / l.group, mg = l.cout / l.group;
        const std::vector<float> input = scaled(size_t(l.n) * l.cin * l.length, 1, 8.0f);
        const std::vector<float> weights = scaled(size_t(l.cout) * cg * l.kernel, 2, 16.0f);
        const std::vector<float> biases = scaled(l.cout, 3, 4.0f);
        std::vector<float> slope = scaled(lengthSlope ? ol : l.cout, 4, 32.0f);
        // Keeps slopes at 0.125 or more. A slope of zero would make PRelu indistinguishable from
        // Relu, and the test could not tell whether the slope was applied.
        for (float& s : slope)
            s = std::fabs(s) + 0.125f;
        Run1D run;
        run.dst = this->destination(shapeOf(ol, l.cout, l.n, 1, 3));
        MemoryRef src = this->memoryWith(shapeOf(l.length, l.cin, l.n, 1, 3), input);
        MemoryRef weight = this->memoryWith(shapeOf(l.kernel, cg, l.cout, 1, 3), weights);
        MemoryRef b = bias ? this->memoryWith(shapeOf(l.cout, 1, 1, 1, 1), biases) : MemoryRef();
        // The slope's shape tells the layer which axis it follows: extents along x mean one slope
        // per position, along y one per output channel.
        const ArgsRef args = activationOf(
            act, lengthSlope ? shapeOf(ol, 1, 1, 1, 3) : shapeOf(1, l.cout, 1, 1, 3), slope);
        run.handle = this->module->createConvolution1DHandle(run.dst, src, weight, b, l.padBegin, l.padEnd, l.stride,
                                                             l.dilation, l.group, args);
        for (size_t n = 0; n < l.n; ++n)
            for (size_t o = 0; o < l.cout; ++o)
                for (size_t x = 0; x < ol; ++x) {
                    // The bias joins the scale too, since it is one of the terms that can be
                    // rounded.
                    double sum = bias ? biases[o] : 0.0, scale = std::fabs(sum);
                    const size_t g = o / mg;
                    for (size_t c = 0; c < cg; ++c)
                        for (size_t k = 0; k < l.kernel; ++k) {
                            // Both sides become signed before the subtraction, since taps in the
                            // leading pad have negative coordinates: position 0, tap 0 and a pad
                            // of 2 give -2.
                            const long ix = long(x * l.stride + k * l.dilation) - long(l.padBegin);
                            // Skipping a tap outside the source equals reading a zero from the
                            // padding; it adds neither to the sum nor to the tolerance.
                            if (ix < 0 || ix >= long(l.length))
                                continue;
                            // The weights hold only the channels of their own group, so c indexes
                            // them directly, while the input needs the group's first channel, g *
                            // cg, added.
                            const double a = input[(n * l.cin + g * cg + c) * l.length + size_t(ix)];
                            const double w = weights[(o * cg + c) * l.kernel + k];
                            sum += a * w;
                            scale += std::fabs(a * w);
                        }
                    run.expected.value.push_back(activate(act, sum, slope[lengthSlope ? x : o]));
                    run.expected.scale.push_back(scale);
                }
        return run;
    }

    // Slope per output channel (slopePerBatch false) or per batch and
    // channel.
    struct Run3D {
        HandleRef handle;
        MemoryRef dst;
        Result expected;
    };
    // The 3-D counterpart of make1D: it prepares the handle and the reference values and leaves
    // the run to the caller.
    Run3D make3D(const Layer3D& l, bool bias, Act act, bool slopePerBatch = false) {
        const unsigned od = l.out(0), oh = l.out(1), ow = l.out(2), cg = l.cin / l.group, mg = l.cout / l.group;
        const std::vector<float> input = scaled(size_t(l.n) * l.cin * l.d * l.h * l.w, 1, 8.0f);
        const std::vector<float> weights = scaled(size_t(l.cout) * cg * l.kd * l.kh * l.kw, 2, 16.0f);
        const std::vector<float> biases = scaled(l.cout, 3, 4.0f);
        std::vector<float> slope = scaled(slopePerBatch ? l.n * l.cout : l.cout, 4, 32.0f);
        for (float& s : slope)
            s = std::fabs(s) + 0.125f;
        Run3D run;
        // The fourth axis holds batch times channels, so the shapes alone cannot separate the two.
        // That is why the batch and both channel counts are passed to the handle as well.
        run.dst = this->destination(shapeOf(ow, oh, od, l.n * l.cout, 5));
        MemoryRef src = this->memoryWith(shapeOf(l.w, l.h, l.d, l.n * l.cin, 5), input);
        MemoryRef weight = this->memoryWith(shapeOf(l.kw, l.kh, l.kd, l.cout * cg, 5), weights);
        MemoryRef b = bias ? this->memoryWith(shapeOf(l.cout, 1, 1, 1, 1), biases) : MemoryRef();
        // The slope also lies on the folded fourth axis, with either one value per channel or one
        // per batch and channel. The layer can tell these apart only by the count.
        const ArgsRef args = activationOf(act, shapeOf(1, 1, 1, unsigned(slope.size()), 5), slope);
        // l is const, so its arrays convert only to pointers to const; the copy supplies strides
        // and dilations as modifiable arrays.
        Layer3D copy = l;
        run.handle = this->module->createConvolution3DHandle(run.dst, src, weight, b, l.n, l.cin, l.cout, l.pads,
                                                             l.padsEnd, copy.strides, copy.dilations, l.group, args);
        for (size_t n = 0; n < l.n; ++n)
            for (size_t o = 0; o < l.cout; ++o)
                for (size_t z = 0; z < od; ++z)
                    for (size_t y = 0; y < oh; ++y)
                        for (size_t x = 0; x < ow; ++x) {
                            double sum = bias ? biases[o] : 0.0, scale = std::fabs(sum);
                            const size_t g = o / mg;
                            for (size_t c = 0; c < cg; ++c)
                                for (size_t kz = 0; kz < l.kd; ++kz)
                                    for (size_t ky = 0; ky < l.kh; ++ky)
                                        for (size_t kx = 0; kx < l.kw; ++kx) {
                                            const long iz = long(z * l.strides[0] + kz * l.dilations[0]) - l.pads[0];
                                            const long iy = long(y * l.strides[1] + ky * l.dilations[1]) - l.pads[1];
                                            const long ix = long(x * l.strides[2] + kx * l.dilations[2]) - l.pads[2];
                                            // A tap that leaves the source on even one axis reads
                                            // padding and contributes nothing. The test also
                                            // guards the flat index below, which would otherwise
                                            // land on a neighbouring row or channel.
                                            if (iz < 0 || iy < 0 || ix < 0 || iz >= long(l.d) || iy >= long(l.h) ||
                                                ix >= long(l.w))
                                                continue;
                                            const double a =
                                                input[(((n * l.cin + g * cg + c) * l.d + iz) * l.h + iy) * l.w + ix];
                                            const double w =
                                                weights[(((o * cg + c) * l.kd + kz) * l.kh + ky) * l.kw + kx];
                                            sum += a * w;
                                            scale += std::fabs(a * w);
                                        }
                            // Values are appended with width fastest, then height, depth, channel
                            // and batch, which matches the destination's memory order and lets
                            // expectMatches compare by flat index.
                            run.expected.value.push_back(
                                activate(act, sum, slope[slopePerBatch ? n * l.cout + o : o]));
                            run.expected.scale.push_back(scale);
                        }
        return run;
    }
};

TYPED_TEST_SUITE(VulkanConvolutionND, StorageTypes, StorageName);

Layer1D layer1D(unsigned n, unsigned cin, unsigned length, unsigned cout, unsigned kernel, unsigned pad = 0,
                unsigned stride = 1, unsigned dilation = 1, unsigned group = 1) {
    Layer1D l{n, cin, length, cout, kernel};
    l.padBegin = l.padEnd = pad;
    l.stride = stride, l.dilation = dilation, l.group = group;
    return l;
}

TYPED_TEST(VulkanConvolutionND, Convolution1DComputesTheLayerOnBothKernels) {
    // The helper sets equal pads, so unequal ones are filled in afterwards. Pads of 2 and 1 expose
    // a kernel that uses the trailing pad as the leading one.
    Layer1D asymmetric = layer1D(1, 4, 19, 5, 3, 0, 2);
    asymmetric.padBegin = 2, asymmetric.padEnd = 1;
    const struct {
        const char* name;
        Layer1D layer;
        bool bias;
        Act act;
    } rows[] = {
        {"k3_pad1", layer1D(2, 3, 17, 6, 3, 1), true, Act::Relu},
        {"stride2_asymmetric_pads", asymmetric, false, Act::None},
        {"dilation2_clip", layer1D(1, 5, 21, 4, 3, 2, 1, 2), true, Act::Clip},
        {"group2_prelu", layer1D(2, 6, 13, 4, 5, 2, 1, 1, 2), true, Act::PRelu},
        {"depthwise", layer1D(1, 4, 9, 4, 3, 1, 1, 1, 4), false, Act::Relu},
        {"length_not_multiple_of_4", layer1D(1, 2, 1023, 3, 1), true, Act::None},
    };
    // The same layers run on both kernels. The default device takes the two-pass kernel, and the
    // NVIDIA vendor ID forces the single one. An empty string, tested through its first character,
    // means no override.
    for (const char* overrides : {"", "vendorID=0x10DE"}) {
        this->start(overrides);
        const Kind expected = *overrides ? Kind::Im2colSingle : Kind::Im2col;
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (*overrides ? " nvidia" : ""));
            auto run = this->make1D(r.layer, r.bias, r.act);
            // Checked before the run: if the choice changed, both rounds could use the same kernel
            // and still give correct values.
            ASSERT_EQ(convolutionHandleKind<TypeParam>(run.handle), expected);
            this->module->convolution(run.handle);
            this->expectMatches(this->dump(run.dst), run.expected, r.name);
            // The second run reuses whatever the first one set up in the handle and must overwrite
            // the destination with the same values.
            this->module->convolution(run.handle);
            this->expectMatches(this->dump(run.dst), run.expected, std::string(r.name) + " second run");
            this->module->destroyHandle(run.handle);
        }
    }
}

TYPED_TEST(VulkanConvolutionND, Convolution1DTwoPassHandleStartsUnrecorded) {
    for (const char* overrides : {"", "vendorID=0x5143"}) {
        this->start(overrides);
        auto run = this->make1D(layer1D(1, 3, 40, 4, 3, 1), true, Act::None);
        // The module hands out weak references, so lock() is needed to reach the object. The cast
        // gives null if another kernel was chosen, hence the assertion before the first access.
        auto h = std::dynamic_pointer_cast<IM2COL1DHandle<TypeParam>>(run.handle.lock());
        ASSERT_TRUE(h);
        // Until the first run the handle holds no passes, no column buffer and an all-ones memory
        // size. The first convolution then records the commands, taking the count from 0 to 1.
        EXPECT_EQ(h->internalMemorySize, ~uint64_t(0));
        EXPECT_TRUE(h->passes.empty());
        EXPECT_EQ(h->columnBuffer, VkBuffer(VK_NULL_HANDLE));
        EXPECT_EQ(h->passesPerCommandBuffer, *overrides ? 1u : 32u);
        EXPECT_EQ(convolutionRecordings<TypeParam>(run.handle), 0u);
        this->module->convolution(run.handle);
        EXPECT_EQ(convolutionRecordings<TypeParam>(run.handle), 1u);
        this->expectMatches(this->dump(run.dst), run.expected, overrides);
    }
}

// Batch 256 in float needs two passes of the column buffer; a PRelu whose
// slope varies along the length sees positions of the whole length.
TYPED_TEST(VulkanConvolutionND, Convolution1DSplitPlanMatchesTheOnePassResult) {
    // In half the layer needs 67,072,000 column bytes, which fit in one pass, so there would be no
    // split to compare.
    if (!std::is_same<TypeParam, float>::value)
        GTEST_SKIP() << "half storage runs this layer in one pass";
    // The last argument selects 1000 slopes along the length. The second pass starts at position
    // 952; counting from its own start it would take slopes 0 to 47 in place of 952 to 999.
    auto run = this->make1D(layer1D(256, 131, 1000, 2, 1), true, Act::PRelu, true);
    this->module->convolution(run.handle);
    auto h = std::dynamic_pointer_cast<IM2COL1DHandle<TypeParam>>(run.handle.lock());
    ASSERT_TRUE(h);
    ASSERT_EQ(h->plan.passes.size(), 2u);
    EXPECT_EQ(h->plan.passes[1].positions, 48u);
    this->expectMatches(this->dump(run.dst), run.expected, "batch 256");
}

TYPED_TEST(VulkanConvolutionND, CanExecuteRefusesTensorsBeyondTheStorageRange) {
    this->start("maxStorageBufferRange=4096");
    // The range is in bytes, so the limit in elements depends on the storage type: 1024 for float,
    // 2048 for half. The limit itself must fit and one element more must not.
    const unsigned limit = 4096 / sizeof(TypeParam);
    const auto spec = [](unsigned len) {
        _DnnMemorySpec s{};
        s.shape = shapeOf(len, 1, 1, 1, 3);
        return s;
    };
    _DnnMemorySpec none{};
    none.empty = true;
    unsigned zeros[3] = {0, 0, 0}, ones[3] = {1, 1, 1};
    // Each call makes a single tensor long and leaves the others at 8 elements, so a refusal can
    // only come from that tensor's range.
    for (unsigned len : {limit, limit + 1}) {
        const bool fits = len == limit;
        EXPECT_EQ(this->module->canExecuteConvolution1D(spec(len), spec(8), spec(8), none, 0, 0, 1, 1, 1, {}), fits);
        EXPECT_EQ(this->module->canExecuteConvolution1D(spec(8), spec(8), spec(8), spec(len), 0, 0, 1, 1, 1, {}),
                  fits);
        EXPECT_EQ(this->module->canExecuteConvolution3D(spec(8), spec(len), spec(8), none, 1, 1, 1, zeros, zeros,
                                                        ones, ones, 1, {}),
                  fits);
    }
}

Layer3D layer3D(unsigned n, unsigned cin, unsigned d, unsigned h, unsigned w, unsigned cout, unsigned k,
                unsigned group = 1) {
    Layer3D l{n, cin, d, h, w, cout, k, k, k};
    l.group = group;
    return l;
}

TYPED_TEST(VulkanConvolutionND, Convolution3DComputesEveryWindowAndGroup) {
    // Each axis gets its own mix of pads, stride and dilation, so swapped axes show up. The output
    // is 2 deep, 4 high and 3 wide: for the width, (7 + 0 + 2 - 3 * 2 - 1) / 1 + 1 = 3.
    Layer3D padded = layer3D(1, 2, 5, 6, 7, 3, 3);
    padded.pads[0] = 1, padded.pads[1] = 2, padded.pads[2] = 0;
    padded.padsEnd[0] = 0, padded.padsEnd[1] = 1, padded.padsEnd[2] = 2;
    padded.dilations[0] = 2, padded.dilations[2] = 3;
    padded.strides[1] = 2;
    // The output is 3 x 4 x 2. Along the width (6 - 1 - 1) / 3 rounds down, so the last source
    // column is never read.
    Layer3D strided = layer3D(2, 3, 6, 5, 6, 4, 2);
    strided.strides[0] = 2, strided.strides[1] = 1, strided.strides[2] = 3;
    const struct {
        const char* name;
        const char* overrides;
        Layer3D layer;
        bool bias;
        Act act;
    } rows[] = {
        {"100_elements_one_group", "", layer3D(1, 1, 5, 5, 5, 4, 5), true, Act::None},
        {"grid_stride_loop", "maxComputeWorkGroupCount=2", layer3D(2, 2, 5, 6, 7, 3, 2), true, Act::Relu},
        {"no_bias", "", layer3D(1, 3, 4, 4, 4, 2, 3), false, Act::Clip},
        {"one_output_channel", "", layer3D(2, 2, 4, 5, 3, 1, 2), true, Act::None},
        {"pads_and_dilation", "", padded, true, Act::None},
        {"strides", "", strided, false, Act::Relu},
        {"groups_equal_channels", "", layer3D(2, 4, 3, 4, 5, 4, 3, 4), true, Act::PRelu},
        {"group2", "", layer3D(1, 4, 3, 4, 5, 6, 2, 2), true, Act::None},
        {"qualcomm_accumulator", "vendorID=0x5143", layer3D(1, 4, 4, 4, 4, 3, 3), true, Act::PRelu},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The device is started anew for each row, because the overrides change limits or the
        // vendor that the kernel text depends on.
        this->start(r.overrides);
        auto run = this->make3D(r.layer, r.bias, r.act);
        ASSERT_EQ(convolutionHandleKind<TypeParam>(run.handle), Kind::Direct3D);
        this->module->convolution(run.handle);
        this->expectMatches(this->dump(run.dst), run.expected, r.name);
        this->module->convolution(run.handle);
        this->expectMatches(this->dump(run.dst), run.expected, std::string(r.name) + " second run");
    }
}

// The direct kernel's text is put together from shared pieces: its bytes,
// and with them the SPIR-V cache key on this device, stay those of the text
// written out whole.
TYPED_TEST(VulkanConvolutionND, Convolution3DShaderTextKeepsItsCacheKey) {
    const bool single = std::is_same<TypeParam, float>::value;
    const std::vector<std::string> keys = this->addedShaderKeys([&] {
        this->module->convolution(this->make3D(layer3D(1, 1, 5, 5, 5, 4, 5), true, Act::None).handle);
    });
    // Comparing whole vectors also requires that exactly one shader was added. The two storage
    // types generate different text and so have a key each. An intended change to the text changes
    // these keys as well.
    EXPECT_EQ(keys, single ? std::vector<std::string>{"00010300_00000b87_2a9cd91da723b17a3298a0f215ac705db0e33c805485dd4ddacd034ef8ccac49"}
                           : std::vector<std::string>{"00010300_00000cbd_a0be24cd0a5247a55a729e6d98f42b1d82862eb2a67a147d04bad3ed42400ec2"});
}

TYPED_TEST(VulkanConvolutionND, Convolution3DPReluPerBatchAndChannelAndTheAmbiguousCase) {
    // Two batches of 3 channels take 6 slopes, indexed by n * 3 + o, so batch 1, channel 2 uses
    // slope 5. Six cannot be mistaken for the channel count.
    auto run = this->make3D(layer3D(2, 2, 3, 3, 3, 3, 2), true, Act::PRelu, true);
    this->module->convolution(run.handle);
    this->expectMatches(this->dump(run.dst), run.expected, "per batch and channel");
    // Batch 3 and 3 channels: a slope of 3 values could be either.
    const size_t before = this->module->liveHandles().size();
    // Caught by hand instead of with EXPECT_THROW because the message is checked too, to tell this
    // refusal from other unsupported layers.
    try {
        this->make3D(layer3D(3, 2, 3, 3, 3, 3, 2), true, Act::PRelu);
        ADD_FAILURE() << "the ambiguous slope was fused";
    } catch (const Util::Exceptions::TovraUnsupportDnnLayer& e) {
        EXPECT_NE(std::string(e.what()).find("Unsupported conv3d + activation_with_pos fusion."), std::string::npos)
            << e.what();
    }
    // The refused creation must not leave a handle registered in the module.
    EXPECT_EQ(this->module->liveHandles().size(), before);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
