// A layer that keeps its preparation between runs must prepare again when a
// blob, an output shape or a parameter it read has changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/graph/layer/pooling_layer.h"
#include "op_graph.h"

namespace tovra {
namespace test {
namespace {

using Sizes = std::vector<unsigned>;

// A constant blob holding the tensor, ready to stand in for a layer input.
std::shared_ptr<core::Blob> constantBlob(const std::shared_ptr<TovraInstance>& instance, const Tensor& value) {
    auto blob = std::make_shared<core::Blob>("replacement", instance);
    blob->setDatatype(Util::Protobufmodel::FLOAT);
    blob->setShape(value.shape);
    blob->setTensor(Tensor(value));
    blob->setConstantMode();
    blob->commit();
    return blob;
}

// No sizes stand for a scalar, as in randomTensor.
void expectTensor(const Tensor& got, const Sizes& shape, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.shape, shape.empty() ? TensorUtil::Shape::scalar() : TensorUtil::Shape(shape)) << what;
    ASSERT_EQ(size_t(got.count), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[unsigned(i)], want[i], 1e-6) << what << " at " << i;
}

std::vector<double> relu(const Tensor& x) {
    std::vector<double> y;
    for (unsigned i = 0; i < x.count; ++i)
        y.push_back(std::max(0.0, double(x[i])));
    return y;
}

// x of [1, 3, 4, 4] plus b of [1, 3, 1, 1].
std::vector<double> addPerChannel(const Tensor& x, const Tensor& b) {
    std::vector<double> y;
    for (unsigned i = 0; i < x.count; ++i)
        y.push_back(double(x[i]) + double(b[i / 16]));
    return y;
}

// Max over k x k windows of stride 1 on one [1, 1, n, n] plane.
std::vector<double> maxPool(const Tensor& x, unsigned n, unsigned k) {
    std::vector<double> y;
    for (unsigned r = 0; r + k <= n; ++r)
        for (unsigned c = 0; c + k <= n; ++c) {
            double m = -1e30;
            for (unsigned i = 0; i < k; ++i)
                for (unsigned j = 0; j < k; ++j)
                    m = std::max(m, double(x[(r + i) * n + c + j]));
            y.push_back(m);
        }
    return y;
}

// The transpose of a [r, c] matrix.
std::vector<double> transposed(const Tensor& x, unsigned r, unsigned c) {
    std::vector<double> y;
    for (unsigned j = 0; j < c; ++j)
        for (unsigned i = 0; i < r; ++i)
            y.push_back(double(x[i * c + j]));
    return y;
}

TEST(KeptPreparation, AReplacedInputIsPreparedAgain) {
    auto instance = pooledInstance();
    // Relu: a smaller input in place of the graph input gives the output its shape.
    {
        const Tensor X = randomTensor({1, 3, 4, 4}, 1), Small = randomTensor({2, 5}, 2);
        OpNode n("Relu", {"x"}, {"y"});
        OpGraph g(instance, *n.builder(14), {{"x", X}});
        expectTensor(g.run()[0], {1, 3, 4, 4}, relu(X), "relu first run");
        expectTensor(g.run()[0], {1, 3, 4, 4}, relu(X), "relu second run");
        const auto input = g.layer->inputs[0];
        g.layer->inputs[0] = constantBlob(instance, Small);
        expectTensor(g.run()[0], {2, 5}, relu(Small), "relu on the replacement");
        g.layer->inputs[0] = input;
        expectTensor(g.run()[0], {1, 3, 4, 4}, relu(X), "relu input put back");
    }
    // Transpose: the replacement's axes are swapped.
    {
        const Tensor X = randomTensor({3, 4}, 12), Other = randomTensor({2, 5}, 13);
        OpNode n("Transpose", {"x"}, {"y"});
        OpGraph g(instance, *n.builder(13), {{"x", X}});
        expectTensor(g.run()[0], {4, 3}, transposed(X, 3, 4), "transpose first run");
        g.layer->inputs[0] = constantBlob(instance, Other);
        expectTensor(g.run()[0], {5, 2}, transposed(Other, 2, 5), "transpose on the replacement");
    }
    // Add: an operand that does not broadcast is refused on every run.
    {
        const Tensor X = randomTensor({1, 3, 4, 4}, 3), B = randomTensor({1, 3, 1, 1}, 4);
        OpNode n("Add", {"x", "b"}, {"y"});
        OpGraph g(instance, *n.builder(14), {{"x", X}, {"b", B, true}});
        expectTensor(g.run()[0], {1, 3, 4, 4}, addPerChannel(X, B), "add first run");
        const auto operand = g.layer->inputs[1];
        g.layer->inputs[1] = constantBlob(instance, randomTensor({1, 2, 1, 1}, 5));
        for (int run = 0; run < 2; ++run)
            EXPECT_THROW(g.run(), Util::Exceptions::TovraException) << "run " << run;
        g.layer->inputs[1] = operand;
        expectTensor(g.run()[0], {1, 3, 4, 4}, addPerChannel(X, B), "add operand put back");
    }
}

// The same input blob takes a new shape behind the graph's back: each new
// size, rank or scalar is seen and prepared for, and so is the way back.
TEST(KeptPreparation, ANewShapeOfTheSameInputIsPreparedAgain) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 3, 4, 4}, 9);
    OpNode n("Relu", {"x"}, {"y"});
    OpGraph g(instance, *n.builder(14), {{"x", X}});
    expectTensor(g.run()[0], {1, 3, 4, 4}, relu(X), "first run");
    expectTensor(g.run()[0], {1, 3, 4, 4}, relu(X), "second run");
    const auto blob = constantBlob(instance, X);
    g.layer->inputs[0] = blob;
    expectTensor(g.run()[0], {1, 3, 4, 4}, relu(X), "on the stand-in");
    const std::vector<Sizes> shapes = {{1, 3, 4, 5}, {1, 3, 5, 4}, {3, 4, 4}, {48}, {1}, {}, {1, 3, 4, 4}};
    unsigned seed = 20;
    for (const Sizes& shape : shapes) {
        const Tensor value = randomTensor(shape, seed++);
        blob->setShape(value.shape);
        blob->setTensor(Tensor(value));
        blob->commit();
        const std::string what = "after " + ::testing::PrintToString(shape);
        for (int run = 0; run < 2; ++run)
            expectTensor(g.run()[0], shape, relu(value), what);
    }
}

