// The convolution and transposed-convolution layers built in memory: their
// messages, Caffe forms, kernel keeping, fused activations and the
// accelerator protocol on the fake module, against double-precision loops.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/deconvolution_layer.h"
#include "core/graph/layer/prelu_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer/sigmoid_layer.h"
#include "core/simd/convolution.h"
#include "op_graph.h"

namespace tovra {
namespace test {
namespace {

using Sizes = std::vector<unsigned>;
using core::ConvolutionLayer;
using core::DeconvolutionLayer;

// Only the leading pads are kept, because the reference loop gets its output extents from the
// caller and the trailing pads show up in nothing else. The three lists hold one entry per spatial
// axis, in the order of the shape.
struct Geometry {
    std::vector<unsigned> padsBegin, strides, dilations;
    unsigned group = 1;
};

// Direct convolution in double; the output extents come from y.
std::vector<double> refConv(const Tensor& X, const Tensor& W, const Tensor* B, const Sizes& y, const Geometry& g) {
    const auto x = X.shape.toVecShape(), w = W.shape.toVecShape();
    const size_t n = w.size() - 2;
    // The weight is laid out as {outputs, inputs per group, kernel axes}, so the channels per
    // group come from W and not from C. With W {6, 2, 3, 3} and group 2, cg is 2 and og is 3.
    const unsigned N = x[0], C = x[1], O = w[0], cg = w[1], og = O / g.group;
    size_t inPlane = 1, outPlane = 1, taps = 1;
    for (size_t j = 0; j < n; ++j) {
        inPlane *= x[2 + j];
        outPlane *= y[2 + j];
        taps *= w[2 + j];
    }
    // Starts at zero and each element is assigned once at the end of its own sum, unlike the
    // scattering loop of refDeconv, which adds into its output.
    std::vector<double> out(size_t(N) * O * outPlane, 0.0);
    for (unsigned b = 0; b < N; ++b)
        for (unsigned o = 0; o < O; ++o)
            for (size_t p = 0; p < outPlane; ++p) {
                // The bias opens the sum, so an output position whose taps all fall outside the
                // input still yields the bias and not zero.
                double s = B ? (*B)[o] : 0.0;
                for (unsigned c = 0; c < cg; ++c)
                    for (size_t t = 0; t < taps; ++t) {
                        // The flat output index p and tap index t are taken apart axis by axis,
                        // last axis first. On a 6x6 output p = 8 gives column 8 % 6 = 2, then row
                        // 8 / 6 = 1.
                        size_t rp = p, rt = t, xi = 0, stride = 1;
                        bool inside = true;
                        // Positions are signed because a tap may land before the input. With pad
                        // 24, dilation 24 and output position 0 the three taps of an axis land on
                        // -24, 0 and 24, and on an extent of 16 only the middle one counts.
                        std::vector<long> pos(n);
                        for (size_t j = n; j-- > 0;) {
                            const long op = long(rp % y[2 + j]), k = long(rt % w[2 + j]);
                            rp /= y[2 + j];
                            rt /= w[2 + j];
                            pos[j] = op * g.strides[j] - long(g.padsBegin[j]) + k * g.dilations[j];
                            // The flag gathers over all axes instead of breaking out, so that rp
                            // and rt are fully reduced and a tap outside on one axis is dropped as
                            // a whole, which is what zero padding means.
                            inside = inside && pos[j] >= 0 && pos[j] < long(x[2 + j]);
                        }
                        if (!inside)
                            continue;
                        // The flat offset is built in a second pass, after the range check,
                        // because the conversion to size_t would turn a negative position into a
                        // huge index.
                        for (size_t j = n; j-- > 0;) {
                            xi += size_t(pos[j]) * stride;
                            stride *= x[2 + j];
                        }
                        // Output o belongs to group o / og and reads that group's run of cg input
                        // channels. With og = 3 and cg = 2, output 4 is in group 1 and reads
                        // channels 2 and 3.
                        const unsigned ci = (o / og) * cg + c;
                        // One factor is widened to double before the product, so neither the
                        // product nor the sum is rounded to float and the result can serve as the
                        // reference for float kernels.
                        s += double(X[unsigned((size_t(b) * C + ci) * inPlane + xi)]) *
                             W[unsigned((size_t(o) * cg + c) * taps + t)];
                    }
                out[(size_t(b) * O + o) * outPlane + p] = s;
            }
    return out;
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-5 a wanted 0
// allows 1e-5 and a wanted 100 allows about 1e-3. A fatal assertion leaves this helper only, so
// the calling test carries on after a mismatch.
void expectValues(const Tensor& got, const std::vector<double>& want, double tol, const std::string& what) {
    ASSERT_EQ(got.count, want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[unsigned(i)], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

// The default names three inputs, so a test without a bias has to pass {"x", "w"} itself, and the
// operands given to OpGraph must match that choice.
OpNode convNode(std::vector<std::string> in = {"x", "w", "b"}) { return OpNode("Conv", std::move(in), {"y"}); }

// ---- messages ----

struct MessageCase {
    // Becomes the suffix of the generated test name, so it must be unique within the table and
    // made of letters, digits and underscores, as GoogleTest demands.
    std::string name;
    std::string op;
    int opset;
    // May be null when the case needs no attributes; the test checks for that before calling,
    // since an empty std::function would throw std::bad_function_call.
    std::function<void(AttrNode&)> attributes;
    std::vector<std::string> in;
    // Left empty in the cases whose expected message carries no layer prefix: they are refused
    // from the node's attributes or opset, before any operand matters.
    std::vector<Operand> operands;
    std::string message;
    int status;
};

// Makes a constant operand from a fixed seed, so repeated runs see the same values. The type
// argument changes the declared datatype while the values still come from randomTensor, which is
// enough for a case about the datatype check.
Operand w(const std::string& name, const Sizes& shape,
          Util::Protobufmodel::OnnxTensorDataType type = Util::Protobufmodel::FLOAT) {
    return {name, randomTensor(shape, 7), true, type};
}
// Leaves the constant flag unset, so the operand is an input to feed and not a weight. The seed
// differs from the one used for weights, which keeps the two tensors from sharing their values.
Operand x(const Sizes& shape) { return {"x", randomTensor(shape, 8)}; }

// Goes through the stream operator of Shape, so the expected message follows the library's own way
// of printing a shape and does not spell it out a second time.
std::string shapeText(const Sizes& s) {
    std::ostringstream os;
    os << TensorUtil::Shape(s);
    return os.str();
}

class ConvolutionMessages : public testing::TestWithParam<MessageCase> {};

// Detail and status are both compared in full. Where a case breaks several rules at once, the text
// therefore also pins which check comes first, and reordering the checks in a layer can change the
// result here.
TEST_P(ConvolutionMessages, GiveTheStatusAndDetailOfTheFirstFailedCheck) {
    const MessageCase& p = GetParam();
    OpNode n(p.op, p.in, {"y"});
    if (p.attributes)
        p.attributes(n.node);
    auto instance = pooledInstance();
    int status = 0;
    // Stands in the result when nothing is thrown, so a check that no longer fires fails the
    // comparison with a readable text and status 0.
    std::string detail = "no error";
    try {
        // The builder, the graph and the run all sit inside the try block because the refusals
        // come from different stages: some from reading the node, others once shapes are known or
        // the layer runs.
        OpGraph g(instance, *n.builder(p.opset), p.operands);
        g.run();
    } catch (const Util::Exceptions::TovraException& e) {
        status = e.errorCode();
        detail = e.errorDetail();
    }
    EXPECT_EQ(detail, p.message);
    EXPECT_EQ(status, p.status);
}

// The y in the prefix is the output name given to every node of the table. The rank 2 input case
// spells its own prefix, because there the three-dimensional weight makes the layer report itself
// as Convolution1D.
const std::string CONV = "Layer:y(Convolution) Error:";
const std::string DECONV = "Layer:y(Deconvolution) Error:";

// Some cases rest on arithmetic. Kernel 3 with dilation 2 spans 5, more than the input height of
// 4, though the width of 9 would do. Group 3 divides 6 inputs but not 4 outputs. A transposed 3x3
// on a 2x2 input gives 4x4, less than the pads of 3 + 3. For output_shape 20, input 4 with stride
// 2 and kernel 3 reaches only (4 - 1) * 2 + 3 = 9.
INSTANTIATE_TEST_SUITE_P(
    Layers, ConvolutionMessages,
    testing::Values(
        MessageCase{"conv_opset20", "Conv", 20, nullptr, {"x", "w"}, {}, "Supported opset is 1-19", -10},
        MessageCase{"conv_pads3", "Conv", 13, [](AttrNode& a) { a.is("pads", {1, 1, 1}); }, {"x", "w"}, {},
                    "Unexpected pads count(3).", -10},
        MessageCase{"conv_lower_case_auto_pad", "Conv", 13, [](AttrNode& a) { a.s("auto_pad", "same_upper"); },
                    {"x", "w"}, {}, "Unsupport auto_pad(same_upper).", -10},
        MessageCase{"conv_kernel5", "Conv", 13, [](AttrNode& a) { a.is("kernel_shape", {1, 1, 1, 1, 1}); },
                    {"x", "w"}, {}, "Unsupported kernel dimension(5).", -10},
        MessageCase{"conv_unknown_attribute", "Conv", 13, [](AttrNode& a) { a.i("groups", 1); }, {"x", "w"}, {},
                    "Unknown attribute 'groups' is found.", -10},
        MessageCase{"conv_kernel_vs_strides", "Conv", 13,
                    [](AttrNode& a) { a.is("kernel_shape", {3, 3}).is("strides", {1, 1, 1}); }, {"x", "w"}, {},
                    "Unexpected kerner_size dimension.", -10},
        MessageCase{"conv_weight_rank2", "Conv", 13, nullptr, {"x", "w"}, {x({1, 3, 8, 8}), w("w", {4, 3})},
                    CONV + "invalid weight dimension(2).", -10},
        MessageCase{"conv_input_rank2", "Conv", 13, nullptr, {"x", "w"}, {x({3, 8}), w("w", {4, 3, 3})},
                    "Layer:y(Convolution1D) Error:x's shape should be rank>=3. (actual shape " +
                        shapeText({3, 8}) + ")",
                    -10},
        MessageCase{"conv_input_rank_vs_kernel", "Conv", 13, nullptr, {"x", "w"},
                    {x({1, 3, 8, 8}), w("w", {4, 3, 3, 3, 3})}, CONV + "Invalid input dim .", -10},
        MessageCase{"conv_group3_on_6_to_4", "Conv", 13, [](AttrNode& a) { a.i("group", 3); }, {"x", "w"},
                    {x({1, 6, 8, 8}), w("w", {4, 2, 3, 3})}, CONV + "Invalid group size.", -10},
        MessageCase{"conv_group0", "Conv", 13, [](AttrNode& a) { a.i("group", 0); }, {"x", "w"},
                    {x({1, 6, 8, 8}), w("w", {4, 2, 3, 3})}, CONV + "Invalid group size.", -10},
        MessageCase{"conv_float16_weight", "Conv", 13, nullptr, {"x", "w"},
                    {x({1, 3, 8, 8}), w("w", {4, 3, 3, 3}, Util::Protobufmodel::FLOAT16)},
                    CONV + "Unexpected input[1] datatype. Expected is float32 but actual is float16 .", -10},
        MessageCase{"conv_bias5_for_4", "Conv", 13, nullptr, {"x", "w", "b"},
                    {x({1, 3, 8, 8}), w("w", {4, 3, 3, 3}), w("b", {5})}, CONV + "Invalid bias shape.", -10},
        MessageCase{"conv_four_inputs", "Conv", 13, nullptr, {"x", "w", "b", "c"},
                    {x({1, 3, 8, 8}), w("w", {4, 3, 3, 3}), w("b", {4}), w("c", {4})},
                    CONV + "Expected 2-3 input blobs, but 4 blobs specified.", -10},
        MessageCase{"conv_zero_stride", "Conv", 13, [](AttrNode& a) { a.is("strides", {1, 0}); }, {"x", "w"}, {},
                    "Zero stride or dilation is not supported.", -10},
        MessageCase{"conv_zero_dilation", "Conv", 13, [](AttrNode& a) { a.is("dilations", {0, 1}); }, {"x", "w"},
                    {}, "Zero stride or dilation is not supported.", -10},
        MessageCase{"conv_negative_pads", "Conv", 13, [](AttrNode& a) { a.is("pads", {0, -1, 0, 0}); },
                    {"x", "w"}, {}, "Negative pads are not supported.", -10},
        MessageCase{"conv_input_below_dilated_kernel", "Conv", 13, [](AttrNode& a) { a.is("dilations", {2, 2}); },
                    {"x", "w"}, {x({1, 2, 4, 9}), w("w", {3, 2, 3, 3})},
                    CONV + "Input is smaller than the dilated kernel.", -10},
        MessageCase{"deconv_opset20", "ConvTranspose", 20, nullptr, {"x", "w"}, {}, "Supported opset is 1-19", -10},
        MessageCase{"deconv_same_upper", "ConvTranspose", 13, [](AttrNode& a) { a.s("auto_pad", "SAME_UPPER"); },
                    {"x", "w"}, {}, "Currently, auto_pad attribute is not supported.", -10},
        MessageCase{"deconv_dilations2", "ConvTranspose", 13, [](AttrNode& a) { a.is("dilations", {2, 2}); },
                    {"x", "w"}, {}, "Currently, only accepts 1 as the dilations attribute value.", -10},
        MessageCase{"deconv_strides3_on_2d", "ConvTranspose", 13, [](AttrNode& a) { a.is("strides", {1, 1, 1}); },
                    {"x", "w"}, {x({1, 2, 4, 4}), w("w", {2, 3, 3, 3})}, DECONV + "Unexpected STRIDE size.", -10},
        MessageCase{"deconv_weight_rank2", "ConvTranspose", 13, nullptr, {"x", "w"},
                    {x({1, 2, 4, 4}), w("w", {2, 3})}, DECONV + "invalid weight dimension(2).", -10},
        MessageCase{"deconv_four_inputs", "ConvTranspose", 13, nullptr, {"x", "w", "b", "c"},
                    {x({1, 2, 4, 4}), w("w", {2, 3, 3, 3}), w("b", {3}), w("c", {3})},
                    DECONV + "Expected 2-3 input blobs, but 4 blobs specified.", -10},
        MessageCase{"deconv_input_rank", "ConvTranspose", 13, nullptr, {"x", "w"},
                    {x({1, 2, 4}), w("w", {2, 3, 3, 3})}, DECONV + "Invalid input dim.", -10},
        MessageCase{"deconv_negative_output_padding", "ConvTranspose", 13,
                    [](AttrNode& a) { a.is("output_padding", {-1, 0}); }, {"x", "w"}, {},
                    "Negative pads are not supported.", -10},
        MessageCase{"deconv_negative_output_shape", "ConvTranspose", 13,
                    [](AttrNode& a) { a.is("output_shape", {-8, 8}); }, {"x", "w"}, {},
                    "Negative pads are not supported.", -10},
        MessageCase{"deconv_zero_stride", "ConvTranspose", 13, [](AttrNode& a) { a.is("strides", {0, 1}); },
                    {"x", "w"}, {}, "Zero stride or dilation is not supported.", -10},
        MessageCase{"deconv_pads_beyond_output", "ConvTranspose", 13, [](AttrNode& a) { a.is("pads", {3, 3, 3, 3}); },
                    {"x", "w"}, {x({1, 1, 2, 2}), w("w", {1, 1, 3, 3})}, DECONV + "Pads are larger than the output.",
                    -10},
        MessageCase{"deconv_group0", "ConvTranspose", 13, [](AttrNode& a) { a.i("group", 0); }, {"x", "w"},
                    {x({1, 2, 4, 4}), w("w", {2, 3, 3, 3})}, DECONV + "Invalid group size.", -10},
        MessageCase{"deconv_group_not_dividing", "ConvTranspose", 13, [](AttrNode& a) { a.i("group", 2); },
                    {"x", "w"}, {x({1, 3, 4, 4}), w("w", {3, 2, 3, 3})}, DECONV + "Invalid group size.", -10},
        MessageCase{"deconv_weight_channels", "ConvTranspose", 13, nullptr, {"x", "w"},
                    {x({1, 3, 4, 4}), w("w", {2, 2, 3, 3})}, DECONV + "Invalid weight shape.", -10},
        MessageCase{"deconv_output_shape_short", "ConvTranspose", 13, [](AttrNode& a) { a.is("output_shape", {8}); },
                    {"x", "w"}, {x({1, 2, 4, 4}), w("w", {2, 3, 3, 3})}, DECONV + "Unexpected OUTPUT_SHAPE size.",
                    -10},
        MessageCase{"deconv_output_shape_too_large", "ConvTranspose", 13,
                    [](AttrNode& a) { a.is("output_shape", {20}).is("strides", {2}); }, {"x", "w"},
                    {x({1, 1, 4}), w("w", {1, 1, 3})}, DECONV + "output_shape is larger than the input allows.",
                    -10}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(ConvolutionLayer, RefusesTensorsOfTwoToTheThirtyFirstElements) {
    OpNode n = convNode({"x", "w"});
    auto instance = pooledInstance();
    GraphMaker maker;
    maker.instance = instance;
    // 65536 * 32768 is exactly 2^31, the first count that no longer fits a signed 32-bit integer.
    // The input is declared by its shape alone, so the test needs no data of that size.
    maker.input("x", TensorUtil::Shape({1u, 1u, 65536u, 32768u}));
    // A 1x1 kernel with one channel in and out keeps the output at the same 2^31 elements, and
    // nothing else about the layer can be refused first.
    maker.weight("w", TensorUtil::Shape({1u, 1u, 1u, 1u}), {1.0f});
    maker.blob("y");
    const auto builder = n.builder(13);
    // The error has to come from create itself, before a run could try to allocate or index
    // tensors of that size.
    EXPECT_EQ(errorText([&] { builder->create(maker.blobs, instance); }),
              CONV + "Tensor sizes of 2^31 elements and more are not supported.");
}

// ---- parameters and shapes ----

TEST(ConvolutionLayer, CompletesItsParametersFromTheWeightAndTheInput) {
    auto instance = pooledInstance();
    {
        OpNode n = convNode({"x", "w"});
        // The node sets no attributes at all: the 8 output channels and the 3x3 kernel can only
        // come from the weight shape {8, 3, 3, 3}, and the strides, dilations and pads from their
        // defaults.
        OpGraph g(instance, *n.builder(13), {x({1, 3, 9, 9}), w("w", {8, 3, 3, 3})});
        auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
        EXPECT_EQ(layer.output_channels, 8u);
        EXPECT_EQ(layer.kernel_shape, (Sizes{3, 3}));
        EXPECT_EQ(layer.strides, (Sizes{1, 1}));
        EXPECT_EQ(layer.dilations, (Sizes{1, 1}));
        EXPECT_EQ(layer.pads_begin, (Sizes{0, 0}));
        EXPECT_EQ(layer._getLayerType(), "Convolution");
    }
    // The output is ceil(x / s) and the total pad (out - 1) * s + k - x, never below zero. For 7,
    // 3, 2 that is 3 * 2 + 3 - 7 = 2, split 1 and 1. For 8, 3, 2 it is 1, and the odd element goes
    // to the end for SAME_UPPER and to the beginning for SAME_LOWER. For 8, 1, 2 it would be -1
    // and is held at 0.
    struct Same {
        const char* mode;
        unsigned x, k, s;
        Sizes begin, end;
        unsigned out;
    } cases[] = {{"SAME_UPPER", 7, 3, 2, {1, 1}, {1, 1}, 4},
                 {"SAME_UPPER", 8, 3, 2, {0, 0}, {1, 1}, 4},
                 {"SAME_LOWER", 8, 3, 2, {1, 1}, {0, 0}, 4},
                 {"SAME_UPPER", 8, 1, 2, {0, 0}, {0, 0}, 4}};
    for (const auto& c : cases) {
        OpNode n = convNode({"x", "w"});
        n.node.s("auto_pad", c.mode).is("strides", {c.s, c.s});
        OpGraph g(instance, *n.builder(13), {x({1, 2, c.x, c.x}), w("w", {3, 2, c.k, c.k})});
        auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
        EXPECT_EQ(layer.pads_begin, c.begin) << c.mode << c.x << c.k;
        EXPECT_EQ(layer.pads_end, c.end) << c.mode << c.x << c.k;
        EXPECT_EQ(g.maker.blob("y")->getShape(), TensorUtil::Shape({1u, 3u, c.out, c.out}));
    }
}

// ---- Caffe ----

std::shared_ptr<core::LayerBuilder> caffeConv(const std::string& type, const std::string& block,
                                              bool bias = true) {
    // The layer is always called y with bottom x, so the error prefixes and blob names used for
    // the ONNX nodes hold for the Caffe forms too.
    auto node = caffeLayer("name: \"y\" type: \"" + type + "\" bottom: \"x\" top: \"y\" " + block);
    std::shared_ptr<core::LayerBuilder> builder;
    if (type == "Deconvolution")
        builder = std::make_shared<DeconvolutionLayer::CaffeBuilder>(*node);
    else
        builder = std::make_shared<ConvolutionLayer::CaffeBuilder>(*node, type == "DepthwiseConvolution");
    // The graph builder appends the weight blobs of the caffemodel.
    builder->inputs.push_back("w");
    // The flag decides only whether a third input is appended after the weight; it is not derived
    // from bias_term in the block. The order x, w, b matters, because the layer finds its operands
    // by position.
    if (bias)
        builder->inputs.push_back("b");
    return builder;
}

TEST(ConvolutionLayer, CaffeLayersReadTheirBlockAndMatchTheLoop) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 4, 9, 9}, 1), W = randomTensor({6, 2, 3, 3}, 2), B = randomTensor({6}, 3);
    // Only stride_h is set, so the width keeps stride 1 and the strides become {2, 1}. The height
    // is (9 + 2 - 3) / 2 + 1 = 5 and the width stays 9. With group 2 each output sees 4 / 2 = 2
    // input channels, hence the weight {6, 2, 3, 3}.
    const auto builder = caffeConv(
        "Convolution", "convolution_param { num_output: 6 kernel_size: 3 pad: 1 stride_h: 2 group: 2 bias_term: true }");
    OpGraph g(instance, *builder, {{"x", X}, {"w", W, true}, {"b", B, true}});
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    EXPECT_EQ(layer.kernel_shape, (Sizes{3, 3}));
    EXPECT_EQ(layer.strides, (Sizes{2, 1}));
    EXPECT_EQ(layer.pads_begin, (Sizes{1, 1}));
    EXPECT_EQ(layer.pads_end, (Sizes{1, 1}));
    const Tensor Y = g.run()[0];
    EXPECT_EQ(Y.shape, TensorUtil::Shape({1u, 6u, 5u, 9u}));
    expectValues(Y, refConv(X, W, &B, {1, 6, 5, 9}, {{1, 1}, {2, 1}, {1, 1}, 2}), 1e-5, "caffe");

    // DepthwiseConvolution takes its group from "group" as well.
    const auto depthwise = caffeConv("DepthwiseConvolution", "convolution_param { num_output: 4 kernel_size: 3 group: 4 }",
                                     false);
    // With 4 groups on 4 channels each filter sees a single channel, so the second extent of the
    // weight is 1. Without pads the 9x9 plane shrinks to 7x7.
    const Tensor Wd = randomTensor({4, 1, 3, 3}, 4);
    OpGraph d(instance, *depthwise, {{"x", X}, {"w", Wd, true}});
    expectValues(d.run()[0], refConv(X, Wd, nullptr, {1, 4, 7, 7}, {{0, 0}, {1, 1}, {1, 1}, 4}), 1e-5, "depthwise");
}

TEST(ConvolutionLayer, CaffeTwoDimensionalParametersOnARankThreeInput) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 3, 20}, 1), W = randomTensor({2, 3, 5}, 2);
    // One kernel_size and one pad describe both axes of a Caffe layer. On a rank 3 input the two
    // equal values fold into one, and 20 + 2 * 2 - 5 + 1 keeps the length at 20.
    const auto same = caffeConv("Convolution", "convolution_param { num_output: 2 kernel_size: 5 pad: 2 }", false);
    OpGraph g(instance, *same, {{"x", X}, {"w", W, true}});
    EXPECT_EQ(g.layer->getLayerType(), "Convolution1D");
    expectValues(g.run()[0], refConv(X, W, nullptr, {1, 2, 20}, {{2}, {1}, {1}, 1}), 1e-5, "1-D");

