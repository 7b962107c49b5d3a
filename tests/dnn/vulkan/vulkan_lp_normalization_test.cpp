// Lp and mean-variance normalisation of the module on the software device
// against double-precision loops: the axis runs of every mask, both passes
// and their launches, groups whose statistics need float precision in the
// half module, the lazy build and its rebuild after the scratch memory was
// replaced, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleNormalization.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

// Checks the run splitting and launch sizing as plain functions on hand-written tables, then runs
// the layer on a device for each storage type. Most device tests go through check(), which asks
// whether the layer is supported, creates tensors and a handle, runs it, and compares the dump
// with reference(), a host computation of the same groups. Tests about building, scratch memory or
// refusals drive the module themselves and reuse reference() and expectClose(). Where a test needs
// special device limits, it calls start() with overrides first and makes the tensors and handles
// it runs afterwards.
_DnnMemorySpec specOf(const _DnnShape& shape) { return _DnnMemorySpec{false, shape}; }

// Bit a of the mask puts axis a (x is bit 0) into the normalised group; the other axes enumerate
// the groups. Neighbouring axes of the same role merge into one run, so two runs per role are
// enough for four axes. Mask 0x5 takes x and z: targets 2 at stride 1 and 5 at stride 6, batches 3
// at stride 2 and 7 at stride 30.
TEST(NormalizationRunsTable, EveryMask) {
    // Extents x 2, y 3, z 5, w 7: strides 1, 2, 6, 30.
    const _DnnShape s = shapeOf(2, 3, 5, 7, 4);
    // Expected batch sizes and strides, then target sizes and strides. An unused run has size 1
    // and stride 0, so it adds nothing to an offset or a product.
    struct Row {
        unsigned mask;
        uint32_t bs[2], bst[2], ts[2], tst[2];
    } rows[] = {
        {0x0, {210, 1}, {1, 0}, {1, 1}, {0, 0}},    {0x1, {105, 1}, {2, 0}, {2, 1}, {1, 0}},
        {0x2, {2, 35}, {1, 6}, {3, 1}, {2, 0}},     {0x3, {35, 1}, {6, 0}, {6, 1}, {1, 0}},
        {0x4, {6, 7}, {1, 30}, {5, 1}, {6, 0}},     {0x5, {3, 7}, {2, 30}, {2, 5}, {1, 6}},
        {0x6, {2, 7}, {1, 30}, {15, 1}, {2, 0}},    {0x7, {7, 1}, {30, 0}, {30, 1}, {1, 0}},
        {0x8, {30, 1}, {1, 0}, {7, 1}, {30, 0}},    {0x9, {15, 1}, {2, 0}, {2, 7}, {1, 30}},
        {0xA, {2, 5}, {1, 6}, {3, 7}, {2, 30}},     {0xB, {5, 1}, {6, 0}, {6, 7}, {1, 30}},
        {0xC, {6, 1}, {1, 0}, {35, 1}, {6, 0}},     {0xD, {3, 1}, {2, 0}, {2, 35}, {1, 6}},
        {0xE, {2, 1}, {1, 0}, {105, 1}, {2, 0}},    {0xF, {1, 1}, {0, 0}, {210, 1}, {1, 0}},
    };
    for (const Row& r : rows) {
        const NormalizationRuns got = normalization_runs(s, r.mask);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(got.batchSize[i], r.bs[i]) << "mask " << r.mask << " run " << i;
            EXPECT_EQ(got.batchStride[i], r.bst[i]) << "mask " << r.mask << " run " << i;
            EXPECT_EQ(got.targetSize[i], r.ts[i]) << "mask " << r.mask << " run " << i;
            EXPECT_EQ(got.targetStride[i], r.tst[i]) << "mask " << r.mask << " run " << i;
        }
        // Batch and target runs must cover each element once: 2 * 3 * 5 * 7 = 210 for every mask.
        EXPECT_EQ(uint64_t(got.groups()) * got.groupSize(), 210u) << r.mask;
    }
}

