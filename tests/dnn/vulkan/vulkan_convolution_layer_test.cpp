// The 2-D convolution of the module on the software device, in both storage
// types, against a double-precision convolution loop: the choice of kernel
// by geometry and device, every kernel with bias and each fused activation,
// the Winograd, two-pass and single-shader plans, and the handles'
// recording against the shared scratch memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/vulkan_adreno_gemm.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Kind = ConvolutionKind;

// PReluChannel has one slope per output channel, PReluXY one per output position, shared by the
// channels and the batch. Sigmoid is kept out of the sweep over the kernels and is used by the
// packed depthwise test, where it turns a zero lane into 1/2.
enum class Act { None, Relu, Leaky, Clip, PReluChannel, PReluXY, Sigmoid };

const char* actName(Act a) {
    switch (a) {
    case Act::None: return "none";
    case Act::Relu: return "relu";
    case Act::Leaky: return "leaky";
    case Act::Clip: return "clip";
    case Act::PReluChannel: return "prelu_channel";
    case Act::PReluXY: return "prelu_xy";
    case Act::Sigmoid: return "sigmoid";
    }
    // Reached only by a value that is no enumerator; it keeps the function from ending without a
    // return.
    return "?";
}

// One layer: NCHW sizes, kernel, stride, pads (top, left, bottom, right),
// dilation and group.
struct Layer {
    // cin and cout count the channels of all groups together; a filter reads cin / group of them.
    unsigned n, cin, h, w, cout, kh, kw;
    unsigned stride = 1;
    unsigned pads[4] = {0, 0, 0, 0};
    unsigned dilation = 1;
    unsigned group = 1;
    unsigned strideW = 0;  // 0: as stride
    // Lets a layer have different strides along height and width while most layers set one number.
    unsigned sw() const { return strideW ? strideW : stride; }
    // The usual output size with rounding down: height 31, kernel 3, stride 2 and no padding give
    // (31 - 2 - 1) / 2 + 1 = 15. The arithmetic is unsigned, so the dilated kernel must fit into
    // the padded input or the result wraps to a huge size.
    unsigned oh() const { return (h + pads[0] + pads[2] - dilation * (kh - 1) - 1) / stride + 1; }
    unsigned ow() const { return (w + pads[1] + pads[3] - dilation * (kw - 1) - 1) / sw() + 1; }
};

// One pad value serves the four sides and one stride both axes; the with... helpers below change a
// finished layer for the uneven cases.
Layer layer(unsigned n, unsigned cin, unsigned h, unsigned w, unsigned cout, unsigned kh, unsigned kw,
            unsigned stride = 1, unsigned pad = 0, unsigned group = 1) {
    // Positional initialisation, so the order of the first seven members of Layer must stay as it
    // is.
    Layer l{n, cin, h, w, cout, kh, kw};
    l.stride = stride;
    for (unsigned& p : l.pads)
        p = pad;
    l.group = group;
    return l;
}

// What the device results are held against, one entry per output element in the order of the
// destination tensor, computed in double precision.
struct Reference {
    std::vector<double> value;
    // Sum of the magnitudes of the terms of each output: the scale of its
    // rounding error.
    std::vector<double> scale;
};

// Values small enough that half-precision sums stay accurate.
std::vector<float> smallRamp(size_t n, int seed, float divisor) {
    // The divisor only scales the ramp, and differing seeds give the input, weights, bias and
    // slopes different contents, so that a kernel reading the wrong tensor does not get the right
    // answer.
    std::vector<float> v = ramp(n, seed);
    for (float& x : v)
        x /= divisor;
    return v;
}

// A layer together with its tensor contents and the expected result. It knows nothing of the
// device; make() in the fixture turns it into tensors and a handle, and expectMatches() compares
// the outcome with reference().
class Convolution {
public:
    // The bias values are filled in even when hasBias is false; make() and reference() both look
    // at the flag, so they have to agree on it. The slopes exist for the two PRelu forms only and
    // are empty otherwise.
    Convolution(const Layer& l, bool bias, Act act) : l(l), hasBias(bias), act(act) {
        input = smallRamp(size_t(l.n) * l.cin * l.h * l.w, 1, 8.0f);
        weights = smallRamp(size_t(l.cout) * (l.cin / l.group) * l.kh * l.kw, 2, 16.0f);
        biases = smallRamp(l.cout, 3, 4.0f);
        if (act == Act::PReluChannel)
            slope = smallRamp(l.cout, 4, 32.0f);
        if (act == Act::PReluXY)
            slope = smallRamp(size_t(l.oh()) * l.ow(), 5, 32.0f);
        // Slopes end up at 0.125 or more, so a negative sum stays negative after the activation
        // and a slope that is skipped or replaced by zero shows in the result.
        for (float& s : slope)
            s = std::fabs(s) + 0.125f;
    }

    // Shapes are given innermost first: width, height, channels, batch, then the rank. The data
    // vectors run in the same order, with the width fastest.
    _DnnShape dstShape() const { return shapeOf(l.ow(), l.oh(), l.cout, l.n, 4); }
    _DnnShape srcShape() const { return shapeOf(l.w, l.h, l.cin, l.n, 4); }
    // The third size is the channels of one group, the fourth the total output channels, so the
    // number of groups is not visible in the weight shape and is passed on separately.
    _DnnShape weightShape() const { return shapeOf(l.kw, l.kh, l.cin / l.group, l.cout, 4); }
    // Sizes of 1 mark the axes a slope is shared along. Meant for the two PRelu activations; any
    // other one would get the position shape while slope is empty.
    _DnnShape slopeShape() const {
        return act == Act::PReluChannel ? shapeOf(1, 1, l.cout, 1, 4) : shapeOf(l.ow(), l.oh(), 1, 1, 4);
    }

    // c is the output channel over all groups, y and x the output position. The numbers 0.25, -0.5
    // and 0.75 are those make() hands to the module and must be changed in both places.
    double activate(double v, size_t c, size_t y, size_t x) const {
        switch (act) {
        case Act::None: return v;
        case Act::Relu: return std::max(v, 0.0);
        case Act::Leaky: return v < 0 ? v * 0.25 : v;
        case Act::Clip: return std::min(std::max(v, -0.5), 0.75);
        case Act::PReluChannel: return v < 0 ? v * slope[c] : v;
        case Act::PReluXY: return v < 0 ? v * slope[y * l.ow() + x] : v;
        case Act::Sigmoid: return 1.0 / (1.0 + std::exp(-v));
        }
        return v;
    }

