// Cast, expand and concat on the host: the cast codes, the concat working
// format, geometry and the two refusals of its run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dnn/cuda/CudaModuleCast.h"
#include "dnn/cuda/CudaEltwiseFunctions.h"
#include "dnn/cuda/CudaModuleConcat.h"
#include "dnn/cuda/CudaModuleEltwise.h"
#include "dnn/cuda/CudaModuleGather.h"
#include "dnn/cuda/CudaModuleGatherElements.h"
#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using tovra::Util::Exceptions::TovraDnnError;

namespace {

using tovra_test::hostMemory;

// The sweep collects the accepted codes into one list, so a failure shows the complete set at
// once. Codes 0, 1, 8, 10, 11 and 14 to 20 have to be refused.
TEST(CudaCastCapability, OnlyCodesWithAKernel) {
    std::vector<unsigned> accepted;
    for (unsigned code = 0; code <= 20; ++code)
        if (hasCastKernel(code)) accepted.push_back(code);
    EXPECT_EQ(accepted, (std::vector<unsigned>{2, 3, 4, 5, 6, 7, 9, 12, 13}));
}

TEST(CudaConcatPreparation, WorkingFormatAndGeometry) {
    const auto nhwc = CUDNN_TENSOR_NHWC, nchw = CUDNN_TENSOR_NCHW;
    // innerSize is the product of the destination extents stored inside the concat axis, and chunk
    // is innerSize times the destination's extent on that axis. NCHW along C gives 4 x 5 = 20 and
    // 20 x 8 = 160; NHWC along C has nothing inside, hence 1 and 8. The H case shows that the
    // destination's extents count: 8 x 5 = 40, where the inputs' C of 4 would give 20. In the
    // mixed case a single NCHW input outweighs two NHWC ones.
    struct Case {
        std::vector<cudnnTensorFormat_t> inputs;
        DnnAxis axis;
        cudnnTensorFormat_t format;
        unsigned innerSize, chunk;
    };
    // Destination (N 2, C 8, H 4, W 5).
    for (const Case& c : {Case{{nhwc, nhwc}, DNN_AXIS_Z, nhwc, 1, 8}, Case{{nhwc, nchw, nhwc}, DNN_AXIS_Z, nchw, 20, 160},
                          Case{{nchw, nchw}, DNN_AXIS_Z, nchw, 20, 160}, Case{{nhwc}, DNN_AXIS_Y, nhwc, 40, 160},
                          Case{{nchw}, DNN_AXIS_X, nchw, 1, 5}, Case{{nhwc, nhwc}, DNN_AXIS_W, nhwc, 160, 320}}) {
        SCOPED_TRACE(testing::Message() << c.inputs.size() << " inputs, axis " << c.axis);
        // Except in the mixed case, the destination starts in the format it must not end in, so
        // the format check below fails if the preparation leaves it alone.
        const auto destination = hostMemory(2, 8, 4, 5, c.inputs.front() == nhwc ? nchw : nhwc);
        // Owns the inputs: sources holds plain pointers, which must stay valid through
        // prepareConcat.
        std::vector<std::shared_ptr<CudaMemory<float>>> held;
        std::vector<const CudaMemory<float>*> sources;
        for (const cudnnTensorFormat_t format : c.inputs) {
            held.push_back(hostMemory(2, 4, 4, 5, format));
            sources.push_back(held.back().get());
        }
        ConcatHandle handle;
        prepareConcat<float>(handle, *destination, sources, c.axis);
        EXPECT_EQ(handle.format, c.format);
        EXPECT_EQ(destination->getFormat(), c.format);
        EXPECT_EQ(handle.innerSize, c.innerSize);
        EXPECT_EQ(handle.destinationChunk, c.chunk);
    }
}

TEST(CudaConcatRun, InputsMustFitTheirSlot) {
    const auto destination = hostMemory(1, 8, 4, 5);
    // A null message means that the input must be accepted.
    struct Case {
        std::shared_ptr<CudaMemory<float>> input;
        unsigned offset;
        const char* message;
    };
    // The destination has 8 channels. 5 channels at offset 3 end exactly at 8 and fit; 6 at offset
    // 3 end at 9 and are out of range. The shape refusals differ from the destination in H, W or
    // N, the axes that are not concatenated. The last case breaks both rules, and its message
    // shows which test comes first.
    for (const Case& c : {Case{hostMemory(1, 3, 4, 5), 0, nullptr}, Case{hostMemory(1, 5, 4, 5), 3, nullptr},
                          Case{hostMemory(1, 6, 4, 5), 3, "Cuda error. Concat out of range."},
                          Case{hostMemory(1, 9, 4, 5), 0, "Cuda error. Concat out of range."},
                          Case{hostMemory(1, 3, 2, 5), 0, "Cuda error. Concat invalid input shape."},
                          Case{hostMemory(1, 3, 4, 6), 0, "Cuda error. Concat invalid input shape."},
                          Case{hostMemory(2, 3, 4, 5), 0, "Cuda error. Concat invalid input shape."},
                          // The range is checked before the shape.
                          Case{hostMemory(1, 6, 2, 5), 3, "Cuda error. Concat out of range."}}) {
        const uint4 s = c.input->getNCHWShape();
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.z << "x" << s.y << "x" << s.x << " at " << c.offset);
        try {
            checkConcatInput(*c.input, *destination, DNN_AXIS_Z, c.offset);
            // Reached only when nothing was thrown, so it fails for a case that expects a refusal.
            EXPECT_EQ(c.message, nullptr);
        } catch (const TovraDnnError& e) {
            // Stops before the string comparison when an input that should fit was refused, and
            // prints the unexpected message.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
            // Both refusals carry the same code, so only the text tells them apart.
            EXPECT_EQ(e.errorCode(), -14);
        }
    }
}

}  // namespace

