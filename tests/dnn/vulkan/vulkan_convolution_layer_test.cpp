// The 2-D convolution of the module on the software device, in both storage
// types, against a double-precision convolution loop: the choice of kernel
// by geometry and device, every kernel with bias and each fused activation,
// the Winograd, two-pass and single-shader plans, and the handles'
// recording against the shared scratch memory.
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

enum class Act { None, Relu, Leaky, Clip, PReluChannel, PReluXY };

const char* actName(Act a) {
    switch (a) {
    case Act::None: return "none";
    case Act::Relu: return "relu";
    case Act::Leaky: return "leaky";
    case Act::Clip: return "clip";
    case Act::PReluChannel: return "prelu_channel";
    case Act::PReluXY: return "prelu_xy";
    }
    return "?";
}

// One layer: NCHW sizes, kernel, stride, pads (top, left, bottom, right),
// dilation and group.
struct Layer {
    unsigned n, cin, h, w, cout, kh, kw;
    unsigned stride = 1;
    unsigned pads[4] = {0, 0, 0, 0};
    unsigned dilation = 1;
    unsigned group = 1;
    unsigned strideW = 0;  // 0: as stride
    unsigned sw() const { return strideW ? strideW : stride; }
    unsigned oh() const { return (h + pads[0] + pads[2] - dilation * (kh - 1) - 1) / stride + 1; }
    unsigned ow() const { return (w + pads[1] + pads[3] - dilation * (kw - 1) - 1) / sw() + 1; }
};

Layer layer(unsigned n, unsigned cin, unsigned h, unsigned w, unsigned cout, unsigned kh, unsigned kw,
            unsigned stride = 1, unsigned pad = 0, unsigned group = 1) {
    Layer l{n, cin, h, w, cout, kh, kw};
    l.stride = stride;
    for (unsigned& p : l.pads)
        p = pad;
    l.group = group;
    return l;
}

struct Reference {
    std::vector<double> value;
    // Sum of the magnitudes of the terms of each output: the scale of its
    // rounding error.
    std::vector<double> scale;
};

// Values small enough that half-precision sums stay accurate.
std::vector<float> smallRamp(size_t n, int seed, float divisor) {
    std::vector<float> v = ramp(n, seed);
    for (float& x : v)
        x /= divisor;
    return v;
}

class Convolution {
public:
    Convolution(const Layer& l, bool bias, Act act) : l(l), hasBias(bias), act(act) {
        input = smallRamp(size_t(l.n) * l.cin * l.h * l.w, 1, 8.0f);
        weights = smallRamp(size_t(l.cout) * (l.cin / l.group) * l.kh * l.kw, 2, 16.0f);
        biases = smallRamp(l.cout, 3, 4.0f);
        if (act == Act::PReluChannel)
            slope = smallRamp(l.cout, 4, 32.0f);
        if (act == Act::PReluXY)
            slope = smallRamp(size_t(l.oh()) * l.ow(), 5, 32.0f);
        for (float& s : slope)
            s = std::fabs(s) + 0.125f;
    }

    _DnnShape dstShape() const { return shapeOf(l.ow(), l.oh(), l.cout, l.n, 4); }
    _DnnShape srcShape() const { return shapeOf(l.w, l.h, l.cin, l.n, 4); }
    _DnnShape weightShape() const { return shapeOf(l.kw, l.kh, l.cin / l.group, l.cout, 4); }
    _DnnShape slopeShape() const {
        return act == Act::PReluChannel ? shapeOf(1, 1, l.cout, 1, 4) : shapeOf(l.ow(), l.oh(), 1, 1, 4);
    }

    double activate(double v, size_t c, size_t y, size_t x) const {
        switch (act) {
        case Act::None: return v;
        case Act::Relu: return std::max(v, 0.0);
        case Act::Leaky: return v < 0 ? v * 0.25 : v;
        case Act::Clip: return std::min(std::max(v, -0.5), 0.75);
        case Act::PReluChannel: return v < 0 ? v * slope[c] : v;
        case Act::PReluXY: return v < 0 ? v * slope[y * l.ow() + x] : v;
        }
        return v;
    }