TEST(NormalizationRunsTable, Launches) {
    const NormDevice nv{0x10DE, 1024, 65535, 32, 0x7f};
    // One group over the whole tensor; every element its own group.
    NormalizationLaunch l = normalization_launch(normalization_runs(shapeOf(64, 64, 1, 1, 2), 0xF), nv);
    // Mask 0xF makes one group of 64 * 64 = 4096 elements, hence a single prepare invocation. The
    // body runs over elements, not groups: 4096 / 1024 = 4 work groups.
    EXPECT_EQ(l.prepare.invocation_count, 1u);
    EXPECT_EQ(l.prepare.work_group_size, 256u);
    EXPECT_EQ(l.body_group_size, 1024u);
    EXPECT_EQ(l.body_groups, 4u);
    l = normalization_launch(normalization_runs(shapeOf(64, 64, 1, 1, 2), 0x0), nv);
    // With mask 0 the prepare count follows the 4096 groups, and a group of one element needs a
    // work group of only 1.
    EXPECT_EQ(l.prepare.invocation_count, 4096u);
    EXPECT_EQ(l.prepare.work_group_size, 1u);
    // ARM caps both passes at 64; Qualcomm and Intel get no subgroup code.
    l = normalization_launch(normalization_runs(shapeOf(4096, 2, 1, 1, 2), 0x1), {0x13B5, 1024, 65535, 16, 0x7f});
    // The groups are again 4096 long, so 64 comes from the vendor's cap and not from a short
    // group.
    EXPECT_EQ(l.prepare.work_group_size, 64u);
    EXPECT_EQ(l.body_group_size, 64u);
    // Size, count and subgroup values equal those of the first device, so only the vendor id can
    // switch the subgroup code off.
    for (uint32_t vendor : {0x5143u, 0x8086u})
        EXPECT_FALSE(normalization_launch(normalization_runs(shapeOf(40, 2, 1, 1, 2), 0x1),
                                          {vendor, 1024, 65535, 32, 0x7f})
                         .prepare.use_subgroup);
}

// Double-precision groups over the stored source.
template <class T>
std::vector<double> reference(const std::vector<float>& x, const _DnnShape& s, unsigned mask, DnnNormalizeMode mode) {
    const size_t n = x.size();
    // Group number of every element, the host counterpart of the batch runs.
    std::vector<size_t> group(n);
    size_t groups = 0;
    {
        std::vector<long> id(n);
        const unsigned ext[4] = {s.x, s.y, s.z, s.w};
        std::vector<size_t> key(n);
        for (size_t i = 0; i < n; ++i) {
            // Peels the coordinates off the linear index, x first, and builds a dense group number
            // from the unmasked ones, m being the weight of the next such axis. For extents 2, 3,
            // 5, 7 and mask 0x5, element 9 has x 1, y 1, z 1, w 0; only y and w count, giving
            // group 1 + 0 * 3 = 1.
            size_t r = i, k = 0, m = 1;
            for (int a = 0; a < 4; ++a) {
                const size_t c = r % ext[a];
                r /= ext[a];
                if (!((mask >> a) & 1u)) {
                    k += c * m;
                    m *= ext[a];
                }
            }
            group[i] = k;
            groups = std::max(groups, k + 1);
        }
    }
    // s1 holds the sum of magnitudes, squares or plain values, depending on the mode; s2 holds
    // squared deviations and is filled only for mean-variance.
    std::vector<double> s1(groups, 0), s2(groups, 0), cnt(groups, 0);
    for (size_t i = 0; i < n; ++i) {
        const double v = stored<T>(x[i]);
        s1[group[i]] += mode == DNN_NORMALIZE_L1 ? std::fabs(v) : mode == DNN_NORMALIZE_L2 ? v * v : v;
        cnt[group[i]] += 1;
    }
    // Needs its own pass: the mean is known only after s1 and cnt are complete.
    for (size_t i = 0; i < n; ++i)
        if (mode == DNN_NORMALIZE_MEAN_VARIANCE) {
            const double d = stored<T>(x[i]) - s1[group[i]] / cnt[group[i]];
            s2[group[i]] += d * d;
        }
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t g = group[i];
        const double v = stored<T>(x[i]);
        // A group whose divisor would be zero gives 0 instead of a NaN. The variance divides by
        // the count, not count - 1, and no epsilon is added. For the group 1, 2, 3, 4 the value 4
        // becomes 4 / 10 = 0.4 in L1, and 1.5 / sqrt(5 / 4), about 1.342, in mean-variance.
        if (mode == DNN_NORMALIZE_L1)
            out[i] = s1[g] > 0 ? v / s1[g] : 0;
        else if (mode == DNN_NORMALIZE_L2)
            out[i] = s1[g] > 0 ? v / std::sqrt(s1[g]) : 0;
        else
            out[i] = s2[g] > 0 ? (v - s1[g] / cnt[g]) / std::sqrt(s2[g] / cnt[g]) : 0;
    }
    return out;
}

