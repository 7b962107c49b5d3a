// EyeLike and Trilu through the operator table and the graph runtime,
// against index loops of numpy's eye, tril and triu.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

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
    for (const Case& c : std::vector<Case>{{3, 3, 0}, {2, 4, 1}, {4, 2, -2}, {3, 3, 5}, {3, 3, -5}, {1, 6, 4}})
        for (auto type : {FLOAT, INT64}) {
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " k " + std::to_string(c.k));
            OpGraph g(instance, "EyeLike", {{"x", Shape({c.rows, c.cols}), std::vector<float>(c.rows * c.cols, 9.0f), type}},
                      13, {{"k", c.k}});
            std::vector<float> expected(c.rows * c.cols, 0.0f);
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
        bool withK;
    };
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
            const int i = int((e / w) % h), j = int(e % w);
            expected[e] = (c.upper ? j - i >= c.k : j - i <= c.k) ? x[e] : 0.0f;
        }
        std::vector<Operand> in = {{"x", s, x}};
        if (c.withK)
            in.push_back({"k", Shape::scalar(), {float(c.k)}, INT64, true});
        OpGraph g(instance, "Trilu", in, 14, {{"upper", c.upper ? 1 : 0}});
        EXPECT_EQ(g.run(), expected);
    }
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

}  // namespace
}  // namespace test
}  // namespace tovra