    Reference reference() const {
        const size_t oh = l.oh(), ow = l.ow(), cg = l.cin / l.group, mg = l.cout / l.group;
        Reference r;
        for (size_t n = 0; n < l.n; ++n)
            for (size_t o = 0; o < l.cout; ++o)
                for (size_t y = 0; y < oh; ++y)
                    for (size_t x = 0; x < ow; ++x) {
                        double sum = hasBias ? biases[o] : 0.0, scale = std::fabs(sum);
                        const size_t g = o / mg;
                        for (size_t c = 0; c < cg; ++c)
                            for (size_t ky = 0; ky < l.kh; ++ky)
                                for (size_t kx = 0; kx < l.kw; ++kx) {
                                    const long iy = long(y * l.stride + ky * l.dilation) - long(l.pads[0]);
                                    const long ix = long(x * l.sw() + kx * l.dilation) - long(l.pads[1]);
                                    if (iy < 0 || ix < 0 || iy >= long(l.h) || ix >= long(l.w))
                                        continue;
                                    const double a =
                                        input[((n * l.cin + g * cg + c) * l.h + size_t(iy)) * l.w + size_t(ix)];
                                    const double b = weights[((o * cg + c) * l.kh + ky) * l.kw + kx];
                                    sum += a * b;
                                    scale += std::fabs(a * b);
                                }
                        r.value.push_back(activate(sum, o, y, x));
                        r.scale.push_back(scale);
                    }
        return r;
    }

    Layer l;
    bool hasBias;
    Act act;
    std::vector<float> input, weights, biases, slope;
};

template <class T>
class VulkanConvolution : public VulkanLayerTest<T> {
protected:
    struct Made {
        MemoryRef dst, src, weight, bias;
        HandleRef handle;
        ArgsRef args;
    };

    Made make(const Convolution& c, bool packedSrc = false, bool forced = false, Kind kind = Kind::Direct) {
        Made m;
        m.dst = this->destination(c.dstShape());
        m.src = this->memoryWith(c.srcShape(), c.input);
        if (packedSrc)
            this->makePacked(m.src);
        m.weight = this->memoryWith(c.weightShape(), c.weights);
        if (c.hasBias)
            m.bias = this->memoryWith(shapeOf(c.l.cout, 1, 1, 1, 1), c.biases);
        switch (c.act) {
        case Act::None: break;
        case Act::Relu: m.args = this->module->createReluArgs(); break;
        case Act::Leaky: m.args = this->module->createLeakyReluArgs(0.25f); break;
        case Act::Clip:
            m.args = this->module->createClipArgs(this->memoryWith(shapeOf(1, 1, 1, 1, 1), {-0.5f}),
                                                  this->memoryWith(shapeOf(1, 1, 1, 1, 1), {0.75f}));
            break;
        case Act::PReluChannel:
        case Act::PReluXY: m.args = this->module->createParameterizedReluArgs(this->memoryWith(c.slopeShape(), c.slope)); break;
        }
        unsigned padsBegin[2] = {c.l.pads[0], c.l.pads[1]}, padsEnd[2] = {c.l.pads[2], c.l.pads[3]};
        unsigned strides[2] = {c.l.stride, c.l.sw()}, dilations[2] = {c.l.dilation, c.l.dilation};
        if (forced)
            m.handle = createConvolution2DHandleOfKind(*this->module, kind, m.dst, m.src, m.weight, m.bias, padsBegin,
                                                       padsEnd, strides, dilations, c.l.group, m.args);
        else
            m.handle = this->module->createConvolution2DHandle(m.dst, m.src, m.weight, m.bias, padsBegin, padsEnd,
                                                               strides, dilations, c.l.group, m.args);
        return m;
    }

    double tolerance(double scale) const {
        return std::is_same<T, float>::value ? 1e-6 + 2e-5 * scale : 4e-3 + 1e-2 * scale;
    }

    void expectMatches(const Convolution& c, const Made& m, const std::string& what) {
        const std::vector<float> got = this->dump(m.dst);
        const Reference r = c.reference();
        ASSERT_EQ(got.size(), r.value.size()) << what;
        size_t failures = 0;
        for (size_t i = 0; i < got.size() && failures < 5; ++i)
            if (!(std::fabs(got[i] - r.value[i]) <= tolerance(r.scale[i]))) {
                ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << r.value[i];
                ++failures;
            }
    }