    // Height 5 and width 1 cannot fold into one axis. The builder is made outside the checked call
    // on purpose: the block is valid by itself, and the refusal comes only once the graph brings
    // in an input of rank 3.
    const auto differs =
        caffeConv("Convolution", "convolution_param { num_output: 2 kernel_h: 5 kernel_w: 1 }", false);
    EXPECT_EQ(errorText([&] { OpGraph h(instance, *differs, {{"x", X}, {"w", W, true}}); }),
              "Convolution1D: *_h/*_w parameter must be same for 1D Convolution.");
}

TEST(ConvolutionLayer, CaffeBlocksRefuseUnknownKeysAndZeroStrides) {
    // Two kinds of refusal are told apart by status: -4 for a key the block does not know, -10 for
    // a known key with a value that is not supported. Dilation is a known key for Convolution,
    // where 0 is refused, but an unknown one for Deconvolution.
    struct Case {
        std::string type, block, message;
        int status;
    } cases[] = {
        {"Convolution", "convolution_param { num_output: 2 kernel_size: 3 weights: 1 }",
         "An unsupported keyword is present in the subtree: weights", -4},
        {"Convolution", "convolution_param { num_output: 2 kernel_size: 3 stride: 0 }",
         "Zero stride or dilation is not supported.", -10},
        {"Convolution", "convolution_param { num_output: 2 kernel_size: 3 dilation: 0 }",
         "Zero stride or dilation is not supported.", -10},
        {"Deconvolution", "convolution_param { num_output: 2 kernel_size: 3 dilation: 2 }",
         "An unsupported keyword is present in the subtree: dilation", -4},
        {"Deconvolution", "convolution_param { num_output: 2 kernel_size: 3 pad_h: 1 pad_w: 2 }",
         "Unsupport asymmetric pad/stride.", -10},
        {"Deconvolution", "convolution_param { num_output: 2 kernel_size: 3 stride: 0 }",
         "Zero stride or dilation is not supported.", -10},
        {"Deconvolution", "convolution_param { num_output: 2 kernel_size: 3 group: 0 }", "Invalid group size.", -10},
    };
    auto instance = pooledInstance();
    for (const auto& c : cases) {
        int status = 0;
        std::string detail;
        try {
            // The builder is made inside the try block, since parsing the block may already throw.
            // The messages carry no layer prefix, unlike the group check of the ONNX table, which
            // names the layer.
            const auto builder = caffeConv(c.type, c.block, false);
            OpGraph g(instance, *builder, {x({1, 2, 6, 6}), w("w", {2, 2, 3, 3})});
        } catch (const Util::Exceptions::TovraException& e) {
            status = e.errorCode();
            detail = e.errorDetail();
        }
        EXPECT_EQ(detail, c.message) << c.block;
        EXPECT_EQ(status, c.status) << c.block;
    }
}

// Transposed convolution by scattering every input element, in double.
std::vector<double> refDeconv(const Tensor& X, const Tensor& W, const Tensor* B, const Sizes& y,
                              const std::vector<unsigned>& pads, const std::vector<unsigned>& strides,
                              unsigned group) {
    const auto x = X.shape.toVecShape(), w = W.shape.toVecShape();
    const size_t n = w.size() - 2;
    // The transposed weight is laid out the other way round, as {inputs, outputs per group, kernel
    // axes}. The output count is therefore og * group, and W {4, 2, 3, 3} with group 2 gives 4
    // channels.
    const unsigned C = x[1], cg = C / group, og = w[1], O = og * group;
    size_t inPlane = 1, outPlane = 1, taps = 1;
    for (size_t j = 0; j < n; ++j) {
        inPlane *= x[2 + j];
        outPlane *= y[2 + j];
        taps *= w[2 + j];
    }
    std::vector<double> out(size_t(x[0]) * O * outPlane, 0.0);
    for (unsigned b = 0; b < x[0]; ++b)
        for (unsigned c = 0; c < C; ++c)
            for (unsigned o = 0; o < og; ++o)
                for (size_t i = 0; i < inPlane; ++i)
                    for (size_t t = 0; t < taps; ++t) {
                        // The flat input index and tap index are taken apart last axis first, as
                        // in refConv, but here the position found is one in the output.
                        size_t ri = i, rt = t, yi = 0, stride = 1;
                        std::vector<long> pos(n);
                        bool inside = true;
                        for (size_t j = n; j-- > 0;) {
                            const long ip = long(ri % x[2 + j]), k = long(rt % w[2 + j]);
                            ri /= x[2 + j];
                            rt /= w[2 + j];
                            // Input element ip spreads its kernel from ip * stride on, and the
                            // pads cut that many elements off the front. With stride 2 and pad 1,
                            // element 0 and tap 0 land on -1 and are dropped, while tap 1 lands on
                            // output 0.
                            pos[j] = ip * strides[j] + k - long(pads[j]);
                            inside = inside && pos[j] >= 0 && pos[j] < long(y[2 + j]);
                        }
                        if (!inside)
                            continue;
                        for (size_t j = n; j-- > 0;) {
                            yi += size_t(pos[j]) * stride;
                            stride *= y[2 + j];
                        }
                        // Input channel c feeds the outputs of its own group only. With 4 inputs,
                        // group 2 and og = 2, channel 3 is in group 1 and writes to outputs 2 and
                        // 3.
                        const unsigned oc = (c / cg) * og + o;
                        // Added, not assigned, because the kernels of neighbouring input elements
                        // overlap whenever the stride is smaller than the kernel, and because
                        // several input channels feed one output.
                        out[(size_t(b) * O + oc) * outPlane + yi] +=
                            double(X[unsigned((size_t(b) * C + c) * inPlane + i)]) *
                            W[unsigned((size_t(c) * og + o) * taps + t)];
                    }
    // The bias is added after the scattering, exactly once per element; inside the loops it would
    // be counted once for each contribution. The channel comes from the flat index, and the modulo
    // drops the batch part.
    if (B)
        for (size_t i = 0; i < out.size(); ++i)
            out[i] += (*B)[unsigned((i / outPlane) % O)];
    return out;
}

TEST(DeconvolutionLayer, CaffeLayerDoublesTheSizeAndItsWeightShapeIsChecked) {
    auto instance = pooledInstance();
    // Each axis gives (5 - 1) * 2 + 4 - 2 * 1 = 10, twice the input. The weight starts with the 8
    // input channels and has the 16 outputs second, so a mix-up of the two cannot go unnoticed.
    const Tensor X = randomTensor({1, 8, 5, 5}, 1), W = randomTensor({8, 16, 4, 4}, 2), B = randomTensor({16}, 3);
    const auto builder =
        caffeConv("Deconvolution", "convolution_param { num_output: 16 kernel_size: 4 stride: 2 pad: 1 }");
    OpGraph g(instance, *builder, {{"x", X}, {"w", W, true}, {"b", B, true}});
    const Tensor Y = g.run()[0];
    EXPECT_EQ(Y.shape, TensorUtil::Shape({1u, 16u, 10u, 10u}));
    expectValues(Y, refDeconv(X, W, &B, {1, 16, 10, 10}, {1, 1}, {2, 2}, 1), 1e-5, "caffe deconvolution");

    // A caffemodel blob of another shape would be read out of bounds.
    const auto other =
        caffeConv("Deconvolution", "convolution_param { num_output: 16 kernel_size: 4 stride: 2 pad: 1 }");
    // The weight offered here has 4 input channels where X has 8. The prefix in the message shows
    // that the layer refuses it, and the error must already come while the graph is built.
    EXPECT_EQ(errorText([&] {
                  OpGraph h(instance, *other, {{"x", X}, {"w", randomTensor({4, 16, 4, 4}, 2), true}, {"b", B, true}});
              }),
              DECONV + "Invalid weight shape.");
}

// ---- transposed convolution ----

TEST(DeconvolutionLayer, OneDimensionalKnownAnswers) {
    // Input {1, 2} under a kernel of ones with stride 2 writes 1 to positions 0 to 2 and 2 to
    // positions 2 to 4, which sums to 1, 1, 3, 2, 2. Pads of 1 cut both ends, leaving 1, 3, 2. An
    // output padding of 1 appends a position that no tap reaches, so it stays 0.
    struct Case {
        std::string name;
        std::function<void(AttrNode&)> attributes;
        std::vector<float> y;
    } cases[] = {
        {"stride2", [](AttrNode& a) { a.is("strides", {2}); }, {1, 1, 3, 2, 2}},
        {"pads", [](AttrNode& a) { a.is("strides", {2}).is("pads", {1, 1}); }, {1, 3, 2}},
        {"output_padding", [](AttrNode& a) { a.is("strides", {2}).is("output_padding", {1}); }, {1, 1, 3, 2, 2, 0}},
    };
    auto instance = pooledInstance();
    for (const auto& c : cases) {
        OpNode n("ConvTranspose", {"x", "w"}, {"y"});
        c.attributes(n.node);
        const Tensor X = makeTensor(TensorUtil::Shape({1u, 1u, 2u}), {1, 2}, instance);
        const Tensor W = makeTensor(TensorUtil::Shape({1u, 1u, 3u}), {1, 1, 1}, instance);
        OpGraph g(instance, *n.builder(13), {{"x", X}, {"w", W, true}});
        // Exact equality is fine here, because all sums are small integers that float represents
        // without rounding.
        EXPECT_EQ(values(g.run()[0]), c.y) << c.name;
    }
}

TEST(DeconvolutionLayer, PadsFromTheOutputShapeFollowTheInputSize) {
    auto instance = pooledInstance();
    OpNode n("ConvTranspose", {"x", "w"}, {"y"});
    // With output_shape the pads are not given but derived: the full output minus the wanted 8.
    // For an input of 4 that is (4 - 1) * 2 + 3 - 8 = 1.
    n.node.is("strides", {2}).is("output_shape", {8});
    const Tensor W = randomTensor({1, 2, 3}, 2);
    OpGraph g(instance, *n.builder(13), {x({1, 1, 4}), {"w", W, true}});
    g.run();
    // The layer alone, as when an input shape changes without the graph
    // resetting its layers: the pads follow the new size.
    for (unsigned width : {5u, 4u}) {
        const Tensor X = randomTensor({1, 1, width}, width);
        // The shape is set before the tensor, and compute is called on the layer directly, so
        // nothing but the layer's own check can notice the new width.
        g.maker.blob("x")->setShape(X.shape);
        g.maker.blob("x")->setTensor(X);
        ASSERT_TRUE(g.layer->compute());
        const Tensor Y(g.maker.blob("y")->toTensor());
        ASSERT_EQ(Y.shape, TensorUtil::Shape({1u, 2u, 8u})) << width;
        // Width 5 gives 3 + 8 - 8 = 3 elements to cut and width 4 gives 1. The smaller half goes
        // to the front, 1 and 0, and the odd element is cut at the end. Pads kept from the other
        // width would shift the whole output.
        const unsigned total = 3 + (width - 1) * 2 - 8;
        expectValues(Y, refDeconv(X, W, nullptr, {1, 2, 8}, {total / 2}, {2}, 1), 1e-5,
                     "width " + std::to_string(width));
    }
}

TEST(DeconvolutionLayer, KeepsItsKernelWhileTheWeightIsConstant) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 2, 4, 4}, 1), W = randomTensor({2, 3, 3, 3}, 2);
    // A constant weight allows the kernel to be kept between runs. A weight that is an input may
    // hold new values at each run, so its kernel must be made again even when, as here, the same
    // values come in.
    for (bool constant : {true, false}) {
        OpNode n("ConvTranspose", {"x", "w"}, {"y"});
        OpGraph g(instance, *n.builder(13), {{"x", X}, {"w", W, constant}});
        auto& layer = dynamic_cast<DeconvolutionLayer&>(*g.layer);
        const Tensor first = g.run()[0];
        // Kernels are compared by identity and not by what they compute, since a remade kernel
        // would give the same values and hide that it was made again.
        const auto kernel = layer.cpu_kernel;
        const Tensor second = g.run()[0];
        EXPECT_EQ(layer.cpu_kernel == kernel, constant);
        EXPECT_EQ(values(first), values(second));
        // Dropping the temporary data must also drop the kept kernel, so the next run makes a new
        // one for the constant weight as well.
        layer.resetTemporaryData();
        g.run();
        EXPECT_NE(layer.cpu_kernel, kernel);
    }
}

