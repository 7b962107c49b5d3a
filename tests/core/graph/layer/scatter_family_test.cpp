// ScatterElements (and Scatter), ScatterND, NonZero and Range through the
// operator table and the graph runtime: known answers, duplicate indices
// under each reduction, refusals of writes outside the output, the builder
// texts, and the thread split.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "core/graph/blob.h"
#include "elementwise_test_util.h"
#include "layer_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using TensorUtil::Shape;
using Util::Protobufmodel::FLOAT;
using Util::Protobufmodel::INT32;
using Util::Protobufmodel::INT64;

// The pool size is set before the instance reaches a graph, and a fresh instance is made per call,
// so runs compared at different thread counts share no pool. The pool comes from a weak handle
// that is locked just for this one call.
std::shared_ptr<TovraInstance> instanceWithThreads(unsigned n) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(n);
    return instance;
}

// Substring match for failures raised through a graph, where the text may carry more around the
// expected part. BuilderTexts compares whole strings instead.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The size check comes first because the loop indexes both vectors by the size of out. ASSERT_EQ
// leaves just this helper, so the calling test goes on to its next case. EXPECT_FLOAT_EQ allows
// four units in the last place, which sums such as 2 + 1.1 + 2.1 need against the literal 5.2.
void expectNear(const std::vector<float>& out, const std::vector<float>& expected) {
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_FLOAT_EQ(out[i], expected[i]) << "at " << i;
}