template <class T>
class VulkanLpNormalization : public VulkanLayerTest<T> {
protected:
    // The handle must be live and of this storage type, as the cast result is dereferenced
    // directly. The temporary shared pointer ends with the return, so the reference is good only
    // while another owner keeps the handle.
    NormalizationHandle<T>& handleOf(HandleRef h) {
        return *std::dynamic_pointer_cast<NormalizationHandle<T>>(h.lock());
    }

    // Runs x through a new handle and compares; returns the handle.
    HandleRef check(const std::string& what, const _DnnShape& s, unsigned mask, DnnNormalizeMode mode,
                    std::vector<float> x = {}, bool inPlace = false, double spread = 0) {
        SCOPED_TRACE(what);
        // The default input depends on the mask; a test that recomputes the reference later must
        // pass the same mask value to ramp().
        if (x.empty())
            x = ramp(s.len, static_cast<int>(mask));
        EXPECT_TRUE(this->module->canExecuteNormalization(specOf(s), specOf(s), mask, mode));
        MemoryRef src = this->memoryWith(s, x);
        MemoryRef dst = inPlace ? src : this->destination(s);
        HandleRef h = this->module->createNormalizationHandle(dst, src, mask, mode);
        this->module->normalization(h);
        // The reference uses the host copy x, since an in-place run has already overwritten the
        // source tensor.
        expectClose(this->dump(dst), reference<T>(x, s, mask, mode), what, spread);
        return h;
    }

    // Groups whose mean is large next to their spread lose what the inputs'
    // own rounding carries: spread is that rounding in output units.
    void expectClose(const std::vector<float>& got, const std::vector<double>& expected, const std::string& what,
                     double spread) {
        ASSERT_EQ(got.size(), expected.size());
        size_t failures = 0;
        // Stops after five reports per tensor. The condition is a negated <=, so a NaN result, for
        // which every comparison is false, counts as a failure.
        for (size_t i = 0; i < got.size() && failures < 5; ++i)
            if (!(std::fabs(got[i] - expected[i]) <= this->tolerance(expected[i]) + spread)) {
                ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected " << expected[i];
                ++failures;
            }
    }
};
TYPED_TEST_SUITE(VulkanLpNormalization, StorageTypes, StorageName);

TYPED_TEST(VulkanLpNormalization, ModesAndMasks) {
    const _DnnShape s = shapeOf(6, 5, 4, 3, 4);
    // Masks 0x5 and 0xA split the target into two runs, 0x6 has one target run between two batch
    // runs, and 0xF is a single group of 360 elements.
    for (DnnNormalizeMode mode : {DNN_NORMALIZE_L1, DNN_NORMALIZE_L2, DNN_NORMALIZE_MEAN_VARIANCE})
        for (unsigned mask : {0x0u, 0x1u, 0x2u, 0x5u, 0xAu, 0x6u, 0xFu})
            this->check("mode " + std::to_string(mode) + " mask " + std::to_string(mask), s, mask, mode);
    // x of extent 1 with mask 0x5: the batch-first split.
    this->check("x = 1, mask 0x5", shapeOf(1, 5, 4, 3, 4), 0x5, DNN_NORMALIZE_L2);
}

