// Batch normalisation (ONNX and Caffe) and the Caffe inner product through
// the graph runtime against double-precision references: folding of the
// statistics, batch statistics, in-place runs, the refusals, and the
// accelerator paths on a fake module with host forms of both operations.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/layer/affine_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"
#include "linalg_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Values cycle through -15..15 times step, plus offset. 7919 leaves 14 modulo 31, so with step 1
// the run starts -15, -1, 13, -4 and repeats after 31 elements. Neighbours differ, so a wrong
// index or channel changes the result.
std::vector<float> ramp(unsigned n, float step, float offset = 0.0f) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = offset + float(int(i * 7919u % 31u) - 15) * step;
    return v;
}

// The bound is absolute near zero and relative for large values: at tolerance 2e-6 a wanted 9 may
// be off by 2e-5. ASSERT leaves only this helper, so the calling test goes on after a mismatch.
void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tolerance,
                const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

// y = (x - mean[c]) / sqrt(var[c] + eps) * scale[c] + bias[c], c along axis 1.
std::vector<double> normalised(const std::vector<float>& x, const Shape& shape, const std::vector<float>& scale,
                               const std::vector<float>& bias, const std::vector<float>& mean,
                               const std::vector<float>& var, double eps) {
    // S is the number of elements per sample and channel. With shape {2, 3, 4, 5} it is 20, so
    // element 65 lies in plane 3, which modulo 3 channels is channel 0 of the second sample.
    const unsigned C = shape.get(1), S = shape.getInnerSize(2);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const size_t c = (i / S) % C;
        // eps is added under the root, so a zero variance with a positive eps still gives a finite
        // factor. Widening to double before the subtraction keeps float rounding out of the
        // reference.
        y[i] = (x[i] - double(mean[c])) / std::sqrt(double(var[c]) + eps) * scale[c] + bias[c];
    }
    return y;
}

struct Weights {
    std::vector<float> scale, bias, mean, var;
};

// The offsets keep each variance between 0.25 and 0.55, so the root is real, while scales may be
// negative. For 3 channels the scales are -0.5, 0.9, 2.3 and the variances 0.25, 0.39, 0.53.
Weights weights(unsigned C) {
    return {ramp(C, 0.1f, 1.0f), ramp(C, 0.3f), ramp(C, 0.2f, 0.5f), ramp(C, 0.01f, 0.4f)};
}

// Tests below replace entries by position: 1 scale, 2 bias, 3 mean, 4 variance. With constant
// false the four weights become graph inputs, whose values can change between runs.
std::vector<Operand> onnxOperands(const Shape& xs, const std::vector<float>& x, const Weights& w, bool constant = true) {
    const Shape cs({xs.get(1)});
    return {{"x", xs, x},
            {"scale", cs, w.scale, FLOAT, constant},
            {"b", cs, w.bias, FLOAT, constant},
            {"mean", cs, w.mean, FLOAT, constant},
            {"var", cs, w.var, FLOAT, constant}};
}

TEST(BatchNormLayer, OnnxMatchesTheFormulaOverRanks) {
    auto instance = pooledInstance();
    for (const Shape& xs : {Shape({3, 4}), Shape({2, 3, 5}), Shape({2, 3, 4, 5}), Shape({1, 2, 3, 2, 2}),
                            Shape({2, 64, 40, 40})}) {
        const std::vector<float> x = ramp(xs.len(), 0.25f);
        const Weights w = weights(xs.get(1));
        // The same float epsilon goes to the layer and, widened, to the reference; a double 1e-3
        // would differ slightly from what the layer receives.
        OpGraph g(instance, "BatchNormalization", onnxOperands(xs, x, w), 15, {{"epsilon", 0, "", 1e-3f}});
        expectNear(g.run(), normalised(x, xs, w.scale, w.bias, w.mean, w.var, 1e-3f), 2e-6, xs.toString());
    }
}

