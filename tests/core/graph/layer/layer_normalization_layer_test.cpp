// The layer normalisation layer through the graph runtime against a
// double-precision reference: the axis forms, the optional outputs and bias,
// groups whose variance a float sum of squares would lose, the refusals, and
// the accelerator arguments on the fake module.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/layer/layer_normalization_layer.h"
#include "elementwise_test_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;

using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// y holds one value per input value, while mean and inv hold one per group, in group order.
struct Normalised {
    std::vector<double> y, mean, inv;
};

// Groups of d values: y = (x - mean) / sqrt(var + eps) * scale + bias.
Normalised reference(const std::vector<float>& x, unsigned d, const std::vector<float>& scale,
                     const std::vector<float>& bias, double eps) {
    // The mean is finished in a first pass and the deviations are squared in a second, so large
    // values with a small spread do not cancel each other out as they would in a difference of
    // large squares.
    Normalised r;
    r.y.resize(x.size());
    for (size_t g = 0; g < x.size() / d; ++g) {
        double mean = 0, var = 0;
        for (unsigned k = 0; k < d; ++k)
            mean += x[g * d + k];
        mean /= d;
        for (unsigned k = 0; k < d; ++k)
            var += (x[g * d + k] - mean) * (x[g * d + k] - mean);
        // The variance divides by d, not d - 1, and eps is added inside the root. For {2049,
        // 2049.25} the mean is 2049.125, the squared deviations sum to 0.03125 and the variance is
        // 0.015625.
        const double inv = 1.0 / std::sqrt(var / d + eps);
        // An empty bias counts as zero, which lets one reference serve nodes with and without that
        // input.
        for (unsigned k = 0; k < d; ++k)
            r.y[g * d + k] = (x[g * d + k] - mean) * inv * scale[k] + (bias.empty() ? 0.0 : bias[k]);
        r.mean.push_back(mean);
        r.inv.push_back(inv);
    }
    return r;
}

// Deterministic test data with both signs. As 7919 % 29 is 2, the factors run -14, -12, -10 and so
// on, and repeat after 29 values; with step 0.3 the first values are -4.2, -3.6 and -3.0. The cast
// to int comes before the subtraction because an unsigned result would wrap instead of going
// negative.
std::vector<float> ramp(unsigned n, float step, float offset = 0.0f) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = offset + float(int(i * 7919u % 29u) - 14) * step;
    return v;
}

// The allowance is absolute near zero and relative for large values: a tolerance of 2e-6 becomes
// 2.02e-4 where 100 is wanted. A failed ASSERT leaves this helper alone, so the calling test
// carries on.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

TEST(LayerNormalizationLayer, AxesOutputsAndBiasMatchTheReference) {
    auto instance = TovraInstance::create();
    const Shape xs({2, 3, 4});
    const std::vector<float> x = ramp(24, 0.3f);
    struct Case {
        std::string name;
        int axis;
        Shape scaleShape;
        bool bias;
        std::vector<std::string> outputs;
        Shape stats;
    };
    // The stats shape keeps the rank and sets the normalised axes to 1. For {2, 3, 4}, axis 1
    // gives two groups of 12 and {2, 1, 1}, and axis -3 gives one group of 24 and {1, 1, 1}.
    const std::vector<Case> cases = {
        {"last_axis_all_outputs", -1, Shape({4}), true, {"y", "mean", "inv"}, Shape({2, 3, 1})},
        {"axis1_no_bias", 1, Shape({3, 4}), false, {"y", "mean", "inv"}, Shape({2, 1, 1})},
        {"axis_minus3_y_only", -3, Shape({2, 3, 4}), true, {"y"}, Shape({1, 1, 1})},
        {"bias_listed_empty", -1, Shape({4}), false, {"y", "", "inv"}, Shape({2, 3, 1})},
    };
    for (const Case& c : cases) {
        // The scale covers the axes from axis to the last, so its length is also the group size.
        const unsigned d = c.scaleShape.len();
        const std::vector<float> scale = ramp(d, 0.25f, 1.0f), bias = ramp(d, 0.5f);
        std::vector<Operand> in = {{"x", xs, x}, {"s", c.scaleShape, scale, FLOAT, true}};
        // A bias can be given, be listed under an empty name, or not be listed; the last two must
        // both behave as no bias.
        if (c.bias)
            in.push_back({"b", c.scaleShape, bias, FLOAT, true});
        else if (c.name == "bias_listed_empty")
            in.push_back({"", c.scaleShape, {}});
        OpGraph g(instance, "LayerNormalization", in, 17, {{"axis", c.axis}}, c.outputs);
        // The node sets no epsilon, so the reference uses the default of 1e-5, as a float widened
        // to double.
        const Normalised want = reference(x, d, scale, c.bias ? bias : std::vector<float>{}, 1e-5f);
        expectNear(g.run(), want.y, 2e-6, c.name);
        // Output 0 was checked through run. In the last case output 1 has an empty name, yet its
        // blob is still expected to hold the means.
        for (size_t k = 1; k < c.outputs.size(); ++k) {
            const core::Blob& stat = *g.layer->outputs[k];
            EXPECT_EQ(stat.getShape(), c.stats) << c.name;
            expectNear(values(stat.toTensor()), k == 1 ? want.mean : want.inv, 2e-6, c.name);
        }
    }
}

