// EyeLike and Trilu through the operator table and the graph runtime,
// against index loops of numpy's eye, tril and triu.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/graph/layer/random_layer.h"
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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EyeLikeLayer, OnesOnTheShiftedDiagonal) {
    struct Case {
        unsigned rows, cols;
        int k;
    };
    auto instance = TovraInstance::create();
    // Shifts of 5 and -5 on a 3 x 3 matrix miss it entirely and must give zeros, not an error. The
    // 1 x 6 case with k 4 has a single one, in column 4.
    for (const Case& c : std::vector<Case>{{3, 3, 0}, {2, 4, 1}, {4, 2, -2}, {3, 3, 5}, {3, 3, -5}, {1, 6, 4}})
        for (auto type : {FLOAT, INT64}) {
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " k " + std::to_string(c.k));
            // The input is filled with 9, a value that cannot occur in the result, so input data
            // leaking through would be seen. Just its shape and type should matter.
            OpGraph g(instance, "EyeLike", {{"x", Shape({c.rows, c.cols}), std::vector<float>(c.rows * c.cols, 9.0f), type}},
                      13, {{"k", c.k}});
            std::vector<float> expected(c.rows * c.cols, 0.0f);
            // Row and column are cast to int before subtracting; as unsigned values, 0 - 1 would
            // wrap and could not equal a negative k.
            for (unsigned i = 0; i < c.rows; ++i)
                for (unsigned j = 0; j < c.cols; ++j)
                    expected[i * c.cols + j] = int(j) - int(i) == c.k ? 1.0f : 0.0f;
            EXPECT_EQ(g.run(), expected);
            EXPECT_EQ(g.output().getDatatype(), type);
        }
    const auto rank = failure([&] {
        OpGraph g(instance, "EyeLike", {{"x", Shape({2, 2, 2}), std::vector<float>(8)}}, 13);
        g.run();
    });
    EXPECT_EQ(rank.first, -10);
    EXPECT_TRUE(contains(rank.second, "Rank of input tensor is not 2.")) << rank.second;
    // Refused while the graph is built, so the output type follows the input, as the loop above
    // checks.
    const auto dtype = failure([&] {
        OpGraph g(instance, "EyeLike", {{"x", Shape({2, 2}), std::vector<float>(4)}}, 13, {{"dtype", 1}});
    });
    EXPECT_EQ(dtype.first, -10);
    EXPECT_TRUE(contains(dtype.second, "Unknown attribute 'dtype' is found.")) << dtype.second;
}

TEST(TriluLayer, TrianglesLikeTrilAndTriu) {
    struct Case {
        std::vector<unsigned> shape;
        bool upper;
        int k;
        // When false, the k input is left out altogether, which tests the default diagonal of 0
        // and not an explicit 0.
        bool withK;
    };
    // The far shifts cover both extremes. On a 3 x 4 matrix j - i runs from -2 to 3, so triu with
    // k 5 clears everything and with k -4 keeps everything; the 4 x 3 tril cases do the same with
    // -7 and 9.
    const std::vector<Case> cases = {
        {{3, 3}, true, 0, false},  {{3, 3}, true, 1, true},  {{3, 3}, true, -1, true}, {{3, 3}, false, 0, false},
        {{3, 3}, false, -1, true}, {{3, 4}, true, 5, true},  {{3, 4}, true, -4, true}, {{4, 3}, false, -7, true},
        {{4, 3}, false, 9, true},  {{2, 2, 3}, true, 1, true}, {{2, 3, 2}, false, 0, true},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.upper ? "triu" : "tril") + " k " + std::to_string(c.k) + " rank " +
                     std::to_string(c.shape.size()));
        const Shape s(c.shape);
        std::vector<float> x(s.len());
        std::iota(x.begin(), x.end(), 1.0f);
        const unsigned h = c.shape[c.shape.size() - 2], w = c.shape.back();
        std::vector<float> expected(x.size());
        for (size_t e = 0; e < x.size(); ++e) {
            // The row is taken modulo h, which drops the batch part, so the triangle starts afresh
            // in each matrix. For shape [2, 2, 3], element 10 gives 10 / 3 = 3, then row 3 % 2 =
            // 1, and column 1.
            const int i = int((e / w) % h), j = int(e % w);
            // The diagonal itself, j - i == k, is kept by both forms. With k 1 and upper set,
            // element 10 above has j - i = 0 and becomes 0.
            expected[e] = (c.upper ? j - i >= c.k : j - i <= c.k) ? x[e] : 0.0f;
        }
        std::vector<Operand> in = {{"x", s, x}};
        if (c.withK)
            in.push_back({"k", Shape::scalar(), {float(c.k)}, INT64, true});
        OpGraph g(instance, "Trilu", in, 14, {{"upper", c.upper ? 1 : 0}});
        EXPECT_EQ(g.run(), expected);
    }
    // Zero rows must pass through with the shape kept, without reading an element.
    OpGraph empty(instance, "Trilu", {{"x", Shape({0, 3}), {}}}, 14);
    EXPECT_TRUE(empty.run().empty());
    EXPECT_EQ(empty.output().getShape(), Shape({0, 3}));
}