// The mean over the last two axes of an [a, b, c, d] tensor, one per [a, b].
std::vector<double> meanOfPlanes(const Tensor& x) {
    const unsigned plane = x.shape.get(2) * x.shape.get(3);
    std::vector<double> y(x.count / plane, 0.0);
    for (unsigned i = 0; i < x.count; ++i)
        y[i / plane] += double(x[i]) / plane;
    return y;
}

std::vector<double> same(const Tensor& x) {
    std::vector<double> y;
    for (unsigned i = 0; i < x.count; ++i)
        y.push_back(double(x[i]));
    return y;
}

// Elements 1 and 2 of axis 1 of a tensor of rank two or more.
std::vector<double> secondAndThirdOfAxis1(const Tensor& x) {
    const unsigned outer = x.shape.get(0), n = x.shape.get(1), inner = x.count / (outer * n);
    std::vector<double> y;
    for (unsigned o = 0; o < outer; ++o)
        for (unsigned j = 1; j < 3 && j < n; ++j)
            for (unsigned i = 0; i < inner; ++i)
                y.push_back(double(x[(o * n + j) * inner + i]));
    return y;
}

// Each row of the last axis normalised, then scaled.
std::vector<double> normalisedRows(const Tensor& x, const Tensor& scale) {
    const unsigned d = scale.count;
    std::vector<double> y;
    for (unsigned r = 0; r < x.count / d; ++r) {
        double mean = 0.0, squares = 0.0;
        for (unsigned i = 0; i < d; ++i)
            mean += double(x[r * d + i]) / d;
        for (unsigned i = 0; i < d; ++i)
            squares += (double(x[r * d + i]) - mean) * (double(x[r * d + i]) - mean) / d;
        for (unsigned i = 0; i < d; ++i)
            y.push_back((double(x[r * d + i]) - mean) / std::sqrt(squares + 1e-5) * double(scale[i]));
    }
    return y;
}

