// The closeness rule that decides PASS and FAIL of every conformance case.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "output_compare.h"

namespace {

using tovra::conformance::compareValues;
using tovra::conformance::isClose;
using tovra::conformance::shapeText;
using tovra::conformance::Tolerance;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// For an expected 1000 the bound is 1e-7 + 1e-3 * 1000, just over 1, so a difference of 0.9 passes
// and 1.1 fails. The infinity rows paired with 1e308 check that a huge finite value does not match
// an infinity.
TEST(OutputCompare, DefaultToleranceIsRelativePlusAbsolute) {
    const Tolerance tol;  // rtol 1e-3, atol 1e-7
    struct Case {
        double got, expected;
        bool close;
    } cases[] = {
        {1000.9, 1000.0, true},     // within 1e-3 of the expected value
        {1001.1, 1000.0, false},
        {-1001.1, -1000.0, false},  // the bound scales with |expected|
        {0.0, 0.9e-7, true},        // near zero only atol remains
        {0.0, 1.1e-7, false},
        {1.1e-7, 0.0, false},       // the bound uses the expected value, not the result
        {-0.0, 0.0, true},
        {kNaN, kNaN, true},
        {kNaN, 1.0, false},
        {1.0, kNaN, false},
        {kInf, kInf, true},
        {-kInf, kInf, false},
        {1e308, kInf, false},
        {kInf, 1e308, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isClose(c.got, c.expected, tol), c.close) << c.got << " vs " << c.expected;
    }
}

// At an expected 1.0 the default bound is about 0.001, too small for a difference of 0.01, while
// rtol 2e-2 allows 0.02. The last line has rtol 0, so atol alone admits the result.
TEST(OutputCompare, CaseToleranceWidensTheBound) {
    EXPECT_FALSE(isClose(1.01, 1.0, Tolerance{}));
    EXPECT_TRUE(isClose(1.01, 1.0, Tolerance{2e-2, 0}));
    EXPECT_TRUE(isClose(1e-6, 0.0, Tolerance{0, 1e-5}));
}

// Elements 1 and 3 differ, 2.5 against 2.0 and NaN against 4.0, so the index is 1 and the count 2.
TEST(OutputCompare, ReportsFirstMismatchAndCount) {
    const std::vector<float> got = {1.0f, 2.5f, 3.0f, std::nanf(""), 5.0f};
    const std::vector<double> expected = {1.0, 2.0, 3.0, 4.0, 5.0};
    auto m = compareValues(got.data(), expected, Tolerance{});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->index, 1u);
    EXPECT_EQ(m->got, 2.5);
    EXPECT_EQ(m->expected, 2.0);
    EXPECT_EQ(m->count, 2u);
    // A NaN expected at the same place is a match, and an empty expected vector compares nothing.
    EXPECT_FALSE(compareValues(got.data(), {1.0, 2.5, 3.0, kNaN, 5.0}, Tolerance{}).has_value());
    EXPECT_FALSE(compareValues(got.data(), {}, Tolerance{}).has_value());
}

TEST(OutputCompare, ShapeText) {
    EXPECT_EQ(shapeText({}), "()");
    EXPECT_EQ(shapeText({3}), "(3)");
    EXPECT_EQ(shapeText({2, 0, 4}), "(2,0,4)");
}

}  // namespace