TEST(DeconvolutionLayer, EmptyInputGivesAnEmptyOutputOfTheComputedShape) {
    auto instance = pooledInstance();
    OpNode n("ConvTranspose", {"x", "w"}, {"y"});
    n.node.is("strides", {2, 2});
    // A batch of 0 is a valid shape with no elements. The other extents are still computed, (4 -
    // 1) * 2 + 3 = 9, so that layers behind this one see a proper shape.
    OpGraph g(instance, *n.builder(13), {x({0, 2, 4, 4}), w("w", {2, 3, 3, 3})});
    g.run();
    EXPECT_EQ(g.maker.blob("y")->getShape(), TensorUtil::Shape({0u, 3u, 9u, 9u}));
    // No kernel is set up when there is nothing to compute.
    EXPECT_FALSE(dynamic_cast<DeconvolutionLayer&>(*g.layer).cpu_kernel);
}

TEST(ConvolutionLayer, EmptyInputGivesAnEmptyOutputOfTheComputedShape) {
    auto instance = pooledInstance();
    OpNode n = convNode({"x", "w"});
    // The plane is worked out as usual, 8 - 3 + 1 = 6, and only the batch extent is 0. As in the
    // transposed case, the run must leave no kernel behind.
    OpGraph g(instance, *n.builder(13), {x({0, 3, 8, 8}), w("w", {4, 3, 3, 3})});
    g.run();
    EXPECT_EQ(g.maker.blob("y")->getShape(), TensorUtil::Shape({0u, 4u, 6u, 6u}));
    EXPECT_FALSE(dynamic_cast<ConvolutionLayer&>(*g.layer).cpu_kernel);
}