namespace {

// uint3 has no comparison of its own; as a vector it can be compared and printed by gtest.
std::vector<unsigned> values(const uint3& v) { return {v.x, v.y, v.z}; }

TEST(CudaGatherGeometry, BlocksRowsAndStrides) {
    struct Case {
        DnnAxis axis;
        unsigned indices;
        // Each triple runs from the inside out: elements within a row, position along the axis,
        // outer blocks. For H with 7 indices the data strides are 1, 5 and 5 x 4 = 20. In the
        // destination 7 replaces the 4, so a block is 5 x 7 = 35, and 3 x 2 = 6 blocks remain
        // outside. The last case uses an axis value of 3, which gathers along W: rows of one
        // element and 4 x 3 x 2 = 24 blocks.
        std::vector<unsigned> dataStrides, destinationStrides, destinationExtents;
        unsigned axisSize;
    };
    // Data W5 H4 C3 N2 (120 elements).
    for (const Case& c : {Case{DNN_AXIS_Y, 7, {1, 5, 20}, {1, 5, 35}, {5, 7, 6}, 4},
                          Case{DNN_AXIS_W, 1, {1, 60, 120}, {1, 60, 60}, {60, 1, 1}, 2},
                          Case{DNN_AXIS_Z, 2, {1, 20, 60}, {1, 20, 40}, {20, 2, 2}, 3},
                          Case{DnnAxis(3), 2, {1, 1, 5}, {1, 1, 2}, {1, 2, 24}, 5}}) {
        SCOPED_TRACE(c.axis);
        const GatherGeometry g = gatherGeometry(make_uint4(5, 4, 3, 2), 120, c.indices, c.axis);
        EXPECT_EQ(values(g.dataStrides), c.dataStrides);
        EXPECT_EQ(values(g.destinationStrides), c.destinationStrides);
        EXPECT_EQ(values(g.destinationExtents), c.destinationExtents);
        EXPECT_EQ(g.axisSize, c.axisSize);
    }
    // The general launcher's count: output rows, 210 / 5.
    const GatherGeometry g = gatherGeometry(make_uint4(5, 4, 3, 2), 120, 7, DNN_AXIS_Y);
    // 210 is the whole output, 5 x 7 x 6, so the quotient is 7 index positions times 6 blocks.
    EXPECT_EQ(210 / g.destinationExtents.x, 42u);
}

TEST(CudaGatherCapability, EmptyExtentsRefused) {
    const _DnnMemorySpec data{false, _DnnShape{5, 4, 3, 2, 120, 4}}, indices{false, _DnnShape{7, 1, 1, 1, 7, 1}};
    EXPECT_TRUE(canGather(data, indices));
    // Zeroes one extent at a time through a member pointer. The element count stays at 120, so the
    // refusal has to come from the extent itself.
    for (unsigned _DnnShape::*extent : {&_DnnShape::x, &_DnnShape::y, &_DnnShape::z, &_DnnShape::w}) {
        _DnnMemorySpec empty = data;
        empty.shape.*extent = 0;
        EXPECT_FALSE(canGather(empty, indices));
    }
    EXPECT_FALSE(canGather(data, _DnnMemorySpec{false, _DnnShape{0, 1, 1, 1, 0, 1}}));
}

}  // namespace