    // A direct loop over the definition of the convolution. Results are appended in the order
    // batch, channel, row, column, which is the order in which dump() returns the destination, so
    // element i of one belongs to element i of the other.
    Reference reference() const {
        const size_t oh = l.oh(), ow = l.ow(), cg = l.cin / l.group, mg = l.cout / l.group;
        Reference r;
        for (size_t n = 0; n < l.n; ++n)
            for (size_t o = 0; o < l.cout; ++o)
                for (size_t y = 0; y < oh; ++y)
                    for (size_t x = 0; x < ow; ++x) {
                        // The bias is a term like the others and so enters the scale with its
                        // magnitude.
                        double sum = hasBias ? biases[o] : 0.0, scale = std::fabs(sum);
                        // Output channels are split evenly among the groups. With 8 inputs, 6
                        // outputs and 2 groups, mg is 3 and output 4 belongs to group 1, which
                        // reads inputs 4 to 7.
                        const size_t g = o / mg;
                        for (size_t c = 0; c < cg; ++c)
                            for (size_t ky = 0; ky < l.kh; ++ky)
                                for (size_t kx = 0; kx < l.kw; ++kx) {
                                    // Converted to signed before the padding is taken off: row 0
                                    // with a top padding of 1 is -1, which in size_t would be a
                                    // huge index.
                                    const long iy = long(y * l.stride + ky * l.dilation) - long(l.pads[0]);
                                    const long ix = long(x * l.sw() + kx * l.dilation) - long(l.pads[1]);
                                    // Positions in the padding count as zero, so they are left out
                                    // of both the sum and the scale.
                                    if (iy < 0 || ix < 0 || iy >= long(l.h) || ix >= long(l.w))
                                        continue;
                                    // The channel index starts at the group's first input, g * cg;
                                    // the weights below need no such shift, as they hold just the
                                    // cg channels of their own group.
                                    const double a =
                                        input[((n * l.cin + g * cg + c) * l.h + size_t(iy)) * l.w + size_t(ix)];
                                    const double b = weights[((o * cg + c) * l.kh + ky) * l.kw + kx];
                                    sum += a * b;
                                    // Magnitudes are added without their signs: terms of 5 and -5
                                    // give a sum of 0 and a scale of 10, and the rounding error
                                    // follows the 10.
                                    scale += std::fabs(a * b);
                                }
                        r.value.push_back(activate(sum, o, y, x));
                        // The scale describes the sum before the activation, even where the
                        // activation makes the value much smaller.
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
    // The references of one built layer. The handle is a weak reference, so a test has to lock it
    // to look inside, and it expires once the handle is destroyed.
    struct Made {
        MemoryRef dst, src, weight, bias;
        HandleRef handle;
        ArgsRef args;
    };

    // Builds the tensors and the handle but runs nothing. Without forced the module chooses the
    // kernel and kind is ignored; with forced the given kind is built, even for a layer the choice
    // would send elsewhere, and an unsuitable one throws.
    Made make(const Convolution& c, bool packedSrc = false, bool forced = false, Kind kind = Kind::Direct) {
        Made m;
        m.dst = this->destination(c.dstShape());
        m.src = this->memoryWith(c.srcShape(), c.input);
        // Done before the handle is built, because the choice of kernel looks at whether the
        // source is packed.
        if (packedSrc)
            this->makePacked(m.src);
        m.weight = this->memoryWith(c.weightShape(), c.weights);
        // Without a bias the reference stays empty, which is how the module is told that there is
        // none.
        if (c.hasBias)
            m.bias = this->memoryWith(shapeOf(c.l.cout, 1, 1, 1, 1), c.biases);
        switch (c.act) {
        case Act::None: break;
        case Act::Relu: m.args = this->module->createReluArgs(); break;
        case Act::Sigmoid: m.args = this->module->createSigmoidArgs(); break;
        case Act::Leaky: m.args = this->module->createLeakyReluArgs(0.25f); break;
        case Act::Clip:
            // The two bounds are passed as tensors of one element, not as numbers.
            m.args = this->module->createClipArgs(this->memoryWith(shapeOf(1, 1, 1, 1, 1), {-0.5f}),
                                                  this->memoryWith(shapeOf(1, 1, 1, 1, 1), {0.75f}));
            break;
        case Act::PReluChannel:
        case Act::PReluXY: m.args = this->module->createParameterizedReluArgs(this->memoryWith(c.slopeShape(), c.slope)); break;
        }
        // Index 0 is the height and index 1 the width: pads[0] and pads[1] are top and left,
        // pads[2] and pads[3] bottom and right.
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

    // A small absolute part plus a part that grows with the scale of the sum. For a scale of 10 a
    // float may be off by 2.01e-4 and a half by 0.104.
    double tolerance(double scale) const {
        return std::is_same<T, float>::value ? 1e-6 + 2e-5 * scale : 4e-3 + 1e-2 * scale;
    }

    // Reads the destination back and compares it element by element. The reference is computed
    // anew on every call, so large layers make this slow.
    void expectMatches(const Convolution& c, const Made& m, const std::string& what) {
        const std::vector<float> got = this->dump(m.dst);
        const Reference r = c.reference();
        // A wrong element count ends the helper here, so the loop below cannot index past the end
        // of the reference; the calling test goes on.
        ASSERT_EQ(got.size(), r.value.size()) << what;
        size_t failures = 0;
        // Stops after five bad elements, which keeps a kernel that is wrong throughout from
        // flooding the output.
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
        // The second run meets a handle that is already set up, so it shows whether replaying it
        // gives the layer again, with the old results still in the destination.
        this->module->convolution(m.handle);
        expectMatches(c, m, what + " (second run)");
        this->module->destroyHandle(m.handle);
    }
};

TYPED_TEST_SUITE(VulkanConvolution, StorageTypes, StorageName);

// One row of the choice table: a layer with its activation and source form, and the kernel that
// the module is expected to take for it.
struct Route {
    const char* name;
    Layer layer;
    bool bias;
    Act act;
    bool packedSrc;
    Kind kind;
};

// Top, left, bottom, right, the order of Layer::pads; taking the layer by value leaves the
// caller's copy unchanged.
Layer withPads(Layer l, unsigned top, unsigned left, unsigned bottom, unsigned right) {
    l.pads[0] = top, l.pads[1] = left, l.pads[2] = bottom, l.pads[3] = right;
    return l;
}

Layer withDilation(Layer l, unsigned d) {
    l.dilation = d;
    return l;
}

// Sets the stride along the width only; the height keeps Layer::stride.
Layer withStrideW(Layer l, unsigned s) {
    l.strideW = s;
    return l;
}

const std::vector<Route>& routes() {
    // Several rows stand in pairs around a limit. Stride 2 on 31x35 gives 15 * 17 = 255 positions
    // and two passes, on 33x33 16 * 16 = 256 and the single shader. 123 * 341 * 25 = 0xFFFFF
    // weights still take two passes, 256 * 256 * 16 = 0x100000 the single shader, although both
    // layers have just four output positions.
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
        // Runs on the device without overrides, so the kinds in the table are those of its own
        // vendor.
        this->check(Convolution(r.layer, r.bias, r.act), r.kind, r.name, r.packedSrc);
    }
}

// Every kernel with each fused activation, every other one with bias.
TYPED_TEST(VulkanConvolution, EveryKernelAppliesBiasAndEveryFusedActivation) {
    // The kinds are forced, so one small layer per kernel is enough, and kernels that belong to
    // other vendors run on this device as well.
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
        {Kind::Pointwise1x1Adreno, layer(2, 6, 3, 5, 5, 1, 1), false},
        {Kind::Direct, layer(2, 5, 5, 6, 5, 3, 3, 1, 1, 5), false},
        {Kind::DepthwisePacked, layer(2, 6, 5, 6, 6, 3, 3, 1, 1, 6), false},
    };
    const Act acts[] = {Act::None, Act::Relu, Act::Leaky, Act::Clip, Act::PReluChannel, Act::PReluXY};
    for (const auto& k : kernels)
        for (size_t a = 0; a < 6; ++a) {
            // The odd entries of acts get the bias: Relu, Clip and PReluXY have one, None, Leaky
            // and PReluChannel do not.
            const bool bias = a % 2 == 1;
            const std::string what =
                std::string(convolutionKindName(k.kind)) + " " + actName(acts[a]) + (bias ? " bias" : "");
            SCOPED_TRACE(what);
            const Convolution c(k.layer, bias, acts[a]);
            auto m = this->make(c, k.packed, true, k.kind);
            this->module->convolution(m.handle);
            this->expectMatches(c, m, what);
            this->module->destroyHandle(m.handle);
        }
}

TYPED_TEST(VulkanConvolution, NvidiaTakesTheSingleShaderForEveryIm2colLayer) {
    // The overrides are read when the module is set up, so start() has to come before any tensor
    // or handle is made.
    this->start("vendorID=0x10DE");
    for (const Route& r : routes()) {
        // Keeps the rows that take the two passes on the generic device; the others say nothing
        // about this rule.
        if (r.kind != Kind::Im2col)
            continue;
        SCOPED_TRACE(r.name);
        this->check(Convolution(r.layer, r.bias, r.act), Kind::Im2colSingle, r.name, r.packedSrc);
    }
}

template <class T>
std::shared_ptr<WinogradHandle<T>> winogradOf(const HandleRef& handle) {
    // Null when the handle has been destroyed or is of another kind. The returned pointer keeps
    // the handle alive for as long as a test holds it.
    return std::dynamic_pointer_cast<WinogradHandle<T>>(handle.lock());
}

template <class T>
std::shared_ptr<IM2COLHandle<T>> im2colOf(const HandleRef& handle) {
    // The same for the two-pass kernel, whose plan and passes the tests below read.
    return std::dynamic_pointer_cast<IM2COLHandle<T>>(handle.lock());
}

TYPED_TEST(VulkanConvolution, WinogradChunksCarryAShorterLastChunk) {
    // 6x14 outputs: 21 tiles, 24 padded; 12 tiles per chunk in 3072 bytes
    // (float).
    this->start(std::is_same<TypeParam, float>::value ? "maxStorageBufferRange=3072" : "maxStorageBufferRange=1536");
    // A tile covers 2x2 outputs, so 6x14 gives 3 * 7 = 21 tiles. Four channels of 16 transformed
    // values take 256 bytes per tile as float, hence 12 tiles in 3072 bytes; the half type needs
    // 128 and is given 1536, so both types get the same plan.
    const Convolution c(layer(1, 4, 6, 14, 4, 3, 3, 1, 1), true, Act::PReluXY);
    auto m = this->make(c);
    this->module->convolution(m.handle);
    this->expectMatches(c, m, "chunked");
    const auto w = winogradOf<TypeParam>(m.handle);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->plan.chunks.size(), 2u);
    // The last chunk begins after the 12 tiles of the first. It is dispatched with 12 padded tiles
    // but holds 21 - 12 = 9 real ones, and the output pass must not write the other three.
    EXPECT_EQ(w->plan.chunks[1].offset, 12u);
    EXPECT_EQ(w->plan.chunks[1].paddedTiles, 12u);
    EXPECT_EQ(w->plan.chunks[1].tiles, 9u);
}

TYPED_TEST(VulkanConvolution, WinogradSplitsCommandBuffersAfterEachProductOnQualcomm) {
    // channelBlock 8: M = 8, 512 bytes of products per tile, 12 tiles per chunk.
    this->start(std::string("vendorID=0x5143,deviceID=0x5000000,maxStorageBufferRange=") +
                (std::is_same<TypeParam, float>::value ? "6144" : "3072"));
    const Convolution c(layer(1, 4, 6, 14, 4, 5, 5, 1, 2), false, Act::Relu);
    auto m = this->make(c);
    this->module->convolution(m.handle);
    this->expectMatches(c, m, "qualcomm 5x5");
    const auto w = winogradOf<TypeParam>(m.handle);
    ASSERT_TRUE(w);
    // The older device id makes blocks of 8 channels, so 4 outputs are padded to M = 8, which
    // doubles the bytes of a tile's product against the generic plan.
    EXPECT_EQ(w->plan.channelBlock, 8u);
    EXPECT_EQ(w->plan.chunks.size(), 2u);
    EXPECT_EQ(w->weightCommandBuffers.size(), 1u);
    // A 5x5 kernel has four sub-filters, so each chunk has four products with a split between
    // them, three per chunk. Two chunks give 2 * 3 + 1 = 7 command buffers, since the end of the
    // first chunk shares one with the start of the second.
    EXPECT_EQ(w->commandBuffers.size(), 7u);
}

// The Adreno Winograd path (M-major weights through shared-memory
// transposes, the product through the Adreno GEMM) against the generic
// path's results and the double loop.
TYPED_TEST(VulkanConvolution, AdrenoWinogradMatchesTheGenericPath) {
    // Chooses the storage range for the two-chunk case: 3072 bytes for float and half of that for
    // the half type hold the same 12 tiles.
    const bool single = std::is_same<TypeParam, float>::value;
    const std::string adreno = "vendorID=0x5143,deviceID=0x6000000";
    const struct {
        const char* name;
        std::string overrides;
        Layer layer;
        Act act;
        // weightGroupSize is the side of the square tile used to transpose the weights, gemmX and
        // gemmY the two sides of the product's work group.
        uint32_t weightGroupSize, gemmX, gemmY;
        size_t chunks, commandBuffers;
    } cases[] = {
        // 18 outputs: M = 20; 6 inputs: K = 8. The device's 1024 invocations
        // and 32 KiB of shared memory give s = 32, 512 invocations s = 16
        // (edge blocks m = 16..19 and k = 0..7).
        {"18_outputs_s32", adreno, layer(1, 6, 7, 9, 18, 3, 3, 1, 1), Act::Relu, 32, 8, 1, 1, 1},
        {"18_outputs_s16", adreno + ",maxComputeWorkGroupInvocations=512", layer(2, 6, 5, 5, 18, 3, 3, 1, 1),
         Act::PReluChannel, 16, 8, 1, 1, 1},
        // Four sub-filters: one product per command buffer, three splits.
        {"5x5_group2", adreno, layer(1, 8, 9, 8, 6, 5, 5, 1, 2, 2), Act::Leaky, 32, 8, 1, 1, 4},
        // Two chunks of 12 tiles (21 tiles): seven command buffers.
        {"5x5_two_chunks", adreno + (single ? ",maxStorageBufferRange=3072" : ",maxStorageBufferRange=1536"),
         layer(1, 4, 6, 14, 4, 5, 5, 1, 2), Act::PReluXY, 32, 8, 1, 2, 7},
        // M = 12: the second block of 8 rows is partial; a 2x2 kernel has
        // zero taps in row and column 2.
        {"2x2_12_outputs", adreno, layer(1, 5, 7, 6, 12, 2, 2), Act::None, 32, 8, 1, 1, 1},
        // An Adreno's subgroup of 64: the product's work group of 8 x 8.
        {"subgroup_64", adreno + ",subgroupSize=64,subgroupOperations=0", layer(1, 6, 7, 9, 18, 3, 3, 1, 1),
         Act::Relu, 32, 8, 8, 1, 1},
        // One work group per axis: the weight template loops over 2 x 2
        // blocks of 16 (M = K = 20) and 2 groups, the product over 32 planes.
        {"one_group_per_axis",
         adreno + ",maxComputeWorkGroupInvocations=512,maxComputeWorkGroupCount=1,maxComputeWorkGroupCountY=1,"
                  "maxComputeWorkGroupCountZ=1",
         layer(1, 40, 6, 6, 36, 3, 3, 1, 1, 2), Act::Clip, 16, 8, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Convolution conv(c.layer, true, c.act);
        // Started without overrides, so that this handle takes the generic path on the same layer
        // and data.
        this->start();
        auto generic = this->make(conv);
        ASSERT_EQ(convolutionHandleKind<TypeParam>(generic.handle), Kind::Winograd);
        this->module->convolution(generic.handle);
        // Copied out before the device is started again with the Adreno overrides below.
        const std::vector<float> expected = this->dump(generic.dst);

        this->start(c.overrides);
        auto m = this->make(conv);
        ASSERT_EQ(convolutionHandleKind<TypeParam>(m.handle), Kind::Winograd);
        for (int run = 0; run < 2; ++run) {
            this->module->convolution(m.handle);
            this->expectMatches(conv, m, std::string(c.name) + (run ? " (second run)" : ""));
        }
        const std::vector<float> got = this->dump(m.dst);
        const Reference r = conv.reference();
        ASSERT_EQ(got.size(), expected.size());
        // Each path may be one tolerance away from the reference, in opposite directions, so the
        // two may differ by twice that.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_LE(std::fabs(got[i] - expected[i]), 2 * this->tolerance(r.scale[i])) << "element " << i;
        const auto w = winogradOf<TypeParam>(m.handle);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->plan.adrenoPath);
        EXPECT_EQ(w->plan.weightGroupSize, c.weightGroupSize);
        EXPECT_EQ(w->plan.gemmGroupSizeX, c.gemmX);
        EXPECT_EQ(w->plan.gemmGroupSizeY, c.gemmY);
        EXPECT_EQ(w->plan.chunks.size(), c.chunks);
        EXPECT_EQ(w->weightCommandBuffers.size(), 1u);
        EXPECT_EQ(w->commandBuffers.size(), c.commandBuffers);
        // Both runs used the commands of the first one: the scratch memory did not grow between
        // them, so nothing was recorded again.
        EXPECT_EQ(convolutionRecordings<TypeParam>(m.handle), 1u);
    }
}

