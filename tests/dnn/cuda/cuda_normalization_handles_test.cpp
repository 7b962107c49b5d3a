// The instance, layer and L1 / L2 / mean-variance normalisation handles on
// the host: capability rules, descriptors read back, sizes and the group
// layout of every axis set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dnn/cuda/CudaModuleInstanceNormalization.h"
#include "dnn/cuda/CudaModuleLayerNormalization.h"
#include "dnn/cuda/CudaModuleNormalize.h"
#include "layer_fixture.h"
#include "util/exceptions.h"

using namespace tovra::dnn;
using namespace tovra::dnn::cuda;
using namespace tovra_test;
using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

TEST(CudaInstanceNormalization, RanksThreeAndFourOnly) {
    // The loop covers both neighbours of the accepted ranks, and rank 0.
    for (unsigned rank = 0; rank <= 5; ++rank)
        EXPECT_EQ(canExecuteInstanceNormalizationRank(rank), rank == 3 || rank == 4) << rank;
    // The extents are ordinary; only the rank word of 5 makes these memories unacceptable. It is
    // the destination's rank that the message quotes.
    auto dst = hostMemory<float>(1, 2, 3, 4, CUDNN_TENSOR_NCHW, 5);
    auto src = hostMemory<float>(1, 2, 3, 4, CUDNN_TENSOR_NCHW, 5);
    auto channels = hostMemory<float>(1, 1, 1, 2, CUDNN_TENSOR_NCHW, 1);
    try {
        prepareInstanceNormalization<float>(CUDNN_DATA_FLOAT, *dst, *src, *channels, *channels, 1e-5f, 0);
        ADD_FAILURE() << "accepted";
    } catch (const TovraUnsupportDnnLayer& e) {
        EXPECT_EQ(e.errorCode(), -13);
        EXPECT_STREQ(e.what(),
                     "Dimension of destination tensors should be 3 or 4 but 5 is input. DNN Layer:Instancenormalization");
    }
    // The split checks the rank by itself, so calling it without the preparation does not bypass
    // the rule.
    EXPECT_THROW(instanceSplit(2, make_uint4(4, 3, 2, 1), make_uint4(4, 3, 2, 1)), TovraUnsupportDnnLayer);
}