namespace {

// Reads all four slots whatever the rank, so the values of unused slots are checked as well.
std::vector<unsigned> entries(const DimensionTable& t) { return {t[0], t[1], t[2], t[3]}; }

TEST(CudaGatherElementsGeometry, TablesOverTheRank) {
    // Rank 3 data (C 2, H 3, W 4) into (C 2, H 5, W 4) along H.
    GatherElementsGeometry g = gatherElementsGeometry(make_uint4(4, 3, 2, 1), make_uint4(4, 5, 2, 1), 3, DNN_AXIS_Y);
    // Tables start with the outermost dimension of the rank. C steps by 3 x 4 = 12 and W by 1; the
    // slot of the gather axis is 0 because its offset comes from the index times axisStride. The
    // fourth slot is unused at rank 3.
    EXPECT_EQ(entries(g.dataStrides), (std::vector<unsigned>{12, 0, 1, 0}));
    EXPECT_EQ(g.axisExtent, 3u);
    EXPECT_EQ(g.axisStride, 4u);
    // The destination keeps its own H of 5, so its C stride is 5 x 4 = 20 instead of 12. An unused
    // slot has extent 1 and stride 0, which adds neither iterations nor offset.
    EXPECT_EQ(entries(g.destinationExtents), (std::vector<unsigned>{2, 5, 4, 1}));
    EXPECT_EQ(entries(g.destinationStrides), (std::vector<unsigned>{20, 4, 1, 0}));
    // Rank 4 along N: the axis stride is C x H x W.
    g = gatherElementsGeometry(make_uint4(5, 4, 3, 2), make_uint4(5, 4, 3, 1), 4, DNN_AXIS_W);
    EXPECT_EQ(g.axisStride, 60u);
    EXPECT_EQ(g.axisExtent, 2u);
    EXPECT_EQ(entries(g.dataStrides), (std::vector<unsigned>{0, 20, 5, 1}));
    // Any other axis value is W.
    g = gatherElementsGeometry(make_uint4(5, 4, 1, 1), make_uint4(5, 4, 1, 1), 2, DnnAxis(3));
    EXPECT_EQ(g.axisStride, 1u);
    EXPECT_EQ(entries(g.dataStrides), (std::vector<unsigned>{5, 0, 0, 0}));
}

TEST(CudaGatherNDGeometry, BatchesSlicesAndTuples) {
    // Data (N 2, C 3, H 4, W 5), b = 1, K = 2, destination of 60.
    GatherNDGeometry g = gatherNDGeometry(make_uint4(5, 4, 3, 2), 4, 2, 60, DNN_AXIS_Z);
    // The axis marks the first dimension after the batch dimensions, so C leaves N as the only
    // one. Each batch has 3 x 4 x 5 = 60 elements; a tuple of 2 fixes C and H and leaves a slice
    // of W, 5 elements.
    EXPECT_EQ(g.batches, 2u);
    EXPECT_EQ(g.batchSize, 60u);
    EXPECT_EQ(g.sliceSize, 5u);
    // 60 destination elements over 2 batches and slices of 5 give 6 tuples per batch, or 12 slices
    // in all.
    EXPECT_EQ(g.tuplesPerBatch, 6u);
    EXPECT_EQ(60 / g.sliceSize, 12u);
    EXPECT_EQ(g.extents[0], 3u);
    EXPECT_EQ(g.extents[1], 4u);
    // Strides are in elements within a batch: one step in C skips 4 x 5, one step in H skips 5.
    EXPECT_EQ(g.strides[0], 20u);
    EXPECT_EQ(g.strides[1], 5u);
    // b = 0: one batch of the whole data; K = r picks single elements.
    g = gatherNDGeometry(make_uint4(5, 4, 3, 2), 4, 4, 7, DNN_AXIS_W);
    EXPECT_EQ(g.batches, 1u);
    EXPECT_EQ(g.batchSize, 120u);
    EXPECT_EQ(g.sliceSize, 1u);
    EXPECT_EQ(g.tuplesPerBatch, 7u);
}

TEST(CudaGatherTablesCapability, RankAxisAndTupleLength) {
    // The parameter w lands in the x extent, the innermost one, where canGatherND finds the tuple
    // length K of the indices.
    auto spec = [](unsigned rank, unsigned w = 2) { return _DnnMemorySpec{false, _DnnShape{w, 3, 4, 5, 0, rank}}; };
    struct Case {
        unsigned destinationRank, dataRank;
        DnnAxis axis;
        bool accepted;
    };
    // The axis must lie within the rank: N needs rank 4 and C needs rank 3. Ranks 0 and 5 are
    // refused even for W, and so are ranks that differ.
    for (const Case& c : {Case{4, 4, DNN_AXIS_W, true}, Case{3, 3, DNN_AXIS_W, false}, Case{3, 3, DNN_AXIS_Z, true},
                          Case{2, 2, DNN_AXIS_Z, false}, Case{1, 1, DNN_AXIS_X, true}, Case{5, 5, DNN_AXIS_X, false},
                          Case{0, 0, DNN_AXIS_X, false}, Case{4, 5, DNN_AXIS_Y, false}}) {
        SCOPED_TRACE(testing::Message() << "rank " << c.destinationRank << ", axis " << c.axis);
        EXPECT_EQ(canGatherElements(spec(c.destinationRank), spec(c.dataRank), c.axis), c.accepted);
    }
    // Data rank 4: b + K must not pass 4.
    EXPECT_TRUE(canGatherND(spec(4), spec(3, 2), DNN_AXIS_Y));   // b 2, K 2
    EXPECT_FALSE(canGatherND(spec(4), spec(3, 3), DNN_AXIS_Y));  // b 2, K 3
    // b + K may reach the rank exactly.
    EXPECT_TRUE(canGatherND(spec(4), spec(2, 4), DNN_AXIS_W));   // b 0, K 4
    EXPECT_FALSE(canGatherND(spec(3), spec(2, 1), DNN_AXIS_W));  // N outside rank 3
    EXPECT_FALSE(canGatherND(spec(5), spec(2, 1), DNN_AXIS_X));
    // A preparation the capability tests would refuse throws instead of
    // indexing past the tables.
    EXPECT_ANY_THROW(gatherElementsGeometry(make_uint4(5, 4, 1, 1), make_uint4(5, 4, 1, 1), 2, DNN_AXIS_Z));
    // b 2 and K 3 need five dimensions where the data has four. The call above asks for C at rank
    // 2.
    EXPECT_ANY_THROW(gatherNDGeometry(make_uint4(5, 4, 3, 2), 4, 3, 60, DNN_AXIS_Y));
}

}  // namespace

