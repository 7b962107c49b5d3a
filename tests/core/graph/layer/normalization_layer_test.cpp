// Lp and mean-variance normalisation on the accelerator protocol of the fake
// module and at several thread counts, and the Caffe LRN layer's defaults
// against a double-precision loop. (The ONNX forms' values and refusals are
// in the generated model cases.)
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/layer/lrn_layer.h"
#include "core/graph/layer/normalization_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Repeatable values without a random generator: 7919 % 23 is 7, so element i is ((7 * i) % 23 -
// 11) * step. With the default step that starts -4.07, -1.48 and repeats after 23 elements. The
// cast to int comes before the subtraction because an unsigned remainder below 11 would wrap.
std::vector<float> ramp(unsigned n, float step = 0.37f) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = float(int(i * 7919u % 23u) - 11) * step;
    return v;
}

// L2 normalisation along axis a of a row-major shape, in double precision.
std::vector<double> l2Reference(const std::vector<float>& x, const Shape& s, unsigned a) {
    // The shape is seen as outer blocks of n slices of inner elements. For {2, 3, 4, 5} and axis
    // 1, n is 3, inner is 20 and outer is 120 / 60 = 2. The axis must already be non-negative.
    const size_t n = s.get(a), inner = s.getInnerSize(a + 1), outer = x.size() / (n * inner);
    std::vector<double> y(x.size());
    for (size_t o = 0; o < outer; ++o)
        for (size_t i = 0; i < inner; ++i) {
            double sum = 0.0;
            for (size_t k = 0; k < n; ++k)
                sum += double(x[(o * n + k) * inner + i]) * x[(o * n + k) * inner + i];
            // A group of zeros has norm 0 and is given 0 instead of the NaN of 0 / 0.
            for (size_t k = 0; k < n; ++k)
                y[(o * n + k) * inner + i] = sum > 0 ? x[(o * n + k) * inner + i] / std::sqrt(sum) : 0.0;
        }
    return y;
}

// The bound is absolute near zero and relative for large values: tolerance 1e-5 allows 1e-5 around
// 0 and 1e-4 around 9. A failing ASSERT ends this helper at the first bad element but not the
// calling test.
void expectNear(const std::vector<float>& y, const std::vector<double>& want, double tolerance,
                const std::string& what) {
    ASSERT_EQ(y.size(), want.size()) << what;
    for (size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], want[i], tolerance * (1 + std::fabs(want[i]))) << what << " at " << i;
}

TEST(NormalizationLayer, GroupsSplitOverThePoolGiveTheSameBitsAtAnyThreadCount) {
    // Lp over axis 0 gives 96 * 40 = 3840 groups of 8 elements, and mean-variance over axes 0 and
    // 2 gives 96 groups of 320, so both have far more groups than threads.
    const Shape xs({8, 96, 40});
    const std::vector<float> x = ramp(xs.len(), 0.011f);
    for (const std::string op : {"LpNormalization", "MeanVarianceNormalization"}) {
        std::vector<uint32_t> first;
        for (int threads : {1, 3, 8}) {
            // The thread count belongs to the instance's pool, so each count gets a new instance,
            // set before the graph is built.
            auto instance = TovraInstance::create();
            instance->getThreadPool().lock()->setThreadNum(threads);
            std::vector<Attribute> attributes;
            if (op == "LpNormalization")
                attributes = {{"axis", 0}, {"p", 1}};
            else
                attributes = {{"axes", 0, "", 0.0f, {0, 2}}};
            OpGraph g(instance, op, {{"x", xs, x}}, 13, attributes);
            std::vector<uint32_t> b;
            for (float v : g.run())
                b.push_back(bits(v));
            // The single-thread run comes first and becomes the reference. Comparing bit patterns
            // shows a difference even in the last place.
            if (first.empty())
                first = b;
            EXPECT_EQ(b, first) << op << " " << threads << " threads";
        }
    }
}