TEST(CudaInstanceNormalization, InstanceDescriptorsReadBack) {
    // want describes a single instance, hence its batch extent of 1. The split tells how many such
    // instances there are and how far apart they start.
    struct Case {
        unsigned rank;
        uint4 shape;  // (W, H, C, N)
        TensorReadBack want;
        InstanceSplit split;
    };
    // Rank 3 (A, B, L) = (3, 2, 5) is held as N 1, C 3, H 2, W 5: three
    // instances of 2 channels x 5 positions.
    const Case cases[] = {
        {3, make_uint4(5, 2, 3, 1), {CUDNN_DATA_FLOAT, 1, 2, 1, 5, 10, 5, 5, 1}, {3, 10, 10}},
        {4, make_uint4(5, 4, 3, 2), {CUDNN_DATA_FLOAT, 1, 3, 4, 5, 60, 20, 5, 1}, {2, 60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rank);
        const uint4 s = c.shape;
        // hostMemory takes N, C, H, W while uint4 holds W first, so the members are passed in
        // reverse.
        auto dst = hostMemory<float>(s.w, s.z, s.y, s.x, CUDNN_TENSOR_NCHW, c.rank);
        auto src = hostMemory<float>(s.w, s.z, s.y, s.x, CUDNN_TENSOR_NCHW, c.rank);
        // The scale has one value per channel of the described instance: 2 for rank 3, where the
        // memory's own C is 3.
        auto channels = hostMemory<float>(1, 1, 1, c.want.c, CUDNN_TENSOR_NCHW, 1);
        const auto handle =
            prepareInstanceNormalization<float>(CUDNN_DATA_FLOAT, *dst, *src, *channels, *channels, 0.0f, 0);
        // Source and destination have the same shape here and must give identical descriptors,
        // with strides in elements.
        for (cudnnTensorDescriptor_t d : {handle->sourceDescriptor, handle->destinationDescriptor}) {
            const TensorReadBack r = readTensor(d);
            EXPECT_EQ(r.type, c.want.type);
            EXPECT_EQ((std::vector<int>{r.n, r.c, r.h, r.w, r.ns, r.cs, r.hs, r.ws}),
                      (std::vector<int>{c.want.n, c.want.c, c.want.h, c.want.w, c.want.ns, c.want.cs, c.want.hs,
                                        c.want.ws}));
        }
        // Batch-norm spatial: one value per channel.
        const TensorReadBack derived = readTensor(handle->channelDescriptor);
        EXPECT_EQ((std::vector<int>{derived.n, derived.c, derived.h, derived.w}),
                  (std::vector<int>{1, c.want.c, 1, 1}));
        EXPECT_EQ(derived.type, CUDNN_DATA_FLOAT);
        const InstanceSplit split = instanceSplit(c.rank, dst->getNCHWShape(), src->getNCHWShape());
        EXPECT_EQ(split.instances, c.split.instances);
        EXPECT_EQ(split.destinationStride, c.split.destinationStride);
        EXPECT_EQ(split.sourceStride, c.split.sourceStride);
    }
}

TEST(CudaInstanceNormalization, EpsilonFloor) {
    // The floor is 2^-23, the float epsilon. Zero, negative and smaller values are raised to it;
    // larger ones are only narrowed to float, as the last line shows.
    const float floor = 1.1920928955078125e-07f;
    EXPECT_EQ(instanceNormEpsilon(0.0), floor);
    EXPECT_EQ(instanceNormEpsilon(1e-9), floor);
    EXPECT_EQ(instanceNormEpsilon(-1.0), floor);
    EXPECT_EQ(instanceNormEpsilon(1e-5), 1e-5f);
}

// The float module describes half data nowhere; the half module keeps the
// source's layout for the destination and sizes the NHWC workspace.
TEST(CudaInstanceNormalization, LayoutsAndSizes) {
    auto channels = hostMemory<__half>(1, 1, 1, 3, CUDNN_TENSOR_NCHW, 1);
    {
        auto dst = hostMemory<float>(2, 3, 4, 5);
        auto src = hostMemory<float>(2, 3, 4, 5, CUDNN_TENSOR_NHWC);
        auto scale = hostMemory<float>(1, 1, 1, 3, CUDNN_TENSOR_NCHW, 1);
        // The preparation changes its destination argument: the source's NHWC tag is copied to
        // dst, so the format has to be read after this call and not before it.
        const auto handle = prepareInstanceNormalization<float>(CUDNN_DATA_FLOAT, *dst, *src, *scale, *scale, 1e-5f, 0);
        EXPECT_EQ(handle->format, CUDNN_TENSOR_NHWC);
        EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NHWC);
        // 16 bytes for each channel of each instance: 16 * 2 * 3 = 96.
        EXPECT_EQ(handle->scratchBytes, 16u * 2 * 3);
        // Three channels of 4 bytes each. The half handle below has the same 12 bytes, since scale
        // and bias are held as float there too.
        EXPECT_EQ(handle->scaleBytes, 12u);
        EXPECT_EQ(handle->biasBytes, 12u);
        EXPECT_EQ(handle->workspaceBytes, 0u);
        // The handle keeps a double widened from the float argument. That is not the same number
        // as the double 1e-5, so the expectation has to go through float as well.
        EXPECT_EQ(handle->epsilon, double(1e-5f));
        // Instances are always described NCHW.
        EXPECT_EQ(readTensor(handle->sourceDescriptor).ws, 1);
    }
    auto dst = hostMemory<__half>(2, 3, 4, 5);
    auto src = hostMemory<__half>(2, 3, 4, 5, CUDNN_TENSOR_NHWC);
    const auto handle = prepareInstanceNormalization<__half>(CUDNN_DATA_HALF, *dst, *src, *channels, *channels,
                                                             1e-5f, 32);
    EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NHWC);
    EXPECT_EQ(readTensor(handle->sourceDescriptor).type, CUDNN_DATA_HALF);
    // The data descriptor is half while the per-channel one stays float, so the two types must not
    // be derived from each other.
    EXPECT_EQ(readTensor(handle->channelDescriptor).type, CUDNN_DATA_FLOAT);
    EXPECT_EQ(handle->scaleBytes, 12u);
    // The extents are given innermost first for NHWC: C = 3, W = 5, H = 4, N = 2. The workspace is
    // 8 * P bytes for each of the 2 * 3 instance channels, with P taken from the same helper
    // instead of a fixed number.
    const InstanceNormShape shape = instanceNormShape(make_uint4(3, 5, 4, 2), 4, 32);
    EXPECT_EQ(handle->workspaceBytes, 8u * shape.P * 2 * 3);
    // If P were 0 the equality above would hold for an empty workspace, so a size above 0 is
    // required separately.
    EXPECT_GT(handle->workspaceBytes, 0u);
}