namespace {

TEST(CudaEltwisePreparation, WorkingFormatFollowsTheMajority) {
    const auto nhwc = CUDNN_TENSOR_NHWC, nchw = CUDNN_TENSOR_NCHW;
    // Formats are weighed by elements, not by the largest input: NHWC has 100 + 50 = 150 against
    // 120.
    EXPECT_EQ(eltwiseFormat({{nhwc, 100}, {nhwc, 50}, {nchw, 120}}), nhwc);
    // An even split, 60 + 60 against 120, goes to NCHW.
    EXPECT_EQ(eltwiseFormat({{nhwc, 60}, {nhwc, 60}, {nchw, 120}}), nchw);
    EXPECT_EQ(eltwiseFormat({{nhwc, 1}, {nhwc, 1}}), nhwc);
    EXPECT_EQ(eltwiseFormat({{nchw, 5}}), nchw);
}

TEST(CudaEltwiseRun, FoldOrderStridesAndVariant) {
    using Steps = std::vector<std::pair<int, int>>;
    // A single input leaves nothing to combine.
    EXPECT_EQ(eltwiseFoldSteps(1), Steps{});
    EXPECT_EQ(eltwiseFoldSteps(2), (Steps{{0, 1}}));
    // (p / q) / r: the second step reads the running result.
    EXPECT_EQ(eltwiseFoldSteps(3), (Steps{{0, 1}, {kRunningResult, 2}}));

    // An extent of 1 gets stride 0, so the same element is read again along that axis. C has
    // stride 1 here because the axes inside it hold one element.
    const uint4 channel = broadcastStrides(make_uint4(1, 1, 3, 1));
    EXPECT_EQ((std::vector<unsigned>{channel.x, channel.y, channel.z, channel.w}), (std::vector<unsigned>{0, 0, 1, 0}));
    const uint4 scalar = broadcastStrides(make_uint4(1, 1, 1, 1));
    EXPECT_EQ((std::vector<unsigned>{scalar.x, scalar.y, scalar.z, scalar.w}), (std::vector<unsigned>{0, 0, 0, 0}));

    // Destination (4, 3, 2, 5) in stored order: extents (4, 3, 2), n 120.
    const auto destination = std::make_shared<CudaMemory<float>>();
    destination->setNCHWShape(5, 2, 3, 4, 4);
    const uint4 d = destination->getRawShape();
    EXPECT_EQ((std::vector<unsigned>{d.x, d.y, d.z}), (std::vector<unsigned>{4, 3, 2}));
    EXPECT_EQ(destination->getLength(), 120u);

    // Two per-channel inputs, then a full one: the first step broadcasts.
    const uint3 dims = make_uint3(4, 3, 2);
    const uint4 perChannel = broadcastStrides(make_uint4(1, 1, 2, 1));
    // The two inputs have equal shapes, so comparing them with each other would not reveal the
    // broadcast; it shows only against the destination's extents.
    EXPECT_EQ(eltwiseVariant(120, dims, perChannel, perChannel), EltwiseVariant::BroadCast);
    EXPECT_EQ(eltwiseVariant(120, dims, broadcastStrides(d), broadcastStrides(d)), EltwiseVariant::Elementwise);
}

}  // namespace