// ---- kernel keeping ----

// Counts the kernels the layers ask for; the first set_weight of the n-th
// kernel can be made to throw std::bad_alloc.
class KernelWatch {
public:
    // The hook is static and shared by all convolution layers, and it captures this object. One
    // watch at a time may live, and it must stay in place until the last run it is meant to count.
    KernelWatch() {
        ConvolutionLayer::kernelHook = [this](const ConvolutionLayer::KernelFactory& make) {
            // Counted before the kernel is made, so the first one has number 1 and the default
            // failAt of 0 matches none.
            ++made;
            auto real = make();
            if (made != failAt)
                return real;
            return std::shared_ptr<core::simd::Convolution>(std::make_shared<Failing>(real));
        };
    }
    ~KernelWatch() { ConvolutionLayer::kernelHook = nullptr; }

    int made = 0;
    int failAt = 0;

private:
    // Wraps a real kernel and passes everything on except the weight, so the failure hits in the
    // middle of the set-up, when the kernel object already exists but is not ready for use.
    class Failing : public core::simd::Convolution {
    public:
        explicit Failing(std::shared_ptr<core::simd::Convolution> real) : real(std::move(real)) {}
        void set_weight(const Tensor&) override { throw std::bad_alloc(); }
        void set_bias(const Tensor& b) override { real->set_bias(b); }
        void compute(Tensor& out, const Tensor& in) override { real->compute(out, in); }
        std::shared_ptr<core::simd::Convolution> real;
    };
};