TEST(BatchNormLayer, ConstantWeightsFoldOnceComputedWeightsFoldEveryRun) {
    auto instance = TovraInstance::create();
    const Shape xs({1, 3, 2, 2});
    const std::vector<float> x = ramp(12, 0.5f);
    const Weights w = weights(3);
    {
        OpGraph g(instance, "BatchNormalization", onnxOperands(xs, x, w), 9);
        g.run();
        auto layer = std::dynamic_pointer_cast<core::BatchNormLayer>(g.layer);
        ASSERT_TRUE(layer->getScaleVar());
        EXPECT_EQ(layer->getScaleVar()->getName(), "y_internal_scale_var");
        // A folded value changed by hand stays: the blob is not refilled.
        Tensor& folded = layer->scaleVarBlob->toTensor();
        // The folded factor of channel 0 was -0.5 / sqrt(0.25 + 1e-5), about -1. Folding again on
        // the second run would bring that back, and y[0] would miss the expected (-7.5 + 2.5) *
        // 100 - 4.5 = -504.5.
        folded[0] = 100.0f;
        const std::vector<float> y = g.run();
        EXPECT_FLOAT_EQ(y[0], float((x[0] - w.mean[0]) * 100.0 + w.bias[0]));
    }
    {
        // Every weight a graph input: new values reach each run.
        OpGraph g(instance, "BatchNormalization", onnxOperands(xs, x, w, false), 9);
        // The node has no epsilon attribute, so the 1e-5 in the reference also checks the default.
        expectNear(g.run(), normalised(x, xs, w.scale, w.bias, w.mean, w.var, 1e-5), 2e-6, "first");
        // Four times the variance roughly halves the factor and the mean moves by 1, so a factor
        // or mean kept from the first run lands far outside the tolerance.
        Weights w2 = w;
        for (float& v : w2.var)
            v *= 4.0f;
        for (float& v : w2.mean)
            v += 1.0f;
        // Operands 2, 3 and 4 are bias, mean and variance. The bias is written back unchanged, and
        // the scale at position 1 needs no update.
        for (size_t k = 2; k < 5; ++k)
            g.operands[k].values = k == 3 ? w2.mean : (k == 4 ? w2.var : w2.bias);
        expectNear(g.run(), normalised(x, xs, w2.scale, w2.bias, w2.mean, w2.var, 1e-5), 2e-6, "second");
    }
}

TEST(BatchNormLayer, InPlaceEqualsCopyingAndExtraOutputsAreEmpty) {
    auto instance = pooledInstance();
    const Shape xs({2, 8, 33, 31});
    const std::vector<float> x = ramp(xs.len(), 0.125f);
    const Weights w = weights(8);
    OpGraph g(instance, "BatchNormalization", onnxOperands(xs, x, w), 9, {},
              {"y", "running_mean", "running_var", "saved_mean", "saved_var"});
    const std::vector<float> copying = g.run();
    for (unsigned k = 1; k < 5; ++k)
        EXPECT_TRUE(g.layer->outputs[k]->isEmpty()) << k;
    auto layer = std::dynamic_pointer_cast<core::BatchNormLayer>(g.layer);
    Tensor& y = g.layer->outputs[0]->toTensor();
    // The in-place call reads its input from the output blob, so x is put there first, over the
    // result already saved in copying. The comparison has no tolerance: both paths must agree
    // exactly.
    std::copy(x.begin(), x.end(), y.data.get());
    layer->_reuseInputComputeCpu();
    EXPECT_EQ(values(g.layer->outputs[0]->toTensor()), copying);
    for (unsigned k = 1; k < 5; ++k)
        EXPECT_TRUE(g.layer->outputs[k]->isEmpty()) << k;
}

TEST(BatchNormLayer, EmptyInputGivesAnEmptyOutput) {
    auto instance = TovraInstance::create();
    const Weights w = weights(3);
    // The batch axis is 0 while the channel axis still says 3, so the weights fit the shape; the
    // run must cope with no data and keep the shape.
    OpGraph g(instance, "BatchNormalization", onnxOperands(Shape({0, 3, 2}), {}, w), 9);
    g.run();
    EXPECT_TRUE(g.output().isEmpty());
    EXPECT_EQ(g.output().getShape(), Shape({0, 3, 2}));
}

TEST(BatchNormLayer, BitwiseEqualAtOneAndEightThreads) {
    const Shape xs({2, 16, 64, 64});
    const std::vector<float> x = ramp(xs.len(), 0.01f);
    const Weights w = weights(16);
    std::vector<std::vector<float>> got;
    // Each thread count gets its own instance, set before the graph is built. The results are
    // compared without tolerance, so the way work is split must not change a value.
    for (unsigned threads : {1u, 8u}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        OpGraph g(instance, "BatchNormalization", onnxOperands(xs, x, w), 9);
        got.push_back(g.run());
    }
    EXPECT_EQ(got[0], got[1]);
}

