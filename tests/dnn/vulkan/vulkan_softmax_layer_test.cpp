// Softmax: the split, the launch sizes and the chunk plan as pure rows with
// real devices' values; on the software device every axis and form, chunks
// under a small storage range, in place, rebuilds after the scratch memory
// was replaced, and the refusals, against a double-precision softmax of the
// stored source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanModuleSoftmax.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraUnsupportDnnLayer;

const char* const TOO_LARGE =
    "not supported when target_size * inner_size is larger than maxStorageBufferRange / sizeof(T).";

TEST(VulkanSoftmaxPlan, SplitOfEachAxis) {
    const struct {
        uint32_t axis;
        bool flatten;
        SoftmaxSplit expected;
    } rows[] = {
        {1, false, {5, 1, 24}}, {1, true, {5, 1, 24}},  {2, false, {4, 5, 6}}, {2, true, {20, 1, 6}},
        {4, false, {3, 20, 2}}, {4, true, {60, 1, 2}}, {8, false, {2, 60, 1}}, {8, true, {120, 1, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.axis) + (r.flatten ? " flattened" : ""));
        SoftmaxSplit s{};
        ASSERT_TRUE(softmax_split(5, 4, 3, 2, r.axis, r.flatten, s));
        EXPECT_EQ(s.target, r.expected.target);
        EXPECT_EQ(s.inner, r.expected.inner);
        EXPECT_EQ(s.outer, r.expected.outer);
    }
    SoftmaxSplit s{};
    for (uint32_t axis : {0u, 3u, 16u})
        EXPECT_FALSE(softmax_split(5, 4, 3, 2, axis, false, s)) << axis;
}

