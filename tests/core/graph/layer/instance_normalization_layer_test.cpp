// The instance normalisation layer through the graph runtime against a
// double-precision reference: ranks 2 to 5, a [C, 1] scale, large values with
// a small spread, the refusals, and the accelerator's folded view of ranks
// above 4 with the memories' shapes put back.
#include <gtest/gtest.h>

#include <cmath>

#include "elementwise_test_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Computes the expected output in double precision. The data is split into planes of S consecutive
// values, and plane p belongs to channel p % C: with shape [2, 3, 7], S is 7, there are 6 planes,
// and plane 4 is channel 1 of the second batch item. S must divide x.size(), and scale and bias
// need at least C values.
std::vector<double> reference(const std::vector<float>& x, unsigned C, unsigned S, const std::vector<float>& scale,
                              const std::vector<float>& bias, double eps) {
    std::vector<double> y(x.size());
    for (size_t p = 0; p < x.size() / S; ++p) {
        double mean = 0, var = 0;
        for (unsigned i = 0; i < S; ++i)
            mean += x[p * S + i];
        mean /= S;
        for (unsigned i = 0; i < S; ++i)
            var += (x[p * S + i] - mean) * (x[p * S + i] - mean);
        // The variance divides by S, not S - 1, and eps is added under the root, so a plane with
        // no spread gives exactly its bias instead of dividing by zero.
        const double inv = 1.0 / std::sqrt(var / S + eps);
        for (unsigned i = 0; i < S; ++i)
            y[p * S + i] = (x[p * S + i] - mean) * inv * scale[p % C] + bias[p % C];
    }
    return y;
}

// Repeatable, unsorted test data. Since 7919 leaves 14 modulo 31, the factors run -15, -1, 13, -4
// and so on, and any 31 in a row are all different. The cast to int comes before the subtraction,
// as unsigned arithmetic would wrap below zero.
std::vector<float> ramp(unsigned n, float step, float offset = 0.0f) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = offset + float(int(i * 7919u % 31u) - 15) * step;
    return v;
}

TEST(InstanceNormalizationLayer, RanksTwoToFiveMatchTheReference) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(4);
    const std::vector<Shape> shapes = {Shape({3, 4}), Shape({2, 3, 7}), Shape({2, 3, 5, 6}), Shape({2, 3, 2, 3, 4})};
    for (const Shape& s : shapes) {
        // With rank 2 there are no axes after the channel, so S is 1, each value is its own mean
        // and the output is the bias alone.
        const unsigned C = s.get(1), S = s.getInnerSize(2);
        // For three channels the scales are -6.5, 0.5 and 7.5, so negative factors are covered
        // too.
        const std::vector<float> x = ramp(s.len(), 0.3f, 1.0f), scale = ramp(C, 0.5f, 1.0f), bias = ramp(C, 0.25f);
        OpGraph g(instance, "InstanceNormalization",
                  {{"x", s, x}, {"s", Shape({C, 1}), scale, FLOAT, true}, {"b", Shape({C}), bias, FLOAT, true}}, 6,
                  {{"epsilon", 0, "", 1e-3f}});
        const std::vector<float> y = g.run();
        // The epsilon is the same float literal the node gets, so both sides round it alike.
        const std::vector<double> want = reference(x, C, S, scale, bias, 1e-3f);
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], want[i], 2e-5 * (1 + std::fabs(want[i]))) << s.toString() << " at " << i;
    }
}

// The mean is 2049.125 and the variance 0.015625, which gives about -0.9997 and 0.9997 with an
// epsilon of 1e-5. The squares are near 4.2 million, where neighbouring floats lie 0.5 apart, so a
// float mean of squares minus the squared mean would lose the variance entirely.
TEST(InstanceNormalizationLayer, VarianceIsAccurateForLargeValuesWithASmallSpread) {
    auto instance = TovraInstance::create();
    OpGraph g(instance, "InstanceNormalization",
              {{"x", Shape({1, 1, 2}), {2049.0f, 2049.25f}}, {"s", Shape({1}), {1}, FLOAT, true},
               {"b", Shape({1}), {0}, FLOAT, true}},
              6);
    const std::vector<float> y = g.run();
    EXPECT_NEAR(y[0], -1.0, 2e-3);
    EXPECT_NEAR(y[1], 1.0, 2e-3);
}