TEST(BatchNormLayer, BuilderAndValidationRefusals) {
    auto instance = TovraInstance::create();
    const Shape xs({1, 3, 2});
    const std::vector<float> x = ramp(6, 1.0f);
    const Weights w = weights(3);
    // Each bad list below starts as a copy of the good one and changes a single operand, so the
    // expected message can come from that operand alone.
    std::vector<Operand> good = onnxOperands(xs, x, w);
    std::vector<Operand> shortVar = good;
    shortVar[4] = {"var", Shape({2}), {1, 1}, FLOAT, true};
    std::vector<Operand> shortBias = good;
    shortBias[2] = {"b", Shape({4}), {1, 1, 1, 1}, FLOAT, true};
    std::vector<Operand> halfScale = good;
    // Only the declared type changes; shape and values stay valid, so the type check is what
    // fires.
    halfScale[1].type = FLOAT16;
    std::vector<Operand> rank1 = good;
    rank1[0] = {"x", Shape({3}), {1, 2, 3}};
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int status;
        std::string text;
    };
    // The text is matched as a part of the message. training_mode shows the opset split: at 14 it
    // is known and the value 1 is refused, at 13 even the value 0 is an unknown attribute.
    const std::vector<Row> rows = {
        {"opset_20", 20, good, {}, -10, "Supported opset is 1-19"},
        {"spatial_0", 9, good, {{"spatial", 0}}, -10, "Spatial is not supported."},
        {"training_mode_1", 14, good, {{"training_mode", 1}}, -10, "training_mode=true is not supported."},
        {"training_mode_opset_13", 13, good, {{"training_mode", 0}}, -10,
         "Unknown attribute 'training_mode' is found."},
        {"unknown", 9, good, {{"axis", 1}}, -10, "Unknown attribute 'axis' is found."},
        {"four_inputs", 9, {good[0], good[1], good[2], good[3]}, {}, -10,
         "Expected 5 input blobs, but 4 blobs specified."},
        {"var_short", 9, shortVar, {}, -10, "Invalid weight(var) shape."},
        {"bias_long", 9, shortBias, {}, -10, "Invalid bias shape."},
        {"scale_half", 9, halfScale, {}, -10,
         "Unexpected input[1] datatype. Expected is float32 but actual is float16 ."},
        {"rank_1", 9, rank1, {}, -10, "Unexpected dim."},
    };
    for (const Row& row : rows) {
        const auto got =
            failure([&] { OpGraph g(instance, "BatchNormalization", row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    // Accepted and ignored.
    EXPECT_EQ(failure([&] {
                  // Status 0 means nothing was thrown. training_mode 0 and spatial 1 are the
                  // counterparts of the values refused above, and momentum has no part in
                  // inference.
                  OpGraph g(instance, "BatchNormalization", good, 14,
                            {{"training_mode", 0}, {"momentum", 0, "", 0.9f}, {"spatial", 1}});
              }).first,
              0);
}

// A Caffe BatchNorm with its three statistics blobs after the data.
struct CaffeBatchNorm {
    // The tree is declared before the builder because members are initialised in declaration order
    // and the builder is constructed from *tree; it is also destroyed after it.
    std::shared_ptr<Util::PTree::BoostPTreeAdapter> tree;
    core::BatchNormLayer::CaffeBuilder builder;
    explicit CaffeBatchNorm(const std::string& params)
        : tree(caffeLayer("name: \"bn\" type: \"BatchNorm\" bottom: \"x\" top: \"y\" " + params)), builder(*tree) {
        builder.inputs.push_back("bn_w0");
        builder.inputs.push_back("bn_w1");
        builder.inputs.push_back("bn_w2");
    }
};

TEST(BatchNormLayer, CaffeStoredStatisticsAndTheMovingAverageFactor) {
    auto instance = TovraInstance::create();
    const Shape xs({2, 3, 2, 2});
    const std::vector<float> x = ramp(24, 0.5f);
    // Caffe stores statistics that are still to be divided by the factor blob: with factor 2 the
    // stored mean 1 and variance 4 act as 0.5 and 2, the first entries of scaledMean and
    // scaledVar.
    const std::vector<float> mean = {1.0f, -2.0f, 0.5f}, var = {4.0f, 0.25f, 1.0f};
    const std::vector<float> ones(3, 1.0f), zeros(3, 0.0f);
    struct Case {
        float factor;
        std::vector<double> want;
    };
    const std::vector<float> scaledMean = {0.5f, -1.0f, 0.25f}, scaledVar = {2.0f, 0.125f, 0.5f};
    // Caffe's BatchNorm has no scale or bias of its own, so the reference gets ones and zeros. For
    // factor 0 the result is about 31.6 times x, not a division by zero.
    const std::vector<Case> cases = {
        {2.0f, normalised(x, xs, ones, zeros, scaledMean, scaledVar, 1e-3f)},
        // A factor 0 drops the statistics: mean 0, factor 1 / sqrt(eps).
        {0.0f, normalised(x, xs, ones, zeros, zeros, zeros, 1e-3f)},
    };
    for (const Case& c : cases) {
        CaffeBatchNorm bn("batch_norm_param { eps: 0.001 moving_average_fraction: 0.9 }");
        OpGraph g(instance, bn.builder,
                  {{"x", xs, x},
                   {"bn_w0", Shape({3}), mean, FLOAT, true},
                   {"bn_w1", Shape({3}), var, FLOAT, true},
                   {"bn_w2", Shape({1}), {c.factor}, FLOAT, true}});
        expectNear(g.run(), c.want, 2e-6, "factor " + std::to_string(c.factor));
        auto layer = std::dynamic_pointer_cast<core::BatchNormLayer>(g.layer);
        // The mean in use is a blob of the layer's own, not bn_w0, because the stored value still
        // had to be divided by the factor.
        EXPECT_EQ(layer->getMean()->getName(), "bn_internal_mean");
        EXPECT_FALSE(layer->getBias());
    }
}

TEST(BatchNormLayer, CaffeBatchStatisticsGiveMeanZeroAndTheirVariance) {
    auto instance = TovraInstance::create();
    const Shape xs({3, 2, 4, 5});
    std::vector<float> x = ramp(xs.len(), 0.3f);
    // Planes hold 4 * 5 = 20 elements and alternate between the two channels. Shifting one by 5
    // and the other by -1 separates their means, so statistics taken over both channels would
    // leave the per-channel output means away from 0.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += (i / 20) % 2 ? 5.0f : -1.0f;
    const double eps = 1e-5f;
    CaffeBatchNorm bn("batch_norm_param { use_global_stats: false }");
    // The stored statistics do not count.
    OpGraph g(instance, bn.builder,
              {{"x", xs, x},
               {"bn_w0", Shape({2}), {100, 100}, FLOAT, true},
               {"bn_w1", Shape({2}), {9, 9}, FLOAT, true},
               {"bn_w2", Shape({1}), {1}, FLOAT, true}});
    const std::vector<float> y = g.run();
    for (unsigned c = 0; c < 2; ++c) {
        double m = 0, v = 0, ym = 0, yv = 0;
        unsigned n = 0;
        for (size_t i = 0; i < x.size(); ++i)
            if ((i / 20) % 2 == c) {
                m += x[i];
                ym += y[i];
                ++n;
            }
        m /= n;
        ym /= n;
        for (size_t i = 0; i < x.size(); ++i)
            if ((i / 20) % 2 == c) {
                v += (x[i] - m) * (x[i] - m);
                yv += (y[i] - ym) * (y[i] - ym);
            }
        // The variance is divided by n, not n - 1. Since eps sits under the root, the output
        // variance is v / (v + eps), slightly below 1.
        v /= n;
        yv /= n;
        EXPECT_NEAR(ym, 0.0, 1e-5) << c;
        EXPECT_NEAR(yv, v / (v + eps), 1e-4) << c;
    }
}

TEST(BatchNormLayer, CaffeRefusals) {
    auto bad = caffeLayer("name: \"bn\" type: \"BatchNorm\" bottom: \"x\" top: \"y\" batch_norm_param { axis: 1 }");
    // Constructing the builder is enough to fail: the keyword is refused while the parameters are
    // read, with status -4, whereas the shape error below comes with -10.
    const auto got = failure([&] { core::BatchNormLayer::CaffeBuilder b(*bad); });
    EXPECT_EQ(got.first, -4);
    EXPECT_NE(got.second.find("An unsupported keyword is present in the subtree: axis"), std::string::npos)
        << got.second;
    auto instance = TovraInstance::create();
    CaffeBatchNorm bn("");
    // The factor blob must hold one value; with two it is refused under the name weight(scale).
    // Mean and variance fit the 2 channels, so they cannot be the cause.
    const auto factorLong = failure([&] {
        OpGraph g(instance, bn.builder,
                  {{"x", Shape({1, 2, 2}), {1, 2, 3, 4}},
                   {"bn_w0", Shape({2}), {0, 0}, FLOAT, true},
                   {"bn_w1", Shape({2}), {1, 1}, FLOAT, true},
                   {"bn_w2", Shape({2}), {1, 1}, FLOAT, true}});
    });
    EXPECT_EQ(factorLong.first, -10);
    EXPECT_NE(factorLong.second.find("Invalid weight(scale) shape."), std::string::npos) << factorLong.second;
}

TEST(BatchNormLayer, AcceleratorRunsFallsBackAndMatchesTheCpu) {
    const Shape xs({2, 3, 4, 5});
    const std::vector<float> x = ramp(xs.len(), 0.25f);
    const Weights w = weights(3);
    const std::vector<double> want = normalised(x, xs, w.scale, w.bias, w.mean, w.var, 1e-5);
    {
        LinalgDnnSetup setup;
        OpGraph g(setup.instance, "BatchNormalization", onnxOperands(xs, x, w), 9, {}, {"y", "rm"});
        expectNear(g.run(), want, 1e-5, "module");
        EXPECT_TRUE(g.layer->isDnnMode()) << g.layer->getLog();
        EXPECT_EQ(setup.module->batchnormRuns, 1);
        ASSERT_EQ(setup.module->batchnormHandles.size(), 1u);
        EXPECT_EQ(setup.module->batchnormHandles[0].axis, 4u);
        EXPECT_TRUE(setup.module->batchnormHandles[0].hasBias);
        EXPECT_TRUE(g.layer->outputs[1]->isEmpty());
        // A second run with constant weights must find the first handle again; another entry in
        // the list would mean it was rebuilt.
        g.run();
        EXPECT_EQ(setup.module->batchnormHandles.size(), 1u) << "the handle is kept for constant weights";
        auto layer = std::dynamic_pointer_cast<core::BatchNormLayer>(g.layer);
        Tensor& y = g.layer->outputs[0]->toTensor();
        // x overwrites the output and is committed before the call, since the in-place form takes
        // the output blob as its input. Its handle has no source, so the check looks at the newest
        // entry.
        std::copy(x.begin(), x.end(), y.data.get());
        g.layer->outputs[0]->commit();
        layer->_reuseInputComputeDnn();
        EXPECT_FALSE(setup.module->batchnormHandles.back().hasSource) << "the in-place form";
        expectNear(values(g.layer->outputs[0]->toTensor()), want, 1e-5, "in place");
    }
    {
        // A variance so small that the factor exceeds the half-float range.
        LinalgDnnSetup setup(true);
        Weights tiny = w;
        // The factor is scale / sqrt(2e-12), about 707000 times the scale; for the first channel's
        // -0.5 that is about -354000, beyond the half-float maximum of 65504. The layer has to run
        // on the CPU and still match the reference.
        tiny.var = {1e-12f, 1e-12f, 1e-12f};
        OpGraph g(setup.instance, "BatchNormalization", onnxOperands(xs, x, tiny), 9, {{"epsilon", 0, "", 1e-12f}});
        expectNear(g.run(), normalised(x, xs, tiny.scale, tiny.bias, tiny.mean, tiny.var, double(1e-12f)), 1e-5,
                   "fp16");
        EXPECT_FALSE(g.layer->isDnnMode());
        EXPECT_EQ(g.layer->getLog(), "cpu fallback:FP16 range overflow(scale).");
        EXPECT_EQ(setup.module->batchnormRuns, 0);
    }
    {
        LinalgDnnSetup setup;
        // 2 * 3 * 2 * 2 * 5 is again 120 elements, so x can be reused; only the rank rules out the
        // module path.
        const Shape x5({2, 3, 2, 2, 5});
        OpGraph g(setup.instance, "BatchNormalization", onnxOperands(x5, x, w), 9);
        expectNear(g.run(), normalised(x, x5, w.scale, w.bias, w.mean, w.var, 1e-5), 1e-5, "rank 5");
        EXPECT_EQ(g.layer->getLog(), "cpu fallback:ND batchnorm is not supported. DNN Layer:BatchNorm");
        EXPECT_EQ(setup.module->batchnormRuns, 0);
    }
    {
        // Batch statistics are never offered to the module.
        LinalgDnnSetup setup;
        CaffeBatchNorm bn("batch_norm_param { use_global_stats: false }");
        OpGraph g(setup.instance, bn.builder,
                  {{"x", xs, x},
                   {"bn_w0", Shape({3}), {0, 0, 0}, FLOAT, true},
                   {"bn_w1", Shape({3}), {1, 1, 1}, FLOAT, true},
                   {"bn_w2", Shape({1}), {1}, FLOAT, true}});
        g.run();
        EXPECT_FALSE(g.layer->isDnnMode());
        EXPECT_EQ(setup.module->batchnormRuns, 0);
    }
}

// y[r][o] = sum_k x[r][k] * w[o][k] + b[o].
std::vector<double> affine(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                           unsigned numOutput) {
    // K comes from the weight and N from what is left of x, so the axes after the first are
    // flattened: {2, 3, 4, 5} with 7 * 60 weights gives K = 60 and N = 2. The sizes must divide
    // exactly.
    const size_t K = w.size() / numOutput, N = x.size() / K;
    std::vector<double> y(N * numOutput);
    for (size_t r = 0; r < N; ++r)
        for (size_t o = 0; o < numOutput; ++o) {
            double s = b.empty() ? 0.0 : b[o];
            for (size_t k = 0; k < K; ++k)
                s += double(x[r * K + k]) * w[o * K + k];
            y[r * numOutput + o] = s;
        }
    return y;
}

struct CaffeInnerProduct {
    std::shared_ptr<Util::PTree::BoostPTreeAdapter> tree;
    core::AffineLayer::CaffeBuilder builder;
    // weights is the number of blobs, named fc_w0, fc_w1 and so on: 2 with a bias, 1 without. It
    // has to agree with bias_term in params.
    CaffeInnerProduct(const std::string& params, unsigned weights)
        : tree(caffeLayer("name: \"fc\" type: \"InnerProduct\" bottom: \"x\" top: \"y\" " + params)),
          builder(*tree) {
        for (unsigned k = 0; k < weights; ++k)
            builder.inputs.push_back("fc_w" + std::to_string(k));
    }
};

TEST(AffineLayer, ShapesOfDataAndWeightAgainstTheReference) {
    auto instance = pooledInstance();
    struct Case {
        std::string name;
        Shape x, w;
        bool bias;
    };
    // In each row the weight's last axis equals the product of the data's axes after the first,
    // for example 3 * 11 = 33 for rank3. The second row has the first row's weight matrix behind
    // two leading axes of 1.
    const std::vector<Case> cases = {
        {"nchw", Shape({2, 3, 4, 5}), Shape({7, 60}), true},
        {"weight_1x1xOxK", Shape({2, 3, 4, 5}), Shape({1, 1, 7, 60}), true},
        {"rank2_no_bias", Shape({5, 33}), Shape({7, 33}), false},
        {"rank3", Shape({4, 3, 11}), Shape({7, 33}), true},
        {"large", Shape({16, 256, 2, 2}), Shape({7, 1024}), true},
    };
    for (const Case& c : cases) {
        const std::vector<float> x = ramp(c.x.len(), 0.1f), w = ramp(c.w.len(), 0.05f), b = ramp(7, 0.5f);
        CaffeInnerProduct fc(std::string("inner_product_param { num_output: 7 ") +
                                 (c.bias ? "" : "bias_term: false ") + "}",
                             c.bias ? 2 : 1);
        std::vector<Operand> in = {{"x", c.x, x}, {"fc_w0", c.w, w, FLOAT, true}};
        if (c.bias)
            in.push_back({"fc_w1", Shape({7}), b, FLOAT, true});
        OpGraph g(instance, fc.builder, in);
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getShape(), Shape(c.x.get(0), 7)) << c.name;
        expectNear(y, affine(x, w, c.bias ? b : std::vector<float>{}, 7), 1e-5, c.name);
    }
}

TEST(AffineLayer, Refusals) {
    auto instance = TovraInstance::create();
    for (const std::string key : {"axis: 1", "transpose: true"}) {
        auto tree = caffeLayer("name: \"fc\" type: \"InnerProduct\" bottom: \"x\" top: \"y\" inner_product_param { "
                               "num_output: 2 " + key + " }");
        const auto got = failure([&] { core::AffineLayer::CaffeBuilder b(*tree); });
        EXPECT_EQ(got.first, -4) << key;
    }
    struct Row {
        std::string name, params;
        Shape x, w;
        int status;
        std::string text;
    };
    // Each row departs from a valid layer with 6 inputs and 2 outputs in one place. Without
    // num_output the failure shows as a weight shape that cannot match.
    const std::vector<Row> rows = {
        {"rank_5", "inner_product_param { num_output: 2 }", Shape({1, 1, 1, 2, 3}), Shape({2, 6}), -10,
         "Input blob with 5 or more dimensions is not supported currently. blob name:x"},
        {"rank_1", "inner_product_param { num_output: 2 }", Shape({6}), Shape({2, 6}), -10, "Unexpected dim."},
        {"weight_rows", "inner_product_param { num_output: 3 }", Shape({1, 6}), Shape({2, 6}), -10,
         "Invalid weight shape."},
        {"weight_columns", "inner_product_param { num_output: 2 }", Shape({1, 6}), Shape({2, 5}), -10,
         "Invalid weight shape."},
        {"no_num_output", "", Shape({1, 6}), Shape({2, 6}), -10, "Invalid weight shape."},
    };
    for (const Row& row : rows) {
        // The builder is made outside the lambda, so it must accept each of these parameter sets;
        // the refusal has to come from building the graph.
        CaffeInnerProduct fc(row.params + " ", 2);
        const auto got = failure([&] {
            OpGraph g(instance, fc.builder,
                      {{"x", row.x, ramp(row.x.len(), 1.0f)},
                       {"fc_w0", row.w, ramp(row.w.len(), 1.0f), FLOAT, true},
                       {"fc_w1", Shape({2}), {1, 2}, FLOAT, true}});
        });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    CaffeInnerProduct fc("inner_product_param { num_output: 2 }", 2);
    const auto bias = failure([&] {
        OpGraph g(instance, fc.builder,
                  {{"x", Shape({1, 6}), ramp(6, 1.0f)},
                   {"fc_w0", Shape({2, 6}), ramp(12, 1.0f), FLOAT, true},
                   {"fc_w1", Shape({3}), {1, 2, 3}, FLOAT, true}});
    });
    EXPECT_NE(bias.second.find("Invalid bias shape."), std::string::npos) << bias.second;
}

TEST(AffineLayer, AcceleratorRunsAndFallsBackOnARefusedWeightBuffer) {
    const Shape xs({3, 2, 2, 5}), ws({4, 20});
    const std::vector<float> x = ramp(xs.len(), 0.1f), w = ramp(ws.len(), 0.05f), b = {1, 2, 3, 4};
    const std::vector<double> want = affine(x, w, b, 4);
    for (bool allocatable : {true, false}) {
        LinalgDnnSetup setup;
        CaffeInnerProduct fc("inner_product_param { num_output: 4 }", 2);
        OpGraph g(setup.instance, fc.builder,
                  {{"x", xs, x}, {"fc_w0", ws, w, FLOAT, true}, {"fc_w1", Shape({4}), b, FLOAT, true}});
        // The flag is set after the graph is built, so the refusal hits during the run. The layer
        // must then finish that same run on the CPU with correct values and no inner-product run
        // counted.
        setup.module->weightAllocatable = allocatable;
        expectNear(g.run(), want, 1e-5, allocatable ? "module" : "fallback");
        EXPECT_EQ(setup.module->innerProductRuns, allocatable ? 1 : 0);
        if (allocatable) {
            ASSERT_EQ(setup.module->innerProductHandles.size(), 1u);
            EXPECT_EQ(setup.module->innerProductHandles[0].axis, 8u);
            EXPECT_TRUE(setup.module->innerProductHandles[0].hasBias);
        } else {
            EXPECT_EQ(g.layer->getLog(), "cpu fallback:Cannot allocate weight buffer.");
            EXPECT_FALSE(g.layer->isDnnMode());
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