// The compiled shaders of each kernel family are kept on disk by their text:
// the same layer again reads them, a layer one output column wider (other
// sizes in the texts) compiles its own.
TYPED_TEST(VulkanConvolution, CompiledShadersAreCachedByTheirText) {
    const struct {
        const char* name;
        const char* overrides;
        // The wider layer has to take the same kernel with one output column more. At stride 2
        // that needs two more input columns: 33 gives 16 columns, 35 gives 17.
        Layer layer, wider;
        Act act;
        bool packedSrc;
    } cases[] = {
        {"winograd_5x5", "", layer(1, 4, 6, 7, 5, 5, 5, 1, 2), layer(1, 4, 6, 8, 5, 5, 5, 1, 2), Act::PReluChannel,
         false},
        {"direct_depthwise", "", layer(2, 5, 5, 6, 5, 3, 3, 1, 1, 5), layer(2, 5, 5, 7, 5, 3, 3, 1, 1, 5), Act::Relu,
         false},
        {"1x1_packed", "", layer(1, 6, 3, 5, 5, 1, 1), layer(1, 6, 3, 6, 5, 1, 1), Act::PReluChannel, true},
        {"two_pass_im2col", "", layer(1, 3, 7, 9, 5, 3, 3, 2, 1), layer(1, 3, 7, 11, 5, 3, 3, 2, 1), Act::Clip, false},
        {"1x1_adreno", "vendorID=0x5143,deviceID=0x5000000", layer(1, 6, 3, 5, 5, 1, 1), layer(1, 6, 3, 6, 5, 1, 1),
         Act::Relu, false},
        {"single_shader_im2col", "", layer(1, 3, 33, 33, 4, 3, 3, 2), layer(1, 3, 33, 35, 4, 3, 3, 2), Act::PReluXY,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Convolution conv(c.layer, true, c.act), wider(c.wider, true, c.act);
        // Both lambdas build a new handle when they are called, so the shaders are asked for again
        // and have to come from the disk or be compiled; a handle made beforehand would already
        // hold them.
        this->expectDiskCacheFollowsTheText(
            [&] { this->module->convolution(this->make(conv, c.packedSrc).handle); },
            [&] { this->module->convolution(this->make(wider, c.packedSrc).handle); }, c.overrides);
    }
}

TYPED_TEST(VulkanConvolution, TwoPassPassesBeyondThirtyTwoBeginASecondCommandBuffer) {
    // 36 column bytes per position (float) in 144: passes of 4 positions.
    this->start(std::is_same<TypeParam, float>::value ? "maxStorageBufferRange=144" : "maxStorageBufferRange=72");
    this->module->setSequentialMode(true);
    // One input channel and 9 taps take 9 * 4 = 36 bytes per position. 17x17 without padding gives
    // 15 * 15 = 225 positions, which at 4 per pass are 57 passes, the last one with a single
    // position.
    const Convolution c(layer(1, 1, 17, 17, 3, 3, 3), true, Act::PReluXY);
    auto m = this->make(c);
    ASSERT_EQ(convolutionHandleKind<TypeParam>(m.handle), Kind::Im2col);
    this->module->convolution(m.handle);
    this->expectMatches(c, m, "57 passes");
    const auto h = im2colOf<TypeParam>(m.handle);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->plan.positionsPerPass, 4u);
    EXPECT_EQ(h->passes.size(), 57u);
    EXPECT_EQ(h->submitted().size(), 2u);
    // Passes 0 to 31 fill the first command buffer, so pass 32 is the first in the second one.
    EXPECT_EQ(h->passes[32]->commandBuffer, h->submitted()[1]);
}

TYPED_TEST(VulkanConvolution, TwoPassWorkedExampleRunsInTwoPasses) {
    // In half precision a position takes 32 * 512 * 9 * 2 = 294912 bytes and the 255 positions fit
    // into one pass, so there would be no second pass to check.
    if (!std::is_same<TypeParam, float>::value)
        GTEST_SKIP() << "the float plan is the one of two passes";
    // Batch 32, 512 channels, 3x3 stride 2, 64 outputs of 15x17.
    const Convolution c(layer(32, 512, 31, 35, 64, 3, 3, 2), true, Act::None);
    auto m = this->make(c);
    ASSERT_EQ(convolutionHandleKind<TypeParam>(m.handle), Kind::Im2col);
    this->module->convolution(m.handle);
    const auto h = im2colOf<TypeParam>(m.handle);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->plan.passes.size(), 2u);
    // The two passes together cover the 15 * 17 = 255 positions: 216 + 39.
    EXPECT_EQ(h->plan.passes[0].positions, 216u);
    EXPECT_EQ(h->plan.passes[1].positions, 39u);
    // A sample of the outputs against the reference.
    const std::vector<float> got = this->dump(m.dst);
    const size_t oh = 15, ow = 17;
    size_t failures = 0;
    // Checks about 5400 of the 522240 outputs, as each one sums 4608 products. 97 has no factor in
    // common with 17, 15 or 64, so the sample does not stay on the same columns, rows or channels.
    for (size_t i = 0; i < got.size() && failures < 5; i += 97) {
        // Splits the element index into its position, with the width fastest: 17 columns, 15 rows,
        // 64 channels, then the batch.
        const size_t x = i % ow, y = i / ow % oh, o = i / (ow * oh) % 64, n = i / (ow * oh * 64);
        double sum = c.biases[o], scale = std::fabs(sum);
        for (size_t ci = 0; ci < 512; ++ci)
            for (size_t ky = 0; ky < 3; ++ky)
                for (size_t kx = 0; kx < 3; ++kx) {
                    // There is no padding, so no bounds test is needed: the last row read is 14 *
                    // 2 + 2 = 30 of 31, the last column 16 * 2 + 2 = 34 of 35.
                    const double a = c.input[((n * 512 + ci) * 31 + y * 2 + ky) * 35 + x * 2 + kx];
                    const double b = c.weights[((o * 512 + ci) * 3 + ky) * 3 + kx];
                    sum += a * b;
                    scale += std::fabs(a * b);
                }
        if (!(std::fabs(got[i] - sum) <= this->tolerance(scale))) {
            ADD_FAILURE() << "element " << i << " is " << got[i] << ", expected " << sum;
            ++failures;
        }
    }
}

// 0x6000000 is the first device id for which the choice may take the Adreno GEMM; 0x5FFFFFF, just
// below it, is used where it must not.
const char* const NEW_QUALCOMM = "vendorID=0x5143,deviceID=0x6000000";

// 64 x 64 outputs, 64 -> 128 channels, batch 1: a work estimate of exactly
// 2^26 takes the Adreno GEMM.
TYPED_TEST(VulkanConvolution, AdrenoGemmFromAWorkEstimateOfTwoToTheTwentySix) {
    this->start(NEW_QUALCOMM);
    // The estimate is 2 * height * width * inputs * outputs: 2 * 64 * 64 * 64 * 128 = 2^26, which
    // is the limit itself and so has to be included.
    const Convolution c(layer(1, 64, 64, 64, 128, 1, 1), true, Act::Relu);
    this->check(c, Kind::AdrenoGemm, "2^26");
}