TEST(ScatterElementsLayer, KnownAnswersAndReductions) {
    // One shape serves indices and updates, since this operator pairs them element by element.
    // Indices are written as floats here, and the operand's INT64 tag gives them their type in the
    // graph.
    struct Case {
        const char* label;
        std::string op;
        int opset;
        std::vector<Attribute> attributes;
        Shape data;
        std::vector<float> values;
        Shape index;
        std::vector<float> indices, updates, out;
    };
    // On axis 0 the index replaces the row and the column stays. Update 1.0 at [0, 0] has index 1
    // and lands on [1, 0]; update 2.1 at [1, 1] has index 2 and lands on [2, 1]. For duplicates at
    // position 1, which holds 2, "none" keeps the last update 2.1, "add" gives 2 + 1.1 + 2.1 = 5.2
    // and "mul" gives 2 * 1.1 * 2.1 = 4.62. These rows use opset 16, as the builder refuses add
    // and mul below it.
    const std::vector<Case> cases = {
        {"axis 0", "ScatterElements", 13, {{"axis", 0}}, Shape({3, 3}), std::vector<float>(9, 0.0f), Shape({2, 3}),
         {1, 0, 2, 0, 2, 1}, {1.0f, 1.1f, 1.2f, 2.0f, 2.1f, 2.2f}, {2.0f, 1.1f, 0, 1.0f, 0, 2.2f, 0, 2.1f, 1.2f}},
        {"axis 1", "ScatterElements", 13, {{"axis", 1}}, Shape({1, 5}), {1, 2, 3, 4, 5}, Shape({1, 2}), {1, 3},
         {1.1f, 2.1f}, {1, 1.1f, 3, 2.1f, 5}},
        {"axis -1", "ScatterElements", 13, {{"axis", -1}}, Shape({1, 5}), {1, 2, 3, 4, 5}, Shape({1, 2}), {1, 3},
         {1.1f, 2.1f}, {1, 1.1f, 3, 2.1f, 5}},
        {"negative index", "ScatterElements", 13, {{"axis", 1}}, Shape({1, 3}), {1, 2, 3}, Shape({1, 1}), {-1}, {9},
         {1, 2, 9}},
        {"old name", "Scatter", 9, {{"axis", 1}}, Shape({1, 3}), {1, 2, 3}, Shape({1, 1}), {0}, {9}, {9, 2, 3}},
        {"duplicates, none", "ScatterElements", 16, {{"axis", 1}, {"reduction", 0, "none"}}, Shape({1, 5}),
         {1, 2, 3, 4, 5}, Shape({1, 2}), {1, 1}, {1.1f, 2.1f}, {1, 2.1f, 3, 4, 5}},
        {"duplicates, add", "ScatterElements", 16, {{"axis", 1}, {"reduction", 0, "add"}}, Shape({1, 5}),
         {1, 2, 3, 4, 5}, Shape({1, 2}), {1, 1}, {1.1f, 2.1f}, {1, 5.2f, 3, 4, 5}},
        {"duplicates, mul", "ScatterElements", 16, {{"axis", 1}, {"reduction", 0, "mul"}}, Shape({1, 5}),
         {1, 2, 3, 4, 5}, Shape({1, 2}), {1, 1}, {1.1f, 2.1f}, {1, 4.62f, 3, 4, 5}},
        {"narrower indices", "ScatterElements", 13, {{"axis", 0}}, Shape({3, 3}), std::vector<float>(9, 0.0f),
         Shape({1, 2}), {2, 1}, {5, 6}, {0, 0, 0, 0, 6, 0, 5, 0, 0}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The graph is rebuilt per case because operator, opset, attributes and shapes all vary;
        // just the instance is shared.
        OpGraph g(instance, c.op,
                  {{"x", c.data, c.values}, {"i", c.index, c.indices, INT64}, {"u", c.index, c.updates}}, c.opset,
                  c.attributes);
        expectNear(g.run(), c.out);
    }
}

TEST(ScatterElementsLayer, SplitLinesEqualTheSingleThreadRun) {
    // [2, 3, 2] along axis 1, every position once per line, add: every
    // element grows by one; and a [64, 300] scatter along each axis.
    for (unsigned threads : {1u, 8u}) {
        auto instance = instanceWithThreads(threads);
        // Read down axis 1, the first block holds 0, 1, 2 in column 0 and 2, 0, 1 in column 1; the
        // second holds 2, 0, 1 and 1, 0, 2. With no position missed or doubled, a result other
        // than 4.0 means that a line was skipped, run twice or written to a neighbour.
        std::vector<float> idx = {0, 2, 1, 0, 2, 1, 2, 1, 0, 0, 1, 2};
        OpGraph g(instance, "ScatterElements",
                  {{"x", Shape({2, 3, 2}), std::vector<float>(12, 3.0f)},
                   {"i", Shape({2, 3, 2}), idx, INT64},
                   {"u", Shape({2, 3, 2}), std::vector<float>(12, 1.0f)}},
                  16, {{"axis", 1}, {"reduction", 0, "add"}});
        EXPECT_EQ(g.run(), std::vector<float>(12, 4.0f)) << threads << " threads";
    }
    for (int axis : {0, 1}) {
        // 19200 elements give the eight-thread run something to divide, with 300 lines of 64 on
        // axis 0 and 64 lines of 300 on axis 1.
        const Shape s({64, 300});
        std::vector<float> data(s.len()), idx(s.len()), upd(s.len());
        const unsigned d = axis == 0 ? 64 : 300;
        for (unsigned e = 0; e < s.len(); ++e) {
            data[e] = float(e);
            // Every line again receives a permutation. With e = r * 300 + c, axis 1 gives (7c + r)
            // % 300, and 7 shares no factor with 300. Axis 0 gives (53r + 7c) % 64, and 53 is odd.
            // A change to the factor or the shape can bring in duplicates.
            idx[e] = float((e * 7 + e / 300) % d);
            // Updates are multiples of 0.5 up to 48 and data are whole numbers below 19200, so the
            // sums are exact in float32 and rounding can't blur the comparisons below.
            upd[e] = float(e % 97) * 0.5f;
        }
        // Reference: lines in row-major order, k ascending, add.
        std::vector<float> expected = data;
        for (unsigned r = 0; r < 64; ++r)
            for (unsigned c = 0; c < 300; ++c) {
                const unsigned e = r * 300 + c;
                const unsigned t = unsigned(idx[e]);
                // On axis 0 the index t replaces the row and c stays; on axis 1 it replaces the
                // column and r stays. At e = 301 (r = 1, c = 1) on axis 1, t is 2108 % 300 = 8, so
                // the update goes to element 308.
                expected[axis == 0 ? t * 300 + c : r * 300 + t] += upd[e];
            }
        std::vector<std::vector<float>> results;
        for (unsigned threads : {1u, 8u}) {
            auto instance = instanceWithThreads(threads);
            OpGraph g(instance, "ScatterElements",
                      {{"x", s, data}, {"i", s, idx, INT64}, {"u", s, upd}}, 16,
                      {{"axis", axis}, {"reduction", 0, "add"}});
            results.push_back(g.run());
        }
        // Entry 0 is the single-thread run and entry 1 the eight-thread run, in the order of the
        // loop above. They must match exactly; the comparison with the reference then catches an
        // error that both runs share.
        EXPECT_EQ(results[0], results[1]) << "axis " << axis;
        expectNear(results[0], expected);
    }
}

TEST(ScatterElementsLayer, EmptyInputs) {
    auto instance = TovraInstance::create();
    // With zero updates the data must come through unchanged. The index keeps rank 2 and its
    // second dimension 3, so it still passes the rank and shape checks although it holds nothing.
    OpGraph alias(instance, "ScatterElements",
                  {{"x", Shape({2, 3}), {1, 2, 3, 4, 5, 6}}, {"i", Shape({0, 3}), {}, INT64}, {"u", Shape({0, 3}), {}}},
                  13);
    EXPECT_EQ(alias.run(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Here the data have no elements either. The output must still report [0, 4], which shows that
    // an empty result keeps its dimensions and doesn't collapse to a bare zero length.
    OpGraph empty(instance, "ScatterElements",
                  {{"x", Shape({0, 4}), {}}, {"i", Shape({0, 4}), {}, INT64}, {"u", Shape({0, 4}), {}}}, 13);
    EXPECT_TRUE(empty.run().empty());
    EXPECT_EQ(empty.output().getShape(), Shape({0, 4}));
}

TEST(ScatterNDLayer, KnownAnswersAndReductions) {
    // The updates need a shape of their own: the leading dimensions of the index, then the data
    // dimensions that a tuple leaves open. For [2, 2] data, an index of [1, 1] picks a row and
    // takes updates of [1, 2], while an index of [1, 2] picks one element and takes updates of
    // [1].
    struct Case {
        const char* label;
        std::string reduction;
        Shape data;
        std::vector<float> values;
        Shape index;
        std::vector<float> indices;
        Shape update;
        std::vector<float> updates, out;
    };
    // In the first row the tuples 4, 3, 1, 7 send 9, 10, 11, 12 to those positions. For the
    // duplicates, position 0 holds 1 and gets 2 and 3: "none" leaves 3, "add" gives 1 + 2 + 3 = 6
    // and "mul" gives 1 * 2 * 3, also 6. Index -1 on size 3 means position 2.
    const std::vector<Case> cases = {
        {"elements", "none", Shape({8}), {1, 2, 3, 4, 5, 6, 7, 8}, Shape({4, 1}), {4, 3, 1, 7}, Shape({4}),
         {9, 10, 11, 12}, {1, 11, 3, 10, 9, 6, 7, 12}},
        {"a row", "none", Shape({2, 2}), {1, 2, 3, 4}, Shape({1, 1}), {1}, Shape({1, 2}), {9, 8}, {1, 2, 9, 8}},
        {"an element of rank 2", "none", Shape({2, 2}), {1, 2, 3, 4}, Shape({1, 2}), {1, 0}, Shape({1}), {7},
         {1, 2, 7, 4}},
        {"duplicates, none", "none", Shape({4}), {1, 1, 1, 1}, Shape({2, 1}), {0, 0}, Shape({2}), {2, 3}, {3, 1, 1, 1}},
        {"duplicates, add", "add", Shape({4}), {1, 1, 1, 1}, Shape({2, 1}), {0, 0}, Shape({2}), {2, 3}, {6, 1, 1, 1}},
        {"duplicates, mul", "mul", Shape({4}), {1, 1, 1, 1}, Shape({2, 1}), {0, 0}, Shape({2}), {2, 3}, {6, 1, 1, 1}},
        {"negative", "none", Shape({3}), {1, 2, 3}, Shape({1, 1}), {-1}, Shape({1}), {9}, {1, 2, 9}},
        {"tuples of length 0", "none", Shape({3}), {1, 2, 3}, Shape({2, 0}), {}, Shape({2, 3}), std::vector<float>(6),
         {1, 2, 3}},
        {"no tuples", "none", Shape({3}), {1, 2, 3}, Shape({0, 1}), {}, Shape({0}), {}, {1, 2, 3}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OpGraph g(instance, "ScatterND",
                  {{"x", c.data, c.values}, {"i", c.index, c.indices, INT64}, {"u", c.update, c.updates}}, 16,
                  {{"reduction", 0, c.reduction}});
        // Exact equality is enough because the values are small whole numbers, whose sums and
        // products float32 holds without rounding.
        EXPECT_EQ(g.run(), c.out);
    }
}

TEST(ScatterNDLayer, InPlaceAndCopyingRunsAgree) {
    // The data from another layer's output (Relu), used once: the graph lets
    // ScatterND take its storage. Used twice: the layer copies.
    for (bool shared : {false, true}) {
        auto instance = TovraInstance::create();
        GraphMaker maker;
        maker.instance = instance;
        maker.input("x", Shape({4, 3}));
        maker.weight("i", Shape({2, 1}), {3, 1});
        // The weight call is given no type, so the blob is marked INT64 afterwards. This must
        // happen before the layers are built and run, as ScatterND refuses other index types.
        maker.blob("i")->setDatatype(INT64);
        maker.weight("u", Shape({2, 3}), {7, 8, 9, 10, 11, 12});
        Util::Protobufmodel::OnnxGraph onnxGraph;
        OpNode relu(onnxGraph), scatter(onnxGraph), other(onnxGraph);
        relu.opType = "Relu";
        relu.name = "r";
        relu.inputs = {"x"};
        relu.outputs = {"a"};
        scatter.opType = "ScatterND";
        scatter.name = "s";
        scatter.inputs = {"a", "i", "u"};
        scatter.outputs = {"y"};
        other.opType = "Relu";
        other.name = "o";
        other.inputs = {"a"};
        other.outputs = {"z"};
        // The producer of "a" comes first. When "a" is shared, the second reader is placed after
        // the scatter, so it would see the damage if the scatter had written into a buffer that is
        // still needed.
        std::vector<OpNode*> nodes = {&relu, &scatter};
        if (shared)
            nodes.push_back(&other);
        std::shared_ptr<core::LayerBase> scatterLayer;
        for (OpNode* node : nodes) {
            auto builder = tableBuilder(*node, node->opType, 13);
            // The node's outputs are named to the maker before its blob table is handed to create,
            // which looks there for the blobs that the layer connects.
            for (const auto& n : builder->outputs)
                maker.blob(n);
            auto layer = builder->create(maker.blobs, instance);
            if (node == &scatter)
                scatterLayer = layer;
            maker.layers.push_back({builder->name, node->inputs, node->outputs, layer});
        }
        maker.output("y");
        if (shared)
            maker.output("z");
        auto parameter = core::GraphParameter::create();
        // Both options are switched on in both variants, so the number of readers of "a" is the
        // one thing that differs between the in-place and the copying graph.
        parameter->reuseIntermediateBuffers = true;
        parameter->inPlace = true;
        auto graph = maker.build(parameter);
        const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        bool reused = false;
        // The same input is set again before each of three runs. A write that leaked into storage
        // kept between runs would show up in a later result even if the first one was right.
        for (int run = 0; run < 3; ++run) {
            graph->setInput(0, makeTensor(Shape({4, 3}), x, instance));
            graph->infer();
            // Sharing is read after infer, when the blobs have been used, and it is gathered over
            // the runs: one run with shared storage is enough to set the flag.
            reused = reused || core::Blob::isReuse(scatterLayer->getInputs()[0], scatterLayer->getOutputs()[0]);
            // Tuple 3 replaces the last row by 7, 8, 9 and tuple 1 replaces the second row by 10,
            // 11, 12; rows 0 and 2 keep their input.
            EXPECT_EQ(values(maker.outputs[0]->toTensor()), (std::vector<float>{1, 2, 3, 10, 11, 12, 7, 8, 9, 7, 8, 9}))
                << (shared ? "copy" : "in place") << " run " << run;
            // The inputs are positive, so the second Relu must return x as it was. If the scatter
            // had written in place, rows 1 and 3 would differ here.
            if (shared)
                EXPECT_EQ(values(maker.outputs[1]->toTensor()), x);
        }
        EXPECT_EQ(reused, !shared);
    }
}

TEST(ScatterLayers, RefuseWritesOutsideTheOutput) {
    struct Case {
        const char* label;
        std::string op;
        std::vector<Attribute> attributes;
        Shape data, index, update;
        std::vector<float> indices;
        std::string message;
        Util::Protobufmodel::OnnxTensorDataType indexType;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The number in "indices[n]" is the flat position in the index tensor, not the tuple: in the
    // second tuple {1, -3} the bad value is at 2 + 1 = 3. The valid range for size n is -n to n -
    // 1, so -4 fails on an axis of 3 and -3 on one of 2. 3e9 is beyond a signed 32-bit integer,
    // and NaN makes every ordered comparison false, so a check has to reject it explicitly.
    const std::vector<Case> cases = {
        {"elements: 10 on an axis of 3", "ScatterElements", {{"axis", 1}}, Shape({2, 3}), Shape({2, 1}), Shape({2, 1}),
         {0, 10}, "indices[1] is invalid", INT64},
        {"elements: -4 on an axis of 3", "ScatterElements", {{"axis", 1}}, Shape({2, 3}), Shape({2, 1}), Shape({2, 1}),
         {-4, 0}, "indices[0] is invalid", INT64},
        {"elements: 3e9", "ScatterElements", {{"axis", 0}}, Shape({2, 3}), Shape({1, 1}), Shape({1, 1}), {3e9f},
         "indices[0] is invalid", INT64},
        {"elements: NaN", "ScatterElements", {{"axis", 0}}, Shape({2, 3}), Shape({1, 1}), Shape({1, 1}), {nan},
         "indices[0] is invalid", INT32},
        {"elements: indices wider than the data", "ScatterElements", {{"axis", 0}}, Shape({2, 3}), Shape({1, 4}),
         Shape({1, 4}), {0, 0, 0, 0}, "dimension 1 of indices is larger than that of data", INT64},
        {"elements: axis 2 on rank 2", "ScatterElements", {{"axis", 2}}, Shape({2, 3}), Shape({1, 1}), Shape({1, 1}),
         {0}, "axis 2 is not in range(-2..1).", INT64},
        {"elements: ranks differ", "ScatterElements", {}, Shape({2, 3}), Shape({1}), Shape({1}), {0},
         "Mismatch dimension of input[0] and input[1].", INT64},
        {"elements: updates shape", "ScatterElements", {}, Shape({3, 3}), Shape({2, 3}), Shape({3, 2}),
         {0, 0, 0, 0, 0, 0}, "Mismatch shape of input[1] and input[2]", INT64},
        {"elements: float indices", "ScatterElements", {}, Shape({2}), Shape({1}), Shape({1}), {0},
         "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 .", FLOAT},
        {"nd: (5,) on size 4", "ScatterND", {}, Shape({4}), Shape({1, 1}), Shape({1}), {5}, "indices[0] is invalid",
         INT64},
        {"nd: second tuple below -size", "ScatterND", {}, Shape({4, 2}), Shape({2, 2}), Shape({2}), {0, 0, 1, -3},
         "indices[3] is invalid", INT64},
        {"nd: NaN", "ScatterND", {}, Shape({4}), Shape({1, 1}), Shape({1}), {nan}, "indices[0] is invalid", INT64},
        {"nd: int32 indices", "ScatterND", {}, Shape({4}), Shape({1, 1}), Shape({1}), {0},
         "Unexpected input[1] datatype. Expected is int64 but actual is int32 .", INT32},
        {"nd: updates shape", "ScatterND", {}, Shape({4, 2}), Shape({2, 1}), Shape({2, 3}), {0, 1},
         "Mismatch shape of input[1] and input[2].", INT64},
        {"nd: tuples longer than the rank", "ScatterND", {}, Shape({4}), Shape({1, 2}), Shape({1}), {0, 0},
         "Mismatch shape of input[1] and input[2].", INT64},
        {"nd: scalar data", "ScatterND", {}, Shape::scalar(), Shape({1, 1}), Shape({1}), {0},
         "Dimension of input[0] must be > 0.", INT64},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Construction and run are both inside the guard, so a refusal counts whether it is raised
        // while the graph is built or while it executes.
        const auto f = failure([&] {
            OpGraph g(instance, c.op,
                      {{"x", c.data, std::vector<float>(c.data.len(), 1.0f)},
                       {"i", c.index, c.indices, c.indexType},
                       {"u", c.update, std::vector<float>(c.update.len(), 2.0f)}},
                      13, c.attributes);
            g.run();
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, c.message)) << f.second;
    }
}

TEST(ScatterLayers, BuilderTexts) {
    struct Case {
        std::string op;
        int opset;
        std::vector<Attribute> attributes;
        std::string message;
    };
    // The opset rows sit just outside the supported range: 8 and 18 around 9-17, 10 and 18 around
    // 11-17. Reduction has two different refusals. Below 16, add and mul are "Unsupported" for the
    // opset; at 16 they are known, and max or min is an "Unexpected" value.
    const std::vector<Case> cases = {
        {"Scatter", 8, {}, "Supported opset is 9-17"},
        {"Scatter", 18, {}, "Supported opset is 9-17"},
        {"ScatterElements", 18, {}, "Supported opset is 9-17"},
        {"ScatterND", 10, {}, "Supported opset is 11-17"},
        {"ScatterND", 18, {}, "Supported opset is 11-17"},
        {"ScatterElements", 13, {{"reduction", 0, "add"}}, "Unsupported attribute(reduction) value [ add ], opset=13"},
        {"ScatterND", 15, {{"reduction", 0, "mul"}}, "Unsupported attribute(reduction) value [ mul ], opset=15"},
        {"ScatterElements", 16, {{"reduction", 0, "max"}}, "Unexpected attribute(reduction) value [ max ], opset=16"},
        {"ScatterND", 16, {{"reduction", 0, "min"}}, "Unexpected attribute(reduction) value [ min ], opset=16"},
        {"ScatterND", 13, {{"axis", 0}}, "Unknown attribute 'axis' is found."},
    };
    Util::Protobufmodel::OnnxGraph onnxGraph;
    for (const Case& c : cases) {
        OpNode node(onnxGraph);
        node.opType = c.op;
        node.inputs = {"x", "i", "u"};
        node.outputs = {"y"};
        for (const Attribute& a : c.attributes)
            node.add(a);
        // No blobs or instance are needed, as these refusals come while the node is read. The full
        // text is compared, so a changed word in a message breaks this test.
        const auto f = failure([&] { tableBuilder(node, c.op, c.opset); });
        EXPECT_EQ(f.first, -10) << c.message;
        EXPECT_EQ(f.second, c.message);
    }
}

TEST(NonZeroLayer, CoordinatesOfNonZeroElements) {
    struct Case {
        const char* label;
        Shape in;
        std::vector<float> values;
        Shape out;
        std::vector<float> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The result has one row per axis and one column per element found, in row-major order. In the
    // rank 3 case the elements at flat 5 and 9 sit at (0, 1, 2) and (1, 1, 0), which gives the
    // rows 0 1, 1 1 and 2 0. A scalar acts as one axis of length 1. In the threshold case 1e-8
    // counts as zero, while NaN and a magnitude of exactly float epsilon, 1.1920929e-7, count as
    // non-zero.
    const std::vector<Case> cases = {
        {"rank 2", Shape({2, 2}), {1, 0, 0, 3}, Shape({2, 2}), {0, 1, 0, 1}},
        {"rank 1", Shape({4}), {0, 5, 0, 7}, Shape({1, 2}), {1, 3}},
        {"scalar", Shape::scalar(), {4}, Shape({1, 1}), {0}},
        {"threshold and NaN", Shape({4}), {1e-8f, 2e-7f, nan, -1.1920929e-7f}, Shape({1, 3}), {1, 2, 3}},
        {"rank 3", Shape({2, 2, 3}), {0, 0, 0, 0, 0, 1, 0, 0, 0, -2, 0, 0}, Shape({3, 2}), {0, 1, 1, 1, 2, 0}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OpGraph g(instance, "NonZero", {{"x", c.in, c.values}}, 13);
        EXPECT_EQ(g.run(), c.expected);
        EXPECT_EQ(g.output().getShape(), c.out);
        EXPECT_EQ(g.output().getDatatype(), INT64);
    }
    struct Empty {
        Shape in;
        std::vector<float> values;
        Shape out;
    };
    // With nothing found, the row count still follows the input rank and the column count is 0. A
    // scalar again has one row, and an input that is itself empty, [3, 0, 2], has three.
    for (const Empty& e : std::vector<Empty>{{Shape::scalar(), {0}, Shape({1, 0})},
                                             {Shape({2, 3}), std::vector<float>(6, 0.0f), Shape({2, 0})},
                                             {Shape({3, 0, 2}), {}, Shape({3, 0})}}) {
        OpGraph g(instance, "NonZero", {{"x", e.in, e.values}}, 13);
        EXPECT_TRUE(g.run().empty());
        EXPECT_EQ(g.output().getShape(), e.out);
    }
    // A second run with other values gives another count.
    OpGraph g(instance, "NonZero", {{"x", Shape({3}), {1, 0, 1}}}, 13);
    EXPECT_EQ(g.run(), (std::vector<float>{0, 2}));
    // The input shape stays [3], so nothing but the values tells the layer that its output has
    // grown from two columns to three. An output sized once and kept would fail here.
    g.operands[0].values = {1, 1, 1};
    EXPECT_EQ(g.run(), (std::vector<float>{0, 1, 2}));
}

TEST(RangeLayer, RowsOfTheRange) {
    struct Case {
        float start, limit, delta;
        std::vector<float> out;
    };
    // The length is the ceiling of (limit - start) / delta, and never below 0. For 0, 10, 3 that
    // is ceil(3.33) = 4 elements; for 10, 4, -2 it is 3, and the limit itself stays out. A step
    // that points away from the limit, or a step of 0, gives an empty result.
    const std::vector<Case> cases = {
        {0, 10, 3, {0, 3, 6, 9}},
        {10, 4, -2, {10, 8, 6}},
        {1, 1, 1, {}},
        {5, 1, 1, {}},
        {0, 5, 0, {}},
        {0, 5, -1, {}},
        {0.5f, 2, 0.5f, {0.5f, 1, 1.5f}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // Delta is passed with shape [1] and the other two as scalars, so both forms of a single
        // value have to be accepted.
        OpGraph g(instance, "Range",
                  {{"s", Shape::scalar(), {c.start}}, {"l", Shape::scalar(), {c.limit}}, {"d", Shape({1}), {c.delta}}},
                  13);
        EXPECT_EQ(g.run(), c.out);
        EXPECT_EQ(g.output().getShape(), Shape(unsigned(c.out.size())));
    }
    OpGraph ints(instance, "Range",
                 {{"s", Shape::scalar(), {2}, INT64}, {"l", Shape::scalar(), {5}, INT64}, {"d", Shape::scalar(), {1}, INT64}},
                 13);
    EXPECT_EQ(ints.run(), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(ints.output().getDatatype(), INT64);
    const auto two = failure([&] {
        OpGraph g(instance, "Range",
                  {{"s", Shape({2}), {0, 1}}, {"l", Shape::scalar(), {5}}, {"d", Shape::scalar(), {1}}}, 13);
        g.run();
    });
    EXPECT_EQ(two.first, -10);
    EXPECT_TRUE(contains(two.second, "Input[0](start) must be size=1.")) << two.second;
    // The graph is built but not run: opset 10, one below the range, must already be refused at
    // construction.
    const auto opset = failure([&] {
        OpGraph g(instance, "Range",
                  {{"s", Shape::scalar(), {0}}, {"l", Shape::scalar(), {5}}, {"d", Shape::scalar(), {1}}}, 10);
    });
    EXPECT_TRUE(contains(opset.second, "Supported opset is 11-19")) << opset.second;
}

TEST(RangeLayer, LongRangesRestartTheAdditionAtEachWorkRange) {
    // Reference: float32 repeated addition restarted at the edges of the
    // pool's split (units of 1024, ceil(units / threads) units a task).
    auto reference = [](unsigned count, float start, float delta, unsigned threads) {
        std::vector<float> out(count);
        const unsigned units = (count + 1023) / 1024;
        // For 1025 elements on 4 threads there are 2 units, ceil(2 / 4) = 1 unit a task and a
        // chunk of 1024, so the second task holds element 1024 alone. For 5000 on 3 there are 5
        // units, 2 a task, and restarts at 2048 and 4096. Counts up to 1024 and single-thread runs
        // stay in one piece.
        const unsigned chunk = count <= 1024 || threads == 1 ? count : 1024 * ((units + threads - 1) / threads);
        for (unsigned b = 0; b < count; b += chunk) {
            // The first value of a chunk comes from a multiplication and the rest from repeated
            // addition. The two round differently, so the place of a restart is visible in the
            // output.
            float v = static_cast<float>(b) * delta + start;
            out[b] = v;
            for (unsigned i = b + 1; i < std::min(count, b + chunk); ++i)
                out[i] = v += delta;
        }
        return out;
    };
    struct Case {
        unsigned count, threads;
        float start, delta;
    };
    for (const Case& c : std::vector<Case>{{1025, 4, 0.1f, 0.3f}, {1024, 4, 0.1f, 0.3f}, {5000, 3, -7.0f, 0.01f},
                                           {5000, 1, -7.0f, 0.01f}}) {
        auto instance = instanceWithThreads(c.threads);
        // The limit lies half a step before the element that would follow the last one. The
        // quotient is then about count - 0.5, and its ceiling is count even with some rounding
        // error in the limit.
        const float limit = c.start + c.delta * (float(c.count) - 0.5f);
        OpGraph g(instance, "Range",
                  {{"s", Shape::scalar(), {c.start}}, {"l", Shape::scalar(), {limit}}, {"d", Shape::scalar(), {c.delta}}},
                  13);
        const std::vector<float> out = g.run();
        ASSERT_EQ(out.size(), c.count);
        // The comparison is exact on purpose: a tolerance would hide a restart at the wrong
        // element or a missing one.
        EXPECT_EQ(out, reference(c.count, c.start, c.delta, c.threads)) << c.count << " on " << c.threads;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
