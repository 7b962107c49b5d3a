// The hardmax layer through the graph runtime: the flattened and axis forms,
// ties, NaN and -inf rows, and the refusals.
#include <gtest/gtest.h>

#include <limits>

#include "elementwise_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Builds one-node Hardmax graphs and compares their output and shape with answers worked out by
// hand, in which the first largest element of a row or line is 1 and the rest are 0. A second
// table holds nodes that must already fail while the graph is being built, so nothing is run
// there. Each test shares one runtime instance among its cases, and the two constants below feed
// the rows that have no ordinary maximum.
const float INF = std::numeric_limits<float>::infinity();
const float QNAN = std::numeric_limits<float>::quiet_NaN();

// At opset 11 the axis splits the shape into flattened rows: cube with axis 1 gives {1, 4, 3, 4}
// and {9, 2, 2, 9}, marked at 1 and 0. At opset 13 only the line along the axis counts. A NaN
// loses to a number, and a row of nothing but NaN or -inf marks its first element.
TEST(HardmaxLayer, MarksTheFirstMaximumOfEveryRowOrLine) {
    auto instance = TovraInstance::create();
    const std::vector<float> cube = {1, 4, 3, 4, 9, 2, 2, 9};  // [2, 2, 2]
    // Along axis 1 the first line is 1, 5, 5, so the mark falls on its second element, which is
    // flat position 2.
    const std::vector<float> strided = {1, 6, 5, 2, 5, 6, 7, 0, 7, 1, 3, 1};  // [2, 3, 2]
    struct Case {
        std::string name;
        Shape shape;
        std::vector<float> x;
        int opset;
        std::vector<Attribute> attributes;
        std::vector<float> y;
    };
    const std::vector<Case> cases = {
        {"opset11_ties", Shape({2, 3}), {1, 3, 3, 5, 5, 2}, 11, {}, {0, 1, 0, 1, 0, 0}},
        {"opset11_axis1_blocks", Shape({2, 2, 2}), cube, 11, {{"axis", 1}}, {0, 1, 0, 0, 1, 0, 0, 0}},
        {"opset11_axis0_one_row", Shape({2, 2, 2}), cube, 11, {{"axis", 0}}, {0, 0, 0, 0, 1, 0, 0, 0}},
        {"opset13_pairs", Shape({2, 2, 2}), cube, 13, {}, {0, 1, 0, 1, 1, 0, 0, 1}},
        {"opset13_strided", Shape({2, 3, 2}), strided, 13, {{"axis", 1}}, {0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0}},
        {"nan_and_minus_inf_rows", Shape({3, 3}), {QNAN, QNAN, QNAN, -INF, -INF, -INF, QNAN, 2, 2}, 13, {},
         {1, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"strided_nan_line", Shape({3, 2}), {QNAN, -INF, QNAN, -INF, QNAN, -INF}, 13, {{"axis", 0}},
         {1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        OpGraph g(instance, "Hardmax", {{"x", c.shape, c.x}}, c.opset, c.attributes);
        EXPECT_EQ(g.run(), c.y) << c.name;
        EXPECT_EQ(g.output().getShape(), c.shape) << c.name;
    }
}

TEST(HardmaxLayer, Refusals) {
    auto instance = TovraInstance::create();
    const Shape s({2, 3});
    const std::vector<float> x = {1, 2, 3, 4, 5, 6};
    struct Row {
        std::string name;
        int opset;
        std::vector<Operand> inputs;
        std::vector<Attribute> attributes;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"opset_20", 20, {{"x", s, x}}, {}, "Supported opset is 1-19"},
        {"unknown_attribute", 13, {{"x", s, x}}, {{"axes", 1}}, "Unknown attribute 'axes' is found."},
        {"axis_2", 13, {{"x", s, x}}, {{"axis", 2}}, "axis 2 is not in range(-2..1)."},
        {"int32", 13, {{"x", s, x, INT32}}, {},
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual is int32 ."},
        {"two_inputs", 13, {{"x", s, x}, {"z", s, x}}, {}, "Expected 1 input blobs, but 2 blobs specified."},
        {"no_input", 13, {}, {}, "Expected 1 input blobs, but 0 blobs specified."},
    };
    for (const Row& row : rows) {
        // Only construction is inside the lambda, so a refusal that came as late as run() would
        // not satisfy this test.
        const auto got = failure([&] { OpGraph g(instance, "Hardmax", row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(got.first, -10) << row.name;
        EXPECT_NE(got.second.find(row.text), std::string::npos) << row.name << ": " << got.second;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
