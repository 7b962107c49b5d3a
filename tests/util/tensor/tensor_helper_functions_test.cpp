/*
 * Checks the index and shape helpers on small inputs whose answers can be worked out by hand,
 * including empty lists, wrap-around and mismatched ranks. Bad input is reported in two ways: some
 * helpers throw with a fixed message, while the broadcast and tiling helpers return a flag or an
 * empty list.
 */
#include "util/tensor/tensor_helper_functions.h"

#include <gtest/gtest.h>

#include "util/exceptions.h"

using namespace tovra::TensorHelperFunctions;
using tovra::Util::Exceptions::TovraInternalLogicError;

namespace {

using V = IndexVector;

TEST(TensorHelperFunctions, FlatOffsetsAndIndices) {
    // Row-major order, last axis fastest: 1 * 12 + 2 * 4 + 3 = 23.
    EXPECT_EQ(vectorizeIndex({2, 3, 4}, {1, 2, 3}), 23u);
    EXPECT_EQ(vectorizeIndex({2, 3, 4}, {}), 0u);
    EXPECT_EQ(vectorizeIndex({9}, {5}), 5u);
    EXPECT_EQ(tensorizeIndex({2, 3, 4}, 23), (V{1, 2, 3}));
    // An offset beyond the 24 elements wraps around: 47 - 24 = 23, so the index is the same as
    // above.
    EXPECT_EQ(tensorizeIndex({2, 3, 4}, 47), (V{1, 2, 3}));
    EXPECT_EQ(tensorizeIndex({}, 5), V{});
    for (unsigned k = 0; k < 24; ++k) EXPECT_EQ(vectorizeIndex({2, 3, 4}, tensorizeIndex({2, 3, 4}, k)), k);
    // A size of 0 has no index to give.
    for (const V& sizes : {V{0}, V{2, 0, 4}, V{0, 3}}) {
        try {
            tensorizeIndex(sizes, 1);
            ADD_FAILURE() << "accepted a size of 0";
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.errorDetail(), "Tensor index size must not be 0.");
        }
    }
}

TEST(TensorHelperFunctions, ElementWiseVectors) {
    // Output i takes the element at order[i], giving 7, 5, 6. Scattering element i to place
    // order[i] would give 6, 7, 5.
    EXPECT_EQ(permuteVectorElements({5, 6, 7}, {2, 0, 1}), (V{7, 5, 6}));
    EXPECT_EQ(eltwiseVectProduct({2, 3}, {4, 5}), (V{8, 15}));
    // Unsigned addition wraps to 0 without an error.
    EXPECT_EQ(eltwiseVectSum({4294967295u}, {1}), (V{0}));
    EXPECT_EQ(eltwiseVectSum({}, {}), V{});
    try {
        eltwiseVectProduct({1, 2}, {3});
        FAIL();
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Tensor indexes sizes must match (in product).");
    }
    try {
        eltwiseVectSum({1, 2}, {3});
        FAIL();
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Tensor indexes sizes must match (in sum).");
    }
}

TEST(TensorHelperFunctions, BroadcastCoefficients) {
    struct Case {
        V a, b;
        bool ok;
        V ca, cb;
    };
    // A size conflict puts 0 on that axis in both lists, so 2 against 3 fails while the equal axis
    // keeps 1. Different ranks set everything to 0, each list keeping its own length.
    const Case cases[] = {
        {{1, 3, 4}, {2, 3, 1}, true, {1, 1, 1}, {2, 1, 1}},
        {{2, 3}, {3, 3}, false, {0, 1}, {0, 1}},
        {{2, 3}, {2, 3, 1}, false, {0, 0}, {0, 0, 0}},
        {{5, 1}, {1, 5}, true, {1, 1}, {1, 5}},
    };
    for (const Case& c : cases) {
        const auto [ok, ca, cb] = getBroadcastShapeCoeffs(c.a, c.b);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(ca, c.ca);
        EXPECT_EQ(cb, c.cb);
    }
}

TEST(TensorHelperFunctions, StretchAndTiling) {
    EXPECT_EQ(stretchToRank(4, {3, 5}), (V{1, 1, 3, 5}));
    // A rank below the current one leaves the sizes as they are; nothing is cut off.
    EXPECT_EQ(stretchToRank(2, {7, 8, 9}), (V{7, 8, 9}));
    EXPECT_EQ(stretchToRank(0, {}), V{});
    V inPlace{2};
    stretchToRank_i(3, inPlace);
    EXPECT_EQ(inPlace, (V{1, 1, 2}));

    struct Case {
        V target, source, repeats;
    };
    // The source is first aligned at the last axis: {3,1} counts as {1,3,1}, so reaching {2,3,4}
    // takes {2,1,4} repeats. {2} is not tiled to {4} although 2 divides 4. An empty answer means
    // refusal, but is also the proper answer for two rank-zero shapes.
    const Case cases[] = {
        {{2, 3, 4}, {3, 1}, {2, 1, 4}}, {{4}, {2}, {}},   {{}, {}, {}},
        {{3}, {0}, {3}},                {{0}, {0}, {1}}, {{2, 2}, {2, 2, 1}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(getTilingShape(c.target, c.source), c.repeats);
}

}  // namespace
