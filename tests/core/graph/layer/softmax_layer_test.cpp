// The softmax layer through the graph runtime: the flattened and the axis
// forms against a double-precision reference, log-softmax, in place, the
// Caffe layer, the refusals, and the accelerator protocol on the fake module.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/graph/layer/softmax_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;

using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// The product steps by 7 modulo 23, so the values run over 23 different multiples of step in a
// scrambled order, from -11 to 11 times step: -11, -4, 3, 10, -6 and so on. The remainder is cast
// to int before 11 is taken off, since an unsigned difference would wrap.
std::vector<float> ramp(unsigned n, float step = 0.37f) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = float(int(i * 7919u % 23u) - 11) * step;
    return v;
}

// Softmax over lines of n elements at stride inner, in double precision.
std::vector<double> reference(const std::vector<float>& x, unsigned outer, unsigned n, unsigned inner, bool log) {
    std::vector<double> y(x.size());
    for (unsigned o = 0; o < outer; ++o)
        for (unsigned i = 0; i < inner; ++i) {
            // Index of element k of the line that starts at offset i of block o. With outer 2, n 3
            // and inner 4 the last one, o 1, k 2, i 3, is 12 + 8 + 3 = 23.
            auto at = [&](unsigned k) { return size_t(o) * n * inner + size_t(k) * inner + i; };
            double m = -INFINITY, s = 0.0;
            for (unsigned k = 0; k < n; ++k)
                m = std::max(m, double(x[at(k)]));
            // Taking the maximum off first makes the greatest exponent 0, so for finite input s is
            // at least 1, does not overflow and has a finite logarithm.
            for (unsigned k = 0; k < n; ++k)
                s += std::exp(double(x[at(k)]) - m);
            // The log form works from x - m directly and takes no logarithm of the element's own
            // exponential, so a far-off value gives a large negative number and not the log of
            // zero.
            for (unsigned k = 0; k < n; ++k)
                y[at(k)] = log ? double(x[at(k)]) - m - std::log(s) : std::exp(double(x[at(k)]) - m) / s;
        }
    return y;
}

void expectClose(const std::vector<float>& y, const std::vector<double>& want, const std::string& what) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The sizes come first
    // because the loop indexes want by the length of y.
    ASSERT_EQ(y.size(), want.size()) << what;
    for (size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], want[i], 2e-6 + 2e-6 * std::fabs(want[i])) << what << " at " << i;
}

TEST(SoftmaxLayer, FlattenedAndAxisFormsMatchTheReference) {
    auto instance = pooledInstance();
    const Shape s({2, 3, 4});
    const std::vector<float> x = ramp(24);
    struct Case {
        std::string name;
        std::string op;
        int opset;
        std::vector<Attribute> attributes;
        unsigned outer, n, inner;
    };
    // outer x n x inner is 24 in each row. At opset 11 the default axis is 1 and the axes from it
    // on form one line, 3 x 4 = 12; at 13 it is the last axis alone, 6 lines of 4. Axis -3 of rank
    // 3 is axis 0, so its lines hold 2 elements at stride 12.
    const std::vector<Case> cases = {
        {"opset11_default_axis", "Softmax", 11, {}, 2, 12, 1},
        {"opset13_default_axis", "Softmax", 13, {}, 6, 4, 1},
        {"opset11_axis0", "Softmax", 11, {{"axis", 0}}, 1, 24, 1},
        {"opset13_axis1", "Softmax", 13, {{"axis", 1}}, 2, 3, 4},
        {"opset13_axis_minus3", "LogSoftmax", 13, {{"axis", -3}}, 1, 2, 12},
        {"log_opset11", "LogSoftmax", 11, {}, 2, 12, 1},
    };
    for (const Case& c : cases) {
        OpGraph g(instance, c.op, {{"x", s, x}}, c.opset, c.attributes);
        const std::vector<float> y = g.run();
        expectClose(y, reference(x, c.outer, c.n, c.inner, c.op == "LogSoftmax"), c.name);
        EXPECT_EQ(g.layer->getLayerType(), c.op) << c.name;
    }
}

