// The element conversions and index mappings of the CUDA module's kernels,
// run on the host: the kernels call the same inline functions.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/cuda/CudaKernelFunctions.h"
#include "dnn/cuda/data_movement_reference.h"
#include "dnn/cuda/cast_cases.h"

namespace {

using namespace tovra::dnn::cuda;
using tovra_test::DataMovementCase;

TEST(CudaLaunchShape, BlocksOf512CoverTheCount) {
    const struct {
        int n;
        int blocks;
    } cases[] = {
        {0, 0}, {1, 1}, {511, 1}, {512, 1}, {513, 2}, {1024, 2}, {1 << 20, 2048},
        {2147483647 - 511, 4194303},  // the largest count the launchers take
    };
    for (const auto& c : cases)
        EXPECT_EQ(launchBlocks(c.n), c.blocks) << "n = " << c.n;
    // Beyond it the count wraps negative, which the runtime refuses.
    EXPECT_LT(launchBlocks(2147483647 - 510), 0);
}

class CudaCastRule : public ::testing::TestWithParam<tovra_test::CastCase> {};

TEST_P(CudaCastRule, MatchesTheTargetTypeRoundTrip) {
    const tovra_test::CastCase& c = GetParam();
    if (c.half) {
        // The stored input is a half; the result is rounded to half again.
        const float input = tovra_test::roundToHalf(c.input);
        EXPECT_EQ(tovra_test::roundToHalf(tovra_test::castOnHost(c.code, input, true)), c.expected);
    } else {
        EXPECT_EQ(tovra_test::castOnHost(c.code, c.input, false), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CudaCastRule, ::testing::ValuesIn(tovra_test::castCases()),
                         [](const auto& info) { return info.param.name; });

TEST(CudaCastRule, NaNBecomesZeroForIntegerTargets) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int code : {2, 3, 4, 5, 6, 7, 12, 13}) {
        EXPECT_EQ(tovra_test::castOnHost(code, nan, false), 0.0f) << "code " << code;
        EXPECT_EQ(tovra_test::castOnHost(code, nan, true), 0.0f) << "code " << code;
    }
}

TEST(CudaPadRule, WidthsRoundToNearestEven) {
    const struct {
        float width;
        int rounded;
    } cases[] = {{2.5f, 2}, {3.5f, 4}, {-0.5f, 0}, {-1.5f, -2}, {1.49f, 1}, {7.0f, 7}};
    for (const auto& c : cases)
        EXPECT_EQ(roundPad(c.width), c.rounded) << c.width;
}

TEST(CudaPadRule, ReflectFoldsWithPeriodTwiceTheLastIndex) {
    // Extent 4: -5 ... 7 read 1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1.
    const int expected[] = {1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1, 0, 1};
    for (int s = -5; s <= 7; ++s)
        EXPECT_EQ(padReflectCoordinate(s, 4), expected[s + 5]) << "s = " << s;
    // Extent 1 reads its only element wherever the coordinate falls.
    for (int s : {-7, -1, 0, 1, 9})
        EXPECT_EQ(padReflectCoordinate(s, 1), 0) << "s = " << s;
}

TEST(CudaTransposeStrides, LayoutChangesRoundTrip) {
    // (N 2, C 3, H 4, W 5): NCHW stored (5, 4, 3, 2), NHWC stored (3, 5, 4, 2).
    const uint4 nchw = make_uint4(5, 4, 3, 2);
    const uint4 nhwc = make_uint4(3, 5, 4, 2);
    const TransposeStrides there = transposeStrides(nchw, nhwc, kPermNchwToNhwc);
    const TransposeStrides back = transposeStrides(nhwc, nchw, kPermNhwcToNchw);
    const auto as4 = [](const unsigned* a) { return make_uint4(a[0], a[1], a[2], a[3]); };
    for (int i = 0; i < 120; ++i) {
        const int j = transposeSourceOffset(i, as4(back.permutedSource), as4(back.destination));
        EXPECT_EQ(transposeSourceOffset(j, as4(there.permutedSource), as4(there.destination)), i);
    }
    // NCHW element (n, c, h, w) lands at ((n * H + h) * W + w) * C + c.
    const int n = 1, c = 2, h = 3, w = 4;
    const int nhwcIndex = ((n * 4 + h) * 5 + w) * 3 + c;
    EXPECT_EQ(transposeSourceOffset(nhwcIndex, as4(there.permutedSource), as4(there.destination)),
              ((n * 3 + c) * 4 + h) * 5 + w);
}

class CudaDataMovementMapping : public ::testing::TestWithParam<DataMovementCase> {};

TEST_P(CudaDataMovementMapping, MatchesNumpy) {
    EXPECT_EQ(tovra_test::hostResult(GetParam()), tovra_test::expectedResult(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaDataMovementMapping, ::testing::ValuesIn(tovra_test::dataMovementCases()),
                         [](const auto& info) { return tovra_test::caseName(info.param); });

TEST(CudaDataMovementMapping, FixturesAreThere) {
    EXPECT_GE(tovra_test::dataMovementCases().size(), 40u) << "cases.txt of " << TOVRA_DATA_MOVEMENT_CASES;
}

}  // namespace