TEST(CudaInstanceNormalization, AllocationWithoutDeviceThrows) {
    TOVRA_REQUIRE_CUDA_LIBRARIES();
    std::string reason;
    // The failure can only be provoked where no device exists, so a machine with one skips the
    // test.
    if (cudaDevicePresent(reason)) GTEST_SKIP() << "a device is present";
    InstanceNormalizationHandle handle;
    // A size above 0 gives the allocation something to request. After the exception scaleValues
    // must still be null, so that no pointer is left that looks allocated.
    handle.scratchBytes = 16;
    EXPECT_THROW(allocateInstanceNormalization(handle), TovraDnnError);
    EXPECT_EQ(handle.scaleValues, nullptr);
}

TEST(CudaLayerNormalization, RowsOfEachAxis) {
    const uint4 s = make_uint4(5, 4, 3, 2);
    struct Case {
        DnnAxis axis;
        unsigned count, length;
    };
    // A row spans the named axis and those inside it, and the count is the product of the rest: Y
    // gives 5 * 4 = 20 elements in 3 * 2 = 6 rows. No axis or two axes give 0 and 0 instead of an
    // exception.
    const Case cases[] = {{DNN_AXIS_X, 24, 5}, {DNN_AXIS_Y, 6, 20}, {DNN_AXIS_Z, 2, 60},
                          {DNN_AXIS_W, 1, 120}, {DNN_AXIS_NONE, 0, 0}, {DnnAxis(3), 0, 0}};
    for (const Case& c : cases) {
        const LayerRows rows = layerNormRows(c.axis, s);
        EXPECT_EQ(rows.count, c.count) << c.axis;
        EXPECT_EQ(rows.length, c.length) << c.axis;
    }
}