// The packing pass and the product at their edges: one channel, groups,
// whole packing tiles, columns below and above 8 work-group columns, the
// grid loops along y and z, the packing tile under a shared-memory limit,
// and every fused activation with and without bias.
TYPED_TEST(VulkanConvolution, AdrenoGemmEdges) {
    // These layers are far too small for the choice to give them the Adreno GEMM, so the kind is
    // forced below.
    const struct {
        const char* name;
        const char* overrides;
        Layer layer;
        Act act;
        bool bias;
    } cases[] = {
        {"one_channel", "", layer(1, 1, 3, 5, 1, 1, 1), Act::None, false},
        {"group3_6_outputs_9_inputs", "", layer(2, 9, 3, 4, 6, 1, 1, 1, 0, 3), Act::PReluChannel, true},
        {"whole_packing_tiles", "", layer(1, 32, 4, 8, 64, 1, 1), Act::Leaky, false},
        {"N25_seven_columns", "", layer(1, 5, 5, 5, 9, 1, 1), Act::PReluXY, true},
        {"N30_eight_columns", "", layer(1, 6, 5, 6, 10, 1, 1), Act::Clip, false},
        {"grid_loops_y_z", "maxComputeWorkGroupCount=1,maxComputeWorkGroupCountY=1,maxComputeWorkGroupCountZ=1",
         layer(2, 40, 6, 7, 36, 1, 1, 1, 0, 2), Act::PReluChannel, true},
        {"packing_tile_2048_bytes", "maxComputeSharedMemorySize=2048", layer(1, 40, 3, 3, 36, 1, 1), Act::Relu,
         true},
        {"subgroup64_rows", "subgroupSize=64,subgroupOperations=0", layer(2, 12, 4, 4, 70, 1, 1), Act::None, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // With no overrides of its own a case ends in a trailing comma, which the parser of the
        // overrides has to accept.
        this->start(std::string(NEW_QUALCOMM) + "," + k.overrides);
        const Convolution c(k.layer, k.bias, k.act);
        auto m = this->make(c, false, true, Kind::AdrenoGemm);
        this->module->convolution(m.handle);
        this->expectMatches(c, m, k.name);
        this->module->destroyHandle(m.handle);
    }
}

// 64 x 64 outputs, 64 input channels, batch 1: 128 outputs make 2^26 and
// the Adreno GEMM, 127 the Adreno 1x1 kernel, or from a packed source the
// packed 1x1 kernel; 0x5FFFFFF never takes the Adreno GEMM.
TEST(AdrenoGemmChoice, WorkEstimateAndDeviceId) {
    // Plain structures filled by hand: the choice is a function of geometry and device
    // description, so no device is needed here.
    ConvolutionDevice qcOld, qcNew;
    qcOld.vendorID = qcNew.vendorID = VENDOR_ID_QUALCOMM;
    qcOld.deviceID = 0x5FFFFFF;
    qcNew.deviceID = 0x6000000;
    Convolution2DGeometry g;
    g.src = shapeOf(64, 64, 64, 1, 4);
    g.weight = shapeOf(1, 1, 64, 128, 4);
    g.dst = shapeOf(64, 64, 128, 1, 4);
    EXPECT_EQ(chooseConvolution2D(g, qcNew, false), Kind::AdrenoGemm);
    // From the limit on, the form of the source makes no difference; below it a packed source
    // selects the packed 1x1 kernel.
    EXPECT_EQ(chooseConvolution2D(g, qcNew, true), Kind::AdrenoGemm);
    EXPECT_EQ(chooseConvolution2D(g, qcOld, false), Kind::Pointwise1x1Adreno);
    EXPECT_EQ(chooseConvolution2D(g, qcOld, true), Kind::Pointwise1x1Packed);
    // The output channels stand in both shapes and have to change together. 2 * 64 * 64 * 64 * 127
    // = 66584576 is just below 2^26 = 67108864.
    g.weight.w = g.dst.z = 127;
    EXPECT_EQ(chooseConvolution2D(g, qcNew, false), Kind::Pointwise1x1Adreno);
    EXPECT_EQ(chooseConvolution2D(g, qcNew, true), Kind::Pointwise1x1Packed);
}

TEST(AdrenoGemmTile, PackingTileAndProductWorkGroup) {
    const uint32_t sizes[3] = {1024, 1024, 64}, small[3] = {8, 1024, 64};
    // A tile of side s needs s * s invocations and s * s elements of shared memory. 32 * 32 = 1024
    // just fits the invocations; 2048 bytes hold 512 floats, so 16, but 1024 halves, so 32; a
    // work-group size of 8 along one axis caps the side at 8.
    EXPECT_EQ(adrenoTransposeTile(sizes, 1024, 32768, 4), 32u);
    EXPECT_EQ(adrenoTransposeTile(sizes, 1024, 32768, 2), 32u);
    EXPECT_EQ(adrenoTransposeTile(sizes, 1024, 2048, 4), 16u);
    EXPECT_EQ(adrenoTransposeTile(sizes, 1024, 2048, 2), 32u);
    EXPECT_EQ(adrenoTransposeTile(sizes, 512, 32768, 4), 16u);
    EXPECT_EQ(adrenoTransposeTile(small, 1024, 32768, 4), 8u);
    // On Qualcomm a known subgroup size is used as the work group. With a size of 0 it is half of
    // the 1024 invocations, or the work-group size if that is smaller, as 256 is. ARM gets the
    // bound from the limits even with a subgroup of 16.
    EXPECT_EQ(adrenoGemmWorkGroup(VENDOR_ID_QUALCOMM, 1024, 1024, 64), 64u);
    EXPECT_EQ(adrenoGemmWorkGroup(VENDOR_ID_QUALCOMM, 1024, 1024, 0), 512u);
    EXPECT_EQ(adrenoGemmWorkGroup(VENDOR_ID_QUALCOMM, 256, 1024, 0), 256u);
    EXPECT_EQ(adrenoGemmWorkGroup(VENDOR_ID_ARM, 1024, 1024, 16), 512u);
}

template <class T>
unsigned adrenoCommandBuffers(const HandleRef& handle) {
    // Gives 0 for a handle that is gone or uses no scratch memory, so a comparison with 1 fails
    // instead of reading through a null pointer.
    auto h = std::dynamic_pointer_cast<ScratchConvolutionHandle<T>>(handle.lock());
    return h ? static_cast<unsigned>(h->submitted().size()) : 0u;
}

// Both passes in one command buffer, recorded once; two handles of
// different scratch needs in both orders, the smaller one recording again
// after the growth only; a need equal to the current size grows nothing;
// sequential mode; the handles' packing passes alternate on one scratch
// memory without a wait, which the synchronisation validation watches.
TYPED_TEST(VulkanConvolution, AdrenoGemmRecordsOncePerScratchMemory) {
    const Convolution small(layer(1, 8, 4, 4, 8, 1, 1), true, Act::None);
    const Convolution large(layer(2, 48, 5, 3, 40, 1, 1), false, Act::Relu);
    for (const bool smallFirst : {true, false}) {
        SCOPED_TRACE(smallFirst ? "small first" : "large first");
        this->start(NEW_QUALCOMM);
        // The second round runs in sequential mode, so both modes are covered along with both
        // orders.
        this->module->setSequentialMode(!smallFirst);
        auto a = this->make(small, false, true, Kind::AdrenoGemm);
        auto b = this->make(large, false, true, Kind::AdrenoGemm);
        auto twin = this->make(large, false, true, Kind::AdrenoGemm);
        // The first handle sets the size of the shared scratch memory, so the order decides
        // whether the second one has to enlarge it.
        for (auto* m : smallFirst ? std::vector<decltype(&a)>{&a, &b} : std::vector<decltype(&a)>{&b, &a})
            this->module->convolution(m->handle);
        const uint64_t size = this->context().internalMemorySize;
        this->module->convolution(twin.handle);
        // The twin needs exactly what the large handle needed. Equal must count as enough; a
        // growth here would make the other handles record again.
        EXPECT_EQ(this->context().internalMemorySize, size);
        for (int round = 0; round < 3; ++round)
            for (auto* m : {&a, &b, &twin})
                this->module->convolution(m->handle);
        // When the small layer runs first, the large one replaces its scratch memory, so its
        // commands are recorded a second time. When it runs second, the memory is large enough
        // from the start and one recording lasts through the rounds.
        EXPECT_EQ(convolutionRecordings<TypeParam>(a.handle), smallFirst ? 2u : 1u);
        EXPECT_EQ(convolutionRecordings<TypeParam>(b.handle), 1u);
        EXPECT_EQ(convolutionRecordings<TypeParam>(twin.handle), 1u);
        EXPECT_EQ(adrenoCommandBuffers<TypeParam>(a.handle), 1u);
        this->expectMatches(small, a, "small");
        this->expectMatches(large, b, "large");
        this->expectMatches(large, twin, "twin");
    }
}

TYPED_TEST(VulkanConvolution, AdrenoGemmFailedSetUpThenAGoodOne) {
    this->start(NEW_QUALCOMM);
    const Convolution c(layer(1, 6, 3, 5, 10, 1, 1), true, Act::Leaky);
    auto m = this->make(c, false, true, Kind::AdrenoGemm);
    // A switch outside the handle, so it has to be turned off again before the next run;
    // EXPECT_THROW does not leave the test when it fails, so the reset below is reached either
    // way.
    setConvolutionTestFailure(true);
    EXPECT_THROW(this->module->convolution(m.handle), Util::Exceptions::TovraDnnError);
    setConvolutionTestFailure(false);
    auto scratch = std::dynamic_pointer_cast<ScratchConvolutionHandle<TypeParam>>(m.handle.lock());
    // The handle remembers the scratch size it was recorded against. ~0 is a size no scratch
    // memory has, so the next run sees a difference and records.
    EXPECT_EQ(scratch->internalMemorySize, ~uint64_t(0));
    EXPECT_TRUE(scratch->submitted().empty());
    this->module->convolution(m.handle);
    // The failed attempt is not counted as a recording.
    EXPECT_EQ(convolutionRecordings<TypeParam>(m.handle), 1u);
    this->expectMatches(c, m, "after the failure");
}

TYPED_TEST(VulkanConvolution, SingleShaderCoversRowWrapsGroupsAndLoops) {
    // The cases choose sizes that leave partial blocks or wrap a row: 13 columns with padding 1
    // and stride 2 give 7 output columns. The two ARM ids lie on either side of the one at which
    // planSingleIm2col changes its block and work-group sizes.
    const struct {
        const char* name;
        const char* overrides;
        Layer layer;
        Act act;
    } cases[] = {
        {"output_width_7", "", layer(1, 4, 9, 13, 6, 3, 3, 2, 1), Act::PReluXY},
        {"stride2_end_pad", "", withStrideW(withPads(layer(1, 5, 5, 14, 5, 3, 3, 2), 1, 0, 1, 1), 2), Act::Relu},
        {"5_channels_per_group", "", layer(1, 10, 6, 6, 10, 3, 3, 1, 1, 2), Act::PReluChannel},
        {"K9", "", layer(2, 1, 8, 9, 3, 3, 3, 1, 1), Act::Leaky},
        {"1x1_stride2", "", layer(1, 8, 9, 9, 4, 1, 1, 2), Act::None},
        {"position_loop", "maxComputeWorkGroupCount=2", layer(2, 3, 12, 13, 70, 3, 3, 1, 1), Act::Clip},
        {"arm_below_0x92000000", "vendorID=0x13B5,deviceID=0x91FFFFFF", layer(1, 6, 9, 13, 20, 3, 3, 2, 1),
         Act::Relu},
        {"arm_0x92000000", "vendorID=0x13B5,deviceID=0x92000000", layer(1, 6, 9, 13, 20, 3, 3, 2, 1), Act::Relu},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        this->start(k.overrides);
        const Convolution c(k.layer, true, k.act);
        // Forced, since most of these layers would take another kernel by the module's choice.
        auto m = this->make(c, false, true, Kind::Im2colSingle);
        this->module->convolution(m.handle);
        this->expectMatches(c, m, k.name);
    }
}

// The rank-3 form of the single-shader kernel, which the 1-D convolution
// takes: a 2-D convolution of width 1 along the length.
TYPED_TEST(VulkanConvolution, SingleShaderComputesTheRankThreeForm) {
    for (Act act : {Act::Leaky, Act::PReluChannel}) {
        SCOPED_TRACE(actName(act));
        // Length 19 with one element of padding at both ends, kernel 3 and stride 2 gives 10
        // outputs; the width of 1 stays 1. The two-dimensional reference can therefore be used
        // unchanged.
        const Layer l = withPads(layer(2, 6, 19, 1, 10, 3, 1, 2, 0, 2), 1, 0, 1, 0);
        const Convolution c(l, true, act);
        // Length, channels, batch: leaving out the width of 1 does not move an element, so the
        // same data vectors fit the rank-3 tensors.
        const _DnnShape dst = shapeOf(l.oh(), l.cout, l.n, 1, 3), src = shapeOf(l.h, l.cin, l.n, 1, 3);
        const _DnnShape weight = shapeOf(l.kh, l.cin / l.group, l.cout, 1, 3);
        MemoryRef out = this->destination(dst), in = this->memoryWith(src, c.input),
                  w = this->memoryWith(weight, c.weights),
                  b = this->memoryWith(shapeOf(l.cout, 1, 1, 1, 1), c.biases);
        ArgsRef args = act == Act::Leaky
                           ? this->module->createLeakyReluArgs(0.25f)
                           : this->module->createParameterizedReluArgs(
                                 this->memoryWith(shapeOf(1, l.cout, 1, 1, 3), c.slope));
        // Only the leading padding is passed; how far the kernel reaches at the end follows from
        // the sizes of the destination and the source.
        const uint32_t pads[1] = {l.pads[0]}, strides[1] = {l.stride}, dilations[1] = {1};
        auto handle = create_im2col_single_kernel_handle<TypeParam>(
            *this->module, this->module->lockMemory(out), this->module->lockMemory(in), this->module->lockMemory(w),
            this->module->lockMemory(b), pads, strides, dilations, l.group, args);
        // The handle comes straight from the kernel's own function and not from the module's, so
        // the test itself has to set the tensor references and register the handle before it can
        // be run.
        handle->memoryRefs = {out, in, w, b};
        HandleRef ref = this->module->addHandle(handle, this->module->lockMemory(out));
        this->module->convolution(ref);
        typename VulkanConvolution<TypeParam>::Made m;
        // expectMatches() looks at the destination only, so the other members can stay empty.
        m.dst = out;
        this->expectMatches(c, m, "rank 3");
    }
}

TEST(SingleShaderPlan, FollowsVendorAndDeviceId) {
    const _DnnShape dst = shapeOf(7, 5, 10, 1, 4), src = shapeOf(13, 9, 4, 1, 4), weight = shapeOf(3, 3, 4, 10, 4);
    const struct {
        // block and local are the expected blockSize and localSize; staging says whether the plan
        // uses a weight buffer. Among the ARM rows the three change together at device id
        // 0x92000000.
        uint32_t vendor, device, block, local;
        bool staging;
    } rows[] = {
        {VENDOR_ID_ARM, 0x91FFFFFF, 16, 64, false}, {VENDOR_ID_ARM, 0x92000000, 8, 16, true},
        {VENDOR_ID_INTEL, 0, 16, 64, false},        {VENDOR_ID_QUALCOMM, 0, 16, 64, false},
        {VENDOR_ID_NVIDIA, 0, 16, 64, true},        {0x1002, 0, 16, 64, true},
    };
    for (const auto& r : rows) {
        ConvolutionDevice d;
        d.vendorID = r.vendor;
        d.deviceID = r.device;
        // The limits are set well above the plan's needs, so that the vendor and device id alone
        // decide the result.
        d.maxComputeWorkGroupSize[0] = 1024;
        d.maxComputeWorkGroupCount[0] = d.maxComputeWorkGroupCount[1] = 65535;
        const SingleIm2colPlan p = planSingleIm2col(dst, src, weight, 1, d);
        EXPECT_EQ(p.blockSize, r.block) << std::hex << r.vendor << " " << r.device;
        EXPECT_EQ(p.localSize, r.local);
        EXPECT_EQ(p.useWeightBuffer, r.staging);
        // Ten channels per group: one channel block of ten.
        EXPECT_EQ(p.blockSizeChannels, 10u);
    }
}

// The same description of a layer that make() passes as arguments, in the form the planning
// functions take; used by the tests that need no device.
Convolution2DGeometry geometryOf(const Layer& l) {
    Convolution2DGeometry g;
    g.dst = shapeOf(l.ow(), l.oh(), l.cout, l.n, 4);
    g.src = shapeOf(l.w, l.h, l.cin, l.n, 4);
    g.weight = shapeOf(l.kw, l.kh, l.cin / l.group, l.cout, 4);
    // Index 0 is the height, index 1 the width, so Layer::pads is split into its first two values
    // for the begin and its last two for the end.
    for (int i = 0; i < 2; ++i) {
        g.padsBegin[i] = l.pads[i];
        g.padsEnd[i] = l.pads[2 + i];
        g.strides[i] = i == 0 ? l.stride : l.sw();
        g.dilations[i] = l.dilation;
    }
    g.group = l.group;
    return g;
}

// A device with roomy work-group limits, so the storage range, vendor and id given by a test
// decide the plan. Fields not set here keep their defaults, and a test that depends on one has to
// set it.
ConvolutionDevice deviceWith(uint32_t range, uint32_t vendor = 0x10005, uint32_t id = 0) {
    ConvolutionDevice d;
    d.vendorID = vendor;
    d.deviceID = id;
    d.maxStorageBufferRange = range;
    d.maxComputeWorkGroupSize[0] = 1024;
    d.maxComputeWorkGroupInvocations = 1024;
    d.subgroupSize = 8;
    return d;
}

TEST(WinogradPlan, SubFiltersTilesAndChannelBlocks) {
    const ConvolutionDevice d = deviceWith(0x8000000);
    using Offsets = std::vector<std::pair<uint32_t, uint32_t>>;
    // A kernel is cut into parts of at most 3x3, named by the offset along the width and then the
    // height. 5x5 gives four parts; 3x7 gives three along the width, the last of them with a
    // single column of taps.
    EXPECT_EQ(planWinograd(geometryOf(layer(1, 4, 8, 8, 4, 3, 3, 1, 1)), d, 4).subFilterOffsets, (Offsets{{0, 0}}));
    EXPECT_EQ(planWinograd(geometryOf(layer(1, 4, 8, 8, 4, 5, 5, 1, 2)), d, 4).subFilterOffsets,
              (Offsets{{0, 0}, {3, 0}, {0, 3}, {3, 3}}));
    EXPECT_EQ(planWinograd(geometryOf(layer(1, 4, 8, 8, 4, 3, 7, 1, 1)), d, 4).subFilterOffsets,
              (Offsets{{0, 0}, {3, 0}, {6, 0}}));
    // A 5x5 output with batch 2: 18 tiles, 20 padded.
    const WinogradPlan p = planWinograd(geometryOf(layer(2, 4, 5, 5, 4, 3, 3, 1, 1)), d, 4);
    // A 5x5 output needs 3x3 tiles of 2x2, twice for the batch: 18, rounded up to a multiple of
    // four.
    EXPECT_EQ(p.tileCount, 18u);
    EXPECT_EQ(p.tileCountPadded, 20u);
    EXPECT_EQ(planWinograd(geometryOf(layer(1, 6, 8, 8, 4, 3, 3, 1, 1)), d, 4).winogradK, 8u);
    const Convolution2DGeometry eighteen = geometryOf(layer(1, 6, 8, 8, 18, 3, 3, 1, 1));
    const WinogradPlan old = planWinograd(eighteen, deviceWith(0x8000000, VENDOR_ID_QUALCOMM, 0x5000000), 4);
    // The 18 outputs are padded to whole channel blocks: blocks of 8 give 24, blocks of 4 on the
    // newer device below give 20.
    EXPECT_EQ(old.channelBlock, 8u);
    EXPECT_EQ(old.winogradM, 24u);
    EXPECT_FALSE(old.adrenoPath);
    const WinogradPlan adreno = planWinograd(eighteen, deviceWith(0xffffffff, VENDOR_ID_QUALCOMM, 0x6000000), 4);
    EXPECT_EQ(adreno.channelBlock, 4u);
    EXPECT_EQ(adreno.winogradM, 20u);
    EXPECT_TRUE(adreno.adrenoPath);
    // The device offers 0xffffffff, but the plan caps its buffers at 0x10000000 bytes on this
    // path.
    EXPECT_EQ(adreno.bufferRange, 0x10000000u);
}

TEST(WinogradPlan, AdrenoWorkGroupsFromTheDeviceLimits) {
    const Convolution2DGeometry g = geometryOf(layer(1, 6, 8, 8, 18, 3, 3, 1, 1));
    const struct {
        uint32_t invocations, sharedMemory, sizeX, sizeY, subgroup;
        unsigned elementSize;
        // side is the transposition tile, bounded by invocations, shared memory and work-group
        // size: 32 * 32 = 1024 invocations, 16 * 16 = 256 where 512 are allowed. The product's
        // group multiplies out to the subgroup size, as in 8 x 8 = 64, or to half the invocations,
        // 8 x 64 = 512, when the subgroup size is 0.
        uint32_t side, gemmX, gemmY;
    } cases[] = {
        {1024, 32768, 1024, 1024, 8, 4, 32, 8, 1},
        {1024, 32768, 1024, 1024, 8, 2, 32, 8, 1},
        {512, 32768, 1024, 1024, 8, 4, 16, 8, 1},
        // 2048 bytes: 512 floats give 16, 1024 halves 32.
        {1024, 2048, 1024, 1024, 8, 4, 16, 8, 1},
        {1024, 2048, 1024, 1024, 8, 2, 32, 8, 1},
        // Work-group sizes below the shared-memory bound.
        {1024, 32768, 1024, 8, 8, 4, 8, 8, 1},
        // A subgroup of 64: 8 x 8; none: the halved invocation bound.
        {1024, 32768, 1024, 1024, 64, 4, 32, 8, 8},
        {1024, 32768, 1024, 1024, 0, 4, 32, 8, 64},
        {1024, 32768, 1024, 1024, 4, 4, 32, 4, 1},
    };
    for (const auto& c : cases) {
        // The range and the newer Qualcomm id put the plan on the Adreno path; the limits of the
        // row replace the roomy ones of deviceWith().
        ConvolutionDevice d = deviceWith(0x8000000, VENDOR_ID_QUALCOMM, 0x6000000);
        d.maxComputeWorkGroupInvocations = c.invocations;
        d.maxComputeSharedMemorySize = c.sharedMemory;
        d.maxComputeWorkGroupSize[0] = c.sizeX;
        d.maxComputeWorkGroupSize[1] = c.sizeY;
        d.subgroupSize = c.subgroup;
        const WinogradPlan p = planWinograd(g, d, c.elementSize);
        SCOPED_TRACE(::testing::Message() << c.invocations << " invocations, " << c.sharedMemory << " bytes, E "
                                          << c.elementSize << ", subgroup " << c.subgroup);
        EXPECT_EQ(p.weightGroupSize, c.side);
        EXPECT_EQ(p.gemmGroupSizeX, c.gemmX);
        EXPECT_EQ(p.gemmGroupSizeY, c.gemmY);
    }
}

TEST(WinogradPlan, TilesPerChunkAreWholeFoursWithinTheLimits) {
    // 256 bytes of transformed input and of product per tile: 4099 tiles fit.
    const ConvolutionDevice d = deviceWith(4099 * 256);
    // 8x10 outputs are 4 * 5 = 20 tiles, fewer than fit, so a chunk is no larger than the work.
    EXPECT_EQ(planWinograd(geometryOf(layer(1, 4, 8, 10, 4, 3, 3, 1, 1)), d, 4).tilesPerChunk, 20u);
    // 200x200 outputs are 10000 tiles. 4099 would fit, but a chunk holds whole groups of four, so
    // it is cut to 4096.
    EXPECT_EQ(planWinograd(geometryOf(layer(1, 4, 200, 200, 4, 3, 3, 1, 1)), d, 4).tilesPerChunk, 4096u);
    // The same 21 tiles in chunks of 12 as in WinogradChunksCarryAShorterLastChunk, checked here
    // on the plan alone.
    const WinogradPlan p = planWinograd(geometryOf(layer(1, 4, 6, 14, 4, 3, 3, 1, 1)), deviceWith(12 * 256), 4);
    ASSERT_EQ(p.chunks.size(), 2u);
    EXPECT_EQ(p.chunks[0].paddedTiles, 12u);
    EXPECT_EQ(p.chunks[0].tiles, 12u);
    EXPECT_EQ(p.chunks[1].paddedTiles, 12u);
    EXPECT_EQ(p.chunks[1].tiles, 9u);
}

TEST(WinogradPlan, RefusesWhatTheBuffersCannotHold) {
    // Returns the text of the error, or an empty string when the plan is accepted, so a missing
    // refusal shows up as a difference in the comparison.
    const auto message = [](const Convolution2DGeometry& g, const ConvolutionDevice& d) -> std::string {
        try {
            planWinograd(g, d, 4);
        } catch (const Util::Exceptions::TovraDnnError& e) {
            return e.what();
        }
        return "";
    };
    // One tile of transformed input takes 256 bytes and the limit is 100, so not even a chunk of
    // one tile is possible.
    EXPECT_EQ(message(geometryOf(layer(1, 4, 8, 8, 4, 3, 3, 1, 1)), deviceWith(100)),
              "inputReqSizeN1 is larger than inputConvertBufLimits.");
    // Here the input's 256 bytes fit into 1024, but 64 output channels need 16 * 64 * 4 = 4096
    // bytes per tile, so it is the output that is refused.
    EXPECT_EQ(message(geometryOf(layer(1, 4, 8, 8, 64, 3, 3, 1, 1)), deviceWith(1024)),
              "outputReqSizeN1 is larger than outputConvertBufLimits.");
    // Three tiles per chunk: the passes count tiles in fours.
    EXPECT_THROW(planWinograd(geometryOf(layer(1, 4, 8, 8, 4, 3, 3, 1, 1)), deviceWith(768), 4),
                 Util::Exceptions::TovraUnsupportDnnLayer);
}

TEST(TwoPassPlan, PassesUnderTheColumnLimit) {
    const Convolution2DGeometry example = geometryOf(layer(32, 512, 31, 35, 64, 3, 3, 2));
    const Im2colPlan single = planIm2col(example, deviceWith(0x8000000), 4);
    ASSERT_EQ(single.passes.size(), 2u);
    EXPECT_EQ(single.positionsPerPass, 216u);
    EXPECT_EQ(single.passes[1].positions, 39u);
    // 216 positions of 32 * 512 * 9 * 4 = 589824 bytes each, which stays below the range of
    // 134217728.
    EXPECT_EQ(single.columnBytes, 127401984u);
    const Im2colPlan half = planIm2col(example, deviceWith(0x8000000), 2);
    ASSERT_EQ(half.passes.size(), 1u);
    // Half the bytes per position: 255 * 294912 = 75202560 is under the limit, so the whole output
    // goes in one pass.
    EXPECT_EQ(half.positionsPerPass, 255u);
    // q = 7 is rounded to 4: 64 passes, the last of 3 positions.
    const Im2colPlan seven = planIm2col(geometryOf(layer(64, 4096, 33, 36, 8, 4, 4, 2)), deviceWith(0x8000000), 4);
    EXPECT_EQ(seven.positionsPerPass, 4u);
    ASSERT_EQ(seven.passes.size(), 64u);
    // 63 passes of 4 positions cover 252 of the 255, which leaves 3.
    EXPECT_EQ(seven.passes.back().positions, 3u);
    const Im2colPlan qualcomm = planIm2col(example, deviceWith(0x8000000, VENDOR_ID_QUALCOMM), 4);
    // On Qualcomm every pass gets a command buffer to itself.
    EXPECT_EQ(qualcomm.passesPerCommandBuffer, 1u);
    // Qualcomm: at most ceil(0x62000000 / M / K) positions per pass; here
    // 175, taken in fours.
    const Convolution2DGeometry wide = geometryOf(layer(1, 256, 31, 35, 4096, 3, 3, 2));
    // Without the vendor's rule the 255 positions of 9216 bytes fit easily. With it M = 4096 and K
    // = 256 * 9 = 2304 allow 175, cut to 172, so the remaining 83 positions need a second pass.
    EXPECT_EQ(planIm2col(wide, deviceWith(0x8000000), 4).positionsPerPass, 255u);
    const Im2colPlan capped = planIm2col(wide, deviceWith(0x8000000, VENDOR_ID_QUALCOMM), 4);
    EXPECT_EQ(capped.positionsPerPass, 172u);
    EXPECT_EQ(capped.passes.size(), 2u);
    // One position alone beyond the limit.
    EXPECT_THROW(planIm2col(geometryOf(layer(1000, 4096, 33, 36, 8, 4, 4, 2)), deviceWith(0x8000000), 4),
                 Util::Exceptions::TovraUnsupportDnnLayer);
}

TYPED_TEST(VulkanConvolution, EmptyDestinationsAndForeignHandlesAreRefused) {
    const Convolution c(layer(1, 4, 6, 6, 4, 3, 3, 1, 1), false, Act::None);
    // A width of 0 makes the tensor empty. The creation of the handle has to refuse it, before
    // there is anything to run.
    MemoryRef empty = this->module->createMemory(shapeOf(0, 6, 4, 1, 4));
    MemoryRef src = this->memoryWith(c.srcShape(), c.input);
    MemoryRef weight = this->memoryWith(c.weightShape(), c.weights);
    unsigned pads[2] = {1, 1}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    EXPECT_THROW(this->module->createConvolution2DHandle(empty, src, weight, MemoryRef(), pads, pads, strides,
                                                         dilations, 1, ArgsRef()),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // An activation handle, and a destroyed convolution handle.
    MemoryRef out = this->destination(c.srcShape());
    // A live handle of the wrong kind and an expired reference are two different mistakes, but
    // convolution() answers both with the same error.
    HandleRef activation = this->module->createActivationHandle(out, src, this->module->createReluArgs());
    auto m = this->make(c);
    this->module->destroyHandle(m.handle);
    for (const HandleRef& h : {activation, m.handle}) {
        try {
            this->module->convolution(h);
            ADD_FAILURE() << "ran";
        } catch (const Util::Exceptions::TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "Vulkan. Invalid handle reference.");
        }
    }
}

// Forced Winograd with one input channel per group would leave the product
// unpadded and dispatch nothing: refused, as the choice never takes it.
TYPED_TEST(VulkanConvolution, ForcedWinogradRefusesOneInputChannelPerGroup) {
    const struct {
        const char* name;
        Layer layer;
    } cases[] = {
        {"one_input_channel", layer(1, 1, 8, 9, 3, 3, 3, 1, 1)},
        {"depthwise", layer(1, 4, 6, 6, 4, 3, 3, 1, 1, 4)},
        {"two_groups_of_one", layer(1, 2, 5, 5, 6, 3, 3, 1, 1, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared again after the refusal: a kernel that throws while being built must not leave
        // a handle registered with the module.
        const size_t before = this->module->liveHandles().size();
        EXPECT_THROW(this->make(Convolution(c.layer, true, Act::None), false, true, Kind::Winograd),
                     Util::Exceptions::TovraUnsupportDnnLayer);
        EXPECT_EQ(this->module->liveHandles().size(), before);
    }
    // Two input channels per group still take it, and compute the layer.
    const Convolution two(layer(1, 4, 6, 6, 4, 3, 3, 1, 1, 2), true, Act::None);
    // Two input channels per group is the smallest case that forced Winograd accepts, so this
    // marks the other side of the limit.
    auto m = this->make(two, false, true, Kind::Winograd);
    ASSERT_EQ(convolutionHandleKind<TypeParam>(m.handle), Kind::Winograd);
    this->module->convolution(m.handle);
    this->expectMatches(two, m, "two_per_group");
}

// The single-pass kernels replay one command buffer: runs without a wait in
// between are ordered by its own barrier (the validation layer's
// synchronisation check sees no hazard), and give the layer.
TYPED_TEST(VulkanConvolution, SinglePassKernelsRunTwiceWithoutAWait) {
    const struct {
        const char* name;
        Layer layer;
        Kind kind;
    } cases[] = {
        {"direct", layer(1, 4, 6, 6, 4, 3, 3, 1, 1, 4), Kind::Direct},
        {"1x1", layer(1, 6, 3, 5, 5, 1, 1), Kind::Pointwise1x1},
        {"single_shader", layer(1, 3, 9, 9, 4, 3, 3, 2), Kind::Im2colSingle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Convolution conv(c.layer, true, Act::None);
        auto m = this->make(conv, false, true, c.kind);
        // The two runs follow each other directly; reading the result in between would wait for
        // the device and hide a missing barrier.
        this->module->convolution(m.handle);
        this->module->convolution(m.handle);
        this->expectMatches(conv, m, c.name);
    }
}

TYPED_TEST(VulkanConvolution, AdmissionIsTheStorageRangeTest) {
    // Read from the running context, so the test holds for whatever storage range the device has.
    const uint32_t range = this->context().properties.properties.limits.maxStorageBufferRange;
    _DnnMemorySpec small{}, weight{}, bias{};
    small.shape = shapeOf(4, 4, 4, 1, 4);
    bias.empty = true;
    unsigned pads[2] = {0, 0}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    // Only the element count is set, not the sizes, as the test is about bytes: with a range of
    // 134217728, 33554432 floats fill it exactly and are admitted, and one element more is
    // refused.
    weight.shape.len = range / sizeof(TypeParam);
    EXPECT_TRUE(this->module->canExecuteConvolution2D(small, small, weight, bias, pads, pads, strides, dilations, 1,
                                                      ArgsRef()));
    weight.shape.len += 1;
    EXPECT_FALSE(this->module->canExecuteConvolution2D(small, small, weight, bias, pads, pads, strides, dilations, 1,
                                                       ArgsRef()));
}

TYPED_TEST(VulkanConvolution, EarlierHandlesRecordOnceAfterEachGrowthOfTheScratch) {
    const Convolution small(layer(1, 4, 6, 6, 4, 3, 3, 1, 1), true, Act::Relu);
    // The three layers need ever more scratch memory and are run in that order, so that the second
    // and the third each replace the memory the earlier ones were recorded against.
    const Convolution larger(layer(2, 16, 11, 11, 8, 3, 3, 2, 1), true, Act::None);
    const Convolution largest(layer(2, 8, 20, 20, 16, 3, 3, 1, 1), false, Act::Leaky);
    auto a = this->make(small);
    auto b = this->make(larger);
    auto c = this->make(largest);
    // The middle layer uses another kernel than the first, so the scratch memory is shared across
    // kernels and not just among handles of one kind.
    ASSERT_EQ(convolutionHandleKind<TypeParam>(b.handle), Kind::Im2col);
    const auto recordings = [](const decltype(a)& m) { return convolutionRecordings<TypeParam>(m.handle); };
    VulkanContext& ctx = this->context();
    this->module->convolution(a.handle);
    const uint64_t first = ctx.internalMemorySize;
    this->module->convolution(b.handle);
    EXPECT_GT(ctx.internalMemorySize, first);
    // This run finds the scratch memory replaced by the second layer, so it has to record again
    // before it can be submitted.
    this->module->convolution(a.handle);
    EXPECT_EQ(recordings(a), 2u);
    this->module->convolution(c.handle);
    for (int round = 0; round < 2; ++round) {
        for (auto* m : {&a, &b, &c})
            this->module->convolution(m->handle);
        this->expectMatches(small, a, "small");
        this->expectMatches(larger, b, "larger");
        this->expectMatches(largest, c, "largest");
    }
    // One recording for the first run and one after each of the two growths for the first layer,
    // one growth fewer for the second, none after its own for the third. The second round adds
    // nothing, as the size no longer changes.
    EXPECT_EQ(recordings(a), 3u);
    EXPECT_EQ(recordings(b), 2u);
    EXPECT_EQ(recordings(c), 1u);
}

TYPED_TEST(VulkanConvolution, ARegrowthToTheOldSizeAfterAFailedAllocationStillRecordsAgain) {
    // Makes the second allocation of scratch memory fail: the first layer gets its memory, and the
    // growth for the larger one does not.
    this->start("failScratchAllocation=2");
    const Convolution small(layer(1, 4, 6, 6, 4, 3, 3, 1, 1), true, Act::None);
    const Convolution larger(layer(2, 16, 11, 11, 8, 3, 3, 2, 1), true, Act::None);
    auto a = this->make(small);
    auto twin = this->make(small);
    auto b = this->make(larger);
    this->module->convolution(a.handle);
    const uint64_t size = this->context().internalMemorySize;
    EXPECT_THROW(this->module->convolution(b.handle), Util::Exceptions::TovraMemoryInsufficient);
    // The old memory was given up before the new one was asked for, so after the failure there is
    // none, and the size must say so.
    EXPECT_EQ(this->context().internalMemorySize, 0u);
    EXPECT_EQ(convolutionRecordings<TypeParam>(b.handle), 0u);
    // The twin needs exactly the old size.
    this->module->convolution(twin.handle);
    EXPECT_EQ(this->context().internalMemorySize, size);
    // The size is again the one this handle was recorded against, but the memory is a new one. A
    // comparison of sizes alone would replay commands bound to the released memory, so the handle
    // has to be made to record a second time.
    this->module->convolution(a.handle);
    EXPECT_EQ(convolutionRecordings<TypeParam>(a.handle), 2u);
    this->expectMatches(small, a, "after the regrowth");
    // The failure was for one allocation only, so the larger layer now gets its memory and runs as
    // if nothing had happened.
    this->module->convolution(b.handle);
    this->expectMatches(larger, b, "after the failure");
}

TYPED_TEST(VulkanConvolution, AFailedSetUpLeavesTheHandleUnrecordedAndTheTensorsAsTheyWere) {
    const Convolution c(layer(1, 4, 6, 6, 4, 3, 3, 1, 1), true, Act::Relu);
    for (Kind kind : {Kind::Winograd, Kind::Im2col}) {
        SCOPED_TRACE(convolutionKindName(kind));
        auto m = this->make(c, false, true, kind);
        // The source only in its packed copy; its plain copy holds other values.
        std::shared_ptr<VulkanMemory<TypeParam>> src = this->module->lockMemory(m.src);
        this->makePacked(m.src);
        // Asking for the packed buffer as an output marks the packed copy as the one last written,
        // so the plain copy no longer counts as current.
        src->getPackedOutputBuffer(VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        const std::vector<TypeParam> stale(src->getMemoryLength(), TypeParam(0));
        // Zeros in the plain copy make a mistake visible: if a failed set-up marked that copy as
        // current, the source would read back as zeros.
        writeDeviceMemory(this->context(), src->data.memory, stale.data(), stale.size());
        const size_t releasedBefore = this->context().releasePipelines.size();
        setConvolutionTestFailure(true);
        EXPECT_THROW(this->module->convolution(m.handle), Util::Exceptions::TovraDnnError);
        setConvolutionTestFailure(false);
        EXPECT_EQ(convolutionRecordings<TypeParam>(m.handle), 0u);
        auto scratch = std::dynamic_pointer_cast<ScratchConvolutionHandle<TypeParam>>(m.handle.lock());
        EXPECT_EQ(scratch->internalMemorySize, ~uint64_t(0));
        EXPECT_TRUE(scratch->submitted().empty());
        EXPECT_GE(this->context().releasePipelines.size(), releasedBefore);
        // The set-up had meant to convert the source to its plain form; as it failed, the tensor
        // must still be known as packed.
        EXPECT_TRUE(src->isPacked());
        // Reading the source goes through the packed copy and has to give the original input, not
        // the zeros.
        this->expectNear(this->dump(m.src), std::vector<double>(c.input.begin(), c.input.end()), "source");
        this->module->convolution(m.handle);
        EXPECT_EQ(convolutionRecordings<TypeParam>(m.handle), 1u);
        this->expectMatches(c, m, "after the failure");
    }
}

// A Route that holds under the given device overrides; the rows come in pairs on either side of a
// device id or a work estimate.
struct VendorRoute {
    const char* overrides;
    Route route;
};

// The vendor rows of the choice, each computing its layer.
TYPED_TEST(VulkanConvolution, VendorRowsTakeTheirKernelsUnderTheDeviceOverrides) {
    const Layer depthwise = layer(2, 32, 9, 8, 32, 3, 3, 1, 1, 32);
    // The wide layer lies exactly on the limit of the Adreno GEMM, the one below it has one output
    // channel fewer; the row with the older id shows that the estimate alone is not enough.
    const Layer wide = layer(1, 64, 64, 64, 128, 1, 1);  // E = 2^26
    const Layer below = layer(1, 64, 64, 64, 127, 1, 1);
    const VendorRoute table[] = {
        {"vendorID=0x13B5,deviceID=0x8FFFFFFF", {"arm_depthwise", depthwise, true, Act::Relu, false, Kind::DepthwisePacked}},
        {"vendorID=0x13B5,deviceID=0x90000000", {"arm_new_depthwise", depthwise, true, Act::Relu, false, Kind::Direct}},
        {"vendorID=0x5143,deviceID=0x5FFFFFF", {"qc_depthwise", depthwise, false, Act::PReluXY, false, Kind::DepthwisePacked}},
        {"vendorID=0x5143,deviceID=0x6000000", {"qc_new_depthwise", depthwise, false, Act::None, false, Kind::Direct}},
        {"vendorID=0x5143,deviceID=0x5FFFFFF", {"qc_1x1_depthwise", layer(1, 6, 4, 5, 6, 1, 1, 1, 0, 6), true, Act::None, false, Kind::Pointwise1x1Adreno}},
        {"vendorID=0x5143,deviceID=0x5FFFFFF", {"qc_old_2^26", wide, true, Act::None, false, Kind::Pointwise1x1Adreno}},
        {"vendorID=0x5143,deviceID=0x6000000", {"qc_127_outputs", below, true, Act::Leaky, false, Kind::Pointwise1x1Adreno}},
        {"vendorID=0x5143,deviceID=0x6000000", {"qc_127_outputs_packed", below, false, Act::None, true, Kind::Pointwise1x1Packed}},
        // ARM: the two-pass product in work groups of at most 16.
        {"vendorID=0x13B5,deviceID=0x90000000", {"arm_two_pass", layer(1, 3, 31, 35, 4, 3, 3, 2), true, Act::None, false, Kind::Im2col}},
    };
    for (const VendorRoute& v : table) {
        SCOPED_TRACE(std::string(v.route.name) + " " + v.overrides);
        // Every row starts the module again, so the overrides of one row do not reach the next.
        this->start(v.overrides);
        this->check(Convolution(v.route.layer, v.route.bias, v.route.act), v.route.kind, v.route.name,
                    v.route.packedSrc);
    }
}

template <class T>
float toFloat(T v) {
    // Both branches are compiled for both types, which is why the second one casts to unsigned
    // short even though a float does not get there.
    if (std::is_same<T, float>::value)
        return static_cast<float>(v);
    return Util::half_float::half2float(static_cast<unsigned short>(v));
}

template <class T>
std::shared_ptr<ConvolutionPack4Handle<T>> pack4Of(const HandleRef& handle) {
    return std::dynamic_pointer_cast<ConvolutionPack4Handle<T>>(handle.lock());
}

TYPED_TEST(VulkanConvolution, PackedDepthwiseCompilesOnlyTheBoundsTestsItsShapeNeeds) {
    // The bounds tests that are expected follow from how far the kernel reaches. In the last case
    // the last row starts at 3 * 2 - 2 = 4 and reaches 8 of 9, so no test at the bottom; the last
    // column starts at 9 and reaches 13 of 12, so one on the right.
    const struct {
        const char* name;
        Layer layer;
        bool bias;
        Act act;
        // Top, bottom, left, right.
        bool checks[4];
    } cases[] = {
        {"6_channels_padded", layer(2, 6, 7, 6, 6, 3, 3, 1, 1, 6), true, Act::Relu, {true, true, true, true}},
        // Sigmoid takes 0 to 1/2: the padding lanes are zero after it.
        {"7_channels_sigmoid", layer(1, 7, 5, 5, 7, 3, 3, 1, 1, 7), true, Act::Sigmoid, {true, true, true, true}},
        {"no_padding", layer(1, 8, 6, 7, 8, 3, 3, 1, 0, 8), true, Act::None, {false, false, false, false}},
        {"end_padding_only", withPads(layer(1, 8, 6, 6, 8, 3, 3, 1, 0, 8), 0, 0, 1, 0), false, Act::None,
         {false, true, false, false}},
        {"batch1_4_channels", layer(1, 4, 5, 5, 4, 3, 3, 1, 1, 4), true, Act::Clip, {true, true, true, true}},
        {"batch2_3_channels_s2_dilated", withDilation(layer(2, 3, 11, 10, 3, 3, 3, 2, 2, 3), 2), false,
         Act::PReluChannel, {true, true, true, true}},
        {"5x5_s2_right_reach", withStrideW(withPads(layer(1, 12, 9, 12, 12, 5, 5, 2, 0, 12), 2, 0, 0, 2), 1), true,
         Act::PReluXY, {true, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Convolution conv(c.layer, c.bias, c.act);
        auto m = this->make(conv, false, true, Kind::DepthwisePacked);
        auto h = pack4Of<TypeParam>(m.handle);
        ASSERT_NE(h, nullptr);
        // The same order as the table, top, bottom, left, right, which is not the order of
        // Layer::pads.
        const bool got[4] = {h->plan.checkTop, h->plan.checkBottom, h->plan.checkLeft, h->plan.checkRight};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(got[i], c.checks[i]) << "bounds test " << i;
        for (int run = 0; run < 2; ++run) {
            this->module->convolution(m.handle);
            this->expectMatches(conv, m, c.name);
        }

        // Lanes past the last channel: zero in the packed weights and in
        // the destination's packed copy.
        const unsigned cb = (c.layer.cout + 3) / 4, taps = c.layer.kh * c.layer.kw;
        std::vector<TypeParam> packed(size_t(cb) * taps * 4);
        // Reads the packed weights straight from the device. They run by channel block, then tap,
        // then lane, whereas the plain weights run by channel and then tap.
        readDeviceMemory(this->context(), h->packedWeightMemory, packed.data(), packed.size());
        for (unsigned b = 0; b < cb; ++b)
            for (unsigned t = 0; t < taps; ++t)
                for (unsigned k = 0; k < 4; ++k) {
                    const unsigned ch = 4 * b + k;
                    // The weight is taken through the storage type first, so the comparison can be
                    // exact in half precision too.
                    const float want = ch < c.layer.cout ? float(stored<TypeParam>(conv.weights[ch * taps + t])) : 0.0f;
                    EXPECT_EQ(toFloat(packed[(b * taps + t) * 4 + k]), want) << "weight " << ch << " tap " << t;
                }
        std::shared_ptr<VulkanMemory<TypeParam>> dst = this->module->lockMemory(m.dst);
        // The raw packed memory means something only while the destination is packed, so the test
        // stops here if it is not.
        ASSERT_TRUE(dst->isPacked());
        std::vector<TypeParam> out(dst->getPackedMemoryLength());
        readDeviceMemory(this->context(), dst->packedData.memory, out.data(), out.size());
        const size_t plane = size_t(c.layer.oh()) * c.layer.ow();
        for (size_t v = 0; v < out.size() / 4; ++v)
            for (unsigned k = 0; k < 4; ++k)
                if ((v / plane % cb) * 4 + k >= c.layer.cout && out[v * 4 + k] != TypeParam(0)) {
                    ADD_FAILURE() << "padding lane " << k << " of vector " << v << " is "
                                  << toFloat(out[v * 4 + k]);
                    // Ends the outer loop as well, so one bad lane is reported and not one per
                    // vector.
                    v = out.size();
                    break;
                }
        this->module->destroyHandle(m.handle);
    }
}

TYPED_TEST(VulkanConvolution, PackedDepthwiseLoopsPastTheWorkGroupCountLimit) {
    // One dispatch then covers at most 16 * 3 = 48 invocations, so a shader has to loop to get
    // through more.
    this->start("maxComputeWorkGroupSize=16,maxComputeWorkGroupCount=3");
    const Convolution conv(layer(2, 7, 6, 5, 7, 3, 3, 1, 1, 7), true, Act::Leaky);
    auto m = this->make(conv, false, true, Kind::DepthwisePacked);
    auto h = pack4Of<TypeParam>(m.handle);
    EXPECT_EQ(h->plan.groupSize, 16u);
    EXPECT_EQ(h->plan.groups, 3u);
    // Two batches of two channel blocks with 6 * 5 positions make 120 items, and 2 * 9 * 4 = 72
    // weight elements are to be packed, so the convolution and the repacking both exceed 48.
    EXPECT_GT(h->plan.items, 16u * 3u);
    EXPECT_GT(h->plan.weightElements, 16u * 3u);
    this->module->convolution(m.handle);
    this->expectMatches(conv, m, "loop form");
}

// The packed destination of the depthwise layer is the packed source of the
// 1x1 layer after it, with no conversion between them.
TYPED_TEST(VulkanConvolution, PackedDepthwiseFeedsThePacked1x1Kernel) {
    for (const char* overrides : {"vendorID=0x13B5,deviceID=0x8FFFFFFF", "vendorID=0x5143,deviceID=0x5FFFFFF"}) {
        SCOPED_TRACE(overrides);
        this->start(overrides);
        const Convolution dw(layer(2, 10, 9, 9, 10, 3, 3, 2, 1, 10), true, Act::Relu);
        auto first = this->make(dw);
        ASSERT_EQ(convolutionHandleKind<TypeParam>(first.handle), Kind::DepthwisePacked);
        Convolution pw(layer(2, 10, dw.l.oh(), dw.l.ow(), 6, 1, 1), true, Act::None);
        const Reference mid = dw.reference();
        // The second layer's expected result is computed from the reference of the first, rounded
        // to the storage type, because that is what its source will hold on the device.
        for (size_t i = 0; i < pw.input.size(); ++i)
            pw.input[i] = float(stored<TypeParam>(mid.value[i]));
        typename TestFixture::Made second;
        second.dst = this->destination(pw.dstShape());
        // The two layers share this tensor. No copy is made and makePacked() is not called, so the
        // packed form comes from the depthwise handle.
        second.src = first.dst;
        second.weight = this->memoryWith(pw.weightShape(), pw.weights);
        second.bias = this->memoryWith(shapeOf(6, 1, 1, 1, 1), pw.biases);
        unsigned zeros[2] = {0, 0}, ones[2] = {1, 1};
        second.handle = this->module->createConvolution2DHandle(second.dst, second.src, second.weight, second.bias,
                                                                zeros, zeros, ones, ones, 1, ArgsRef());
        // The packed kernel is expected although neither layer has run yet, so the choice cannot
        // wait for the data to be there.
        EXPECT_EQ(convolutionHandleKind<TypeParam>(second.handle), Kind::Pointwise1x1Packed);
        // Each run ends with the download, as an inference does.
        for (int run = 0; run < 2; ++run) {
            this->module->convolution(first.handle);
            this->module->convolution(second.handle);
            this->expectMatches(pw, second, "1x1 after the packed depthwise");
            this->expectMatches(dw, first, "packed depthwise");
        }
    }
}

TYPED_TEST(VulkanConvolution, Adreno1x1CoversPartialBlocksGroupsAndTheLoop) {
    // The sizes leave remainders in different places: 3 pixels, 5 or 7 inputs, and 10 or 11
    // outputs are not whole fours, while 16 pixels with 8 inputs are. The last case allows two
    // work groups, so the kernel has to loop.
    const struct {
        const char* name;
        const char* overrides;
        Layer layer;
        bool bias;
        Act act;
    } cases[] = {
        {"3_pixels_5_inputs", "", layer(1, 5, 1, 3, 4, 1, 1), true, Act::None},
        {"16_pixels_8_inputs", "", layer(2, 8, 4, 4, 8, 1, 1), true, Act::PReluXY},
        {"8_pixels_6_inputs", "", layer(1, 6, 2, 4, 5, 1, 1), false, Act::Relu},
        {"7x7_7_inputs_10_outputs", "", layer(1, 7, 7, 7, 10, 1, 1), true, Act::PReluChannel},
        {"group2_6_outputs_each", "", layer(2, 8, 3, 4, 12, 1, 1, 1, 0, 2), true, Act::Clip},
        {"loop", "maxComputeWorkGroupCount=2", layer(2, 9, 6, 7, 11, 1, 1), true, Act::Leaky},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->start(c.overrides);
        const Convolution conv(c.layer, c.bias, c.act);
        auto m = this->make(conv, false, true, Kind::Pointwise1x1Adreno);
        this->module->convolution(m.handle);
        this->expectMatches(conv, m, c.name);
    }
}

// Sequential mode: the repacking waits for earlier work, the convolution
// pass does not. Destroying the handle defers its buffer and memory.
TYPED_TEST(VulkanConvolution, PackedDepthwiseInSequentialModeDefersItsWeightsWhenDestroyed) {
    this->module->setSequentialMode(true);
    const Convolution conv(layer(1, 5, 6, 6, 5, 3, 3, 2, 1, 5), true, Act::Relu);
    auto m = this->make(conv, false, true, Kind::DepthwisePacked);
    this->module->convolution(m.handle);
    this->expectMatches(conv, m, "sequential");
    auto h = pack4Of<TypeParam>(m.handle);
    // The raw handles are copied out now, as the handle that owns them is about to go.
    const VkBuffer buffer = h->packedWeightBuffer;
    const VkDeviceMemory memory = h->packedWeightMemory;
    // The test's own strong reference has to be dropped first, or the handle would outlive
    // destroyHandle() and its buffer would not be handed over for release.
    h.reset();
    this->module->destroyHandle(m.handle);
    EXPECT_TRUE(m.handle.expired());
    VulkanContext& c = this->context();
    {
        // The release lists are shared with other code and read under this lock. It ends with the
        // block, before clean() is called, since that call empties the same lists and the mutex
        // cannot be taken twice.
        std::lock_guard<std::mutex> lock(c.releaseMutex);
        EXPECT_NE(std::find(c.releaseBuffers.begin(), c.releaseBuffers.end(), buffer), c.releaseBuffers.end());
        EXPECT_NE(std::find(c.releaseMemories.begin(), c.releaseMemories.end(), memory), c.releaseMemories.end());
    }
    // Carries out the deferred releases, after which the list of memories has to be empty.
    c.queueThread->clean();
    std::lock_guard<std::mutex> lock(c.releaseMutex);
    EXPECT_TRUE(c.releaseMemories.empty());
}

TYPED_TEST(VulkanConvolution, AFailedPackedDepthwiseBuildRegistersNothing) {
    const Convolution conv(layer(1, 6, 5, 5, 6, 3, 3, 1, 1, 6), true, Act::None);
    setConvolutionTestFailure(true);
    // This kernel already fails while the handle is built, unlike the Winograd and two-pass ones,
    // where the same switch shows at the first run.
    EXPECT_THROW(this->make(conv, false, true, Kind::DepthwisePacked), Util::Exceptions::TovraDnnError);
    setConvolutionTestFailure(false);
    EXPECT_TRUE(this->module->liveHandles().empty());
    // Not a depthwise layer.
    EXPECT_THROW(this->make(Convolution(layer(1, 4, 5, 5, 8, 3, 3, 1, 1, 4), true, Act::None), false, true,
                            Kind::DepthwisePacked),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // The switch is off again, so the same layer now builds and computes; nothing of the failed
    // attempt stands in its way.
    auto m = this->make(conv, false, true, Kind::DepthwisePacked);
    this->module->convolution(m.handle);
    this->expectMatches(conv, m, "after the failure");
}

TEST(DepthwisePack4Plan, SizesTheWeightBufferInWholeSixteenBytesInHalf) {
    ConvolutionDevice device;
    device.maxComputeWorkGroupSize[0] = 1024;
    device.maxComputeWorkGroupCount[0] = 65535;
    Convolution2DGeometry g;
    g.dst = shapeOf(8, 8, 4, 1, 4);
    g.src = shapeOf(8, 8, 4, 1, 4);
    g.weight = shapeOf(3, 3, 1, 4, 4);
    g.padsBegin[0] = g.padsBegin[1] = 1;
    g.group = 4;
    const DepthwisePack4Plan half = planDepthwisePack4(g, device, 2);
    // 3 * 3 taps for 4 channels are 36 values, 72 bytes as halves, and the buffer is rounded up to
    // 80, the next multiple of 16. As floats they take 144 bytes, which is a multiple already.
    EXPECT_EQ(half.weightBytes, 72u);
    EXPECT_EQ(half.weightBufferBytes, 80u);
    const DepthwisePack4Plan single = planDepthwisePack4(g, device, 4);
    EXPECT_EQ(single.weightBytes, 144u);
    EXPECT_EQ(single.weightBufferBytes, 144u);
    // A depthwise layer has one group per channel, so the four numbers have to change together.
    g.dst.z = g.src.z = g.weight.w = g.group = 6;
    const DepthwisePack4Plan six = planDepthwisePack4(g, device, 4);
    // 6 channels take 2 blocks, hence 2 * 9 * 4 = 72 weight elements with the unused lanes and 2 *
    // 8 * 8 = 128 items. The 128 items fit one work group, as the limit is 1024.
    EXPECT_EQ(six.channelBlocks, 2u);
    EXPECT_EQ(six.weightElements, 72u);
    EXPECT_EQ(six.items, 128u);
    EXPECT_EQ(six.groupSize, 128u);
    EXPECT_EQ(six.groups, 1u);
}

TEST(ConvolutionChoice, FollowsGeometryAndDevice) {
    // The ids come in pairs that differ by one around the limits of the choice: 0x8FFFFFFF and
    // 0x90000000 for ARM, 0x5FFFFFF and 0x6000000 for Qualcomm. The generic device keeps the
    // default vendor.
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
    // One input channel fewer brings the estimate below 2^26, so the new device goes back to the
    // 1x1 kernels, and the form of the source decides which one.
    pw.cin = 511;
    EXPECT_EQ(chooseConvolution2D(geometry(pw), qcNew, false), Kind::Pointwise1x1Adreno);
    EXPECT_EQ(chooseConvolution2D(geometry(pw), qcNew, true), Kind::Pointwise1x1Packed);
    // A 1x1 depthwise layer on an old Qualcomm device is pointwise.
    EXPECT_EQ(chooseConvolution2D(geometry(layer(1, 8, 4, 4, 8, 1, 1, 1, 0, 8)), qcOld, false),
              Kind::Pointwise1x1Adreno);
}

TEST(ConvolutionPointwiseWorkGroup, FollowsVendorAndSubgroup) {
    ConvolutionDevice d;
    // The two limits are equal, so the bound derived from them below is 512 / 2 = 256.
    d.maxComputeWorkGroupSize[0] = 512;
    d.maxComputeWorkGroupInvocations = 512;
    d.subgroupSize = 16;
    d.vendorID = VENDOR_ID_ARM;
    // ARM gets 32 here although its subgroup size is 16, so this function does not follow the
    // subgroup on that vendor.
    EXPECT_EQ(pointwiseWorkGroupSize(d), 32u);
    // The Winograd product's and the two-pass passes' start: ARM keeps the
    // limits' bound, every other vendor takes the subgroup size.
    EXPECT_EQ(convolutionLocalSize(d), 256u);
    d.vendorID = 0x1002;
    EXPECT_EQ(pointwiseWorkGroupSize(d), 16u);
    EXPECT_EQ(convolutionLocalSize(d), 16u);
    // A size of 0 stands for a device that reports none, as a Vulkan 1.0 context does. The work
    // group then falls back to the bound from the limits, since a group of 0 could not be
    // dispatched.
    d.subgroupSize = 0;
    EXPECT_EQ(pointwiseWorkGroupSize(d), 256u);
    EXPECT_EQ(convolutionLocalSize(d), 256u);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
