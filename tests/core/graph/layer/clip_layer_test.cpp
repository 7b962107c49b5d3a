/*
 * Runs the ONNX Clip operator through small graphs and compares each element exactly with a scalar
 * reference. Bounds come from attributes, constant weights or graph inputs; a bound given nowhere
 * is the finite float limit, and an input beats an attribute. Refusals are expected at two stages:
 * the builder rejects opsets and unknown attributes, while building the graph rejects crossed
 * attribute bounds and a wrong input count. A layer object is also driven directly, to validate it
 * outside preparation and to rewrite its bounds between construction and run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/graph/layer/clip_layer.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using core::Activation::createOnnxBuilder;
using TensorUtil::Shape;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kLowest = -3.40282347e38f;
const float kLargest = 3.40282347e38f;

// The first 11 elements are the special values, so n = 11 tests nothing else. The rest spread over
// -30/7 to 30/7, about -4.29 to 4.29; element 11 is (407 % 61 - 30) / 7 = 11/7.
std::vector<float> inputs(unsigned n) {
    const float special[] = {kNaN, -kInf, kInf, -0.0f, 0.0f, -1.0f, 2.0f, 0.5f, 3.0f, -3.0e38f, 3.0e38f};
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = i < 11 ? special[i] : float(int((i * 37u) % 61u) - 30) / 7.0f;
    return v;
}

// The kernel's order: the lower bound first, a NaN element becomes it.
float clip(float x, float lo, float hi) {
    // x > lo is false for NaN, so NaN turns into lo. With crossed bounds the second step decides:
    // x = 2, lo = 3, hi = 1 gives t = 3 and then 1, so every element ends as hi.
    const float t = x > lo ? x : lo;
    return t < hi ? t : hi;
}

TEST(ClipLayer, BoundsFromAttributesAndInputs) {
    struct Case {
        const char* what;
        int opset;
        std::vector<std::string> nodeInputs;
        std::vector<std::pair<const char*, float>> attributes;
        std::vector<std::pair<std::string, float>> boundWeights;
        float lo, hi;
    };
    // An empty input name keeps its place, so hi still arrives as the upper bound. Crossed bounds
    // that come as inputs are not refused, unlike crossed attributes; the output is then the upper
    // one, 1, throughout.
    const std::vector<Case> cases = {
        {"attributes", 6, {"x"}, {{"min", -1.0f}, {"max", 2.0f}}, {}, -1.0f, 2.0f},
        {"no bounds", 6, {"x"}, {}, {}, kLowest, kLargest},
        {"lower attribute only", 6, {"x"}, {{"min", 0.0f}}, {}, 0.0f, kLargest},
        {"empty min name", 11, {"x", "", "hi"}, {}, {{"hi", 2.5f}}, kLowest, 2.5f},
        {"both inputs", 13, {"x", "lo", "hi"}, {}, {{"lo", -0.5f}, {"hi", 0.5f}}, -0.5f, 0.5f},
        {"lower input only", 12, {"x", "lo"}, {}, {{"lo", 1.0f}}, 1.0f, kLargest},
        {"input wins over attribute", 13, {"x", "lo"}, {{"min", -100.0f}}, {{"lo", 0.25f}}, 0.25f, kLargest},
        {"input bounds crossed", 13, {"x", "lo", "hi"}, {}, {{"lo", 3.0f}, {"hi", 1.0f}}, 3.0f, 1.0f},
    };
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(4);
    for (const Case& c : cases) {
        OneNode one("Clip", c.nodeInputs, {"y"});
        for (const auto& a : c.attributes)
            one.node.addAttribute(a.first, a.second);
        auto builder = createOnnxBuilder("Clip", one.node, c.opset);
        ASSERT_TRUE(builder) << c.what;
        std::vector<std::pair<std::string, Tensor>> weights;
        for (const auto& w : c.boundWeights)
            weights.push_back({w.first, makeTensor(Shape({1u}), {w.second}, instance)});
        // 11 elements are just the specials; 1025 and 8193 are one above a power of two, so a loop
        // working in power-of-two blocks is left with a remainder.
        for (unsigned n : {11u, 1025u, 8193u}) {
            BuiltGraph g(instance, *builder, Shape({n}), weights);
            ASSERT_EQ(g.layer->getLayerType(), "Clip");
            const std::vector<float> x = inputs(n);
            const std::vector<float> y = g.run(Shape({n}), x);
            for (unsigned i = 0; i < n; ++i)
                ASSERT_EQ(y[i], clip(x[i], c.lo, c.hi)) << c.what << " x=" << x[i];
        }
    }
}

TEST(ClipLayer, BoundInputsAreReadOnEveryRun) {
    auto instance = TovraInstance::create();
    OneNode clipNode("Clip", {"x", "", "hi"}, {"y"});
    // hi is a graph input here, not a weight. If the bound were kept from the first run, the
    // second would still give 3 for the last two elements.
    NodeGraph g(instance, {{"x", Shape({4})}, {"hi", Shape({1})}}, {}, {&clipNode.node}, 13);
    const Tensor x = makeTensor(Shape({4}), {-5, 1, 4, 9}, instance);
    EXPECT_EQ(g.run({x, makeTensor(Shape({1}), {3}, instance)}), (std::vector<float>{-5, 1, 3, 3}));
    EXPECT_EQ(g.run({x, makeTensor(Shape({1}), {8}, instance)}), (std::vector<float>{-5, 1, 4, 8}));
}

TEST(ClipLayer, BuilderAndValidationRefusals) {
    auto instance = TovraInstance::create();
    // One below and one above the supported range.
    for (int opset : {5, 20}) {
        OneNode one("Clip", {"x"}, {"y"});
        EXPECT_EQ(errorText([&] { createOnnxBuilder("Clip", one.node, opset); }), "Supported opset is 6-19");
    }
    OneNode alpha("Clip", {"x"}, {"y"});
    alpha.node.addAttribute("alpha", 1.0f);
    EXPECT_EQ(errorText([&] { createOnnxBuilder("Clip", alpha.node, 6); }), "Unknown attribute 'alpha' is found.");

    struct Refusal {
        std::vector<std::string> in, out;
        std::vector<std::pair<const char*, float>> attributes;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{"x"}, {"y"}, {{"min", 1.0f}, {"max", 0.0f}}, "The min parameter must be less or equal than the max parameter."},
        // The attribute bounds are compared even when an input replaces one.
        {{"x", "lo"}, {"y"}, {{"min", 1.0f}, {"max", 0.0f}},
         "The min parameter must be less or equal than the max parameter."},
        {{"x", "lo", "hi", "lo"}, {"y"}, {}, "Expected 1-3 input blobs, but 4 blobs specified."},
    };
    for (const Refusal& r : refusals) {
        OneNode one("Clip", r.in, r.out);
        for (const auto& a : r.attributes)
            one.node.addAttribute(a.first, a.second);
        // The builder is made outside the try, so it must accept each of these nodes; the error
        // has to come from building the graph, where it carries the layer name and code -10.
        auto builder = createOnnxBuilder("Clip", one.node, 13);
        const std::vector<std::pair<std::string, Tensor>> weights = {
            {"lo", makeTensor(Shape({1}), {-1}, instance)}, {"hi", makeTensor(Shape({1}), {1}, instance)}};
        try {
            BuiltGraph g(instance, *builder, Shape({3}), weights);
            ADD_FAILURE() << r.message << " not raised";
        } catch (const Util::Exceptions::TovraInvalidLayer& e) {
            EXPECT_EQ(e.errorCode(), -10);
            EXPECT_EQ(std::string(e.what()), "Layer:y(Clip) Error:" + r.message);
        }
    }
    // Preparation refuses a second output before validation; the validation
    // itself names the count too.
    GraphMaker maker;
    maker.instance = instance;
    maker.input("x", Shape({2}));
    core::Activation::ClipLayer layer;
    layer.construct("c", 1, instance);
    layer.inputs = {maker.blob("x")};
    layer.outputs = {maker.blob("y"), maker.blob("z")};
    layer.setMinMax(0.0f, 1.0f);
    layer.forceCpuMode();
    EXPECT_EQ(errorText([&] { layer._validate(); }), "Layer:c(Clip) Error:Expected 1 output blob, but 2 blobs specified.");
}

TEST(ClipLayer, OwnBoundBlobsAreConstantsOfTheLayer) {
    auto instance = TovraInstance::create();
    OneNode one("Clip", {"x"}, {"y"});
    one.node.addAttribute("min", -2.0f);
    BuiltGraph g(instance, *createOnnxBuilder("Clip", one.node, 6), Shape({2}));
    auto& layer = static_cast<core::Activation::ClipLayer&>(*g.layer);
    // Rewriting the bounds reuses the blobs, which the first write left constant.
    layer.setMinMax(-1.0f, 1.0f);
    // -3 becomes -1, not the -2 of the attribute, and 3 is now capped although the node gave no
    // upper bound.
    EXPECT_EQ(g.run(Shape({2}), {-3.0f, 3.0f}), (std::vector<float>{-1.0f, 1.0f}));
}

}  // namespace
}  // namespace test
}  // namespace tovra
