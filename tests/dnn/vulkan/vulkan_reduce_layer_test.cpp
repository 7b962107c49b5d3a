// The eight reductions: their plans and combination texts as pure rows with
// the device values of real GPUs, and on the software device (subgroup size
// 8) in every combination form against a double-precision fold of the
// stored source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModuleReduce.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Util::Exceptions::TovraUnsupportDnnLayer;

// Checks the reductions first as pure functions and then on a device. The plan and shader text
// tests compare reduce_plan, reduce_counts, reduce_combination_text and reduce_mode_texts with
// written rows. The typed tests run check(), which fills a source, reduces it through the module
// and compares the result with reference(), a fold in double precision over the values as stored.
// Throughout, bit 0 of a mask stands for x and bit 3 for w, and a set bit means that the axis is
// reduced. The last tests cover range in half storage and refused requests.
TEST(VulkanReducePlan, TemplateLanesAndGroups) {
    const ReduceDevice desktop{0x10DE, 0x2484, 1024, 65535, 32, 0x7F};
    // In the expected plans the template rows size the group by the reduced count, rounded up to a
    // power of two and held to the subgroup size: 5 gives 8, and 4 * 3 * 2 * 2 = 48 gives 32. In
    // the free rows group size times group count covers the results: 1000 results take 4 groups of
    // 256, a global size of 1024.
    const struct {
        const char* name;
        ReduceDevice device;
        uint32_t mask, x, y, z, w;
        ReducePlan expected;
    } rows[] = {
        {"x_R5", desktop, 1, 5, 7, 1, 1, {true, 8, 7, 7}},
        {"x_R100_subgroup_cap", desktop, 1, 100, 7, 1, 1, {true, 32, 7, 7}},
        {"x_R1", desktop, 1, 1, 9, 1, 1, {true, 1, 9, 9}},
        {"all_axes", desktop, 15, 4, 3, 2, 2, {true, 32, 1, 1}},
        {"results_beyond_group_count", {0x10DE, 0, 1024, 16, 32, 0x7F}, 3, 4, 4, 5, 20, {true, 16, 16, 16}},
        {"no_subgroup_ops_keeps_width", {0x10DE, 0, 1024, 65535, 32, 0}, 1, 100, 2, 1, 1, {true, 128, 2, 2}},
        {"intel_halved_subgroup", {0x8086, 0x56B0, 1024, 65535, 32, 0x7F}, 1, 100, 2, 1, 1, {true, 16, 2, 2}},
        {"intel_5693_free", {0x8086, 0x5693, 1024, 65535, 32, 0x7F}, 1, 100, 2, 1, 1, {false, 2, 1, 2}},
        {"intel_56A5_free", {0x8086, 0x56A5, 1024, 65535, 32, 0x7F}, 1, 100, 2, 1, 1, {false, 2, 1, 2}},
        {"arm_free_capped", {0x13B5, 0, 1024, 65535, 16, 0x7F}, 1, 10, 1000, 1, 1, {false, 64, 16, 1024}},
        {"free_1000_results", {0x10DE, 0, 256, 65535, 32, 0x7F}, 2, 1000, 3, 1, 1, {false, 256, 4, 1024}},
        {"no_x_mask_4", desktop, 4, 8, 4, 3, 2, {false, 64, 1, 64}},
        {"no_x_mask_12", desktop, 12, 8, 4, 3, 2, {false, 32, 1, 32}},
        {"none_reduced", desktop, 0, 8, 4, 3, 2, {false, 192, 1, 192}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The plan depends on the shape only through its counts: the product of the reduced
        // extents and the product of the others.
        const ReducePlan p = reduce_plan(r.device, r.mask, reduce_counts(r.x, r.y, r.z, r.w, r.mask));
        EXPECT_EQ(p.subgroupTemplate, r.expected.subgroupTemplate);
        EXPECT_EQ(p.workGroupSize, r.expected.workGroupSize);
        EXPECT_EQ(p.groupCount, r.expected.groupCount);
        EXPECT_EQ(p.globalSize, r.expected.globalSize);
    }
    // Mask 10 is binary 1010 and reduces y and w: 3 * 7 = 21 values go into each of the 2 * 5 = 10
    // results.
    const ReduceCounts c = reduce_counts(2, 3, 5, 7, 10);
    EXPECT_EQ(c.reduced, 21u);
    EXPECT_EQ(c.results, 10u);
}

TEST(VulkanReducePlan, CombinationForms) {
    // The operations are Vulkan subgroup feature bits: 0x1 basic, 0x4 arithmetic, 0x10 shuffle. So
    // 0x11 has shuffle but no arithmetic, and 0x1 leaves only the tree through shared memory. The
    // strings to be absent make sure that one form does not mix with another.
    const struct {
        const char* name;
        uint32_t operations;
        std::vector<std::string> present, absent;
    } rows[] = {
        {"arithmetic", 0xbf, {"subgroupAdd", "subgroupMax"}, {"s[", "subgroupShuffleXor"}},
        {"shuffle", 0x11, {"subgroupShuffleXor(REDUCE_ACCUMULATOR, 4u)", "subgroupShuffleXor(REDUCE_ACCUMULATOR, 1u)"},
         {"s[", "subgroupAdd"}},
        {"subgroup_tree", 0x1, {"s[gl_SubgroupInvocationID + 4u]", "subgroupBarrier();"}, {"barrier();\n    memory"}},
        {"workgroup_tree", 0x0, {"s[gl_LocalInvocationID.x + 4u]", "barrier();\n    memoryBarrierShared();"},
         {"subgroup"}},
        // Arithmetic or shuffle without the basic operations is not used.
        {"arithmetic_without_basic", 0x4, {"gl_LocalInvocationID.x"}, {"subgroupAdd"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // With 8 lanes the tree forms begin by pairing lanes half the width apart, hence the 4u in
        // the expected texts; the shuffle row also looks for the step between neighbours, 1u.
        const std::string text = reduce_combination_text(8, r.operations);
        for (const std::string& s : r.present)
            EXPECT_NE(text.find(s), std::string::npos) << s;
        for (const std::string& s : r.absent)
            EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
    // A single lane has nothing to combine, so only the output block is left even when all the
    // operations are on offer.
    EXPECT_EQ(reduce_combination_text(1, 0xbf), "{\n#ifdef REDUCE_OUTPUT\n    REDUCE_OUTPUT\n#endif\n}\n");
    // For mode 2, the mean, the text after the fold depends on the reduced count: 3 and 4 must
    // lead to different constants.
    EXPECT_NE(reduce_mode_texts(2, 3, false).postprocess.find("1051372203"), std::string::npos);
    EXPECT_NE(reduce_mode_texts(2, 4, false).postprocess.find("1048576000"), std::string::npos);
    // With the last argument true, the minimum is kept as a maximum of negated values: 3 and 5
    // give max(-3, -5) = -3, the negated minimum.
    EXPECT_EQ(reduce_mode_texts(0, 4, true).func, "value = max(-next, value);");
    EXPECT_EQ(reduce_mode_texts(7, 4, false).postprocess, "value = sqrt(value);");
    for (uint32_t mode : {8u, 9u, 10u, 11u, 12u})
        EXPECT_THROW(reduce_mode_texts(mode, 4, false), TovraUnsupportDnnLayer);
}

// Extents in storage order: x varies fastest and w slowest, as the index in reference() shows.
struct Shape4 {
    uint32_t x, y, z, w;
};

// The fold of the stored source for every result, in destination order.
std::vector<double> reference(uint32_t mode, uint32_t mask, const Shape4& s, const std::vector<double>& in) {
    const ReduceCounts c = reduce_counts(s.x, s.y, s.z, s.w, mask);
    const double inf = std::numeric_limits<double>::infinity();
    // Each fold starts from the value that leaves its operation unchanged: infinity for the
    // minimum, minus infinity for the maximum, 1 for the product and 0 for all the sums.
    const double start = mode == 0 ? inf : mode == 1 ? -inf : mode == 3 ? 1.0 : 0.0;
    std::vector<double> acc(c.results, start);
    const uint32_t sizes[4] = {s.x, s.y, s.z, s.w};
    for (uint32_t w = 0; w < s.w; ++w)
        for (uint32_t z = 0; z < s.z; ++z)
            for (uint32_t y = 0; y < s.y; ++y)
                for (uint32_t x = 0; x < s.x; ++x) {
                    const uint32_t coord[4] = {x, y, z, w};
                    // The destination index runs over the axes that are kept, x first. For shape
                    // 6, 3, 4, 1 with mask 5 only y and w count, so t = y + 3 * w, and all 24
                    // values with y = 1 land in result 1.
                    size_t t = 0, scale = 1;
                    for (int a = 0; a < 4; ++a)
                        if (!((mask >> a) & 1)) {
                            t += coord[a] * scale;
                            scale *= sizes[a];
                        }
                    // The first factor is widened to size_t so that the whole index is computed in
                    // that width.
                    const double v = in[((size_t(w) * s.z + z) * s.y + y) * s.x + x];
                    double& a = acc[t];
                    // Modes 5 and 7 share the sum of squares and differ only in the root taken
                    // afterwards; modes 2 and 4 share the plain sum in the default branch, and the
                    // mean is divided later.
                    switch (mode) {
                    case 0: a = std::min(a, v); break;
                    case 1: a = std::max(a, v); break;
                    case 3: a *= v; break;
                    case 5: case 7: a += v * v; break;
                    case 6: a += std::fabs(v); break;
                    default: a += v;
                    }
                }
    // These steps need the complete fold, so they come after the loops: dividing or taking roots
    // along the way would change the result.
    for (double& a : acc) {
        if (mode == 2)
            a /= c.reduced;
        if (mode == 7)
            a = std::sqrt(a);
    }
    return acc;
}

// Fixture run once for each storage type T. It supplies the input for a mode and the full round
// from source to comparison; device and module come from the base class.
template <class T>
class VulkanReduce : public VulkanLayerTest<T> {
protected:
    // For the product, (i * 37) % 17 - 8 lies between -8 and 8, so factors lie between 0.875 and
    // 1.125; i = 1 gives 3 - 8 = -5 and 0.921875. The cast to int comes before the subtraction
    // because an unsigned value would wrap below zero.
    static std::vector<float> inputFor(uint32_t mode, size_t n) {
        std::vector<float> v = ramp(n, 2);
        // Products of factors near 1 stay in range.
        if (mode == 3)
            for (size_t i = 0; i < n; ++i)
                v[i] = 1.0f + static_cast<float>(static_cast<int>((i * 37) % 17) - 8) / 64.0f;
        return v;
    }

    void check(uint32_t mode, uint32_t mask, const Shape4& s, bool keepDims = false) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " mask " + std::to_string(mask) + " x " + std::to_string(s.x));
        const _DnnShape src = shapeOf(s.x, s.y, s.z, s.w, 4);
        const ReduceCounts c = reduce_counts(s.x, s.y, s.z, s.w, mask);
        // The destination is flat, one value per result, in the order that reference() produces.
        const _DnnShape dst = shapeOf(c.results, 1, 1, 1, 1);
        const DnnReduceMode m = static_cast<DnnReduceMode>(mode);
        // A failed assertion leaves only this function, before any memory is created; the calling
        // test goes on with its next case.
        ASSERT_TRUE(this->module->canExecuteReduce({false, dst}, {false, src}, m, keepDims, mask));
        const std::vector<float> in = inputFor(mode, src.len);
        MemoryRef source = this->memoryWith(src, in), out = this->destination(dst);
        this->module->reduce(this->module->createReduceHandle(out, source, m, keepDims, mask));
        // The fold gets the values as T stores them, so rounding of the input to a narrower type
        // does not count as an error of the reduction.
        std::vector<double> held;
        for (float v : in)
            held.push_back(stored<T>(v));
        this->expectNear(this->dump(out), reference(mode, mask, s, held), "reduce");
        // One test calls this many times, so both memories are given back after each case.
        this->module->destroyMemory(source);
        this->module->destroyMemory(out);
    }
};

TYPED_TEST_SUITE(VulkanReduce, StorageTypes, StorageName);

TYPED_TEST(VulkanReduce, EveryModeOverMasks) {
    // The two extremes come first: mask 0 reduces nothing and keeps all 60 values, mask 15 folds
    // them into one. The extent of 100 is larger than a subgroup of 8, so one result takes more
    // values than the subgroup has lanes.
    const struct {
        uint32_t mask;
        Shape4 shape;
    } shapes[] = {
        {0, {5, 3, 2, 2}}, {15, {5, 3, 2, 2}}, {1, {100, 3, 1, 2}}, {5, {6, 3, 4, 1}}, {10, {3, 4, 2, 5}},
    };
    for (uint32_t mode = 0; mode < 8; ++mode)
        for (const auto& s : shapes)
            this->check(mode, s.mask, s.shape);
    // These rows add the masks that the first table lacks, so that together all sixteen occur.
    // Reduced extents of 1, 5 and 7 test counts that do not fill a power-of-two group or need no
    // combining.
    const struct {
        uint32_t mask;
        Shape4 shape;
    } more[] = {
        {1, {1, 7, 2, 1}}, {1, {5, 7, 2, 1}}, {2, {4, 6, 3, 2}}, {4, {4, 3, 6, 2}}, {6, {3, 4, 5, 2}},
        {8, {3, 2, 2, 6}}, {12, {3, 2, 4, 5}}, {3, {7, 5, 3, 1}}, {9, {4, 2, 3, 3}}, {11, {4, 3, 2, 3}},
        {13, {4, 3, 2, 3}}, {14, {2, 3, 4, 3}}, {7, {3, 3, 3, 2}},
    };
    // The longer table runs with only the maximum and the sum, which keeps the number of cases
    // down; the first table has already covered all eight modes.
    for (uint32_t mode : {1u, 4u})
        for (const auto& s : more)
            this->check(mode, s.mask, s.shape);
    // keepdims changes nothing.
    this->check(2, 5, {6, 3, 4, 1}, true);
}

TYPED_TEST(VulkanReduce, CombinationFormsAndVendorRules) {
    // The first four settings choose the combination forms, the vendor and device numbers the
    // special cases of the plan. The limit of 4 groups is below the 6 results of the first shape,
    // so the results cannot have one group each.
    const char* devices[] = {
        "subgroupOperations=0xbf", "subgroupOperations=0x11", "subgroupOperations=0x1", "subgroupOperations=0",
        "vendorID=0x8086,deviceID=0x5693", "vendorID=0x8086,deviceID=0x56A5", "vendorID=0x8086,deviceID=0x56B0",
        "vendorID=0x13B5", "maxComputeWorkGroupCount=4",
    };
    for (const char* device : devices) {
        SCOPED_TRACE(device);
        // The setting must be in force before check() uses the module, since plan and shader text
        // depend on the device values.
        this->start(device);
        // Minimum, mean and product start from different values (infinity, 0 and 1), so a lane
        // without input that is filled wrongly shows up in at least one of them.
        for (uint32_t mode : {0u, 2u, 3u}) {
            this->check(mode, 1, {100, 3, 1, 2});
            this->check(mode, 15, {5, 3, 2, 2});
        }
    }
    // Half minimum as the negated maximum on Qualcomm.
    this->start("vendorID=0x5143");
    this->check(0, 1, {100, 3, 1, 2});
    // Mask 8 leaves x alone, so the negated form is also tested outside the reductions along x: 6
    // values of w for each of 12 results.
    this->check(0, 8, {3, 2, 2, 6});
}

TYPED_TEST(VulkanReduce, HalfSumsStayFinite) {
    const _DnnShape src = shapeOf(1000, 1, 1, 1, 1), dst = shapeOf(1, 1, 1, 1, 1);
    // The sum is 300000 and the sum of squares 90000000, both beyond half range, but the mean is
    // 300 and the norm about 9487. Those two come out finite only if the running value is held in
    // a wider range than half storage has.
    const struct {
        DnnReduceMode mode;
        double expected;
    } cases[] = {{DNN_REDUCE_MEAN, 300.0}, {DNN_REDUCE_L2, 300.0 * std::sqrt(1000.0)}, {DNN_REDUCE_SUM, 300000.0}};
    for (const auto& c : cases) {
        MemoryRef source = this->memoryWith(src, std::vector<float>(1000, 300.0f)), out = this->destination(dst);
        this->module->reduce(this->module->createReduceHandle(out, source, c.mode, false, 1));
        const float got = this->dump(out)[0];
        // A sum past 65504 is infinite in half storage, the mean and the norm not.
        if (std::is_same<TypeParam, unsigned short>::value && c.mode == DNN_REDUCE_SUM)
            EXPECT_TRUE(std::isinf(got));
        else
            EXPECT_NEAR(got, c.expected, this->tolerance(c.expected));
    }
}

TYPED_TEST(VulkanReduce, RefusesModesAxesAndEmptyTensors) {
    const _DnnShape shape = shapeOf(4, 3, 2, 1, 3), one = shapeOf(1, 1, 1, 1, 1);
    // Each of these modes must be refused twice: by the query, and by createReduceHandle for a
    // caller that skips the query.
    for (int mode = 8; mode <= 11; ++mode) {
        const DnnReduceMode m = static_cast<DnnReduceMode>(mode);
        EXPECT_FALSE(this->module->canExecuteReduce({false, one}, {false, shape}, m, false, 1));
        MemoryRef src = this->module->createMemory(shape), dst = this->module->createMemory(one);
        try {
            this->module->createReduceHandle(dst, src, m, false, 1);
            ADD_FAILURE() << "mode " << mode << " made a handle";
        } catch (const TovraUnsupportDnnLayer& e) {
            EXPECT_NE(std::string(e.what()).find("Unsupported reduce mode"), std::string::npos);
        }
    }
    // The admitted column is what canExecuteReduce answers, while creating the handle throws in
    // every row. Mask 0x1F sets bit 4, one past w. In the last row 3 * 2 = 6 results remain after
    // reducing x, but the destination holds 5.
    const struct {
        const char* name;
        _DnnShape src, dst;
        unsigned mask;
        bool admitted;
    } cases[] = {
        {"empty_source", shapeOf(4, 0, 2, 1, 3), one, 1, false},
        {"mask_beyond_w", shape, one, 0x1F, false},
        // Admitted, but the destination cannot take the 6 results.
        {"short_destination", shape, shapeOf(5, 1, 1, 1, 1), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(this->module->canExecuteReduce({false, c.dst}, {false, c.src}, DNN_REDUCE_SUM, false, c.mask),
                  c.admitted);
        MemoryRef src = this->module->createMemory(c.src), dst = this->module->createMemory(c.dst);
        EXPECT_THROW(this->module->createReduceHandle(dst, src, DNN_REDUCE_SUM, false, c.mask), TovraUnsupportDnnLayer);
    }
    // A refused creation must leave nothing registered with the module.
    EXPECT_TRUE(this->module->liveHandles().empty());
    // The storage range decides on the source alone.
    const uint32_t range = this->context().properties.properties.limits.maxStorageBufferRange;
    _DnnMemorySpec big{};
    big.shape = shapeOf(range / sizeof(TypeParam), 1, 1, 1, 1);
    EXPECT_TRUE(this->module->canExecuteReduce({false, one}, big, DNN_REDUCE_MAX, true, 1));
    big.shape = shapeOf(range / sizeof(TypeParam) + 1, 1, 1, 1, 1);
    EXPECT_FALSE(this->module->canExecuteReduce({false, one}, big, DNN_REDUCE_MAX, true, 1));
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
