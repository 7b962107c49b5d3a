// The determinant layer: the closed 2x2 form, elimination with its zero-pivot
// swaps, batches against a double-precision partial-pivoting reference, and
// the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/graph/layer/det_layer.h"
#include "elementwise_test_util.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// Gaussian elimination with partial pivoting in double precision.
double referenceDet(std::vector<double> a, unsigned n) {
    // Holds the running product of the pivots together with the sign from the row swaps. For {1,
    // 2, 3, 4} the rows swap, the pivots are 3 and 2/3, and the result is -2.
    double det = 1.0;
    for (unsigned i = 0; i < n; ++i) {
        // The row with the largest magnitude in column i becomes the pivot, which keeps every
        // factor f below at 1 or less in magnitude.
        unsigned p = i;
        for (unsigned r = i + 1; r < n; ++r)
            if (std::fabs(a[r * n + i]) > std::fabs(a[p * n + i]))
                p = r;
        // If even the largest candidate is zero, the column has no pivot and the matrix is
        // singular. Returning here also keeps the division below from seeing a zero.
        if (a[p * n + i] == 0.0)
            return 0.0;
        if (p != i) {
            for (unsigned l = 0; l < n; ++l)
                std::swap(a[i * n + l], a[p * n + l]);
            // Exchanging two rows negates a determinant.
            det = -det;
        }
        det *= a[i * n + i];
        for (unsigned r = i + 1; r < n; ++r) {
            // Taken before the inner loop, because its first step, l == i, overwrites a[r * n +
            // i].
            const double f = a[r * n + i] / a[i * n + i];
            for (unsigned l = i; l < n; ++l)
                a[r * n + l] -= f * a[i * n + l];
        }
    }
    return det;
}

TEST(DetLayer, KnownAnswersIncludingZeroPivotSwaps) {
    auto instance = TovraInstance::create();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        Shape shape;
        std::vector<float> x;
        std::vector<float> want;
        Shape out;
    };
    // The row_swap matrix starts with a zero pivot yet is regular: -1 * (8 - 12) + 2 * (-3) = -2.
    // The batch puts a diagonal matrix, 2 * 3 * 4 = 24, in front of that same matrix, so a swap in
    // one matrix must not disturb its neighbour.
    const std::vector<Case> cases = {
        {"closed_2x2", Shape({2, 2}), {1, 2, 3, 4}, {-2}, Shape::scalar()},
        {"row_swap", Shape({3, 3}), {0, 1, 2, 1, 0, 3, 4, -3, 8}, {-2}, Shape::scalar()},
        {"two_column_swaps", Shape({3, 3}), {0, 1, 0, 0, 0, 1, 0, 0, 0}, {0}, Shape::scalar()},
        {"one_by_one", Shape({1, 1}), {7}, {7}, Shape::scalar()},
        {"batch_of_two", Shape({2, 3, 3}), {2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 1, 2, 1, 0, 3, 4, -3, 8}, {24, -2},
         Shape({2})},
    };
    for (const Case& c : cases) {
        OpGraph g(instance, "Det", {{"x", c.shape, c.x}}, 11);
        EXPECT_EQ(g.run(), c.want) << c.name;
        EXPECT_EQ(g.output().getShape(), c.out) << c.name;
    }
    // NaN never compares equal to itself, so this case can't sit in the table and needs isnan. The
    // NaN is in the first pivot position and must reach the result.
    OpGraph g(instance, "Det", {{"x", Shape({3, 3}), {nan, 1, 2, 1, 0, 3, 4, -3, 8}}}, 11);
    EXPECT_TRUE(std::isnan(g.run()[0]));
}

TEST(DetLayer, RandomWellConditionedMatricesMatchTheReference) {
    auto instance = TovraInstance::create();
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Shape& shape : {Shape({5, 5}), Shape({3, 4, 4}), Shape({2, 2, 6, 6})}) {
        const unsigned n = shape.get(-1);
        std::vector<float> x(shape.len());
        // Within one matrix the diagonal offsets are multiples of n + 1, for n = 4 these are 0, 5,
        // 10 and 15. Adding 3 there puts the diagonal between 2 and 4 while the other entries stay
        // between -1 and 1.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = u(rng) + ((i % (n * n)) % (n + 1) == 0 ? 3.0f : 0.0f);  // diagonally heavy
        OpGraph g(instance, "Det", {{"x", shape, x}}, 13);
        const std::vector<float> y = g.run();
        // Must stop the test on a mismatch, since the loop below cuts one n * n slice out of x for
        // each element of y.
        ASSERT_EQ(y.size(), shape.len() / (n * n));
        for (size_t b = 0; b < y.size(); ++b) {
            const double want =
                referenceDet(std::vector<double>(x.begin() + b * n * n, x.begin() + (b + 1) * n * n), n);
            EXPECT_NEAR(y[b], want, 1e-4 * std::fabs(want)) << shape.toString() << " matrix " << b;
        }
    }
}

TEST(DetLayer, Refusals) {
    auto instance = TovraInstance::create();
    struct Row {
        std::string name;
        int opset;
        Operand x;
        int status;
        std::string text;
    };
    // The not_square text gives the innermost size first, so Shape({2, 3}) reads as (3, 2).
    const std::vector<Row> rows = {
        {"not_square", 11, {"x", Shape({2, 3}), std::vector<float>(6)}, -10,
         "The inner-most 2 dimensions must be suquare matrices. But, actual shape is (3, 2)."},
        {"int32", 11, {"x", Shape({2, 2}), {1, 2, 3, 4}, INT32}, -10,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual is int32 ."},
        {"rank_1", 11, {"x", Shape({4}), {1, 2, 3, 4}}, -10, "Unexpected dim."},
        {"opset_10", 10, {"x", Shape({2, 2}), {1, 2, 3, 4}}, -10, "Supported opset is 11-19"},
    };
    for (const Row& row : rows) {
        // The graph is only built, never run, so these refusals have to come while it is being
        // constructed.
        const auto got = failure([&] { OpGraph g(instance, "Det", {row.x}, row.opset); });
        EXPECT_EQ(got.first, row.status) << row.name;
        EXPECT_TRUE(endsWith(got.second, row.text)) << row.name << ": " << got.second;
    }
}

}  // namespace
}  // namespace test
}  // namespace tovra