TEST(NormalizationLayer, LayerTypesFollowTheMode) {
    auto instance = TovraInstance::create();
    const Operand x{"x", Shape({2, 3}), ramp(6)};
    EXPECT_EQ(OpGraph(instance, "LpNormalization", {x}, 11, {{"p", 1}}).layer->getLayerType(),
              "LpNormalization(L1)");
    EXPECT_EQ(OpGraph(instance, "LpNormalization", {x}, 11).layer->getLayerType(), "LpNormalization(L2)");
    EXPECT_EQ(OpGraph(instance, "MeanVarianceNormalization", {{"x", Shape({2, 3, 1, 1}), ramp(6)}}, 13)
                  .layer->getLayerType(),
              "MeanVarianceNormalization");
    core::NormalizationLayer odd;
    // The mode is written straight into the layer, without a builder; the refusal comes when the
    // type name is asked for.
    odd.mode_ = 5;
    EXPECT_EQ(failure([&] { odd.getLayerType(); }).second.find("Unexpected mode=5") != std::string::npos, true);
    Util::Protobufmodel::OnnxGraph graph;
    OpNode node(graph);
    EXPECT_EQ(failure([&] { core::NormalizationLayer::OnnxBuilder(node, "LRN", 13); }),
              std::make_pair(-10, std::string("Unexpected op_name=LRN")));
}

TEST(NormalizationLayer, AcceleratorProtocol) {
    const Shape four({2, 3, 4, 5});
    const std::vector<float> x = ramp(four.len());
    // Lp along axis 1 of a rank-4 input: axis code z, mode L2; the handle is
    // kept from run to run while the shape stays.
    {
        DnnSetup setup;
        setup.module->normalizationSupported = true;
        OpGraph g(setup.instance, "LpNormalization", {{"x", four, x}}, 11, {{"axis", 1}});
        const std::vector<float> y = g.run();
        // Same shape again, so two runs must be counted on one handle.
        g.run();
        EXPECT_TRUE(g.layer->isDnnMode()) << g.layer->log;
        ASSERT_FALSE(setup.module->normalizationQuestions.empty());
        // In a rank-4 input, axis a sets bit 3 - a of the mask: axis 1 gives 1 << 2 = 4, and axes
        // 0, 2 and 3 give 8 | 2 | 1 = 11 in the mean-variance block below.
        EXPECT_EQ(setup.module->normalizationQuestions[0].axisMask, 4u);
        EXPECT_EQ(setup.module->normalizationQuestions[0].mode, 1u);
        ASSERT_EQ(setup.module->normalizationHandles.size(), 1u);
        EXPECT_EQ(setup.module->normalizationRuns, 2);
        expectNear(y, l2Reference(x, four, 1), 1e-5, "lp on the module");
    }
    // Mean-variance over the default axes: w, y and x.
    {
        DnnSetup setup;
        setup.module->normalizationSupported = true;
        OpGraph g(setup.instance, "MeanVarianceNormalization", {{"x", four, x}}, 13);
        g.run();
        ASSERT_EQ(setup.module->normalizationHandles.size(), 1u);
        EXPECT_EQ(setup.module->normalizationHandles[0].axisMask, 8u | 2u | 1u);
        EXPECT_EQ(setup.module->normalizationHandles[0].mode, 2u);
    }
    // Rank 5 is never offered and computes on the CPU.
    {
        DnnSetup setup;
        setup.module->normalizationSupported = true;
        // Also 120 elements, so x is reused. Axis 2 has 2 blocks before it and 20 elements after
        // it, which makes the same groups as axis 1 of the rank-4 shape.
        const Shape five({1, 2, 3, 4, 5});
        OpGraph g(setup.instance, "LpNormalization", {{"x", five, x}}, 11, {{"axis", 2}});
        const std::vector<float> y = g.run();
        EXPECT_TRUE(setup.module->normalizationQuestions.empty());
        EXPECT_FALSE(g.layer->isDnnMode());
        expectNear(y, l2Reference(x, five, 2), 1e-6, "rank 5");
    }
    // A module failure falls back to the CPU with the module's message.
    {
        DnnSetup setup;
        setup.module->normalizationSupported = true;
        // The module still accepts the layer, so the error comes from the run. The layer must then
        // leave accelerator mode and compute the values itself.
        setup.module->normalizationFailingRuns = 1;
        OpGraph g(setup.instance, "LpNormalization", {{"x", four, x}}, 11, {{"axis", -1}});
        const std::vector<float> y = g.run();
        EXPECT_FALSE(g.layer->isDnnMode());
        EXPECT_EQ(g.layer->log, "cpu fallback:fake: normalization failed");
        expectNear(y, l2Reference(x, four, 3), 1e-6, "fallback");
    }
}