TEST(SoftmaxLayer, LargeRowsAndStridedAxesOnThePool) {
    for (int threads : {1, 8}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        const std::vector<float> rows = ramp(64 * 1000, 0.05f);
        OpGraph a(instance, "Softmax", {{"x", Shape({64, 1000}), rows}}, 13);
        expectClose(a.run(), reference(rows, 64, 1000, 1, false), "rows");
        const std::vector<float> planes = ramp(2 * 21 * 40 * 40, 0.2f);
        // Lines of 21 channels at stride 40 x 40 = 1600, so neighbours in a line are far apart in
        // memory.
        OpGraph b(instance, "LogSoftmax", {{"x", Shape({2, 21, 40, 40}), planes}}, 13, {{"axis", 1}});
        expectClose(b.run(), reference(planes, 2, 21, 1600, true), "planes");
    }
}

TEST(SoftmaxLayer, LogSoftmaxStaysFiniteWhereTheExponentialUnderflows) {
    auto instance = pooledInstance();
    std::vector<float> x(1000, 0.0f);
    // exp(-100) is about 3.7e-44 and a 999th of it is below the smallest float, so log(softmax) in
    // floats would be minus infinity. The direct form gives -100 - ln 999 = -106.9068, and the
    // zeros give about -6.9068.
    x[17] = -100.0f;
    OpGraph g(instance, "LogSoftmax", {{"x", Shape({1, 1000}), x}}, 13);
    const std::vector<float> y = g.run();
    EXPECT_NEAR(y[17], -106.9068, 1e-3);
    EXPECT_NEAR(y[0], -std::log(999.0 + std::exp(-100.0)), 1e-5);
}

TEST(SoftmaxLayer, InPlaceEqualsOutOfPlace) {
    auto instance = pooledInstance();
    const Shape s({3, 5, 7});
    const std::vector<float> x = ramp(105);
    for (const std::string op : {"Softmax", "LogSoftmax"}) {
        OpGraph g(instance, op, {{"x", s, x}}, 13, {{"axis", 1}});
        const std::vector<float> separate = g.run();
        // The output now holding the input's values, as the runtime hands them over in place.
        core::Blob& out = *g.maker.outputs[0];
        Tensor& t = out.toTensor();
        std::copy(x.begin(), x.end(), t.data.get());
        std::static_pointer_cast<core::SoftMax>(g.layer)->_reuseInputComputeCpu();
        // Exact equality, with no tolerance: both paths have to give the same floats.
        EXPECT_EQ(values(out.toTensor()), separate) << op;
    }
}

TEST(SoftmaxLayer, CaffeSoftmaxRunsOverChannels) {
    auto instance = pooledInstance();
    const Shape s({2, 3, 2, 2});
    const std::vector<float> x = ramp(24);
    // No softmax_param and an explicit axis 1 must agree: 2 images, lines of 3 channels, stride 2
    // x 2 = 4.
    for (const std::string params : {"", "softmax_param { axis: 1 engine: CAFFE }"}) {
        auto tree = caffeLayer("name: \"p\" type: \"Softmax\" bottom: \"x\" top: \"y\" " + params);
        auto builder = (*core::OperatorTable::get().findCaffe("Softmax"))(*tree, "Softmax").layer;
        OpGraph g(instance, *builder, {{"x", s, x, INT64}});  // a Caffe layer takes any type
        expectClose(g.run(), reference(x, 2, 3, 4, false), params);
    }
    auto tree = caffeLayer("name: \"p\" type: \"Softmax\" bottom: \"x\" top: \"y\" softmax_param { dim: 1 }");
    EXPECT_EQ(failure([&] { (*core::OperatorTable::get().findCaffe("Softmax"))(*tree, "Softmax"); }),
              std::make_pair(-4, std::string("An unsupported keyword is present in the subtree: dim")));
}