// Softmax of each row of the last axis.
std::vector<double> softmaxRows(const Tensor& x) {
    const unsigned d = x.shape.get(-1);
    std::vector<double> y;
    for (unsigned r = 0; r < x.count / d; ++r) {
        double top = -1e30, sum = 0.0;
        for (unsigned i = 0; i < d; ++i)
            top = std::max(top, double(x[r * d + i]));
        for (unsigned i = 0; i < d; ++i)
            sum += std::exp(double(x[r * d + i]) - top);
        for (unsigned i = 0; i < d; ++i)
            y.push_back(std::exp(double(x[r * d + i]) - top) / sum);
    }
    return y;
}

// Layers that keep what they read from attributes or constant inputs take a
// new shape of their input on the next run, and again on the way back.
TEST(KeptPreparation, ShapeAndReductionLayersFollowANewInputShape) {
    auto instance = pooledInstance();
    struct Case {
        std::string op;
        int opset;
        std::function<void(AttrNode&)> attributes;
        std::vector<Operand> constants;
        std::vector<std::pair<Sizes, Sizes>> shapes;  // input, output
        std::function<std::vector<double>(const Tensor&)> want;
    };
    const Tensor newShape(TensorUtil::Shape({2}), std::vector<float>{-1, 4}.data(), 2, instance);
    auto indices = [&](float value) { return Tensor(TensorUtil::Shape({1}), &value, 1, instance); };
    const Tensor tail = randomTensor({1, 3}, 40);
    const Tensor scale = randomTensor({3}, 41);
    const std::vector<Case> cases{
        {"Flatten", 13, [](AttrNode& n) { n.i("axis", 2); }, {},
         {{{2, 3, 4}, {6, 4}}, {{1, 2, 5, 3}, {2, 15}}, {{4, 1, 2}, {4, 2}}}, same},
        {"Reshape", 13, [](AttrNode&) {}, {{"s", newShape, true, Util::Protobufmodel::INT64}},
         {{{2, 6}, {3, 4}}, {{4, 2, 2}, {4, 4}}, {{8}, {2, 4}}}, same},
        {"Squeeze", 11, [](AttrNode& n) { n.is("axes", {1}); }, {},
         {{{2, 1, 3}, {2, 3}}, {{4, 1, 2, 2}, {4, 2, 2}}, {{1, 1}, {1}}}, same},
        {"Unsqueeze", 11, [](AttrNode& n) { n.is("axes", {0}); }, {},
         {{{2, 3}, {1, 2, 3}}, {{5}, {1, 5}}, {{2, 2, 2}, {1, 2, 2, 2}}}, same},
        {"ReduceMean", 13, [](AttrNode& n) { n.is("axes", {2, 3}); }, {},
         {{{1, 3, 4, 4}, {1, 3, 1, 1}}, {{2, 2, 3, 5}, {2, 2, 1, 1}}, {{1, 1, 1, 7}, {1, 1, 1, 1}}}, meanOfPlanes},
        {"Slice", 13, [](AttrNode&) {},
         {{"starts", indices(1), true, Util::Protobufmodel::INT64},
          {"ends", indices(3), true, Util::Protobufmodel::INT64},
          {"axes", indices(1), true, Util::Protobufmodel::INT64}},
         {{{2, 4}, {2, 2}}, {{3, 5, 2}, {3, 2, 2}}, {{1, 3}, {1, 2}}}, secondAndThirdOfAxis1},
        {"Concat", 13, [](AttrNode& n) { n.i("axis", 0); }, {{"tail", tail, true}},
         {{{2, 3}, {3, 3}}, {{4, 3}, {5, 3}}, {{1, 3}, {2, 3}}},
         [&tail](const Tensor& x) {
             std::vector<double> y = same(x), t = same(tail);
             y.insert(y.end(), t.begin(), t.end());
             return y;
         }},
        {"LayerNormalization", 17, [](AttrNode& n) { n.i("axis", -1); }, {{"scale", scale, true}},
         {{{2, 3}, {2, 3}}, {{4, 1, 3}, {4, 1, 3}}, {{1, 3}, {1, 3}}},
         [&scale](const Tensor& x) { return normalisedRows(x, scale); }},
        {"Softmax", 13, [](AttrNode& n) { n.i("axis", -1); }, {},
         {{{2, 3}, {2, 3}}, {{3, 5, 2}, {3, 5, 2}}, {{1, 4}, {1, 4}}}, softmaxRows},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names{"x"};
        for (const Operand& o : c.constants)
            names.push_back(o.name);
        OpNode n(c.op, names, {"y"});
        c.attributes(n.node);
        std::vector<Operand> operands{{"x", randomTensor(c.shapes[0].first, 30)}};
        operands.insert(operands.end(), c.constants.begin(), c.constants.end());
        OpGraph g(instance, *n.builder(c.opset), operands);
        for (int run = 0; run < 2; ++run)
            expectTensor(g.run()[0], c.shapes[0].second, c.want(operands[0].value), c.op + " on the graph input");
        // A stand-in whose shape changes behind the graph's back.
        const auto blob = constantBlob(instance, operands[0].value);
        g.layer->inputs[0] = blob;
        unsigned seed = 31;
        for (size_t k = 1; k <= c.shapes.size(); ++k) {
            const auto& shape = c.shapes[k % c.shapes.size()];
            const Tensor x = randomTensor(shape.first, seed++);
            blob->setShape(x.shape);
            blob->setTensor(Tensor(x));
            blob->commit();
            const std::string what = c.op + " on " + ::testing::PrintToString(shape.first);
            for (int run = 0; run < 2; ++run)
                expectTensor(g.run()[0], shape.second, c.want(x), what);
        }
    }
}