TEST(TriluLayer, Refusals) {
    auto instance = TovraInstance::create();
    struct Case {
        const char* label;
        std::vector<Operand> in;
        int opset;
        std::string message;
    };
    // A single dimension has no rows and columns to cut, so rank 1 is refused. The type of k is
    // strict: int32 is not widened to int64. Opset 13 lies one below the supported range.
    const std::vector<Case> cases = {
        {"rank 1", {{"x", Shape({3}), {1, 2, 3}}}, 14, "invalid rank of input (rank is 1)"},
        {"int32 k", {{"x", Shape({2, 2}), {1, 2, 3, 4}}, {"k", Shape::scalar(), {1}, INT32}}, 14,
         "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."},
        {"opset 13", {{"x", Shape({2, 2}), {1, 2, 3, 4}}}, 13, "Supported opset is 14-19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto f = failure([&] {
            OpGraph g(instance, "Trilu", c.in, c.opset);
            g.run();
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, c.message)) << f.second;
    }
}

TEST(OneHotLayer, HotPlacesAlongTheAxis) {
    struct Case {
        const char* label;
        Shape in;
        std::vector<float> indices;
        float depth;
        int axis;
        Shape out;
        std::vector<float> expected;
    };
    // With depth 3, index -1 counts from the end and sets place 2, while 3 is out of range and
    // leaves its row at zero: it neither wraps nor fails. The axis 0 case holds the same answer
    // transposed. In the last case 1.000001 is near enough to 1 to set place 1, but 1.5 and -0.5
    // set nothing.
    const std::vector<Case> cases = {
        {"axis -1", Shape({4}), {0, 2, -1, 3}, 3, -1, Shape({4, 3}), {1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
        {"axis 0", Shape({4}), {0, 2, -1, 3}, 3, 0, Shape({3, 4}), {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
        {"axis 1 of rank 2", Shape({1, 2}), {1, 0}, 2, 1, Shape({1, 2, 2}), {0, 1, 1, 0}},
        {"depth 2.9 counts as 2", Shape({2}), {1, 2}, 2.9f, -1, Shape({2, 2}), {0, 1, 0, 0}},
        {"non-integers set nothing", Shape({3}), {1.5f, 1.000001f, -0.5f}, 3, -1, Shape({3, 3}),
         {0, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OpGraph g(instance, "OneHot",
                  {{"i", c.in, c.indices, INT64}, {"d", Shape({1}), {c.depth}}, {"v", Shape({2}), {0, 1}}}, 11,
                  {{"axis", c.axis}});
        EXPECT_EQ(g.run(), c.expected);
        EXPECT_EQ(g.output().getShape(), c.out);
    }
    // The values input holds the off value first and the on value second, so indices 1 and 0 give
    // 5 9 and 9 5. The axis is left to its default, which puts the new dimension last.
    OpGraph ints(instance, "OneHot",
                 {{"i", Shape({2}), {1, 0}, INT64}, {"d", Shape({1}), {2}}, {"v", Shape({2}), {5, 9}, INT64}}, 11);
    EXPECT_EQ(ints.run(), (std::vector<float>{5, 9, 9, 5}));
    EXPECT_EQ(ints.output().getDatatype(), INT64);
}

TEST(OneHotLayer, Refusals) {
    auto instance = TovraInstance::create();
    struct Case {
        const char* label;
        Shape depthShape;
        float depth;
        int axis;
        std::string message;
    };
    // The axis range belongs to the output, whose rank is one more than that of the indices: rank
    // 1 allows -2..1. The NaN row checks just the end of the message, because how NaN is printed
    // differs between platforms. A rank-0 depth is refused although it holds one value.
    const std::vector<Case> cases = {
        {"negative depth", Shape({1}), -1, -1, "depth -1 is negative"},
        {"NaN depth", Shape({1}), std::nanf(""), -1, "is negative"},
        {"axis 2 of rank 1", Shape({1}), 3, 2, "axis 2 is not in range(-2..1)."},
        {"axis -3 of rank 1", Shape({1}), 3, -3, "axis -3 is not in range(-2..1)."},
        {"rank-0 depth", Shape::scalar(), 3, -1, "expect 1 element in depth Tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto f = failure([&] {
            OpGraph g(instance, "OneHot",
                      {{"i", Shape({2}), {0, 1}, INT64}, {"d", c.depthShape, {c.depth}}, {"v", Shape({2}), {0, 1}}}, 11,
                      {{"axis", c.axis}});
            g.run();
        });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(contains(f.second, c.message)) << f.second;
    }
}

// The minimal-standard stream and the draws made from it, written out
// from their definitions in float (double for Bernoulli).
struct MinstdReference {
    // Must start between 1 and 2147483646. From 0 the product stays 0 and the stream would be
    // stuck, and no later step can reach 0 from a valid state because the modulus is prime.
    uint64_t state;
    explicit MinstdReference(uint64_t seedState) : state(seedState) {}
    // The product needs 64 bits: the largest state times 16807 is about 3.6e13. The new state is
    // also the value returned.
    uint64_t next() { return state = state * 16807 % 2147483647; }
    float unit() {
        // Draws start at 1, so subtracting 1 lets the result reach exactly 0. The largest draws
        // round up to 2147483648 when converted to float and would give 1.0; the next line
        // replaces that with the largest float below 1, which keeps the range half open.
        float u = float(next() - 1) / 2147483648.0f;
        return u < 1.0f ? u : 0.99999994f;
    }
    // An accepted pair of draws yields two normal values. The second is held here for the next
    // call, so calls alternate between drawing from the stream and using the spare.
    bool spareHeld = false;
    float spareValue = 0;
    float normal(float mean, float scale) {
        if (spareHeld) {
            spareHeld = false;
            // The spare is stored before scaling, so mean and scale are those of the call that
            // uses it.
            return spareValue * scale + mean;
        }
        for (;;) {
            // x is drawn before y, and both move the stream on, so swapping them would change the
            // values that follow.
            const float x = 2.0f * unit() - 1.0f, y = 2.0f * unit() - 1.0f, r2 = x * x + y * y;
            // Points outside the unit circle are rejected, and so is the centre, where the next
            // line would take log(0) and divide by 0. A rejected pair still uses up two draws, so
            // the number of draws per value is not fixed.
            if (r2 > 1.0f || r2 == 0.0f)
                continue;
            const float m = std::sqrt(-2.0f * std::log(r2) / r2);
            spareHeld = true;
            // The value from x is kept and the one from y is returned first. The order has to
            // match the tested layer, because the comparison goes element by element.
            spareValue = x * m;
            return y * m * scale + mean;
        }
    }
    float bernoulli(double p) {
        // Two draws make one number in base m, with the first as the low digit and the second as
        // the high one, and dividing by m * m brings it to the unit range. Two draws are used up
        // per element whatever p is. The comparison is strict, so p = 0 cannot give 1.
        const double a = double(next() - 1), b = double(next() - 1), m = 2147483646.0;
        return (a + b * m) / (m * m) < p ? 1.0f : 0.0f;
    }
};

TEST(RandomLayer, DefaultUniformStartsTheMinimalStandardStream) {
    // A fresh instance per round: without a seed attribute both must begin with the same value, so
    // the default start may not depend on time or on an earlier instance.
    for (int load = 0; load < 2; ++load) {
        auto instance = TovraInstance::create();
        OpGraph g(instance, "RandomUniform", {}, 13);
        const std::vector<float> first = g.run();
        EXPECT_EQ(g.output().getShape(), Shape::scalar());
        // The stream starts at state 1, so the first draw is 16807 and the value is (16807 - 1) /
        // 2^31. The second run must give the next draw, 16807 squared, which is 282475249 and
        // still below the modulus.
        EXPECT_EQ(first, std::vector<float>{16806.0f / 2147483648.0f}) << "load " << load;
        // Not folded: the second run continues the stream.
        EXPECT_EQ(g.run(), std::vector<float>{float(16807ull * 16807 % 2147483647 - 1) / 2147483648.0f});
    }
}

TEST(RandomLayer, SeedsMapToEngineStates) {
    EXPECT_EQ(core::RandomLayer::seedState(1.0f), 1u);
    EXPECT_EQ(core::RandomLayer::seedState(1.9f), 1u);
    // As a float this constant is stored as 2147483648, one above the modulus, and so it reduces
    // to 1.
    EXPECT_EQ(core::RandomLayer::seedState(2147483647.0f), 1u);
    // State 0 would repeat itself for ever, so a seed of 0 has to become a usable state; the
    // negative seed below ends at 1 too.
    EXPECT_EQ(core::RandomLayer::seedState(0.0f), 1u);
    EXPECT_EQ(core::RandomLayer::seedState(-1.0f), 1u);
    EXPECT_EQ(core::RandomLayer::seedState(12345.0f), 12345u);
}

TEST(RandomLayer, ThousandValuesOfEveryKindFollowTheReference) {
    auto instance = TovraInstance::create();
    const float seed = 12345.0f;
    const Shape s({10, 100});
    std::vector<float> p(s.len());
    // Cycles through 0.0, 0.1 and so on up to 1.0, so the certain outcomes at both ends are
    // included. The Like operators for normal and uniform values take just the shape from this
    // input, while Bernoulli reads the values as probabilities.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = float(i % 11) / 10.0f;
    struct Case {
        std::string op;
        std::vector<Attribute> attributes;
        bool like;
    };
    const std::vector<Case> cases = {
        {"RandomNormal", {{"mean", 0, "", 1.5f}, {"scale", 0, "", 2.0f}, {"seed", 0, "", seed}}, false},
        {"RandomUniform", {{"low", 0, "", -2.0f}, {"high", 0, "", 3.0f}, {"seed", 0, "", seed}}, false},
        {"RandomNormalLike", {{"mean", 0, "", 1.5f}, {"scale", 0, "", 2.0f}, {"seed", 0, "", seed}}, true},
        {"RandomUniformLike", {{"low", 0, "", -2.0f}, {"high", 0, "", 3.0f}, {"seed", 0, "", seed}}, true},
        {"Bernoulli", {{"seed", 0, "", seed}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        std::vector<Operand> in;
        if (c.like)
            in.push_back({"p", s, p});
        OpGraph g(instance, c.op, in, 15, c.attributes);
        // The constructor has already wired a graph from a node without a shape. The attribute is
        // added to the node afterwards, then the old graph and its maker are dropped and the layer
        // is built again from the changed node; without the rebuild the output would stay a
        // scalar.
        if (!c.like) {
            // The "shape" attribute as an integer list.
            auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(g.node);
            a->name = "shape";
            // In ONNX, type 7 is the integer list, so it has to go with the ints member filled on
            // the next line.
            a->type = 7;
            a->ints = {10, 100};
            g.node.attributes["shape"] = a;
            g.graph.reset();
            g.maker = GraphMaker();
            g.wire(instance, *tableBuilder(g.node, c.op, 15));
        }
        // A new reference for each case, since each graph starts its own stream from the same
        // seed. The seed 12345 is exact as a float and passes into the state unchanged.
        MinstdReference ref(12345);
        std::vector<float> expected(s.len());
        // The search for "Normal" covers the Like form too. Uniform values are low + u * (high -
        // low), here -2 + u * 5. The probability is widened from the stored float, so 0.1 is
        // compared as the float nearest to it and not as the double 0.1.
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = c.op.find("Normal") != std::string::npos ? ref.normal(1.5f, 2.0f)
                          : c.op == "Bernoulli"                   ? ref.bernoulli(double(p[i]))
                                                                  : -2.0f + ref.unit() * 5.0f;
        const std::vector<float> out = g.run();
        EXPECT_EQ(g.output().getShape(), s);
        // Exact equality, so the reference must keep the layer's float type and order of
        // operations; an algebraically equal rewrite could differ in the last bit.
        EXPECT_EQ(out, expected);
    }
}

TEST(RandomLayer, BuilderRefusals) {
    auto instance = TovraInstance::create();
    // low belongs to the uniform operators, so the normal one must refuse it and not ignore it.
    const auto low = failure([&] { OpGraph g(instance, "RandomNormal", {}, 13, {{"low", 0, "", 1.0f}}); });
    EXPECT_EQ(low.first, -10);
    EXPECT_EQ(low.second, "Unknown attribute 'low' is found.");
    const auto opset = failure([&] { OpGraph g(instance, "RandomUniform", {}, 20); });
    EXPECT_EQ(opset.second, "Supported opset is 1-19");
    // Bernoulli ignores attributes it does not know.
    OpGraph b(instance, "Bernoulli", {{"p", Shape({3}), {0, 1, 0.5f}}}, 15, {{"other", 1}});
    // Probabilities 0 and 1 have certain results whatever the stream gives. The third element, at
    // 0.5, depends on the draw and is left unchecked.
    const std::vector<float> out = b.run();
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
}

TEST(RandomLayer, NegativeShapeExtentIsRefused) {
    // The node is filled by hand and given straight to the table builder, with no graph wired,
    // which shows that the extent is refused before a layer can run.
    Util::Protobufmodel::OnnxGraph onnxGraph;
    OpNode node(onnxGraph);
    node.opType = "RandomUniform";
    node.outputs = {"y"};
    auto a = std::make_shared<Util::Protobufmodel::OnnxAttribute>(node);
    a->name = "shape";
    a->type = 7;
    a->ints = {2, -3};
    node.attributes["shape"] = a;
    const auto f = failure([&] { tableBuilder(node, "RandomUniform", 13); });
    EXPECT_EQ(f.first, -10);
    EXPECT_EQ(f.second, "shape extent -3 is negative");
}

TEST(UniqueLayer, ValuesIndicesInverseAndCountsLikeNumpy) {
    struct Case {
        const char* label;
        Shape in;
        std::vector<float> x;
        std::vector<Attribute> attributes;
        // In the operator's output order: the unique values, the position where each first occurs,
        // the place of each input element among them, and the counts.
        std::vector<std::vector<float>> outputs;
    };
    const float nan = std::nanf("");
    // For {3, 1, 3, 2} sorted, the values 1 2 3 first occur at 1, 3 and 0, and the inverse 2 0 2 1
    // rebuilds the input. With an axis, whole slices are compared: the rows 1 0, 1 0 and 0 1 leave
    // two rows, with 0 1 sorted first although it stood last. Axis -1 repeats the axis 1 answer.
    const std::vector<Case> cases = {
        {"sorted", Shape({4}), {3, 1, 3, 2}, {}, {{1, 2, 3}, {1, 3, 0}, {2, 0, 2, 1}, {1, 1, 2}}},
        {"unsorted", Shape({4}), {3, 1, 3, 2}, {{"sorted", 0}}, {{3, 1, 2}, {0, 1, 3}, {0, 1, 0, 2}, {2, 1, 1}}},
        {"axis 0", Shape({3, 2}), {1, 0, 1, 0, 0, 1}, {{"axis", 0}}, {{0, 1, 1, 0}, {2, 0}, {1, 1, 0}, {1, 2}}},
        {"axis 1", Shape({2, 3}), {1, 2, 1, 4, 5, 4}, {{"axis", 1}}, {{1, 2, 4, 5}, {0, 1}, {0, 1, 0}, {2, 1}}},
        {"axis -1", Shape({2, 3}), {1, 2, 1, 4, 5, 4}, {{"axis", -1}}, {{1, 2, 4, 5}, {0, 1}, {0, 1, 0}, {2, 1}}},
        // numpy.unique: NaNs after the numbers, grouped into one.
        {"NaN elements", Shape({5}), {nan, 1, nan, 0, 1}, {}, {{0, 1, nan}, {3, 1, 0}, {2, 1, 2, 0, 1}, {1, 2, 2}}},
        {"slices holding NaN", Shape({3, 2}), {1, nan, 0, 2, 1, nan}, {{"axis", 0}},
         {{0, 2, 1, nan}, {1, 0}, {1, 0, 1}, {1, 2}}},
    };
    auto instance = TovraInstance::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OpGraph g(instance, "Unique", {{"x", c.in, c.x}}, 11, c.attributes, {"y", "indices", "inverse", "counts"});
        g.run();
        for (unsigned k = 0; k < 4; ++k) {
            const std::vector<float> out = values(g.output(k).toTensor());
            // The ASSERT guards the loop below, which reads the expected list at the same
            // positions.
            ASSERT_EQ(out.size(), c.outputs[k].size()) << "output " << k;
            // Compared by bits because NaN is not equal to itself and the NaN cases would fail
            // under an ordinary comparison.
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_EQ(bits(out[i]), bits(c.outputs[k][i])) << "output " << k << " at " << i;
        }
        EXPECT_EQ(g.output(1).getDatatype(), INT64);
    }
}

TEST(UniqueLayer, SignedZerosMergeAndOptionalOutputs) {
    auto instance = TovraInstance::create();
    // Empty names leave out the two middle outputs. The runtime numbers the ones that remain, so
    // counts is read as output 1 below and not as output 3.
    OpGraph zeros(instance, "Unique", {{"x", Shape({3}), {-0.0f, 1, 0.0f}}}, 11, {}, {"y", "", "", "counts"});
    zeros.run();
    const std::vector<float> y = values(zeros.output(0).toTensor());
    ASSERT_EQ(y.size(), 2u);
    // The two zeros count as one value, and the one kept is the first that occurs, here the
    // negative zero. That is visible in the bits alone.
    EXPECT_EQ(bits(y[0]), bits(-0.0f));
    EXPECT_EQ(values(zeros.output(1).toTensor()), (std::vector<float>{2, 1}));
    OpGraph only(instance, "Unique", {{"x", Shape({4}), {2, 2, 5, 2}}}, 11, {}, {"y"});
    EXPECT_EQ(only.run(), (std::vector<float>{2, 5}));
    // Opset 11 is the sole one accepted, so its direct neighbours on both sides are refused, and
    // 13 as well.
    for (int opset : {10, 12, 13}) {
        const auto f = failure([&] { OpGraph g(instance, "Unique", {{"x", Shape({2}), {1, 2}}}, opset); });
        EXPECT_EQ(f.first, -10);
        EXPECT_EQ(f.second, "Supported opset is 11.");
    }
    const auto axis = failure([&] {
        OpGraph g(instance, "Unique", {{"x", Shape({2, 2}), {1, 2, 3, 4}}}, 11, {{"axis", 2}});
        g.run();
    });
    EXPECT_TRUE(contains(axis.second, "axis 2 is not in range(-2..1).")) << axis.second;
}

}  // namespace
}  // namespace test
}  // namespace tovra