    // Builds by the module's choice, checks the kind, runs twice.
    void check(const Convolution& c, Kind expected, const std::string& what, bool packedSrc = false) {
        Made m = make(c, packedSrc);
        ASSERT_EQ(convolutionHandleKind<T>(m.handle), expected) << what << ": " << convolutionKindName(expected);
        this->module->convolution(m.handle);
        expectMatches(c, m, what);
        this->module->convolution(m.handle);
        expectMatches(c, m, what + " (second run)");
        this->module->destroyHandle(m.handle);
    }
};

TYPED_TEST_SUITE(VulkanConvolution, StorageTypes, StorageName);

struct Route {
    const char* name;
    Layer layer;
    bool bias;
    Act act;
    bool packedSrc;
    Kind kind;
};

Layer withPads(Layer l, unsigned top, unsigned left, unsigned bottom, unsigned right) {
    l.pads[0] = top, l.pads[1] = left, l.pads[2] = bottom, l.pads[3] = right;
    return l;
}

Layer withDilation(Layer l, unsigned d) {
    l.dilation = d;
    return l;
}

Layer withStrideW(Layer l, unsigned s) {
    l.strideW = s;
    return l;
}

const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"3x3_s1", layer(1, 4, 9, 8, 6, 3, 3, 1, 1), true, Act::Relu, false, Kind::Winograd},
        {"5x5_s1_four_subfilters", layer(2, 3, 9, 9, 5, 5, 5, 1, 2), false, Act::Leaky, false, Kind::Winograd},
        {"7x3_three_subfilters", layer(1, 2, 6, 11, 4, 3, 7, 1, 1), true, Act::Clip, false, Kind::Winograd},
        {"2x2_s1", layer(1, 5, 7, 6, 3, 2, 2), true, Act::PReluChannel, false, Kind::Winograd},
        {"3x3_group2", layer(1, 8, 6, 7, 6, 3, 3, 1, 1, 2), false, Act::PReluXY, false, Kind::Winograd},
        {"3x3_group2_s2", layer(1, 8, 9, 9, 6, 3, 3, 2, 1, 2), true, Act::Relu, false, Kind::Im2col},
        {"3x3_s2_15x17", layer(1, 3, 31, 35, 4, 3, 3, 2), true, Act::None, false, Kind::Im2col},
        {"3x3_s2_16x16", layer(1, 3, 33, 33, 4, 3, 3, 2), false, Act::Relu, false, Kind::Im2colSingle},
        {"weights_0xFFFFF", layer(1, 123, 7, 7, 341, 5, 5, 2), true, Act::None, false, Kind::Im2col},
        {"weights_0x100000", layer(1, 256, 6, 6, 256, 4, 4, 2), false, Act::None, false, Kind::Im2colSingle},
        {"1x1", layer(2, 5, 5, 7, 6, 1, 1), true, Act::Clip, false, Kind::Pointwise1x1},
        {"1x1_packed_6", layer(1, 5, 5, 5, 6, 1, 1), true, Act::PReluChannel, true, Kind::Pointwise1x1Packed},
        {"1x1_packed_10", layer(2, 8, 3, 5, 10, 1, 1), true, Act::Relu, true, Kind::Pointwise1x1Packed},
        {"1x1_group2_packed", layer(1, 8, 4, 3, 8, 1, 1, 1, 0, 2), true, Act::None, true, Kind::Pointwise1x1},
        {"1x1_right_pad", withPads(layer(1, 4, 5, 5, 4, 1, 1), 0, 0, 0, 1), true, Act::None, false, Kind::Im2col},
        {"1x1_s2", layer(1, 4, 6, 6, 4, 1, 1, 2), false, Act::Leaky, false, Kind::Im2col},
        {"1x1_depthwise", layer(1, 6, 4, 5, 6, 1, 1, 1, 0, 6), true, Act::None, false, Kind::Pointwise1x1},
        {"depthwise_3x3_32_batch2", layer(2, 32, 6, 7, 32, 3, 3, 1, 1, 32), true, Act::PReluXY, false, Kind::Direct},
        {"multiplier_2", layer(1, 4, 6, 6, 8, 3, 3, 1, 1, 4), true, Act::None, false, Kind::Im2col},
        {"one_input_channel_K9", layer(1, 1, 8, 9, 3, 3, 3, 1, 1), false, Act::Relu, false, Kind::Im2col},
        {"7x7_output_10_channels", withDilation(layer(1, 6, 11, 11, 10, 3, 3), 2), false, Act::None, false,
         Kind::Im2col},
        {"stride2_end_pad_7_wide", withStrideW(withPads(layer(1, 5, 5, 14, 5, 3, 3, 2), 1, 0, 1, 1), 2), true,
         Act::None, false, Kind::Im2col},
    };
    return table;
}