TEST(ConvolutionLayer, StaysCorrectWhenTheInputWidthChanges) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 3, 32, 32}, 1), W = randomTensor({4, 3, 3, 3}, 2), B = randomTensor({4}, 3);
    for (bool constant : {true, false}) {
        OpNode n = convNode();
        OpGraph g(instance, *n.builder(13), {{"x", X}, {"w", W, constant}, {"b", B, true}});
        // The four widths cover an unchanged shape, a change, and the way back. 32 and 33 differ
        // by one element, so a kernel or buffer laid out for the old width would give wrong values
        // rather than an obvious error.
        for (unsigned width : {32u, 32u, 33u, 32u}) {
            const Tensor Xw = randomTensor({1, 3, 32, width}, width);
            g.graph->setInputShape(0, Xw.shape);
            // The feeds follow the order of the graph's inputs. A constant weight is not among
            // them, so W is fed only when it was declared as an input; the bias is constant in
            // both rounds.
            std::vector<Tensor> feeds{Xw};
            if (!constant)
                feeds.push_back(W);
            const Tensor Y = g.run(feeds)[0];
            expectValues(Y, refConv(Xw, W, &B, {1, 4, 30, width - 2}, {{0, 0}, {1, 1}, {1, 1}, 1}), 1e-5,
                         "width " + std::to_string(width));
        }
    }
}

// Between runs of the same input shape, the preparation of the last run holds
// only while the blobs it read are the same and output 0 keeps its shape.
TEST(ConvolutionLayer, PreparesAgainWhenABlobOrTheOutputShapeChanged) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 3, 8, 8}, 1), W = randomTensor({4, 3, 3, 3}, 2);
    const std::vector<double> want = refConv(X, W, nullptr, {1, 4, 6, 6}, {{0, 0}, {1, 1}, {1, 1}, 1});
    OpNode n = convNode({"x", "w"});
    OpGraph g(instance, *n.builder(13), {{"x", X}, {"w", W, true}});
    expectValues(g.run()[0], want, 1e-5, "first run");
    // Kept so that the very same blob can be put back later: the test is about which blob was
    // read, and a copy with equal values would be another one.
    const auto weight = g.layer->inputs[1];
    // This weight has 2 input channels where the input has 3. The input shape stays as it was, so
    // only the swapped blob tells the layer that its last preparation no longer holds.
    auto narrow = std::make_shared<core::Blob>("w2", instance);
    narrow->setDatatype(Util::Protobufmodel::FLOAT);
    narrow->setShape(TensorUtil::Shape({4u, 2u, 3u, 3u}));
    narrow->setTensor(randomTensor({4, 2, 3, 3}, 3));
    narrow->setConstantMode();
    narrow->commit();
    g.layer->inputs[1] = narrow;
    // Run twice, because a failed preparation must not be recorded as done: the second run would
    // then skip the check and compute with a weight that does not fit.
    for (int run = 0; run < 2; ++run) {
        try {
            g.run();
            ADD_FAILURE() << "a weight of 2 input channels on 3 ran, run " << run;
        } catch (const Util::Exceptions::TovraException& e) {
            EXPECT_EQ(e.errorDetail(), CONV + "Invalid weight shape.");
        }
    }
    g.layer->inputs[1] = weight;
    expectValues(g.run()[0], want, 1e-5, "weight put back");
    // Input and weight stay the same here and only output 0 has lost its shape. A layer that
    // looked at its inputs alone would skip the preparation and leave the output without one.
    g.maker.blob("y")->resetShape();
    const Tensor Y = g.run()[0];
    EXPECT_EQ(Y.shape, TensorUtil::Shape({1u, 4u, 6u, 6u}));
    expectValues(Y, want, 1e-5, "output shape reset");
}

TEST(ConvolutionLayer, KeepsOneKernelForConstantWeightsAndMakesOneEveryRunOtherwise) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 3, 16, 16}, 1), W = randomTensor({4, 3, 3, 3}, 2);
    for (bool constant : {true, false}) {
        // Made anew in each round, so the count starts at 0 for both kinds of weight and the hook
        // of the round before is gone.
        KernelWatch watch;
        OpNode n = convNode({"x", "w"});
        OpGraph g(instance, *n.builder(13), {{"x", X}, {"w", W, constant}});
        g.run();
        g.run();
        // Two runs need one kernel when the weight is constant and two when it is not.
        EXPECT_EQ(watch.made, constant ? 1 : 2);
    }
}

TEST(ConvolutionLayer, AFailedKernelSetUpLeavesNoKernelAndARetrySucceeds) {
    auto instance = pooledInstance();
    KernelWatch watch;
    // The first kernel throws in set_weight; the one made for the retry has number 2 and passes
    // through untouched.
    watch.failAt = 1;
    const Tensor X = randomTensor({1, 3, 10, 10}, 1), W = randomTensor({4, 3, 3, 3}, 2);
    OpNode n = convNode({"x", "w"});
    OpGraph g(instance, *n.builder(13), {{"x", X}, {"w", W, true}});
    g.graph->setInput(0, X);
    EXPECT_THROW(g.graph->infer(), std::bad_alloc);
    // The layer may store its kernel only after the weight went in. A half-made one left behind
    // would be taken for a kept kernel by the next run.
    EXPECT_FALSE(dynamic_cast<ConvolutionLayer&>(*g.layer).cpu_kernel);
    const Tensor Y = g.run()[0];
    EXPECT_EQ(watch.made, 2);
    expectValues(Y, refConv(X, W, nullptr, {1, 4, 8, 8}, {{0, 0}, {1, 1}, {1, 1}, 1}), 1e-5, "retry");
}