TEST(KeptPreparation, AResetOutputShapeIsSetAgain) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 3, 4, 4}, 6), B = randomTensor({1, 3, 1, 1}, 7);
    struct Case {
        std::string op;
        std::vector<Operand> operands;
        std::vector<double> want;
    };
    const std::vector<Case> cases{{"Relu", {{"x", X}}, relu(X)},
                                  {"Add", {{"x", X}, {"b", B, true}}, addPerChannel(X, B)}};
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const auto& o : c.operands)
            names.push_back(o.name);
        OpNode n(c.op, names, {"y"});
        OpGraph g(instance, *n.builder(14), c.operands);
        g.run();
        g.maker.blob("y")->resetShape();
        expectTensor(g.run()[0], {1, 3, 4, 4}, c.want, c.op);
    }
}

// A graph pass may rewrite a pooling's attributes after its first
// preparation, and then resets the layer's temporary data.
TEST(KeptPreparation, ARewrittenPoolingWindowIsPreparedAgain) {
    auto instance = pooledInstance();
    const Tensor X = randomTensor({1, 1, 6, 6}, 8);
    OpNode n("MaxPool", {"x"}, {"y"});
    n.node.is("kernel_shape", {2, 2});
    OpGraph g(instance, *n.builder(13), {{"x", X}});
    expectTensor(g.run()[0], {1, 1, 5, 5}, maxPool(X, 6, 2), "2x2 window");
    auto& pool = dynamic_cast<core::PoolingLayer&>(*g.layer);
    pool.kernel_shape = {3, 3};
    pool.resetTemporaryData();
    expectTensor(g.run()[0], {1, 1, 4, 4}, maxPool(X, 6, 3), "3x3 window");
}

}  // namespace
}  // namespace test
}  // namespace tovra
