// The Caffe scale layer through the graph runtime against a double-precision
// loop: with and without bias, any axis, the refusals, in place, the same
// bits at any thread count, and the accelerator protocol on the fake module.
#include <gtest/gtest.h>

#include <cmath>

#include "core/graph/layer/scale_layer.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// The remainder steps by 7 modulo 23, so neighbours differ and all 23 levels from -11 to 11 appear
// before the pattern repeats: -11, -4, 3, 10, -6 and so on, each times step. Both signs occur, and
// an element read from the wrong place is likely to show.
std::vector<float> ramp(unsigned n, float step = 0.37f) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = float(int(i * 7919u % 23u) - 11) * step;
    return v;
}

// y = x * scale[c] + bias[c] with c along the axis, in double precision.
std::vector<double> reference(const std::vector<float>& x, const Shape& shape, int axis,
                              const std::vector<float>& scale, const std::vector<float>& bias) {
    const int r = static_cast<int>(shape.getDim());
    const int a = axis < 0 ? axis + r : axis;
    // inner is the number of elements that share one coefficient in a row. For shape 1 x 3 x 2 x 2
    // and axis 1 it is 4, so element 9 belongs to c = 9 / 4 % 3 = 2. For the last axis it is 1 and
    // c changes with each element.
    const size_t C = shape.get(a), inner = shape.getInnerSize(a + 1);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const size_t c = (i / inner) % C;
        y[i] = double(x[i]) * scale[c] + (bias.empty() ? 0.0 : bias[c]);
    }
    return y;
}

// A Caffe Scale layer with its learned blobs after the data, as the graph
// builder names them.
struct CaffeScale {
    // The tree must stay declared before the builder: members are initialised in this order, and
    // the builder is constructed from *tree.
    std::shared_ptr<Util::PTree::BoostPTreeAdapter> tree;
    core::ScaleLayer::CaffeBuilder builder;
    CaffeScale(const std::string& params, unsigned blobs)
        : tree(caffeLayer("name: \"sc\" type: \"Scale\" bottom: \"x\" top: \"y\" " + params)), builder(*tree) {
        // Names count from 1: sc_w1 is the scale and sc_w2 the bias. They must match the operand
        // names given to OpGraph; a test that wants other inputs passes 0 and adds its own names.
        for (unsigned k = 1; k <= blobs; ++k)
            builder.inputs.push_back("sc_w" + std::to_string(k));
    }
};

TEST(ScaleLayer, ScalesAndShiftsAlongTheAxis) {
    auto instance = pooledInstance();
    struct Case {
        std::string name, params;
        Shape x, scaleShape;
        int axis;
        bool bias;
    };
    // The fillers in the last two rows must not affect the result: the expected values come from
    // the supplied blobs, 1, 2, 3 for the scale and 10, 20, 30 for the bias. The 1x3x1x1 row shows
    // that the scale blob may carry extra dimensions of size 1.
    const std::vector<Case> cases = {
        {"channels", "", Shape({1, 3, 2, 2}), Shape({3}), 1, false},
        {"channels_bias", "scale_param { bias_term: true }", Shape({1, 3, 2, 2}), Shape({3}), 1, true},
        {"last_axis", "scale_param { axis: -1 bias_term: true }", Shape({2, 4}), Shape({4}), -1, true},
        {"blob_1x3x1x1", "scale_param { filler { value: 1 } }", Shape({2, 3, 4, 5}), Shape({1, 3, 1, 1}), 1, false},
        {"axis_0", "scale_param { axis: 0 bias_term: true bias_filler { value: 0 } }", Shape({3, 5}), Shape({3}), 0,
         true},
    };
    for (const Case& c : cases) {
        // Taken from the element count, so it is 3 for a blob of shape 3 as well as for 1 x 3 x 1
        // x 1.
        const unsigned C = c.scaleShape.len();
        std::vector<float> scale(C), bias;
        for (unsigned k = 0; k < C; ++k)
            scale[k] = float(k + 1);
        if (c.bias)
            for (unsigned k = 0; k < C; ++k)
                bias.push_back(10.0f * float(k + 1));
        CaffeScale layer(c.params, c.bias ? 2 : 1);
        std::vector<Operand> in = {{"x", c.x, ramp(c.x.len())}, {"sc_w1", c.scaleShape, scale, FLOAT, true}};
        if (c.bias)
            in.push_back({"sc_w2", Shape({C}), bias, FLOAT, true});
        OpGraph g(instance, layer.builder, in);
        const std::vector<float> y = g.run();
        const std::vector<double> want = reference(ramp(c.x.len()), c.x, c.axis, scale, bias);
        ASSERT_EQ(y.size(), want.size()) << c.name;
        // The bound grows with the expected value: 1e-6 near zero, about 3.1e-5 for a result of
        // 30.
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], want[i], 1e-6 * (1 + std::fabs(want[i]))) << c.name << " at " << i;
        EXPECT_EQ(g.layer->getLayerType(), "Scale");
    }
}