TEST(LayerNormalizationLayer, VarianceIsAccurateForLargeValuesWithASmallSpread) {
    auto instance = TovraInstance::create();
    // True variance 0.015625: a float sum of squares makes it -0.25.
    OpGraph pair(instance, "LayerNormalization",
                 {{"x", Shape({1, 2}), {2049.0f, 2049.25f}}, {"s", Shape({2}), {1, 1}, FLOAT, true}}, 17);
    // The mean is 2049.125, so the deviations are -0.125 and 0.125 and the results lie close to -1
    // and 1. A negative variance would give NaN here, which fails EXPECT_NEAR.
    const std::vector<float> y = pair.run();
    EXPECT_NEAR(y[0], -0.125 / std::sqrt(0.015625 + 1e-5), 1e-4);
    EXPECT_NEAR(y[1], 0.125 / std::sqrt(0.015625 + 1e-5), 1e-4);

    // The group bases climb from 1000 to 4937.5 while the spread stays near 0.01, so the squares
    // are many orders of magnitude larger than the variance.
    const unsigned groups = 64, d = 256;
    std::vector<float> x(groups * d);
    uint32_t seed = 7;
    for (unsigned g = 0; g < groups; ++g)
        for (unsigned k = 0; k < d; ++k) {
            // The unsigned product wraps by definition, so the sequence is the same on each
            // platform. The top 24 bits fit a float exactly, and dividing by 2^23 and subtracting
            // 1 maps them to [-1, 1).
            seed = seed * 1664525u + 1013904223u;
            x[g * d + k] = 1000.0f + 4000.0f * float(g) / groups + 0.01f * (float(seed >> 8) / 8388608.0f - 1.0f);
        }
    const std::vector<float> ones(d, 1.0f);
    // The variance is only about 3e-5, so a tiny epsilon keeps it from hiding an error in the
    // variance. The reference below must be given the same value.
    OpGraph many(instance, "LayerNormalization", {{"x", Shape({groups, d}), x}, {"s", Shape({d}), ones, FLOAT, true}},
                 17, {{"epsilon", 0, "", 1e-9f}});
    const Normalised want = reference(x, d, ones, {}, 1e-9f);
    const std::vector<float> got = many.run();
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want.y[i], 1e-3) << i;
}

// Enough rows that the pool shares them out: every row must match the
// reference, and the split must not change a bit of the one-thread result.
TEST(LayerNormalizationLayer, RowsSharedOverThreadsMatchTheReference) {
    const unsigned rows = 96, d = 1000;
    std::vector<float> x(rows * d);
    uint32_t seed = 11;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Integer division gives the row number, so row r holds values within 1 of 3r and its mean
        // differs from that of its neighbours.
        x[i] = float(i / d) * 3.0f + (float(seed >> 8) / 8388608.0f - 1.0f);
    }
    const std::vector<float> scale = ramp(d, 0.25f, 1.0f), bias = ramp(d, 0.5f);
    const Normalised want = reference(x, d, scale, bias, 1e-5f);
    std::vector<std::vector<float>> results;
    // A new instance for each thread count keeps the runs apart, and the count is set before the
    // graph is built and run. results[0] is the one-thread run.
    for (int threads : {1, 4}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        OpGraph g(instance, "LayerNormalization",
                  {{"x", Shape({rows, d}), x}, {"s", Shape({d}), scale, FLOAT, true}, {"b", Shape({d}), bias, FLOAT, true}},
                  17, {}, {"y", "mean", "inv"});
        results.push_back(g.run());
        const std::string what = std::to_string(threads) + " threads";
        expectNear(results.back(), want.y, 2e-6, what);
        expectNear(values(g.layer->outputs[1]->toTensor()), want.mean, 2e-6, what);
        expectNear(values(g.layer->outputs[2]->toTensor()), want.inv, 2e-6, what);
    }
    // Both runs already passed the tolerance check; comparing bits also catches a split that
    // changes rounding, such as a different order of summation.
    for (size_t i = 0; i < results[0].size(); ++i)
        ASSERT_EQ(bits(results[0][i]), bits(results[1][i])) << i;
}