// The compiled shaders are kept on disk by their text: the same layer again
// reads them, one with longer groups compiles its own.
TYPED_TEST(VulkanLpNormalization, CompiledShadersAreCachedByTheirText) {
    // Both shapes have three groups, from z; only the group length differs, 8 * 5 against 9 * 5.
    this->expectDiskCacheFollowsTheText(
        [&] { this->check("groups of 40", shapeOf(8, 5, 3, 1, 3), 0x3, DNN_NORMALIZE_MEAN_VARIANCE); },
        [&] { this->check("groups of 45", shapeOf(9, 5, 3, 1, 3), 0x3, DNN_NORMALIZE_MEAN_VARIANCE); });
}

TYPED_TEST(VulkanLpNormalization, ZeroConstantAndNegativeGroups) {
    const _DnnShape s = shapeOf(8, 3, 1, 1, 2);
    // Three groups of eight: all zeros, where every divisor is zero; constant 2.5, whose variance
    // is zero; and -0.5 down to -7.5, where L1 must sum magnitudes.
    std::vector<float> x(24);
    for (size_t i = 0; i < 24; ++i)
        x[i] = i < 8 ? 0.0f : i < 16 ? 2.5f : -static_cast<float>(i % 8) - 0.5f;
    for (DnnNormalizeMode mode : {DNN_NORMALIZE_L1, DNN_NORMALIZE_L2, DNN_NORMALIZE_MEAN_VARIANCE})
        this->check("mode " + std::to_string(mode), s, 0x1, mode, x);
}

TYPED_TEST(VulkanLpNormalization, StatisticsBeyondTheHalfRange) {
    // In half storage: an L1 group summing to about 1.2e-5 and an L2 group
    // whose squares sum to about 1e-10 have coefficients above 65504.
    const _DnnShape s = shapeOf(4, 2, 1, 1, 2);
    // 1 / 1.2e-5 is about 83333, and for the L2 input below 1 / sqrt(1e-10) is 100000, both past
    // the largest half. The results themselves are ordinary, about 0.25 and 0.5 in magnitude, and
    // the second group holds everyday values as a control.
    const std::vector<float> l1 = {3e-6f, -3e-6f, 3e-6f, 3e-6f, 1, 2, 3, 4};
    this->check("L1", s, 0x1, DNN_NORMALIZE_L1, l1);
    const std::vector<float> l2 = {5e-6f, -5e-6f, 5e-6f, 5e-6f, 1, 2, 3, 4};
    this->check("L2", s, 0x1, DNN_NORMALIZE_L2, l2);
}

TYPED_TEST(VulkanLpNormalization, LargeMeanSmallSpread) {
    // Summing 5000 values near 1000 reaches 5e6, where neighbouring floats are 0.5 apart, so a
    // plain running float sum would swamp deviations of 0.01.
    const _DnnShape s = shapeOf(5000, 2, 1, 1, 2);
    std::vector<float> x(s.len);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i < 5000 ? 1000.1f : (i % 2 ? 1000.01f : 999.99f);
    // The inputs themselves are 1000 to within half a unit in the last place,
    // a 1/2000 part of their 0.01 deviation in float.
    const double ulp = std::is_same<TypeParam, float>::value ? std::ldexp(1.0, -14) : 0.5;
    // Dividing the input rounding by the deviation turns it into output units: for float, 4 *
    // 2^-14 / 0.01 is about 0.024. In half storage all these inputs round to 1000, so the expected
    // output is 0.
    this->check("1000.1 and 1000 +- 0.01", s, 0x1, DNN_NORMALIZE_MEAN_VARIANCE, x, false, 4 * ulp / 0.01);
}