TEST(ScaleLayer, Refusals) {
    auto instance = pooledInstance();
    const Shape xs({1, 3, 2, 2});
    const Operand X{"x", xs, ramp(12)}, S{"sc_w1", Shape({3}), {1, 2, 3}, FLOAT, true},
        B{"sc_w2", Shape({3}), {1, 2, 3}, FLOAT, true};
    struct Row {
        std::string name, params;
        std::vector<Operand> inputs;
        int status;
        std::string text;
    };
    // The axis row uses 4 on a rank 4 input, the first value past the end. The missing bias
    // differs from the others in that the parameters ask for a blob which the inputs do not have.
    const std::vector<Row> rows = {
        {"four_inputs", "", {X, S, B, {"sc_w3", Shape({3}), {0, 0, 0}, FLOAT, true}}, -10,
         "Expected 2-3 input blobs, but 4 blobs specified."},
        {"rank_5", "", {{"x", Shape({1, 3, 1, 2, 2}), ramp(12)}, S}, -10,
         "Input blob with 5 or more dimensions is not supported currently. blob name:x"},
        {"scale_count", "", {X, {"sc_w1", Shape({4}), {1, 2, 3, 4}, FLOAT, true}}, -10,
         "Invalid weight axis(see param) shape."},
        {"bias_count", "scale_param { bias_term: true }", {X, S, {"sc_w2", Shape({2}), {1, 2}, FLOAT, true}}, -10,
         "Invalid bias axis(see param) shape."},
        {"bias_missing", "scale_param { bias_term: true }", {X, S}, -7, "Blob lock failed/out of index."},
        {"axis_out_of_rank", "scale_param { axis: 4 }", {X, S}, -128, "Axis is out of range."},
    };
    for (const Row& row : rows) {
        // No standard blob names are added; the loop below takes them from the row, so a row can
        // present too many or too few inputs.
        CaffeScale layer(row.params, 0);
        for (size_t k = 1; k < row.inputs.size(); ++k)
            layer.builder.inputs.push_back(row.inputs[k].name);
        // Nothing is run here: each of these refusals has to come while the graph is being built.
        const auto got = failure([&] { OpGraph g(instance, layer.builder, row.inputs); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
    auto tree = caffeLayer("name: \"sc\" type: \"Scale\" bottom: \"x\" top: \"y\" scale_param { num_axes: 1 }");
    // An unsupported keyword is refused earlier still, when the registered Caffe builder reads the
    // parameters, so no graph is needed. Status and message are both compared in full.
    EXPECT_EQ(failure([&] { (*core::OperatorTable::get().findCaffe("Scale"))(*tree, "Scale"); }),
              std::make_pair(-4, std::string("An unsupported keyword is present in the subtree: num_axes")));
}

TEST(ScaleLayer, WithoutItsWeightsIsNeverPrepared) {
    auto instance = pooledInstance();
    CaffeScale layer("", 0);
    OpGraph g(instance, layer.builder, {{"x", Shape({1, 3, 2, 2}), ramp(12)}});
    // A layer with only its data input does not raise an error as the cases in Refusals do: the
    // graph is built, but prepare() keeps returning false and the output gets no settled shape.
    EXPECT_FALSE(g.layer->prepare());
    EXPECT_TRUE(g.output().shapeIsUnsettled());
}

TEST(ScaleLayer, InPlaceEqualsOutOfPlace) {
    auto instance = pooledInstance();
    const Shape xs({2, 3, 4, 5});
    const std::vector<float> x = ramp(xs.len());
    CaffeScale layer("scale_param { bias_term: true }", 2);
    OpGraph g(instance, layer.builder,
              {{"x", xs, x}, {"sc_w1", Shape({3}), {0.5f, -2, 3}, FLOAT, true},
               {"sc_w2", Shape({3}), {1, 0.25f, -4}, FLOAT, true}});
    // The expected values are taken before the output memory is overwritten below.
    const std::vector<float> separate = g.run();
    // The output now holding the input's values, as the runtime hands them over in place.
    Tensor& t = g.maker.outputs[0]->toTensor();
    // Without this copy the in-place step would scale and shift the results of the first run a
    // second time.
    std::copy(x.begin(), x.end(), t.data.get());
    // The in-place method is called directly, so the test does not depend on the graph choosing to
    // reuse the memory.
    std::static_pointer_cast<core::ScaleLayer>(g.layer)->_reuseInputComputeCpu();
    EXPECT_EQ(values(g.maker.outputs[0]->toTensor()), separate);
}

TEST(ScaleLayer, ManyShortRowsGiveTheSameBitsAtAnyThreadCount) {
    // This makes 64 * 300 = 19200 rows of only 7 elements, with a change of coefficient at each
    // row.
    const Shape xs({64, 300, 7});
    const std::vector<float> x = ramp(xs.len(), 0.013f);
    std::vector<float> scale(300), bias(300);
    for (unsigned c = 0; c < 300; ++c) {
        // The scale repeats after 17 channels and the bias after 5, so a pair recurs only after 85
        // channels and a row given to the wrong channel is easily noticed.
        scale[c] = 0.5f + float(c % 17) * 0.1f;
        bias[c] = float(c % 5) - 2.0f;
    }
    std::vector<uint32_t> first;
    for (int threads : {1, 3, 8}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        CaffeScale layer("scale_param { bias_term: true }", 2);
        OpGraph g(instance, layer.builder,
                  {{"x", xs, x}, {"sc_w1", Shape({300}), scale, FLOAT, true},
                   {"sc_w2", Shape({300}), bias, FLOAT, true}});
        std::vector<uint32_t> b;
        // Comparing bit patterns is stricter than comparing floats, which would accept 0 and -0 as
        // equal.
        for (float v : g.run())
            b.push_back(bits(v));
        // The single-threaded run comes first and becomes the baseline for 3 and 8 threads.
        if (first.empty())
            first = b;
        EXPECT_EQ(b, first) << threads << " threads";
    }
    const std::vector<double> want = reference(x, xs, 1, scale, bias);
    // One set of bits is enough here, as the others were compared with it. The prime stride checks
    // 135 of the 134400 elements while moving through the channels and the positions within a row.
    for (size_t i = 0; i < want.size(); i += 997)
        EXPECT_NEAR(fromBits(first[i]), want[i], 1e-6 * (1 + std::fabs(want[i]))) << i;
}

TEST(ScaleLayer, AcceleratorProtocol) {
    const Shape xs({2, 3, 2, 2});
    const std::vector<float> x = ramp(24), scale = {1, 2, 3}, bias = {10, 20, 30};
    for (bool constant : {true, false}) {
        DnnSetup setup;
        setup.module->scaleSupported = true;
        CaffeScale layer("scale_param { bias_term: true }", 2);
        OpGraph g(setup.instance, layer.builder,
                  {{"x", xs, x}, {"sc_w1", Shape({3}), scale, FLOAT, constant},
                   {"sc_w2", Shape({3}), bias, FLOAT, constant}});
        const std::vector<float> y = g.run();
        // The second run is there for the counters: it shows whether the handle is kept or made
        // anew.
        g.run();
        EXPECT_TRUE(g.layer->isDnnMode()) << g.layer->log;
        ASSERT_FALSE(setup.module->scaleQuestions.empty());
        // The module gets 4 for axis 1 of this rank 4 shape, so the Caffe axis is not passed on as
        // written; the last axis of the 2 x 4 input further down is passed as 1.
        EXPECT_EQ(setup.module->scaleQuestions[0].axis, 4u);
        EXPECT_TRUE(setup.module->scaleQuestions[0].hasBias);
        // Weights that may change from run to run get a new handle every run.
        ASSERT_EQ(setup.module->scaleHandles.size(), constant ? 1u : 2u);
        // On the normal path the handle is made with a source memory apart from the output, in
        // contrast to the in-place one checked below.
        EXPECT_TRUE(setup.module->scaleHandles[0].hasSource);
        EXPECT_TRUE(setup.module->scaleHandles[0].hasBias);
        EXPECT_EQ(setup.module->scaleRuns, 2);
        const std::vector<double> want = reference(x, xs, 1, scale, bias);
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << i;
        // In place a new handle is made on the output memory alone.
        auto scaleLayer = std::static_pointer_cast<core::ScaleLayer>(g.layer);
        // The handle from the runs was made for separate memories and has to go first, so that the
        // in-place call must create its own, which is then the last in the list.
        scaleLayer->releaseDnnHandle();
        scaleLayer->_reuseInputComputeDnn();
        EXPECT_FALSE(setup.module->scaleHandles.back().hasSource);
    }
    // Without a bias the module is asked with an absent bias.
    DnnSetup setup;
    setup.module->scaleSupported = true;
    // The negative axis also goes through the accelerator path here, with the scale as the only
    // learned blob.
    CaffeScale layer("scale_param { axis: -1 }", 1);
    OpGraph g(setup.instance, layer.builder,
              {{"x", Shape({2, 4}), ramp(8)}, {"sc_w1", Shape({4}), {1, 2, 3, 4}, FLOAT, true}});
    g.run();
    ASSERT_FALSE(setup.module->scaleQuestions.empty());
    EXPECT_EQ(setup.module->scaleQuestions[0].axis, 1u);
    EXPECT_FALSE(setup.module->scaleQuestions[0].hasBias);
    ASSERT_FALSE(setup.module->scaleHandles.empty());
    // The absent bias must be seen both in the question put to the module and in the handle made
    // afterwards.
    EXPECT_FALSE(setup.module->scaleHandles[0].hasBias);
}

}  // namespace
}  // namespace test
}  // namespace tovra