TEST(CudaLayerNormalization, RefusedAxesAndRowLengths) {
    const _DnnShape source{5, 4, 3, 2, 120, 4};
    // The first word marks an input as absent; its shape is then left at zeros.
    const _DnnMemorySpec absent{true, {}};
    const auto spec = [](unsigned x, unsigned y = 1, unsigned z = 1) {
        return _DnnMemorySpec{false, _DnnShape{x, y, z, 1, x * y * z, 3}};
    };
    struct Case {
        const char* name;
        DnnAxis axis;
        _DnnMemorySpec scale, bias;
        bool accepted;
    };
    // Scale and bias must hold exactly one row's element count; extents are not compared, which is
    // why 5 x 4 x 6 = 120 serves the whole tensor of 5 x 4 x 3 x 2. For Y a row has 20 elements,
    // so 5 are refused and not broadcast. The bias may be absent, the scale may not.
    const Case cases[] = {
        {"row of W", DNN_AXIS_X, spec(5), spec(5), true},
        {"row of C, H, W without bias", DNN_AXIS_Z, spec(5, 4, 3), absent, true},
        {"whole tensor", DNN_AXIS_W, spec(5, 4, 6), absent, true},
        {"axis beyond the last four", DNN_AXIS_NONE, spec(5), spec(5), false},
        {"two axes", DnnAxis(3), spec(5), spec(5), false},
        {"broadcast scale", DNN_AXIS_Y, spec(5), absent, false},
        {"short bias", DNN_AXIS_Y, spec(5, 4), spec(5), false},
        {"no scale", DNN_AXIS_X, absent, absent, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(canExecuteLayerNormalizationShapes(source, c.scale, c.bias, c.axis), c.accepted) << c.name;
}

// Every axis set against a direct walk of the coordinates: the block's
// groups hold exactly the elements that agree off the set.
TEST(CudaNormalization, BlockGroupsEveryAxisSet) {
    // Four different extents, so a swapped axis or stride changes the groups and cannot go
    // unnoticed.
    const unsigned W = 5, H = 4, C = 3, N = 2;
    const uint4 shape = make_uint4(W, H, C, N);
    for (unsigned axes = 0; axes < 16; ++axes) {
        SCOPED_TRACE(axes);
        unsigned groups = 0, size = 0;
        // The bits of 0x30 lie above the four axes and must have no influence: the direct walk
        // below uses axes without them and still has to agree.
        const NormalizeDescriptor d = normalizeBlock(2, shape, axes | 0x30, groups, size);
        EXPECT_EQ(d.word[0], 2u);
        std::set<std::vector<unsigned>> fromBlock, direct;
        for (unsigned r = 0; r < groups; ++r) {
            std::vector<unsigned> members;
            const unsigned base = normalizeRowBase(r, d.word);
            for (unsigned t = 0; t < size; ++t) members.push_back(normalizeOffset(base, t, d.word));
            // Neither the order of the groups nor that of their members is part of the contract,
            // so members are sorted and groups compared as sets.
            std::sort(members.begin(), members.end());
            fromBlock.insert(members);
        }
        // The key holds an element's coordinates with those inside the axis set replaced by 0, so
        // elements of one group share a key. For axes 2 (height), element 27 is w 2, h 1, c 1, n 0
        // and gets the key {2, 0, 1, 0}.
        std::map<std::vector<unsigned>, std::vector<unsigned>> byKept;
        const unsigned extents[4] = {W, H, C, N};
        for (unsigned i = 0; i < W * H * C * N; ++i) {
            unsigned rest = i;
            std::vector<unsigned> key;
            for (unsigned k = 0; k < 4; ++k) {
                key.push_back((axes >> k) & 1u ? 0u : rest % extents[k]);
                rest /= extents[k];
            }
            byKept[key].push_back(i);
        }
        for (const auto& entry : byKept) direct.insert(entry.second);
        // The set would merge groups that occur twice, so the count is compared as well. Axis set
        // 0 gives 120 groups of one element, set 15 one group of 120.
        EXPECT_EQ(groups, byKept.size());
        EXPECT_EQ(fromBlock, direct);
    }
}

TEST(CudaNormalization, BlockOfHeight) {
    unsigned groups = 0, size = 0;
    const NormalizeDescriptor d = normalizeBlock(1, make_uint4(5, 4, 3, 2), DNN_AXIS_Y, groups, size);
    // Along the height a group has 4 elements that lie 5 apart. Of the kept axes, W has extent 5
    // and stride 1, while C and N are adjacent and fold into one extent of 3 * 2 = 6 with stride
    // 20. That leaves 5 * 6 = 30 groups.
    EXPECT_EQ((std::vector<unsigned>(d.word, d.word + 9)), (std::vector<unsigned>{1, 4, 1, 5, 0, 5, 6, 1, 20}));
    EXPECT_EQ(groups, 30u);
    EXPECT_EQ(size, 4u);
}

TEST(CudaNormalization, PreparationTagsNchwForEveryMode) {
    // The preparation does not check the mode: 7 is passed on to word 0 just like 0, 1 and 2, and
    // the grouping does not depend on it.
    for (unsigned mode : {0u, 1u, 2u, 7u}) {
        auto dst = hostMemory<__half>(2, 3, 4, 5, CUDNN_TENSOR_NHWC);
        const auto handle = prepareNormalization<__half>(*dst, DNN_AXIS_X | DNN_AXIS_Y, DnnNormalizeMode(mode));
        // The block's offsets count in NCHW order, so a destination that arrives as NHWC has to be
        // tagged again. With X and Y in the set, a group is one 5 x 4 plane and there are 2 * 3 of
        // them.
        EXPECT_EQ(dst->getFormat(), CUDNN_TENSOR_NCHW);
        EXPECT_EQ(handle->block.word[0], mode);
        EXPECT_EQ(handle->groups, 6u);
        EXPECT_EQ(handle->groupSize, 20u);
    }
}

}  // namespace