TEST(SoftmaxLayer, Refusals) {
    auto instance = pooledInstance();
    struct Row {
        std::string name, op;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        int status;
        std::string text;
    };
    const Shape four({1, 2, 3, 4});
    const std::vector<float> x = ramp(24);
    // The permitted range is printed as -rank..rank-1. For rank 0 that is 0..-1, which holds no
    // axis, so even the default -1 is refused.
    const std::vector<Row> rows = {
        {"axis_4_rank_4", "Softmax", 13, {{"x", four, x}}, {{"axis", 4}}, -10, "axis 4 is not in range(-4..3)."},
        {"axis_minus_5", "Softmax", 13, {{"x", four, x}}, {{"axis", -5}}, -10, "axis -5 is not in range(-4..3)."},
        {"rank_0", "Softmax", 13, {{"x", Shape::scalar(), {1}}}, {}, -10, "axis -1 is not in range(0..-1)."},
        {"int64", "Softmax", 13, {{"x", four, x, INT64}}, {}, -10,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual is int64 ."},
        {"log_type_text", "LogSoftmax", 13, {{"x", four, x, INT32}}, {}, -10, "(LogSoftmax) Error:"},
        {"opset_20", "Softmax", 20, {{"x", four, x}}, {}, -10, "Supported opset is 1-19"},
        {"unknown_attribute", "Softmax", 13, {{"x", four, x}}, {{"axes", 1}}, -10,
         "Unknown attribute 'axes' is found."},
        {"two_inputs", "Softmax", 13, {{"x", four, x}, {"z", four, x}}, {}, -10,
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
        {"no_input", "Softmax", 13, {}, {}, -10,
         "Expected 1 input and 1 output blobs, but 0 input and 1 output blobs specified."},
    };
    for (const Row& row : rows) {
        // Building the graph is enough to be refused; run is not called. The text is looked for
        // anywhere in the detail, so a row may give just a fragment of it.
        const auto got = failure([&] { OpGraph g(instance, row.op, row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    EXPECT_EQ(failure([] { core::SoftMax(13, -1, static_cast<core::SoftMax::Mode>(2)); }),
              std::make_pair(-10, std::string("Unexpected softmax mode")));
}

TEST(SoftmaxLayer, AcceleratorProtocol) {
    const Shape five({1, 2, 2, 3, 4});
    const std::vector<float> x = ramp(48);
    // Rank 5 from opset 13 is never offered; at opset 11 the module is asked,
    // and the run falls back to the CPU.
    for (int opset : {13, 11}) {
        DnnSetup setup;
        setup.module->softmaxSupported = true;
        OpGraph g(setup.instance, "Softmax", {{"x", five, x}}, opset);
        const std::vector<float> y = g.run();
        // The module is willing in both passes, so its list of questions tells whether the layer
        // was offered at all: none at opset 13, at least one at 11.
        EXPECT_EQ(setup.module->softmaxQuestions.empty(), opset == 13) << opset;
        EXPECT_FALSE(g.layer->isDnnMode()) << opset;
        if (opset == 11)
            EXPECT_EQ(g.layer->log, "cpu fallback:Unsupported ND softmax. DNN Layer:Softmax");
        // At opset 11 the default axis 1 flattens 2 x 2 x 3 x 4 into one line of 48; at opset 13
        // the lines are the 12 rows of 4.
        expectClose(y, opset == 11 ? reference(x, 1, 48, 1, false) : reference(x, 12, 4, 1, false), "rank5");
    }
    // Rank 4 runs on the module, with the axis code and the flattened flag, and
    // keeps its handle from run to run.
    DnnSetup setup;
    setup.module->softmaxSupported = true;
    OpGraph g(setup.instance, "LogSoftmax", {{"x", Shape({2, 3, 2, 4}), ramp(48)}}, 11, {{"axis", 3}});
    g.run();
    // The second run lets the counter below show that both runs reached the module, 2 in all.
    g.run();
    EXPECT_TRUE(g.layer->isDnnMode());
    ASSERT_FALSE(setup.module->softmaxHandles.empty());
    EXPECT_EQ(setup.module->softmaxHandles[0].mode, 1u);
    EXPECT_EQ(setup.module->softmaxHandles[0].axis, 1u);
    EXPECT_TRUE(setup.module->softmaxHandles[0].flattened);
    EXPECT_EQ(setup.module->softmaxRuns, 2);
}

}  // namespace
}  // namespace test
}  // namespace tovra