TYPED_TEST(VulkanConvolution, TakesTheKernelOfItsGeometryAndComputesTheLayer) {
    for (const Route& r : routes()) {
        SCOPED_TRACE(r.name);
        this->check(Convolution(r.layer, r.bias, r.act), r.kind, r.name, r.packedSrc);
    }
}

// Every kernel with each fused activation, every other one with bias.
TYPED_TEST(VulkanConvolution, EveryKernelAppliesBiasAndEveryFusedActivation) {
    const struct {
        Kind kind;
        Layer layer;
        bool packed;
    } kernels[] = {
        {Kind::Winograd, layer(1, 4, 5, 7, 5, 3, 3, 1, 1), false},
        {Kind::Im2col, layer(1, 3, 7, 9, 5, 3, 3, 2, 1), false},
        {Kind::Im2colSingle, layer(2, 3, 7, 9, 5, 3, 3, 2, 1), false},
        {Kind::Pointwise1x1, layer(1, 6, 3, 5, 5, 1, 1), false},
        {Kind::Pointwise1x1Packed, layer(1, 6, 3, 5, 5, 1, 1), true},
        {Kind::Direct, layer(2, 5, 5, 6, 5, 3, 3, 1, 1, 5), false},
    };
    const Act acts[] = {Act::None, Act::Relu, Act::Leaky, Act::Clip, Act::PReluChannel, Act::PReluXY};
    for (const auto& k : kernels)
        for (size_t a = 0; a < 6; ++a) {
            const bool bias = a % 2 == 1;
            {
                const std::string what = std::string(convolutionKindName(k.kind)) + " " + actName(acts[a]) +
                                         (bias ? " bias" : "");
                SCOPED_TRACE(what);
                const Convolution c(k.layer, bias, acts[a]);
                auto m = this->make(c, k.packed, true, k.kind);
                this->module->convolution(m.handle);
                this->expectMatches(c, m, what);
                this->module->destroyHandle(m.handle);
            }
}

TYPED_TEST(VulkanConvolution, NvidiaTakesTheSingleShaderForEveryIm2colLayer) {
    this->start("vendorID=0x10DE");
    for (const Route& r : routes()) {
        if (r.kind != Kind::Im2col)
            continue;
        SCOPED_TRACE(r.name);
        this->check(Convolution(r.layer, r.bias, r.act), Kind::Im2colSingle, r.name, r.packedSrc);
    }
}

TYPED_TEST(VulkanConvolution, VendorBranchesNotBuiltHereAreRefused) {
    const struct {
        const char* overrides;
        Layer layer;
    } cases[] = {
        {"vendorID=0x13B5,deviceID=0x1000", layer(1, 8, 6, 6, 8, 3, 3, 1, 1, 8)},
        {"vendorID=0x5143,deviceID=0x5000000", layer(1, 8, 6, 6, 8, 3, 3, 1, 1, 8)},
        {"vendorID=0x5143,deviceID=0x5000000", layer(1, 8, 6, 6, 8, 1, 1)},
        {"vendorID=0x5143,deviceID=0x6000000", layer(1, 256, 64, 64, 256, 1, 1)},
        {"vendorID=0x5143,deviceID=0x6000000", layer(1, 8, 6, 6, 8, 3, 3, 1, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overrides);
        this->start(c.overrides);
        const Convolution conv(c.layer, true, Act::None);
        EXPECT_THROW(this->make(conv), Util::Exceptions::TovraUnsupportDnnLayer);
        EXPECT_TRUE(this->module->liveHandles().empty());
    }
}

TEST(ConvolutionChoice, FollowsGeometryAndDevice) {
    ConvolutionDevice generic, nvidia, armOld, armNew, qcOld, qcNew;
    nvidia.vendorID = VENDOR_ID_NVIDIA;
    armOld.vendorID = armNew.vendorID = VENDOR_ID_ARM;
    armOld.deviceID = 0x8FFFFFFF;
    armNew.deviceID = 0x90000000;
    qcOld.vendorID = qcNew.vendorID = VENDOR_ID_QUALCOMM;
    qcOld.deviceID = 0x5FFFFFF;
    qcNew.deviceID = 0x6000000;
    const auto geometry = [](const Layer& l) {
        Convolution2DGeometry g;
        g.dst = shapeOf(l.ow(), l.oh(), l.cout, l.n, 4);
        g.src = shapeOf(l.w, l.h, l.cin, l.n, 4);
        g.weight = shapeOf(l.kw, l.kh, l.cin / l.group, l.cout, 4);
        for (int i = 0; i < 2; ++i) {
            g.padsBegin[i] = l.pads[i];
            g.padsEnd[i] = l.pads[2 + i];
            g.strides[i] = i == 0 ? l.stride : l.sw();
            g.dilations[i] = l.dilation;
        }
        g.group = l.group;
        return g;
    };
    const Layer depthwise = layer(1, 16, 8, 8, 16, 3, 3, 1, 1, 16);
    EXPECT_EQ(chooseConvolution2D(geometry(depthwise), armOld, false), Kind::DepthwisePacked);
    EXPECT_EQ(chooseConvolution2D(geometry(depthwise), armNew, false), Kind::Direct);
    EXPECT_EQ(chooseConvolution2D(geometry(depthwise), qcOld, false), Kind::DepthwisePacked);
    EXPECT_EQ(chooseConvolution2D(geometry(depthwise), qcNew, false), Kind::Direct);
    EXPECT_EQ(chooseConvolution2D(geometry(depthwise), nvidia, false), Kind::Direct);
    // 1x3 never takes Winograd.
    EXPECT_EQ(chooseConvolution2D(geometry(layer(1, 4, 8, 8, 4, 1, 3, 1, 0)), generic, false), Kind::Im2col);
    // 15x17 = 255 positions: two-pass except on NVIDIA.
    const Layer s2 = layer(1, 3, 31, 35, 4, 3, 3, 2);
    EXPECT_EQ(chooseConvolution2D(geometry(s2), generic, false), Kind::Im2col);
    EXPECT_EQ(chooseConvolution2D(geometry(s2), nvidia, false), Kind::Im2colSingle);
    // Adreno GEMM from E = 2^26 on new Qualcomm devices.
    Layer pw = layer(1, 512, 64, 32, 32, 1, 1);  // E = 2 * 64 * 32 * 32 * 512 = 2^26
    EXPECT_EQ(chooseConvolution2D(geometry(pw), qcNew, false), Kind::AdrenoGemm);
    EXPECT_EQ(chooseConvolution2D(geometry(pw), qcOld, false), Kind::Pointwise1x1Adreno);
    pw.cin = 511;
    EXPECT_EQ(chooseConvolution2D(geometry(pw), qcNew, false), Kind::Pointwise1x1Adreno);
    EXPECT_EQ(chooseConvolution2D(geometry(pw), qcNew, true), Kind::Pointwise1x1Packed);
    // A 1x1 depthwise layer on an old Qualcomm device is pointwise.
    EXPECT_EQ(chooseConvolution2D(geometry(layer(1, 8, 4, 4, 8, 1, 1, 1, 0, 8)), qcOld, false),
              Kind::Pointwise1x1Adreno);
}

TEST(ConvolutionPointwiseWorkGroup, FollowsVendorAndSubgroup) {
    ConvolutionDevice d;
    d.maxComputeWorkGroupSize[0] = 512;
    d.maxComputeWorkGroupInvocations = 512;
    d.subgroupSize = 16;
    d.vendorID = VENDOR_ID_ARM;
    EXPECT_EQ(pointwiseWorkGroupSize(d), 32u);
    d.vendorID = 0x1002;
    EXPECT_EQ(pointwiseWorkGroupSize(d), 16u);
    d.subgroupSize = 0;
    EXPECT_EQ(pointwiseWorkGroupSize(d), 256u);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