TEST(VulkanSoftmaxPlan, LaunchPerDevice) {
    const SoftmaxDevice desktop{0x10DE, 1024, 65535, 0x7FFFFFFF, 64, 32, 0x7F};
    SoftmaxDevice shared = desktop, arm = desktop, intel = desktop, qualcomm = desktop, few = desktop;
    shared.subgroupOperations = 0;
    arm.vendorID = 0x13B5;
    intel.vendorID = 0x8086;
    qualcomm.vendorID = 0x5143;
    few.maxGroupCount = 4;
    const struct {
        const char* name;
        SoftmaxDevice device;
        SoftmaxSplit split;
        uint32_t slices;
        SoftmaxLaunch expected;
    } rows[] = {
        {"one_subgroup", desktop, {16, 1, 10}, 10, {16, 10, 160, 1}},
        {"32_subgroups_wide", desktop, {1024, 1, 3}, 3, {32, 3, 1024, 3}},
        {"one_more_spans_subgroups", desktop, {1025, 1, 3}, 3, {65, 3, 1024, 4}},
        {"shared_short_row", shared, {16, 1, 10}, 10, {1, 10, 160, 1}},
        {"shared_long_row", shared, {1000, 4, 2}, 2, {63, 8, 1024, 8}},
        {"arm_capped", arm, {4000, 1, 2}, 2, {64, 2, 64, 125}},
        {"intel_no_subgroup", intel, {100, 1, 2}, 2, {7, 2, 200, 1}},
        {"qualcomm_no_subgroup", qualcomm, {100, 1, 2}, 2, {7, 2, 200, 1}},
        {"target_1", desktop, {1, 1, 50}, 50, {1, 50, 50, 1}},
        {"group_count_capped", few, {100, 3, 20}, 20, {32, 4, 1024, 4}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const SoftmaxLaunch l = softmax_launch(r.device, r.split, r.slices);
        EXPECT_EQ(l.prepareGroupSize, r.expected.prepareGroupSize);
        EXPECT_EQ(l.prepareGroups, r.expected.prepareGroups);
        EXPECT_EQ(l.bodyGroupSize, r.expected.bodyGroupSize);
        EXPECT_EQ(l.bodyGroups, r.expected.bodyGroups);
    }
    EXPECT_EQ(arm.groupLimit(), 64u);
    EXPECT_EQ(qualcomm.storageRange(), 0x10000000u);
    EXPECT_FALSE(shared.useSubgroup());
}

// Chunks tile the tensor, start at aligned offsets and keep within a binding.
void expectTiling(const SoftmaxChunkPlan& plan, const SoftmaxSplit& s, uint32_t es, uint64_t range,
                  uint64_t alignment) {
    const uint64_t slice = uint64_t(s.target) * s.inner, total = slice * s.outer;
    uint64_t next = 0, slices = 0;
    for (const SoftmaxChunk& c : plan.chunks) {
        EXPECT_EQ(c.first, next);
        EXPECT_EQ(c.offset % alignment, 0u);
        EXPECT_EQ(c.offset + uint64_t(c.adjustment) * es, c.first * es);
        EXPECT_LE(c.range, range);
        EXPECT_GE(c.offset + c.range, (c.first + c.slices * slice) * es);
        next += c.slices * slice;
        slices += c.slices;
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(slices, s.outer);
    EXPECT_LE(plan.statisticsBytes, range);
}

// A Qualcomm device's range counts as at most 256 MiB: the same 500 MiB
// tensor takes one chunk elsewhere and several there.
TEST(VulkanSoftmaxPlan, QualcommChunksWithinTheCappedRange) {
    const SoftmaxDevice qualcomm{0x5143, 1024, 65535, 0x40000000, 64, 32, 0x7F};
    SoftmaxDevice other = qualcomm;
    other.vendorID = 0x10DE;
    const SoftmaxSplit s{1000, 1, 0x20000};
    const uint64_t elements = uint64_t(s.target) * s.outer;
    const SoftmaxChunkPlan capped = softmax_chunk_plan(s, 4, qualcomm.storageRange(), 64, elements);
    EXPECT_GE(capped.chunks.size(), 2u);
    expectTiling(capped, s, 4, 0x10000000, 64);
    const SoftmaxChunkPlan whole = softmax_chunk_plan(s, 4, other.storageRange(), 64, elements);
    EXPECT_EQ(whole.chunks.size(), 1u);
    expectTiling(whole, s, 4, 0x40000000, 64);
}

TEST(VulkanSoftmaxPlan, ChunksInSixtyFourBits) {
    const uint64_t mib4 = 4u << 20;
    {
        // Two chunks, the second misaligned by 15 elements and shorter.
        const SoftmaxSplit s{1001, 1, 1100};
        const SoftmaxChunkPlan p = softmax_chunk_plan(s, 4, mib4, 64, 1101100);
        ASSERT_EQ(p.chunks.size(), 2u);
        EXPECT_EQ(p.rows, 1047u);
        EXPECT_EQ(p.statisticsBytes, 1047u * 2 * 4);
        EXPECT_EQ(p.chunks[1].slices, 53u);
        EXPECT_EQ(p.chunks[1].adjustment, 15u);
        EXPECT_EQ(p.chunks[1].offset, 4192128u);
        EXPECT_EQ(p.chunks[1].range, 212272u);
        expectTiling(p, s, 4, mib4, 64);
    }
    {
        // One outer slice per chunk at (R - A) / 4; one element more refused.
        const SoftmaxSplit s{(4194304 - 64) / 4, 1, 2};
        const SoftmaxChunkPlan p = softmax_chunk_plan(s, 4, mib4, 64, 2ull * s.target);
        EXPECT_EQ(p.chunks.size(), 2u);
        expectTiling(p, s, 4, mib4, 64);
        try {
            softmax_chunk_plan({s.target + 1, 1, 2}, 4, mib4, 64, 2ull * (s.target + 1));
            ADD_FAILURE() << "accepted";
        } catch (const TovraDnnError& e) {
            EXPECT_STREQ(e.what(), TOO_LARGE);
        }
    }
    {
        // One outer slice filling the range: one chunk, not a loop that never advances.
        const SoftmaxChunkPlan p = softmax_chunk_plan({1048576, 1, 1}, 4, mib4, 64, 1048576);
        ASSERT_EQ(p.chunks.size(), 1u);
        EXPECT_EQ(p.chunks[0].range, mib4);
        EXPECT_THROW(softmax_chunk_plan({1048577, 1, 1}, 4, mib4, 64, 1048577), TovraDnnError);
        // Half storage holds twice the elements in one chunk.
        EXPECT_EQ(softmax_chunk_plan({1000, 1, 2000}, 2, mib4, 64, 2000000).chunks.size(), 1u);
        EXPECT_EQ(softmax_chunk_plan({1000, 1, 2000}, 4, mib4, 64, 2000000).chunks.size(), 2u);
    }
    {
        // An alignment below the element size: one chunk runs, chunks are declined.
        EXPECT_EQ(softmax_chunk_plan({1000, 1, 10}, 4, mib4, 2, 10000).chunks.size(), 1u);
        EXPECT_THROW(softmax_chunk_plan({1001, 1, 1100}, 4, mib4, 2, 1101100), TovraUnsupportDnnLayer);
        EXPECT_THROW(softmax_chunk_plan({1001, 1, 2200}, 2, mib4, 1, 2202200), TovraUnsupportDnnLayer);
    }
    {
        // Rows of one element: the statistics stay within a binding.
        const SoftmaxSplit s{1, 1, 600000};
        const SoftmaxChunkPlan p = softmax_chunk_plan(s, 4, mib4, 64, 600000);
        EXPECT_EQ(p.chunks.size(), 2u);
        expectTiling(p, s, 4, mib4, 64);
    }
    {
        // One slice of many rows of one element (an axis of extent 1): its
        // statistics fill the range, and one row more is refused rather
        // than bound past it.
        const SoftmaxChunkPlan p = softmax_chunk_plan({1, 524288, 1}, 4, mib4, 64, 524288);
        ASSERT_EQ(p.chunks.size(), 1u);
        EXPECT_EQ(p.statisticsBytes, mib4);
        EXPECT_THROW(softmax_chunk_plan({1, 524289, 1}, 4, mib4, 64, 524289), TovraDnnError);
        EXPECT_THROW(softmax_chunk_plan({1, 524289, 3}, 4, mib4, 64, 3 * 524289), TovraDnnError);
        EXPECT_THROW(softmax_chunk_plan({1, 1048577, 1}, 2, mib4, 64, 1048577), TovraDnnError);
    }
    {
        // 2^31 floats at a range of 128 MiB: byte offsets beyond 2^32.
        const uint64_t range = 128u << 20;
        const SoftmaxSplit s{1024, 1, 1u << 21};
        const SoftmaxChunkPlan p = softmax_chunk_plan(s, 4, range, 64, 1ull << 31);
        EXPECT_EQ(p.chunks.size(), 65u);
        EXPECT_GT(p.chunks.back().offset, 1ull << 32);
        EXPECT_EQ(p.chunks.back().offset + p.chunks.back().range, 1ull << 33);
        expectTiling(p, s, 4, range, 64);
    }
}

// Softmax of each row of the stored source.
std::vector<double> reference(const SoftmaxSplit& s, const std::vector<double>& in) {
    std::vector<double> out(in.size());
    for (size_t o = 0; o < s.outer; ++o)
        for (size_t i = 0; i < s.inner; ++i) {
            const size_t first = o * s.target * s.inner + i;
            double m = -INFINITY, sum = 0;
            for (size_t p = 0; p < s.target; ++p)
                m = std::max(m, in[first + p * s.inner]);
            for (size_t p = 0; p < s.target; ++p)
                sum += std::exp(in[first + p * s.inner] - m);
            for (size_t p = 0; p < s.target; ++p)
                out[first + p * s.inner] = std::exp(in[first + p * s.inner] - m) / sum;
        }
    return out;
}

template <class T>
class VulkanSoftmax : public VulkanLayerTest<T> {
protected:
    std::shared_ptr<SoftmaxHandle<T>> handleOf(const HandleRef& h) {
        return std::dynamic_pointer_cast<SoftmaxHandle<T>>(h.lock());
    }

    std::vector<double> held(const std::vector<float>& in) {
        std::vector<double> v;
        for (float x : in)
            v.push_back(stored<T>(x));
        return v;
    }

    // Runs softmax over a fresh tensor (in place when asked) and compares.
    HandleRef check(const _DnnShape& shape, uint32_t axis, bool flatten, bool inPlace = false) {
        SCOPED_TRACE("axis " + std::to_string(axis) + (flatten ? " flattened" : "") + (inPlace ? " in place" : "") +
                     " x " + std::to_string(shape.x));
        const std::vector<float> in = ramp(shape.len, 4);
        MemoryRef src = this->memoryWith(shape, in), dst = inPlace ? src : this->destination(shape);
        const DnnAxis a = static_cast<DnnAxis>(axis);
        EXPECT_TRUE(this->module->canExecuteSoftmax({false, shape}, {false, shape}, DNN_SOFTMAX, a, flatten));
        HandleRef h = this->module->createSoftmaxHandle(dst, inPlace ? MemoryRef() : src, DNN_SOFTMAX, a, flatten);
        this->module->softmax(h);
        SoftmaxSplit s{};
        softmax_split(shape.x, shape.y, shape.z, shape.w, axis, flatten, s);
        this->expectNear(this->dump(dst), reference(s, held(in)), "softmax");
        return h;
    }
};

TYPED_TEST_SUITE(VulkanSoftmax, StorageTypes, StorageName);

TYPED_TEST(VulkanSoftmax, EveryAxisWithAndWithoutFlattening) {
    const _DnnShape shape = shapeOf(5, 4, 3, 2, 4);
    for (uint32_t axis : {1u, 2u, 4u, 8u})
        for (bool flatten : {false, true})
            this->check(shape, axis, flatten);
    // Rows of one element are all 1.
    this->check(shapeOf(1, 7, 3, 1, 3), 1, false);
    this->check(shapeOf(6, 7, 3, 1, 3), 2, true, true);
}

TYPED_TEST(VulkanSoftmax, SubgroupSharedAndVendorForms) {
    const char* devices[] = {"", "subgroupOperations=0", "vendorID=0x13B5", "vendorID=0x8086", "vendorID=0x5143",
                             "maxComputeWorkGroupCount=3"};
    for (const char* device : devices) {
        SCOPED_TRACE(device);
        this->start(device);
        // One subgroup per row (8 lanes here), 32 subgroups' worth, one more,
        // and rows across an inner axis.
        for (unsigned target : {8u, 256u, 257u, 3000u})
            this->check(shapeOf(target, 5, 1, 1, 2), 1, false);
        this->check(shapeOf(7, 300, 2, 1, 3), 2, false);
    }
}

TYPED_TEST(VulkanSoftmax, ChunksUnderASmallStorageRange) {
    const uint32_t range = 4u << 20, es = sizeof(TypeParam);
    this->start("maxStorageBufferRange=4194304,minStorageBufferOffsetAlignment=64");
    {
        // A misaligned, shorter last chunk.
        const uint32_t outer = range / es / 1001 + 53;
        HandleRef h = this->check(shapeOf(1001, outer, 1, 1, 2), 1, false);
        const SoftmaxChunkPlan& plan = this->handleOf(h)->plan;
        ASSERT_EQ(plan.chunks.size(), 2u);
        EXPECT_NE(plan.chunks[1].adjustment, 0u);
        EXPECT_LT(plan.chunks[1].slices, plan.chunks[0].slices);
    }
    // One outer slice per chunk at (R - A) / sizeof(T), and one slice filling
    // the range alone.
    this->check(shapeOf((range - 64) / es, 2, 1, 1, 2), 1, false);
    this->check(shapeOf(range / es, 1, 1, 1, 1), 1, false);
    // One element more is refused at every run, and nothing is recorded.
    const _DnnShape tooLarge = shapeOf((range - 64) / es + 1, 2, 1, 1, 2);
    EXPECT_TRUE(this->module->canExecuteSoftmax({false, tooLarge}, {false, tooLarge}, DNN_SOFTMAX, DNN_AXIS_X, false));
    MemoryRef src = this->module->createMemory(tooLarge), dst = this->module->createMemory(tooLarge);
    HandleRef h = this->module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false);
    for (int run = 0; run < 2; ++run) {
        try {
            this->module->softmax(h);
            ADD_FAILURE() << "ran";
        } catch (const TovraDnnError& e) {
            EXPECT_STREQ(e.what(), TOO_LARGE);
        }
        EXPECT_EQ(this->handleOf(h)->recordedCommands(), VkCommandBuffer(VK_NULL_HANDLE));
    }
}

// Along an axis of extent 1 every element is a row of its own: the
// statistics of the one slice take twice the data's elements.
TYPED_TEST(VulkanSoftmax, StatisticsOfOneSlicePastTheRangeAreRefused) {
    const uint32_t range = 65536, es = sizeof(TypeParam);
    this->start("maxStorageBufferRange=65536");
    const _DnnShape fits = shapeOf(range / (2 * es), 1, 1, 1, 2), tooLarge = shapeOf(range / (2 * es) + 1, 1, 1, 1, 2);
    EXPECT_TRUE(this->module->canExecuteSoftmax({false, fits}, {false, fits}, DNN_SOFTMAX, DNN_AXIS_Y, false));
    EXPECT_FALSE(this->module->canExecuteSoftmax({false, tooLarge}, {false, tooLarge}, DNN_SOFTMAX, DNN_AXIS_Y, false));
    // Along x the same tensor is one row: accepted.
    EXPECT_TRUE(this->module->canExecuteSoftmax({false, tooLarge}, {false, tooLarge}, DNN_SOFTMAX, DNN_AXIS_X, false));
    this->check(fits, 2, false);
    MemoryRef src = this->memoryWith(tooLarge, ramp(tooLarge.len, 2)), dst = this->destination(tooLarge);
    HandleRef h = this->module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_Y, false);
    EXPECT_THROW(this->module->softmax(h), TovraDnnError);
    EXPECT_EQ(this->handleOf(h)->recordedCommands(), VkCommandBuffer(VK_NULL_HANDLE));
}