TYPED_TEST(VulkanLpNormalization, GroupLoopBodyLoopAndInPlace) {
    this->start("maxComputeWorkGroupCount=3,maxComputeWorkGroupSize=64");
    // Both passes exceed the limit of 3 here: there are 7 * 3 = 21 groups, and the 210 elements
    // need 4 body work groups of 64.
    this->check("groups in turns, body loop", shapeOf(10, 7, 3, 1, 3), 0x1, DNN_NORMALIZE_MEAN_VARIANCE);
    this->start();
    // Each group's statistics must be complete before its elements are overwritten.
    this->check("destination equal to source", shapeOf(10, 7, 3, 1, 3), 0x3, DNN_NORMALIZE_L2, {}, true);
    this->start("vendorID=0x13B5,subgroupOperations=0");
    // Groups of 300 are longer than the 64 this vendor id is capped at, and without subgroup
    // operations the reduction cannot lean on them.
    this->check("shared-memory tree", shapeOf(300, 2, 1, 1, 2), 0x1, DNN_NORMALIZE_L1);
}

TYPED_TEST(VulkanLpNormalization, LazyBuildAndScratchReplacement) {
    const _DnnShape s = shapeOf(12, 5, 1, 1, 2);
    HandleRef first = this->check("first", s, 0x1, DNN_NORMALIZE_L2);
    NormalizationHandle<TypeParam>& h = this->handleOf(first);
    // Creating the handle records nothing by itself; the run inside check() made this one
    // recording.
    EXPECT_EQ(h.recordings, 1u);
    const VkCommandBuffer recorded = h.recordedCommands();
    this->module->normalization(first);
    EXPECT_EQ(h.recordings, 1u) << "a second run recorded again";
    EXPECT_EQ(h.recordedCommands(), recorded);
    const uint64_t generation = this->context().internalMemoryGeneration;
    // A handle with many more groups grows the scratch memory.
    const _DnnShape big = shapeOf(1, 20000, 1, 1, 2);
    // 20000 groups of one element need two floats each, against five groups for the first handle.
    this->check("grows the scratch", big, 0x1, DNN_NORMALIZE_L1);
    // Fatal, because without a replaced scratch the recording count below would prove nothing.
    ASSERT_GT(this->context().internalMemoryGeneration, generation);
    // Back to back with the other user of the scratch, then the first again.
    MemoryRef dst = h.memoryRefs[0];
    // The first call finds its recording tied to the replaced scratch and records again; the
    // second must reuse that, so the total is 2, not 3.
    this->module->normalization(first);
    this->module->normalization(first);
    EXPECT_EQ(h.recordings, 2u);
    this->expectClose(this->dump(dst), reference<TypeParam>(ramp(s.len, 1), s, 0x1, DNN_NORMALIZE_L2),
                      "after the rebuild", 0);
}

