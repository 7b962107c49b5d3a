// The host-side arrays of the scatter, slice, softmax, depth-space and where
// handles.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dnn/cuda/CudaModuleScatterElements.h"
#include "dnn/cuda/CudaModuleScatterND.h"
#include "dnn/cuda/CudaModuleSlice.h"
#include "dnn/cuda/CudaModuleSoftmax.h"
#include "dnn/cuda/CudaModuleSubPixelConvolution.h"
#include "dnn/cuda/CudaModuleWhere.h"
#include "dnn/cuda/CudaNormalizationFunctions.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;

namespace {

using Table = std::array<unsigned, 4>;
// uint4 has no equality operator of its own, so the fields go into a vector that EXPECT_EQ can
// compare and print. The order stays x, y, z, w, innermost first.
std::vector<unsigned> words(const uint4& v) { return {v.x, v.y, v.z, v.w}; }

// (W, H, C, N) = (5, 4, 3, 2) at ranks 1 to 4: axis positions count from
// the outermost, fillers past the rank.
TEST(CudaScatter, ElementsTablesForEachRankAndAxis) {
    // Updates differ from the output in W alone, 2 against 5, so a table built from the wrong
    // tensor shows up. The dense strides for W, H, C, N are 1, 5, 20, 60 in the output and 1, 2,
    // 8, 24 in the updates.
    const uint4 output = make_uint4(5, 4, 3, 2), updates = make_uint4(2, 4, 3, 2);
    // The two axis pairs hold the extent first and the stride second. Past the rank, extents are
    // filled with 1 and strides with 0.
    struct Case {
        unsigned rank;
        DnnAxis axis;
        Table outputStrides, updatesExtents, updatesStrides;
        unsigned outputAxis[2], updatesAxis[2];
    };
    // The output stride at the scatter axis is 0, since the position along that axis comes from
    // the index, through the separate axis pair. At rank 4 along Y, the dense 60, 20, 5, 1 becomes
    // 60, 20, 0, 1 and the pair is {4, 5}. The updates keep their full strides. At rank 1,
    // DNN_AXIS_NONE gives the same tables as X.
    const Case cases[] = {
        {1, DNN_AXIS_X, {0, 0, 0, 0}, {2, 1, 1, 1}, {1, 0, 0, 0}, {5, 1}, {2, 1}},
        {1, DNN_AXIS_NONE, {0, 0, 0, 0}, {2, 1, 1, 1}, {1, 0, 0, 0}, {5, 1}, {2, 1}},
        {2, DNN_AXIS_X, {5, 0, 0, 0}, {4, 2, 1, 1}, {2, 1, 0, 0}, {5, 1}, {2, 1}},
        {2, DNN_AXIS_Y, {0, 1, 0, 0}, {4, 2, 1, 1}, {2, 1, 0, 0}, {4, 5}, {4, 2}},
        {3, DNN_AXIS_Z, {0, 5, 1, 0}, {3, 4, 2, 1}, {8, 2, 1, 0}, {3, 20}, {3, 8}},
        {4, DNN_AXIS_X, {60, 20, 5, 0}, {2, 3, 4, 2}, {24, 8, 2, 1}, {5, 1}, {2, 1}},
        {4, DNN_AXIS_Y, {60, 20, 0, 1}, {2, 3, 4, 2}, {24, 8, 2, 1}, {4, 5}, {4, 2}},
        {4, DNN_AXIS_Z, {60, 0, 5, 1}, {2, 3, 4, 2}, {24, 8, 2, 1}, {3, 20}, {3, 8}},
        {4, DNN_AXIS_W, {0, 20, 5, 1}, {2, 3, 4, 2}, {24, 8, 2, 1}, {2, 60}, {2, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rank " << c.rank << " axis " << c.axis);
        const ScatterElementsGeometry g = scatterElementsGeometry(output, updates, c.rank, c.axis);
        EXPECT_EQ(g.outputStrides, c.outputStrides);
        EXPECT_EQ(g.updatesExtents, c.updatesExtents);
        EXPECT_EQ(g.updatesStrides, c.updatesStrides);
        EXPECT_EQ(g.outputAxisExtent, c.outputAxis[0]);
        EXPECT_EQ(g.outputAxisStride, c.outputAxis[1]);
        EXPECT_EQ(g.updatesAxisExtent, c.updatesAxis[0]);
        EXPECT_EQ(g.updatesAxisStride, c.updatesAxis[1]);
    }
    // The tables hold four axes and the axis lies within the rank.
    EXPECT_THROW(scatterElementsGeometry(output, updates, 2, DNN_AXIS_Z), TovraDnnError);
    EXPECT_THROW(scatterElementsGeometry(output, updates, 5, DNN_AXIS_X), TovraDnnError);
    // Rank 0 has no axis at all, so even the innermost one is refused.
    EXPECT_THROW(scatterElementsGeometry(output, updates, 0, DNN_AXIS_X), TovraDnnError);
}

// Unlike the element tables, no axis is zeroed here and the extents past the rank are 0 instead of
// 1. Rank 3 of (5, 4, 3, 2) drops N: the extents are 3, 4, 5 and the strides 5 * 4 = 20, then 5,
// then 1.
TEST(CudaScatter, NDTablesFillWithZeros) {
    struct Case {
        unsigned rank;
        Table extents, strides;
    };
    const Case cases[] = {
        {1, {5, 0, 0, 0}, {1, 0, 0, 0}},
        {2, {4, 5, 0, 0}, {5, 1, 0, 0}},
        {3, {3, 4, 5, 0}, {20, 5, 1, 0}},
        {4, {2, 3, 4, 5}, {60, 20, 5, 1}},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose of the check: the call has to write all four entries,
        // fillers included, for the comparison to hold.
        Table extents, strides;
        scatterNDTables(make_uint4(5, 4, 3, 2), c.rank, extents, strides);
        EXPECT_EQ(extents, c.extents) << c.rank;
        EXPECT_EQ(strides, c.strides) << c.rank;
    }
    Table extents, strides;
    // A fifth axis would not fit into the four entries of a Table.
    EXPECT_THROW(scatterNDTables(make_uint4(5, 4, 3, 2), 5, extents, strides), TovraDnnError);
}

TEST(CudaSlice, ArraysReversedAndPadded) {
    // Starts and steps come in outermost first and leave innermost first. At rank 2 the starts 1,
    // 2 become 2, 1 and the steps -1, 2 become 2, -1. Missing axes get start 0 and step 1, which
    // leave an axis of extent 1 as it is.
    const int starts[4] = {1, 2, 3, 4}, steps[4] = {-1, 2, 3, 1};
    struct Case {
        unsigned rank;
        std::vector<int> starts, steps;
    };
    const Case cases[] = {
        {1, {1, 0, 0, 0}, {-1, 1, 1, 1}},
        {2, {2, 1, 0, 0}, {2, -1, 1, 1}},
        {4, {4, 3, 2, 1}, {1, 3, 2, -1}},
        // The last four axes only.
        {6, {4, 3, 2, 1}, {1, 3, 2, -1}},
    };
    for (const Case& c : cases) {
        int s[4], t[4];
        sliceArrays(starts, steps, c.rank, s, t);
        // All four entries are compared, so the padding is checked along with the reversed part.
        EXPECT_EQ(std::vector<int>(s, s + 4), c.starts) << c.rank;
        EXPECT_EQ(std::vector<int>(t, t + 4), c.steps) << c.rank;
    }
}

TEST(CudaSoftmax, GroupsAndScratch) {
    // The inner value is the product of the extents inside the axis, and the span is the number of
    // values normalised together. Along Z that is 5 * 4 = 20 and 3. Flattening joins the axis with
    // those inside it, so Z gives inner 1 and span 5 * 4 * 3 = 60.
    const uint4 s = make_uint4(5, 4, 3, 2);
    struct Case {
        DnnAxis axis;
        bool flatten;
        unsigned inner, span;
    };
    const Case cases[] = {
        {DNN_AXIS_X, false, 1, 5},   {DNN_AXIS_Y, false, 5, 4},   {DNN_AXIS_Z, false, 20, 3},
        {DNN_AXIS_W, false, 60, 2},  {DNN_AXIS_Z, true, 1, 60},   {DNN_AXIS_W, true, 1, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.axis << " flatten " << c.flatten);
        // The element size may change the scratch size only. Along X there are 120 / 5 = 24
        // groups, which need 192 bytes at 4 bytes a value and 96 at 2.
        for (size_t bytes : {size_t(4), size_t(2)}) {
            const SoftmaxGroups g = softmaxGroups(c.axis, s, 120, c.flatten, bytes);
            EXPECT_EQ(g.inner, c.inner);
            EXPECT_EQ(g.axisSpan, c.span);
            // Two values per group: 8 bytes a group in float, 4 in half.
            EXPECT_EQ(g.scratchBytes, (120 / c.span) * 2 * bytes);
        }
    }
    EXPECT_THROW(softmaxGroups(DNN_AXIS_NONE, s, 120, false, 4), TovraDnnError);
    EXPECT_THROW(softmaxGroups(DnnAxis(16), s, 120, false, 4), TovraDnnError);
    // With H at 0 the span along Y would be 0, and the group count would divide by it.
    EXPECT_THROW(softmaxGroups(DNN_AXIS_Y, make_uint4(5, 0, 3, 2), 0, false, 4), TovraDnnError);
    // An empty inner block: no group, no division.
    EXPECT_EQ(softmaxGroups(DNN_AXIS_Z, make_uint4(0, 4, 3, 2), 0, true, 4).scratchBytes, 0u);
}

TEST(CudaSoftmax, RefusedModesAndAxes) {
    const _DnnShape shape{5, 4, 3, 2, 120, 4}, emptyAxis{5, 0, 3, 2, 0, 4};
    EXPECT_TRUE(canExecuteSoftmaxShape(shape, DNN_SOFTMAX, DNN_AXIS_Z));
    EXPECT_FALSE(canExecuteSoftmaxShape(shape, DNN_LOG_SOFTMAX, DNN_AXIS_Z));
    EXPECT_FALSE(canExecuteSoftmaxShape(shape, DNN_SOFTMAX, DNN_AXIS_NONE));
    EXPECT_FALSE(canExecuteSoftmaxShape(shape, DNN_SOFTMAX, DnnAxis(3)));
    EXPECT_FALSE(canExecuteSoftmaxShape(emptyAxis, DNN_SOFTMAX, DNN_AXIS_Y));
    // Only the extent of the chosen axis has to be non-zero: W is 5 here, so X is accepted
    // although the tensor holds no elements.
    EXPECT_TRUE(canExecuteSoftmaxShape(emptyAxis, DNN_SOFTMAX, DNN_AXIS_X));
}

// The launch decisions the handle's span leads to, with warp 32.
TEST(CudaSoftmax, PathAndBlockOfEachSpan) {
    struct Case {
        int span;
        bool small;
        int block;
    };
    // Spans below the warp size take the small path with a fixed block of 512, and 32 itself is
    // already past that limit. On the other path the block grows with the span, 100 giving 128,
    // and stops at 512 for 600 and 1000.
    const Case cases[] = {{31, true, 512}, {32, false, 32}, {100, false, 128}, {600, false, 512}, {1000, false, 512}};
    for (const Case& c : cases) {
        // Six groups of the given span with an inner extent of 1, hence the 6 rows expected below
        // whatever the path.
        const SoftmaxShape shape = softmaxShape(c.span * 6, 1, c.span, 32);
        EXPECT_EQ(shape.status, cudaSuccess);
        EXPECT_EQ(shape.smallAxis, c.small) << c.span;
        EXPECT_EQ(shape.prepareBlock, c.block) << c.span;
        EXPECT_EQ(shape.rows, 6);
    }
}

TEST(CudaDepthSpace, ModeZeroIsCrd) {
    EXPECT_TRUE(isCrdOrder(DNN_SUB_PIXEL_CRD));
    EXPECT_FALSE(isCrdOrder(DNN_SUB_PIXEL_DCR));
    // A value cast in from outside the two modes above counts as not CRD and raises no error.
    EXPECT_FALSE(isCrdOrder(DnnSubPixelConvolutionMode(7)));
}

TEST(CudaWhere, BroadcastStrides) {
    struct Case {
        const char* name;
        uint4 extents;
        std::vector<unsigned> strides;
    };
    // An axis of extent 1 gets stride 0, so its single entry is read again for each output
    // position. Other axes get the product of the extents before them. In the last case N has
    // stride 5 * 1 * 1 = 5, because H and C add nothing to the row of 5.
    const Case cases[] = {
        {"scalar", make_uint4(1, 1, 1, 1), {0, 0, 0, 0}},
        {"per channel", make_uint4(1, 1, 3, 1), {0, 0, 1, 0}},
        {"full", make_uint4(5, 4, 3, 2), {1, 5, 20, 60}},
        {"row", make_uint4(5, 1, 1, 2), {1, 0, 0, 5}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(whereStrides(c.extents)), c.strides) << c.name;
}

}  // namespace