TEST(InstanceNormalizationLayer, Refusals) {
    auto instance = TovraInstance::create();
    const Shape xs({2, 3, 4});
    const Operand X{"x", xs, ramp(24, 0.1f)}, S{"s", Shape({3}), {1, 1, 1}, FLOAT, true},
        B{"b", Shape({3}), {0, 0, 0}, FLOAT, true};
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int status;
        std::string text;
    };
    // Opsets 5 and 20 sit just outside the accepted range. In the last row the empty first name
    // brings the reported count to 0, although two named inputs follow it.
    const std::vector<Row> rows = {
        {"opset_5", 5, {X, S, B}, {}, -10, "Supported opset is 6-19"},
        {"opset_20", 20, {X, S, B}, {}, -10, "Supported opset is 6-19"},
        {"momentum", 6, {X, S, B}, {{"momentum", 0, "", 0.9f}}, -10, "Unknown attribute 'momentum' is found."},
        {"two_inputs", 6, {X, S}, {}, -10, "Expected 3 input blobs, but 2 blobs specified."},
        {"scale_int64", 6, {X, {"s", Shape({3}), {1, 1, 1}, INT64, true}, B}, {}, -10,
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
        {"scale_count", 6, {X, {"s", Shape({4}), {1, 1, 1, 1}, FLOAT, true}, {"b", Shape({4}), {0, 0, 0, 0}, FLOAT, true}},
         {}, -10, "Invalid weight(var) shape."},
        {"bias_count", 6, {X, S, {"b", Shape({2}), {0, 0}, FLOAT, true}}, {}, -10, "Invalid bias shape."},
        {"rank_1", 6, {{"x", Shape({3}), {1, 2, 3}}, S, B}, {}, -128, "Axis is out of range."},
        {"no_input", 6, {}, {}, -10, "Expected 3 input blobs, but 0 blobs specified."},
        {"x_empty_name", 6, {{"", xs, {}}, S, B}, {}, -10, "Expected 3 input blobs, but 0 blobs specified."},
    };
    for (const Row& row : rows) {
        // The graph is only built, never run, so each refusal has to come during construction.
        const auto got =
            failure([&] { OpGraph g(instance, "InstanceNormalization", row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    // Integer data of one type passes: no floating type is asked for.
    EXPECT_EQ(failure([&] {
                  OpGraph g(instance, "InstanceNormalization",
                            {{"x", xs, ramp(24, 1.0f), INT32}, {"s", Shape({3}), {1, 1, 1}, INT32, true},
                             {"b", Shape({3}), {0, 0, 0}, INT32, true}},
                            6);
              }).first,
              0);
}

TEST(InstanceNormalizationLayer, AcceleratorSeesRanksAboveFourFoldedAndGetsTheShapesBack) {
    const Shape xs({2, 3, 5, 7, 11});
    // Each channel has its own scale and bias, so a mixed-up channel would show in the values.
    const std::vector<float> x = ramp(xs.len(), 0.05f), scale = {1, 2, 3}, bias = {0, 1, -1};
    for (bool constantWeights : {true, false}) {
        // A fresh setup for each pass keeps the recorded shapes and handle counts from adding up
        // across the two weight modes.
        DnnSetup setup;
        setup.module->instanceNormSupported = true;
        OpGraph g(setup.instance, "InstanceNormalization",
                  {{"x", xs, x}, {"s", Shape({3}), scale, FLOAT, constantWeights},
                   {"b", Shape({3}), bias, FLOAT, constantWeights}},
                  6);
        const std::vector<float> y1 = g.run();
        g.run();
        // Without this check, correct values alone would not prove that the accelerator path was
        // taken.
        EXPECT_TRUE(g.layer->isDnnMode());
        ASSERT_EQ(setup.module->instanceNormRunShapes.size(), 2u);
        // The 5 * 7 * 11 = 385 values of a plane appear as 11 by 35, while batch 2 and channel 3
        // stay separate. Mean and variance do not depend on how a plane is divided into axes.
        const _DnnShape seen = setup.module->instanceNormRunShapes[0];
        EXPECT_EQ(std::vector<unsigned>({seen.w, seen.z, seen.y, seen.x}), (std::vector<unsigned>{2, 3, 11, 35}));
        // Every working shape was put back: the last update of each memory is its own shape, marked so.
        const auto& updates = setup.module->gemmOps.shapeUpdates;
        ASSERT_EQ(updates.size(), 8u);
        for (size_t k = 0; k < updates.size(); ++k) {
            const _DnnShape& u = updates[k].second;
            // Each run makes four updates, two to the working shape and then two back: 0, 1, 4 and
            // 5 are working, 2, 3, 6 and 7 restore.
            const bool working = k % 4 < 2;
            EXPECT_EQ(u.x, working ? 35u : 11u) << k;
            EXPECT_EQ(u.y, working ? 11u : 7u) << k;
        }
        // Constant weights let one handle serve both runs; otherwise the count reaches 2 over the
        // two runs.
        EXPECT_EQ(setup.module->instanceNormHandles, constantWeights ? 1 : 2);
        // The node sets no epsilon, so the reference takes the operator's default of 1e-5.
        const std::vector<double> want = reference(x, 3, 5 * 7 * 11, scale, bias, 1e-5);
        for (size_t i = 0; i < y1.size(); ++i)
            ASSERT_NEAR(y1[i], want[i], 1e-3 * (1 + std::fabs(want[i]))) << i;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