// Short rows go four at a time on one thread: row counts that leave none to
// three rows after the last four, and row lengths either side of the short
// limit, each row with its own spread and offset so that a row given another's
// statistics shows; on the pool the same bits.
TEST(LayerNormalizationLayer, ShortRowsInFoursMatchTheReferenceAndThePool) {
    struct Case {
        unsigned rows, d;
    };
    // Row counts of 1 and 3 do not fill one group of four; 130 leaves two rows, 11 and 47 leave
    // three, 13 leaves one. Lengths 256 and 257 are neighbours, so they tell a change of path at
    // that size apart.
    const Case cases[] = {{1, 96}, {3, 96}, {4, 96}, {5, 96}, {6, 96}, {7, 96}, {8, 96},
                          {9, 96}, {130, 96}, {11, 7}, {13, 256}, {14, 257}, {47, 192}};
    for (const Case& c : cases) {
        std::vector<float> x(size_t(c.rows) * c.d);
        // Seeding from the row count gives cases of equal length but different row counts
        // different data.
        uint32_t seed = 5 + c.rows;
        for (size_t i = 0; i < x.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const float row = float(i / c.d);
            // Row r is centred on 5r - 40 with a spread of 1 + r / 2: row 0 lies around -40 within
            // 1, row 8 around 0 within 5.
            x[i] = row * 5.0f - 40.0f + (1.0f + row * 0.5f) * (float(seed >> 8) / 8388608.0f - 1.0f);
        }
        const std::vector<float> scale = ramp(c.d, 0.25f, 1.0f), bias = ramp(c.d, 0.5f);
        const Normalised want = reference(x, c.d, scale, bias, 1e-5f);
        std::vector<std::vector<float>> results;
        for (int threads : {1, 3}) {
            auto instance = TovraInstance::create();
            instance->getThreadPool().lock()->setThreadNum(threads);
            OpGraph g(instance, "LayerNormalization",
                      {{"x", Shape({c.rows, c.d}), x},
                       {"s", Shape({c.d}), scale, FLOAT, true},
                       {"b", Shape({c.d}), bias, FLOAT, true}},
                      17, {}, {"y", "mean", "inv"});
            results.push_back(g.run());
            const std::string what =
                std::to_string(c.rows) + " rows of " + std::to_string(c.d) + ", " + std::to_string(threads) + " threads";
            expectNear(results.back(), want.y, 2e-6, what);
            expectNear(values(g.layer->outputs[1]->toTensor()), want.mean, 2e-6, what);
            expectNear(values(g.layer->outputs[2]->toTensor()), want.inv, 2e-6, what);
        }
        for (size_t i = 0; i < results[0].size(); ++i)
            ASSERT_EQ(bits(results[0][i]), bits(results[1][i])) << c.rows << " rows of " << c.d << " at " << i;
    }
}