// LRN over channels in double precision: the window cut at the edges, alpha
// divided by size everywhere.
std::vector<double> lrnReference(const std::vector<float>& x, unsigned N, unsigned C, unsigned S, int size,
                                 double alpha, double beta, double bias) {
    std::vector<double> y(x.size());
    for (unsigned n = 0; n < N; ++n)
        for (int c = 0; c < int(C); ++c)
            for (unsigned j = 0; j < S; ++j) {
                double sum = 0.0;
                // For size 4 the window reaches (4 - 1) / 2 = 1 channel back and 4 / 2 = 2
                // forward; odd sizes reach equally far both ways. The formula needs a positive
                // size: at 0 the truncated (0 - 1) / 2 is 0 and channel c itself would be counted.
                for (int k = std::max(0, c - (size - 1) / 2); k <= std::min(int(C) - 1, c + size / 2); ++k)
                    sum += double(x[(n * C + k) * S + j]) * x[(n * C + k) * S + j];
                y[(n * C + c) * S + j] = x[(n * C + c) * S + j] * std::pow(bias + alpha / size * sum, -beta);
            }
    return y;
}

TEST(LrnLayer, CaffeDefaultsAndParameters) {
    auto instance = TovraInstance::create();
    const Shape xs({2, 3, 2, 2});
    const std::vector<float> x = ramp(xs.len(), 0.6f);
    struct Case {
        std::string params;
        int size;
        float alpha, beta;
    };
    // The first row has no lrn_param and pins the defaults. With 3 channels, size 5 covers them
    // all from any centre, while size 4 is uneven: channel 0 sees channels 0 to 2, channel 2 sees
    // 1 and 2.
    const std::vector<Case> cases = {
        {"", 5, 1.0f, 0.75f},
        {"lrn_param { local_size: 3 }", 3, 1.0f, 0.75f},
        {"lrn_param { local_size: 4 alpha: 0.5 beta: 0.25 }", 4, 0.5f, 0.25f},
    };
    for (const Case& c : cases) {
        auto tree = caffeLayer("name: \"n\" type: \"LRN\" bottom: \"x\" top: \"y\" " + c.params);
        auto builder = (*core::OperatorTable::get().findCaffe("LRN"))(*tree, "LRN").layer;
        OpGraph g(instance, *builder, {{"x", xs, x}});
        const auto& layer = static_cast<const core::LrnLayer&>(*g.layer);
        EXPECT_EQ(layer.size, c.size) << c.params;
        EXPECT_EQ(layer.alpha, c.alpha) << c.params;
        EXPECT_EQ(layer.beta, c.beta) << c.params;
        EXPECT_EQ(layer.bias, 1.0f) << c.params;
        expectNear(g.run(), lrnReference(x, 2, 3, 4, c.size, c.alpha, c.beta, 1.0), 2e-6, c.params);
    }
    // The key k is refused while the builder is made, instead of being ignored with the bias left
    // at 1.
    auto tree = caffeLayer("name: \"n\" type: \"LRN\" bottom: \"x\" top: \"y\" lrn_param { local_size: 3 k: 2 }");
    EXPECT_EQ(failure([&] { (*core::OperatorTable::get().findCaffe("LRN"))(*tree, "LRN"); }),
              std::make_pair(-4, std::string("An unsupported keyword is present in the subtree: k")));
}

TEST(LrnLayer, NonPositiveSizeHasAnEmptyWindow) {
    auto instance = TovraInstance::create();
    const Shape xs({1, 3, 2});
    const std::vector<float> x = {1, -2, 3, 4, 0.5f, -1};
    // Size -2 sums nothing, so each output is x * 4^-0.75, about 0.354 * x, with the default beta
    // 0.75. Attribute values go by position: integer, string, then float.
    OpGraph negative(instance, "LRN", {{"x", xs, x}}, 13, {{"size", -2}, {"bias", 0, "", 4.0f}});
    const std::vector<float> y = negative.run();
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_FLOAT_EQ(y[i], x[i] * std::pow(4.0f, -0.75f)) << i;
    // At size 0 the factor alpha / 0 is infinite, and infinity times the empty sum 0 is NaN.
    // lrnReference is no reference here, as its window would not be empty.
    OpGraph zero(instance, "LRN", {{"x", xs, x}}, 13, {{"size", 0}});
    for (float v : zero.run())
        EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace test
}  // namespace tovra