TYPED_TEST(VulkanSoftmax, ExpiredSourceRunsInPlace) {
    const _DnnShape shape = shapeOf(9, 4, 2, 1, 3);
    const std::vector<float> in = ramp(shape.len, 6);
    MemoryRef src = this->memoryWith(shape, ramp(shape.len, 1)), dst = this->memoryWith(shape, in);
    HandleRef h = this->module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false);
    this->module->destroyMemory(src);
    this->module->softmax(h);
    this->expectNear(this->dump(dst), reference({9, 1, 8}, this->held(in)), "expired source");
}

TYPED_TEST(VulkanSoftmax, RecordsAgainAfterTheScratchWasReplaced) {
    const _DnnShape small = shapeOf(50, 4, 1, 1, 2), large = shapeOf(3, 4000, 1, 1, 2);
    const std::vector<float> in = ramp(small.len, 2);
    MemoryRef src = this->memoryWith(small, in), dst = this->destination(small);
    HandleRef h = this->module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false);
    this->module->softmax(h);
    this->module->softmax(h);
    EXPECT_EQ(this->handleOf(h)->recordings, 1u);
    const std::vector<float> first = this->dump(dst);
    // A second softmax with more rows grows the scratch memory both share;
    // they run back to back.
    MemoryRef src2 = this->memoryWith(large, ramp(large.len, 3)), dst2 = this->destination(large);
    HandleRef h2 = this->module->createSoftmaxHandle(dst2, src2, DNN_SOFTMAX, DNN_AXIS_X, false);
    this->module->softmax(h2);
    this->module->softmax(h);
    this->module->softmax(h2);
    this->module->softmax(h);
    EXPECT_EQ(this->handleOf(h)->recordings, 2u);
    EXPECT_EQ(this->handleOf(h2)->recordings, 1u);
    EXPECT_EQ(this->dump(dst), first);
    this->expectNear(this->dump(dst2), reference({3, 1, 4000}, this->held(ramp(large.len, 3))), "second handle");
    // A replacement of the same size is noticed through the generation.
    realloc_internal_memory(this->context(), this->context().internalMemorySize, ~0u);
    this->module->softmax(h);
    EXPECT_EQ(this->handleOf(h)->recordings, 3u);
    EXPECT_EQ(this->dump(dst), first);
}