TEST(LayerNormalizationLayer, Refusals) {
    auto instance = TovraInstance::create();
    const Shape xs({2, 3, 4});
    const std::vector<float> x = ramp(24, 0.3f);
    // A valid pair for the default last axis of 4 values. The rows below reuse it and change one
    // thing at a time, so the reported error can be traced to that change.
    const Operand X{"x", xs, x}, S{"s", Shape({4}), ramp(4, 1.0f), FLOAT, true};
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int status;
        std::string text;
    };
    // With rank 3 the axis range is -3..2. A scalar has rank 0, which gives the empty range 0..-1
    // and refuses even the default axis. A scale of {1, 4} has the right number of values but is
    // refused for its shape. Leaving the scale out yields -7 from the blob lookup instead of the
    // -10 of the other rows.
    const std::vector<Row> rows = {
        {"opset_16", 16, {X, S}, {}, -10, "Supported opset is 17-19"},
        {"opset_20", 20, {X, S}, {}, -10, "Supported opset is 17-19"},
        {"unknown_attribute", 17, {X, S}, {{"axes", 1}}, -10, "Unknown attribute 'axes' is found."},
        {"axis_3", 17, {X, S}, {{"axis", 3}}, -10, "axis 3 is not in range(-3..2)."},
        {"axis_minus_4", 17, {X, S}, {{"axis", -4}}, -10, "axis -4 is not in range(-3..2)."},
        {"scale_1_by_4", 17, {X, {"s", Shape({1, 4}), ramp(4, 1.0f), FLOAT, true}}, {}, -10, "Invalid scale shape."},
        {"bias_shape", 17, {X, S, {"b", Shape({3}), ramp(3, 1.0f), FLOAT, true}}, {}, -10, "Invalid bias shape."},
        {"scale_float16", 17, {X, {"s", Shape({4}), ramp(4, 1.0f), FLOAT16, true}}, {}, -10,
         "Unexpected input[1] datatype. Expected is float32 but actual is float16 ."},
        {"four_inputs", 17, {X, S, {"b", Shape({4}), ramp(4, 1.0f), FLOAT, true}, {"c", Shape({4}), ramp(4, 1.0f)}},
         {}, -10, "Expected 1-3 input blobs, but 4 blobs specified."},
        {"scale_missing", 17, {X}, {}, -7, "Blob lock failed/out of index."},
        {"no_input", 17, {}, {}, -10, "Expected 1-3 input blobs, but 0 blobs specified."},
        {"x_empty_name", 17, {{"", xs, {}}, S}, {}, -10, "Expected 1-3 input blobs, but 0 blobs specified."},
        {"scalar_x", 17, {{"x", Shape::scalar(), {1}}, S}, {}, -10, "axis -1 is not in range(0..-1)."},
    };
    // Building the graph is enough to raise the error; run is not called. The text is searched for
    // inside the message, so a prefix or suffix around it does not matter.
    for (const Row& row : rows) {
        const auto got =
            failure([&] { OpGraph g(instance, "LayerNormalization", row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
}

TEST(LayerNormalizationLayer, AcceleratorArgumentsAndTheRankLimit) {
    struct Case {
        Shape x;
        int axis;
        unsigned code;
        bool onModule;
    };
    // The expected code is a single bit counted from the last axis: in rank 4, axis 0 gives 1 << 3
    // = 8 and axis 2 gives 1 << 1 = 2. Rank 5 is refused although its last axis still has code 1.
    const std::vector<Case> cases = {
        {Shape({2, 3, 4, 5}), 0, 8, true},
        {Shape({2, 3, 4, 5}), -4, 8, true},
        {Shape({2, 3, 4, 5}), -1, 1, true},
        {Shape({2, 3, 4, 5}), 2, 2, true},
        {Shape({1, 2, 3, 4, 5}), -1, 1, false},
    };
    for (const Case& c : cases) {
        // A fresh setup for each case starts the recorded questions and the run count from
        // nothing, which the exact count below needs.
        DnnSetup setup;
        setup.module->layerNormSupported = true;
        const std::vector<unsigned> sizes = c.x.toVecShape();
        // A negative axis counts from the end: -4 in rank 4 becomes 0. The size is cast to int so
        // that the addition stays signed.
        const unsigned a = unsigned(c.axis < 0 ? c.axis + int(sizes.size()) : c.axis);
        const Shape scaleShape(std::vector<unsigned>(sizes.begin() + a, sizes.end()));
        const std::vector<float> x = ramp(c.x.len(), 0.1f), scale(scaleShape.len(), 1.0f);
        OpGraph g(setup.instance, "LayerNormalization", {{"x", c.x, x}, {"s", scaleShape, scale, FLOAT, true}}, 17,
                  {{"axis", c.axis}, {"stash_type", 0}}, {"y", "", "inv"});
        const std::vector<float> y = g.run();
        // Stops before back() is called on an empty list.
        ASSERT_FALSE(setup.module->layerNormQuestions.empty());
        const auto& q = setup.module->layerNormQuestions.back();
        EXPECT_EQ(q.axis, c.code) << c.x.toString() << " axis " << c.axis;
        EXPECT_EQ(q.stashType, 0);
        // The mean output has an empty name in this node, yet the module is still asked with a
        // mean present.
        EXPECT_TRUE(q.hasMean && q.hasInvStdDev && !q.hasBias);
        EXPECT_EQ(g.layer->isDnnMode(), c.onModule);
        if (!c.onModule)
            EXPECT_EQ(g.layer->log,
                      "cpu fallback:ND LayerNormalization is not supported. DNN Layer:LayerNormalization");
        // The module runs once or, for rank 5, not at all; the values checked next must be right
        // on either path.
        EXPECT_EQ(setup.module->layerNormRuns, c.onModule ? 1 : 0);
        expectNear(y, reference(x, scaleShape.len(), scale, {}, 1e-5).y, 1e-4, c.x.toString());
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