TEST(ConvolutionLayer, TrailingTrivialAxesChooseTheKernelAndAWiderInputRemakesIt) {
    auto instance = pooledInstance();
    // In both cases the last axis has extent 1 in the input and in the kernel, with stride 1 and
    // no pads, so it adds nothing and can be left out. The wider shape gives that axis 5 elements,
    // and then it has to be computed.
    struct Case {
        Sizes x, w, wider;
        Geometry g;
    } cases[] = {{{1, 8, 32, 1}, {6, 8, 3, 1}, {1, 8, 32, 5}, {{0, 0}, {1, 1}, {1, 1}, 1}},
                 {{1, 4, 16, 16, 1}, {5, 4, 3, 3, 1}, {1, 4, 16, 16, 5}, {{0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1}}};
    for (const auto& c : cases) {
        KernelWatch watch;
        const Tensor W = randomTensor(c.w, 2);
        OpNode n = convNode({"x", "w"});
        OpGraph g(instance, *n.builder(13), {x(c.x), {"w", W, true}});
        auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
        // One trailing axis can be dropped at the first shape. This is read before any run, so it
        // depends on the shapes alone and not on a kernel being there.
        EXPECT_EQ(layer.checkTailDim(), 1u);
        EXPECT_FALSE(layer.judgeUseConv2D());
        g.run();
        // The layer alone, as when an input shape changes without the graph
        // resetting its layers: the kept kernel must not be reused.
        const Tensor X = randomTensor(c.wider, 9);
        g.maker.blob("x")->setShape(X.shape);
        g.maker.blob("x")->setTensor(X);
        ASSERT_TRUE(g.layer->compute());
        const Tensor Y(g.maker.blob("y")->toTensor());
        // The reference takes its extents from Y, so this line checks the values; a wrong number
        // of elements could not show up here.
        expectValues(Y, refConv(X, W, nullptr, Y.shape.toVecShape(), c.g), 1e-5, "wider");
        EXPECT_EQ(layer.checkTailDim(), 0u);
        // One kernel for the narrow input and one for the wide one, although the weight is
        // constant: the kept kernel was made for fewer axes.
        EXPECT_EQ(watch.made, 2);
    }
}

TEST(ConvolutionLayer, AnAxisWithStrideTwoIsNotTrivial) {
    auto instance = pooledInstance();
    OpNode n = convNode({"x", "w"});
    // Input and kernel have extent 1 on the last axis, just as in the test above; the stride of 2
    // alone keeps the axis from being dropped.
    n.node.is("strides", {1, 2});
    OpGraph g(instance, *n.builder(13), {x({1, 8, 32, 1}), w("w", {6, 8, 3, 1})});
    EXPECT_EQ(dynamic_cast<ConvolutionLayer&>(*g.layer).checkTailDim(), 0u);
}

// Taps that reach the input on none of the output positions are cut from the
// kernel; the cut follows the input shape and a fused activation sees the
// full sum.
struct CutCase {
    std::string name;
    // The first plane fixes the shape the graph is built with; the later ones are set on the layer
    // directly, so their order decides whether the cut has to grow or shrink.
    std::vector<Sizes> planes;  // spatial extents, run in turn
    // Pads hold all leading values and then all trailing ones, twice as many entries as the other
    // three lists.
    Sizes kernel, pads, strides, dilations;
    unsigned channels, group;
    bool relu;
};

class ConvolutionCut : public testing::TestWithParam<CutCase> {};

TEST_P(ConvolutionCut, MatchesTheFullSumAsTheInputShapeChanges) {
    const CutCase& c = GetParam();
    auto instance = pooledInstance();
    const size_t n = c.kernel.size();
    // Every case has 4 output channels, so a group must divide 4 as well as the input channels.
    Sizes ws{4, c.channels / c.group};
    ws.insert(ws.end(), c.kernel.begin(), c.kernel.end());
    const Tensor W = randomTensor(ws, 2), B = randomTensor({4}, 3);
    Sizes first{1, c.channels};
    first.insert(first.end(), c.planes[0].begin(), c.planes[0].end());
    OpNode node = convNode();
    node.node.is("pads", std::vector<int64_t>(c.pads.begin(), c.pads.end()))
        .is("strides", std::vector<int64_t>(c.strides.begin(), c.strides.end()))
        .is("dilations", std::vector<int64_t>(c.dilations.begin(), c.dilations.end()))
        .i("group", c.group);
    OpGraph g(instance, *node.builder(13), {x(first), {"w", W, true}, {"b", B, true}});
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    if (c.relu) {
        auto relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
        relu->instance = instance;
        layer.setActivation(relu);
    }
    // The first half of the pads is the leading part; the trailing half enters only through the
    // output extents worked out below.
    const Geometry geometry{Sizes(c.pads.begin(), c.pads.begin() + long(n)), c.strides, c.dilations, c.group};
    unsigned seed = 10;
    for (const Sizes& plane : c.planes) {
        Sizes xs{1, c.channels}, ys{1, 4};
        xs.insert(xs.end(), plane.begin(), plane.end());
        // The usual extent formula in unsigned arithmetic, so a padded plane must not be smaller
        // than the dilated kernel. For 16 with pads 24 and 24, dilation 24 and kernel 3 it is (16
        // + 48 - 49) / 1 + 1 = 16.
        for (size_t a = 0; a < n; ++a)
            ys.push_back((plane[a] + c.pads[a] + c.pads[a + n] - (c.dilations[a] * (c.kernel[a] - 1) + 1)) /
                             c.strides[a] + 1);
        const Tensor X = randomTensor(xs, seed++);
        std::vector<double> want = refConv(X, W, &B, ys, geometry);
        // The clamp comes after the complete sum, bias included. An activation applied to a
        // partial sum would give other values wherever the parts differ in sign.
        if (c.relu)
            for (double& v : want)
                v = std::max(v, 0.0);
        // The layer alone, as when an input shape changes without the graph
        // resetting its layers: the kept kernel's cut must be checked.
        if (&plane == &c.planes[0]) {
            expectValues(g.run({X})[0], want, 1e-5, "plane " + shapeText(plane));
        } else {
            g.maker.blob("x")->setShape(X.shape);
            g.maker.blob("x")->setTensor(X);
            ASSERT_TRUE(g.layer->compute());
            expectValues(Tensor(g.maker.blob("y")->toTensor()), want, 1e-5, "plane " + shapeText(plane));
        }
        // A cut kernel cannot give the full weight back, so the weight keeps it.
        const Tensor kept(layer.getWeight()->toTensor());
        for (unsigned i = 0; i < W.count; ++i)
            ASSERT_EQ(kept[i], W[i]) << "weight at " << i;
    }
}

// In one_axis_cut the dilation of 24 leaves one row of taps on a height of 16 and all three on 30,
// while the width always uses all five. In the dil36 case the last plane needs every row tap at
// height 37 but one column tap at width 5. In no_tap_reaches the single output position looks at
// -10 to -8 on both axes, so the result is the bias alone.
INSTANTIATE_TEST_SUITE_P(
    ConvolutionLayer, ConvolutionCut,
    testing::Values(
        // 16x16 with dilation 24 or 36: the centre tap alone reaches; 40x40: all.
        CutCase{"dil24_centre_then_all", {{16, 16}, {40, 40}, {16, 16}}, {3, 3}, {24, 24, 24, 24}, {1, 1}, {24, 24},
                8, 1, false},
        CutCase{"dil24_relu", {{16, 16}, {40, 40}, {16, 16}}, {3, 3}, {24, 24, 24, 24}, {1, 1}, {24, 24}, 8, 1, true},
        CutCase{"dil36_relu_to_one_element", {{16, 16}, {1, 1}, {37, 5}}, {3, 3}, {36, 36, 36, 36}, {1, 1}, {36, 36},
                8, 1, true},
        CutCase{"dil12_all_then_centre", {{16, 16}, {8, 8}}, {3, 3}, {12, 12, 12, 12}, {1, 1}, {12, 12}, 3, 1, true},
        CutCase{"one_axis_cut", {{16, 16}, {30, 9}}, {3, 5}, {24, 2, 24, 2}, {1, 1}, {24, 1}, 4, 1, false},
        CutCase{"asymmetric_pads_stride2", {{5, 7}, {2, 2}, {1, 1}}, {3, 3}, {7, 6, 2, 5}, {2, 2}, {4, 3}, 3, 1, true},
        CutCase{"dil2_pad3", {{5, 7}, {1, 2}}, {3, 3}, {3, 3, 3, 3}, {1, 1}, {2, 2}, 3, 1, false},
        CutCase{"dil1_pad1_all", {{6, 6}, {1, 1}}, {3, 3}, {1, 1, 1, 1}, {1, 1}, {1, 1}, 3, 1, true},
        CutCase{"dil3_pad4_depthwise", {{4, 4}, {2, 9}}, {3, 3}, {4, 4, 4, 4}, {1, 1}, {3, 3}, 4, 4, false},
        CutCase{"no_tap_reaches", {{2, 2}, {12, 12}}, {3, 3}, {10, 10, 0, 0}, {20, 20}, {1, 1}, 3, 1, false},
        CutCase{"three_axes_dil8", {{6, 6, 6}, {20, 6, 3}}, {3, 3, 3}, {8, 8, 8, 8, 8, 8}, {1, 1, 1}, {8, 8, 8}, 2, 1,
                false}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// On one thread a dilated 3x3 with pads of its dilation runs over its phase
// planes; a kept kernel serves other planes, phases too small among them.
TEST(ConvolutionLayer, DilatedPhasesOnOneThreadMatchTheFullSum) {
    // An instance of its own, because the thread count set next belongs to the instance's pool and
    // must not reach tests that use a pooled instance.
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(1);
    const Tensor W = randomTensor({5, 6, 3, 3}, 4), B = randomTensor({5}, 5);
    OpNode node = convNode();
    // Pads equal to the dilation keep the plane size for a 3x3 kernel: 28 + 2 * 2 - 5 + 1 = 28 and
    // 30 + 2 * 4 - 9 + 1 = 30. Dilations 2 and 4 split the plane into 2 * 4 = 8 phases; at 9x13 a
    // phase has 4 or 5 rows and 3 or 4 columns.
    node.node.is("pads", {2, 4, 2, 4}).is("dilations", {2, 4});
    OpGraph g(instance, *node.builder(13), {x({1, 6, 28, 30}), {"w", W, true}, {"b", B, true}});
    const Geometry geometry{{2, 4}, {1, 1}, {2, 4}, 1};
    unsigned seed = 20;
    for (const Sizes& plane : std::vector<Sizes>{{28, 30}, {9, 13}, {28, 30}}) {
        const Tensor X = randomTensor({1, 6, plane[0], plane[1]}, seed++);
        const std::vector<double> want = refConv(X, W, &B, {1, 5, plane[0], plane[1]}, geometry);
        // The seed has already been advanced when X was made, so 21 marks the first plane. That
        // one runs through the graph, and the other two reach the layer directly with the kernel
        // it kept.
        if (seed == 21) {
            expectValues(g.run({X})[0], want, 1e-5, "plane " + shapeText(plane));
            continue;
        }
        g.maker.blob("x")->setShape(X.shape);
        g.maker.blob("x")->setTensor(X);
        ASSERT_TRUE(g.layer->compute());
        expectValues(Tensor(g.maker.blob("y")->toTensor()), want, 1e-5, "plane " + shapeText(plane));
    }
}

// ---- fused activation ----

struct Fused {
    // Members are initialised in the order they are declared, and the reference result is computed
    // from the three tensors, so it has to stay last.
    std::shared_ptr<TovraInstance> instance = pooledInstance();
    Tensor X = randomTensor({1, 3, 8, 8}, 1), W = randomTensor({4, 3, 3, 3}, 2), B = randomTensor({4}, 3);
    std::vector<double> plain = refConv(X, W, &B, {1, 4, 6, 6}, {{0, 0}, {1, 1}, {1, 1}, 1});
};

TEST(ConvolutionLayer, FusedReluAndItsReset) {
    Fused f;
    OpNode n = convNode();
    OpGraph g(f.instance, *n.builder(13), {{"x", f.X}, {"w", f.W, true}, {"b", f.B, true}});
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    auto relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
    relu->instance = f.instance;
    // Runs once without the activation, so a kernel for the plain layer may already be kept when
    // the relu is set. The next run must still apply it, and after the reset the result must be
    // the plain one again.
    g.run();
    layer.setActivation(relu);
    EXPECT_EQ(layer.getLayerType(), "Convolution/Relu[FUSED]");
    std::vector<double> want = f.plain;
    for (double& v : want)
        v = std::max(v, 0.0);
    expectValues(g.run()[0], want, 1e-5, "relu");
    layer.resetActivation();
    EXPECT_EQ(layer.getLayerType(), "Convolution");
    expectValues(g.run()[0], f.plain, 1e-5, "reset");
}

TEST(ConvolutionLayer, FusedClipTakesItsBoundsFromInputsThreeAndFour) {
    Fused f;
    OpNode n = convNode({"x", "w"});
    // The bounds are registered as operands so that their blobs exist, although the node itself
    // names only x and w; they are attached to the layer by hand further down.
    OpGraph g(f.instance, *n.builder(13),
              {{"x", f.X}, {"w", f.W, true}, {"lo", makeTensor(TensorUtil::Shape({1u}), {-0.5f}, f.instance), true},
               {"hi", makeTensor(TensorUtil::Shape({1u}), {0.75f}, f.instance), true}});
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    // As the fuser wires it: an empty bias slot, then the activation's operands.
    layer.inputs.push_back(nullptr);
    // The empty bias slot keeps the positions fixed: 0 and 1 for x and w, 2 for the bias, then 3
    // and 4 for the bounds. Without it the lower bound would sit where the layer expects a bias.
    layer.inputs.push_back(g.maker.blob("lo"));
    layer.inputs.push_back(g.maker.blob("hi"));
    auto clip = std::make_shared<core::Activation::ClipLayer>();
    clip->instance = f.instance;
    // The activation starts with empty slots. The run has to point slots 1 and 2 at the layer's
    // inputs 3 and 4, which the last two expectations check by identity.
    clip->inputs = {nullptr, nullptr, nullptr};
    layer.setActivation(clip);
    const std::vector<double> noBias = refConv(f.X, f.W, nullptr, {1, 4, 6, 6}, {{0, 0}, {1, 1}, {1, 1}, 1});
    std::vector<double> want = noBias;
    for (double& v : want)
        v = std::min(0.75, std::max(-0.5, v));
    expectValues(g.run()[0], want, 1e-5, "clip");
    EXPECT_EQ(clip->inputs[1], layer.inputs[3]);
    EXPECT_EQ(clip->inputs[2], layer.inputs[4]);
}

TEST(ConvolutionLayer, FusedPReluPerChannelOnTwoAxesAndRefusedOnThree) {
    Fused f;
    // One slope for each of the 4 output channels, shaped to broadcast over the plane. One is
    // negative, which turns negative sums positive and would expose a kernel that assumes slopes
    // above zero.
    const Tensor slope = makeTensor(TensorUtil::Shape({4u, 1u, 1u}), {0.1f, -0.2f, 0.3f, 0.5f}, f.instance);
    {
        OpNode n = convNode();
        OpGraph g(f.instance, *n.builder(13),
                  {{"x", f.X}, {"w", f.W, true}, {"b", f.B, true}, {"slope", slope, true}});
        auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
        // The bias is present here and takes slot 2, so the slope lands in slot 3 without a
        // filler.
        layer.inputs.push_back(g.maker.blob("slope"));
        auto prelu = std::make_shared<core::Activation::PReluLayer>();
        prelu->instance = f.instance;
        prelu->inputs = {nullptr, nullptr};
        layer.setActivation(prelu);
        // Per-channel slopes are possible on the two-axis kernel; the second half of the test
        // shows that three axes take another path, which refuses them.
        EXPECT_TRUE(layer.judgeUseConv2D());
        std::vector<double> want = f.plain;
        // The batch is 1 and each output plane has 6 * 6 = 36 elements, so i / 36 is the channel
        // whose slope applies.
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] < 0)
                want[i] *= slope[unsigned(i / 36)];
        expectValues(g.run()[0], want, 1e-5, "prelu");
    }
    {
        const Tensor X3 = randomTensor({1, 3, 5, 5, 5}, 4), W3 = randomTensor({4, 3, 3, 3, 3}, 5);
        OpNode n = convNode({"x", "w"});
        OpGraph g(f.instance, *n.builder(13), {{"x", X3}, {"w", W3, true}, {"slope", slope, true}});
        auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
        layer.inputs.push_back(nullptr);
        layer.inputs.push_back(g.maker.blob("slope"));
        auto prelu = std::make_shared<core::Activation::PReluLayer>();
        prelu->instance = f.instance;
        prelu->inputs = {nullptr, nullptr};
        layer.setActivation(prelu);
        // The fusion itself is accepted, and the refusal comes at the run with status -9. The text
        // is searched and not compared, because the message may hold more than this sentence.
        int status = 0;
        std::string detail;
        try {
            g.run();
        } catch (const Util::Exceptions::TovraException& e) {
            status = e.errorCode();
            detail = e.errorDetail();
        }
        EXPECT_EQ(status, -9);
        EXPECT_NE(detail.find("ConvolutionND isn't support PRelu fusion"), std::string::npos) << detail;
    }
}

TEST(ConvolutionLayer, FusedSigmoidOnAOneDimensionalLayerNamesBoth) {
    auto instance = pooledInstance();
    OpNode n = convNode({"x", "w"});
    OpGraph g(instance, *n.builder(13), {x({1, 2, 12}), w("w", {3, 2, 3})});
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    auto sigmoid = std::make_shared<core::Activation::SigmoidLayer>();
    sigmoid->instance = instance;
    // The name joins the layer's own type, here with the 1D suffix that a rank 3 input brings, and
    // that of the activation. No run is needed for it.
    layer.setActivation(sigmoid);
    EXPECT_EQ(layer.getLayerType(), "Convolution1D/Sigmoid[FUSED]");
}

// ---- accelerator ----

TEST(ConvolutionAccelerator, HandlesGetTheGeometryOfTheirRank) {
    // Leading and trailing pads differ in each case, so a handle that received them swapped would
    // be noticed. The first output, for example, has (20 + 3 - 5) / 2 + 1 = 10 elements, as kernel
    // 3 with dilation 2 spans 5.
    struct Case {
        Sizes x, w;
        std::function<void(AttrNode&)> attributes;
        int rank;
    } cases[] = {
        {{1, 2, 20}, {3, 2, 3}, [](AttrNode& a) { a.is("pads", {1, 2}).is("strides", {2}).is("dilations", {2}); }, 1},
        {{1, 2, 9, 10}, {3, 2, 3, 3},
         [](AttrNode& a) { a.is("pads", {1, 2, 0, 1}).is("strides", {2, 1}).is("dilations", {1, 2}); }, 2},
        {{2, 2, 5, 6, 7}, {3, 2, 3, 3, 3}, [](AttrNode& a) { a.is("pads", {1, 0, 1, 0, 1, 1}); }, 3},
    };
    for (const auto& c : cases) {
        DnnSetup setup;
        OpNode n = convNode({"x", "w"});
        c.attributes(n.node);
        const Tensor X = randomTensor(c.x, 1), W = randomTensor(c.w, 2);
        OpGraph g(setup.instance, *n.builder(13), {{"x", X}, {"w", W, true}});
        const Tensor Y = g.run()[0];
        EXPECT_TRUE(g.layer->isDnnMode()) << c.rank;
        EXPECT_EQ(setup.module->convOps.create[c.rank], 1);
        const auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
        // The fake module keeps the geometry it was handed. It is compared with the layer's
        // completed parameters, since the attributes leave some of them out.
        const auto& h = *setup.module->convOps.last;
        EXPECT_EQ(h.padsBegin, layer.pads_begin);
        EXPECT_EQ(h.padsEnd, layer.pads_end);
        EXPECT_EQ(h.strides, layer.strides);
        EXPECT_EQ(h.dilations, layer.dilations);
        // The batch of 2 and the 3 outputs differ, so a mix-up of those two would show. The batch
        // must also reach the module when it is asked whether it can run the layer.
        if (c.rank == 3) {
            EXPECT_EQ(h.batch, 2u);
            EXPECT_EQ(h.inChannels, 2u);
            EXPECT_EQ(h.outChannels, 3u);
            EXPECT_EQ(setup.module->lastCheckedBatch, 2u);
        }
        expectValues(Y, refConv(X, W, nullptr, Y.shape.toVecShape(), {layer.pads_begin, layer.strides, layer.dilations, 1}),
                     1e-5, "rank " + std::to_string(c.rank));
    }
}

TEST(ConvolutionAccelerator, FourSpatialAxesAreRefusedInAcceleratorMode) {
    DnnSetup setup;
    OpNode n = convNode({"x", "w"});
    OpGraph g(setup.instance, *n.builder(13), {x({1, 1, 3, 3, 3, 3}), w("w", {1, 1, 2, 2, 2, 2})});
    EXPECT_FALSE(g.layer->isDnnMode());  // not offered: runs on the CPU
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    // The mode is forced by hand, because the regular selection leaves such a layer on the CPU and
    // the check in _validate would otherwise not be reached.
    layer.dnnMode = true;
    EXPECT_EQ(errorText([&] { layer._validate(); }), "DnnAccelerator currently support convolution 1D/2D/3D.");
}

TEST(ConvolutionAccelerator, HandleKeptForConstantWeightsAndActivationArgumentsMadeOnce) {
    DnnSetup setup;
    OpNode n = convNode();
    const Tensor X = randomTensor({1, 3, 8, 8}, 1), W = randomTensor({4, 3, 3, 3}, 2), B = randomTensor({4}, 3);
    OpGraph g(setup.instance, *n.builder(13), {{"x", X}, {"w", W, true}, {"b", B, true}});
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    auto relu = std::make_shared<core::Activation::ReluLayer>(0.0f);
    relu->instance = setup.instance;
    layer.setActivation(relu);
    // Two full inferences come first, so a handle or an argument record made again at the second
    // one would be seen in the counts below.
    g.graph->setInput(0, X);
    g.graph->infer();
    g.graph->setInput(0, X);
    g.graph->infer();
    EXPECT_TRUE(layer.isDnnMode());
    EXPECT_EQ(setup.module->records().size(), 1u);  // one argument record for every handle
    // Taken after the runs as a baseline. With a constant weight further allocations must find the
    // handle in place and create no other.
    const int made = setup.module->convOps.create[2];
    layer.dnnAlloc();
    layer.dnnAlloc();
    EXPECT_EQ(setup.module->convOps.create[2], made);
    std::vector<double> want = refConv(X, W, &B, {1, 4, 6, 6}, {{0, 0}, {1, 1}, {1, 1}, 1});
    for (double& v : want)
        v = std::max(v, 0.0);
    expectValues(g.maker.blob("y")->toTensor(), want, 1e-5, "fused relu");
    // The argument record belongs to the fused activation, so taking the activation away must also
    // release it in the module.
    layer.resetActivation();
    EXPECT_TRUE(setup.module->records().empty());
}

TEST(ConvolutionAccelerator, WeightFedAsAnInputMakesAHandleEveryRun) {
    DnnSetup setup;
    OpNode n = convNode({"x", "w"});
    const Tensor X = randomTensor({1, 3, 8, 8}, 1), W = randomTensor({4, 3, 3, 3}, 2);
    // W lacks the constant flag, so it counts as an input whose values may differ from run to run.
    OpGraph g(setup.instance, *n.builder(13), {{"x", X}, {"w", W}});
    g.run();
    auto& layer = dynamic_cast<ConvolutionLayer&>(*g.layer);
    // Used as a baseline, so the test does not depend on how many handles the first run made; what
    // counts is that setting up the weight again adds exactly one.
    const int made = setup.module->convOps.create[2];
    layer.initWeightDnn();
    layer.dnnAlloc();
    EXPECT_EQ(setup.module->convOps.create[2], made + 1);
}

TEST(ConvolutionAccelerator, RefusingModuleGivesTheCpuResult) {
    DnnSetup setup;
    // The module declines when asked, before any handle exists. The layer must then leave
    // accelerator mode by itself and still give a correct result, with the create count staying at
    // 0.
    setup.module->convOps.executable = false;
    OpNode n = convNode({"x", "w"});
    const Tensor X = randomTensor({1, 3, 8, 8}, 1), W = randomTensor({4, 3, 3, 3}, 2);
    OpGraph g(setup.instance, *n.builder(13), {{"x", X}, {"w", W, true}});
    const Tensor Y = g.run()[0];
    EXPECT_FALSE(g.layer->isDnnMode());
    EXPECT_EQ(setup.module->convOps.create[2], 0);
    expectValues(Y, refConv(X, W, nullptr, {1, 4, 6, 6}, {{0, 0}, {1, 1}, {1, 1}, 1}), 1e-5, "cpu");
}

TEST(DeconvolutionAccelerator, OfferedForTwoAxesWithPlainOrDepthwiseGroups) {
    // Only two spatial axes are offered, and of the groups only 1 or one per channel. The last
    // case has 2 groups of 2 channels, which is neither, and the first one has a third axis.
    struct Case {
        std::string name;
        Sizes x, w;
        int group;
        bool offered;
    } cases[] = {{"3d", {1, 2, 3, 3, 3}, {2, 2, 3, 3, 3}, 1, false},
                 {"group1", {1, 2, 4, 4}, {2, 3, 3, 3}, 1, true},
                 {"depthwise", {1, 4, 4, 4}, {4, 1, 3, 3}, 4, true},
                 {"group2_to_4", {1, 4, 4, 4}, {4, 2, 3, 3}, 2, false}};
    for (const auto& c : cases) {
        DnnSetup setup;
        OpNode n("ConvTranspose", {"x", "w"}, {"y"});
        n.node.is("strides", std::vector<int64_t>(c.x.size() - 2, 2));
        // The attribute is left out for a single group, so those cases also run on the default.
        if (c.group != 1)
            n.node.i("group", c.group);
        const Tensor X = randomTensor(c.x, 1), W = randomTensor(c.w, 2);
        OpGraph g(setup.instance, *n.builder(13), {{"x", X}, {"w", W, true}});
        const Tensor Y = g.run()[0];
        EXPECT_EQ(g.layer->isDnnMode(), c.offered) << c.name;
        // Index 0 counts the transposed handles, while the convolution handles are counted under
        // their rank of 1 to 3.
        EXPECT_EQ(setup.module->convOps.create[0], c.offered ? 1 : 0) << c.name;
        std::vector<unsigned> pads(c.x.size() - 2, 0), strides(c.x.size() - 2, 2);
        // Checked whether or not the layer was offered, so the accelerator and the CPU path are
        // held to the same reference.
        expectValues(Y, refDeconv(X, W, nullptr, Y.shape.toVecShape(), pads, strides, c.group), 1e-5, c.name);
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra

namespace tovra {
namespace test {
namespace {

TEST(ConvolutionLayer, AFactoryThatMakesNoKernelIsAnInternalError) {
    auto instance = pooledInstance();
    // An empty pointer where a kernel is due counts as an internal error with status -128, not as
    // a refusal of the model. KernelWatch does not fit here, since it always hands out a real or a
    // wrapped kernel.
    ConvolutionLayer::kernelHook = [](const ConvolutionLayer::KernelFactory&) {
        return std::shared_ptr<core::simd::Convolution>();
    };
    OpNode n = convNode({"x", "w"});
    int status = 0;
    try {
        OpGraph g(instance, *n.builder(13), {x({1, 3, 8, 8}), w("w", {4, 3, 3, 3})});
        g.run();
    } catch (const Util::Exceptions::TovraException& e) {
        status = e.errorCode();
    }
    // The hook is static, so it is cleared before the test ends; otherwise the next layer of any
    // test would get no kernel either.
    ConvolutionLayer::kernelHook = nullptr;
    EXPECT_EQ(status, -128);
}

TEST(DeconvolutionLayer, ASingleInputLayerIsNotPrepared) {
    auto instance = pooledInstance();
    DeconvolutionLayer layer(2, 1);
    // The layer is constructed without a builder or a graph, because the checks made there would
    // not let it get this far with one input.
    layer.construct("d", 1, instance);
    auto input = std::make_shared<core::Blob>("x", instance);
    input->setShape(TensorUtil::Shape({1u, 2u, 4u, 4u}));
    layer.inputs = {input};
    // Both preparations answer false instead of reaching for the weight in slot 1, which does not
    // exist, and the layer must not be marked as prepared afterwards.
    EXPECT_FALSE(layer._prepareCpu());
    EXPECT_FALSE(layer._prepareDnn());
    EXPECT_FALSE(layer.prepared);
}

}  // namespace
}  // namespace test
}  // namespace tovra