TYPED_TEST(VulkanLpNormalization, RefusalsAndInvalidHandles) {
    const _DnnShape s = shapeOf(4, 2, 1, 1, 2);
    // Only bits 0 to 3 name axes. The 0x11 below shows that a valid bit beside an invalid one does
    // not rescue the mask.
    EXPECT_FALSE(this->module->canExecuteNormalization(specOf(s), specOf(s), 0x10, DNN_NORMALIZE_L1));
    EXPECT_FALSE(this->module->canExecuteNormalization(specOf(shapeOf(0, 2, 1, 1, 2)), specOf(shapeOf(0, 2, 1, 1, 2)),
                                                       0x1, DNN_NORMALIZE_L1));
    MemoryRef a = this->memoryWith(s, ramp(8)), b = this->destination(s);
    EXPECT_THROW(this->module->createNormalizationHandle(b, a, 0x11, DNN_NORMALIZE_L2),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // Four elements cannot take the source's eight.
    MemoryRef shortDst = this->destination(shapeOf(4, 1, 1, 1, 1));
    EXPECT_THROW(this->module->createNormalizationHandle(shortDst, a, 0x1, DNN_NORMALIZE_L2),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // A handle of another layer, and one destroyed.
    HandleRef h = this->module->createNormalizationHandle(b, a, 0x1, DNN_NORMALIZE_L2);
    this->module->destroyHandle(h);
    EXPECT_THROW(this->module->normalization(h), Util::Exceptions::TovraInternalLogicError);
    this->start("maxStorageBufferRange=4096");
    // 1024 floats or 2048 halves fill the range exactly. All elements form one group, so the
    // statistics stay tiny and the data size alone decides.
    const unsigned fits = 4096 / sizeof(TypeParam);
    EXPECT_TRUE(this->module->canExecuteNormalization(specOf(shapeOf(fits, 1, 1, 1, 1)),
                                                      specOf(shapeOf(fits, 1, 1, 1, 1)), 0x1, DNN_NORMALIZE_L1));
    EXPECT_FALSE(this->module->canExecuteNormalization(specOf(shapeOf(fits + 1, 1, 1, 1, 1)),
                                                       specOf(shapeOf(fits + 1, 1, 1, 1, 1)), 0x1, DNN_NORMALIZE_L1));
}

// The statistics take two floats per group, more than the data when the
// groups are small: they too must fit one binding.
TYPED_TEST(VulkanLpNormalization, StatisticsPastTheStorageRangeAreRefused) {
    // At two floats, 8 bytes, per group, this range holds the statistics of exactly 8192 groups.
    this->start("maxStorageBufferRange=65536");
    const struct {
        const char* name;
        _DnnShape shape;
        unsigned mask;
        // Speaks of the statistics only; whether the data fits depends on the storage type and is
        // worked out in the loop.
        bool fits;
    } cases[] = {
        {"8192_groups_of_one", shapeOf(8192, 1, 1, 1, 1), 0x0, true},
        {"8193_groups_of_one", shapeOf(8193, 1, 1, 1, 1), 0x0, false},
        {"8193_groups_of_two_along_y", shapeOf(8193, 2, 1, 1, 2), 0x2, false},
        {"4_groups_of_4096", shapeOf(4096, 4, 1, 1, 2), 0x1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 8193 groups of two take 65544 bytes as float, so the data already fails there, but 32772
        // as half, where the statistics alone cause the refusal.
        const bool dataFits = uint64_t(c.shape.len) * sizeof(TypeParam) <= 65536;
        EXPECT_EQ(this->module->canExecuteNormalization(specOf(c.shape), specOf(c.shape), c.mask, DNN_NORMALIZE_L1),
                  c.fits && dataFits);
        if (!dataFits)
            continue;
        const std::vector<float> x = ramp(c.shape.len, 3);
        MemoryRef src = this->memoryWith(c.shape, x), dst = this->destination(c.shape);
        if (!c.fits) {
            EXPECT_THROW(this->module->createNormalizationHandle(dst, src, c.mask, DNN_NORMALIZE_L1),
                         Util::Exceptions::TovraUnsupportDnnLayer);
            continue;
        }
        HandleRef h = this->module->createNormalizationHandle(dst, src, c.mask, DNN_NORMALIZE_L1);
        this->module->normalization(h);
        this->expectClose(this->dump(dst), reference<TypeParam>(x, c.shape, c.mask, DNN_NORMALIZE_L1), c.name, 0);
    }
}

TYPED_TEST(VulkanLpNormalization, FailedBuildLeavesNothingAndRetries) {
    // The first scratch allocation fails.
    this->start("failScratchAllocation=1");
    const _DnnShape s = shapeOf(6, 4, 1, 1, 2);
    MemoryRef src = this->memoryWith(s, ramp(24, 3)), dst = this->destination(s);
    // Creation succeeds because the scratch is allocated only when the first run builds the
    // commands.
    HandleRef h = this->module->createNormalizationHandle(dst, src, 0x1, DNN_NORMALIZE_MEAN_VARIANCE);
    const auto out = this->module->lockMemory(dst);
    // Taken before the failing run: a state advanced for commands that were never submitted would
    // make later barriers describe a write that did not happen.
    const auto access = out->getAccessState(), stage = out->getStageState();
    EXPECT_THROW(this->module->normalization(h), Util::Exceptions::TovraMemoryInsufficient);
    EXPECT_EQ(out->getAccessState(), access) << "the destination's state changed";
    EXPECT_EQ(out->getStageState(), stage);
    // Only the first allocation is set to fail, so the same handle must build and run now.
    this->module->normalization(h);
    this->expectClose(this->dump(dst), reference<TypeParam>(ramp(24, 3), s, 0x1, DNN_NORMALIZE_MEAN_VARIANCE), "retry",
                      0);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