TYPED_TEST(VulkanSoftmax, RowOfEqualValues) {
    // The half sum of 100000 ones of exp(0) is infinite: every output 0.
    const _DnnShape shape = shapeOf(100000, 1, 1, 1, 1);
    MemoryRef src = this->memoryWith(shape, std::vector<float>(shape.len, 0.5f)), dst = this->destination(shape);
    this->module->softmax(this->module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false));
    const std::vector<float> got = this->dump(dst);
    const float expected = std::is_same<TypeParam, float>::value ? 1e-5f : 0.0f;
    for (size_t i = 0; i < got.size(); i += 9973)
        EXPECT_NEAR(got[i], expected, 1e-9) << i;
}

TYPED_TEST(VulkanSoftmax, RefusalsAndAFailedBuild) {
    const _DnnShape shape = shapeOf(4, 3, 1, 1, 2), empty = shapeOf(0, 3, 1, 1, 2);
    _DnnMemorySpec huge{};
    huge.shape = shapeOf(1u << 30, 3, 1, 1, 2);
    EXPECT_TRUE(this->module->canExecuteSoftmax(huge, huge, DNN_SOFTMAX, DNN_AXIS_X, false));
    const struct {
        const char* name;
        _DnnShape shape;
        DnnSoftmaxMode mode;
        uint32_t axis;
    } cases[] = {
        {"log_softmax", shape, DNN_LOG_SOFTMAX, 1}, {"axis_3", shape, DNN_SOFTMAX, 3},
        {"axis_16", shape, DNN_SOFTMAX, 16},       {"no_elements", empty, DNN_SOFTMAX, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DnnAxis a = static_cast<DnnAxis>(c.axis);
        EXPECT_FALSE(this->module->canExecuteSoftmax({false, c.shape}, {false, c.shape}, c.mode, a, false));
        MemoryRef m = this->module->createMemory(c.shape);
        EXPECT_THROW(this->module->createSoftmaxHandle(m, MemoryRef(), c.mode, a, false), TovraUnsupportDnnLayer);
        this->module->destroyMemory(m);
    }
    EXPECT_TRUE(this->module->liveHandles().empty());

    // The scratch allocation fails at the first build: nothing is left
    // recorded, the destination keeps its values, the next run builds.
    this->start("failScratchAllocation=1");
    const std::vector<float> in = ramp(shape.len, 5);
    MemoryRef src = this->memoryWith(shape, in), dst = this->destination(shape);
    HandleRef h = this->module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false);
    EXPECT_THROW(this->module->softmax(h), Util::Exceptions::TovraMemoryInsufficient);
    EXPECT_EQ(this->handleOf(h)->recordedCommands(), VkCommandBuffer(VK_NULL_HANDLE));
    EXPECT_EQ(this->dump(dst), std::vector<float>(shape.len, -777.0f));
    this->module->softmax(h);
    this->expectNear(this->dump(dst), reference({4, 1, 3}, this->held(in)), "after a failed build");
    this->module->destroyHandle(h);
    EXPECT_THROW(this->module->softmax(h), Util::Exceptions::TovraInternalLogicError);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
