// Batch, instance and layer normalisation of the module on the software
// device against double-precision loops over the stored inputs: the sizing
// rules as tables with other devices' values, each kernel form on the device
// (subgroup and shared-memory trees, row loops, vendor overrides), rows whose
// mean is large next to their spread, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleBatchnorm.h"
#include "dnn/vulkan/VulkanModuleInstancenorm.h"
#include "dnn/vulkan/VulkanModuleLayernorm.h"
#include "dnn/vulkan/VulkanModuleNormalization.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Util::Exceptions::TovraUnsupportDnnLayer;

// Checks three normalisation layers in two stages. The sizing tests call the rule functions
// directly with made-up device limits and vendor ids, then search the filled kernel text for the
// values that should have reached it. The typed fixtures run each layer for every storage type: a
// check method starts the device with the case's overrides, asks the matching canExecute method,
// creates a handle, runs it and compares the dumped memory with a double-precision loop. The
// fixtures take channel counts and row lengths from the same rule functions that the sizing tables
// pin down, so a wrong rule shows there first. The remaining tests cover expired memories, refused
// arguments and how often shaders are built.
_DnnMemorySpec specOf(const _DnnShape& shape) { return _DnnMemorySpec{false, shape}; }
// The leading true marks the tensor as not given, where specOf passes false. It stands for a
// missing bias and for the source of an in-place batch normalisation.
_DnnMemorySpec absentSpec() { return _DnnMemorySpec{true, _DnnShape{1, 1, 1, 1, 0, 0}}; }

// ---- sizing rules ---------------------------------------------------------

TEST(BatchnormSizing, ChannelStrideAndCountByAxis) {
    // The channel of element i is (i / d_size) % c_size, where d_size is the product of the
    // extents below the axis. For axis z, d_size is 5 * 4 = 20, so element 70 has channel 70 / 20
    // % 3 = 0. On axis w the quotient is already below 2 for all 120 elements, so c_size is 0 and
    // no modulo is needed.
    const _DnnShape s = shapeOf(5, 4, 3, 2, 4);
    struct Row {
        DnnAxis axis;
        uint32_t d, c, channels;
    } rows[] = {{DNN_AXIS_X, 1, 5, 5}, {DNN_AXIS_Y, 5, 4, 4}, {DNN_AXIS_Z, 20, 3, 3}, {DNN_AXIS_W, 60, 0, 2}};
    for (const Row& r : rows) {
        BatchnormChannels ch{};
        ASSERT_TRUE(batchnorm_channels(r.axis, s, ch)) << r.axis;
        EXPECT_EQ(ch.d_size, r.d) << r.axis;
        EXPECT_EQ(ch.c_size, r.c) << r.axis;
        EXPECT_EQ(ch.channels, r.channels) << r.axis;
    }
    BatchnormChannels ch{};
    // These values match none of the four axes of the table above, so there is no channel to
    // derive and the function has to return false.
    for (unsigned axis : {0u, 3u, 16u})
        EXPECT_FALSE(batchnorm_channels(static_cast<DnnAxis>(axis), s, ch)) << axis;
    // The c_size of 0 is written into the kernel's preprocessor condition, so "#if 0 == 0" shows
    // that the branch for the outermost axis is chosen while the shader is compiled, not per
    // element.
    const std::string text = fill_batchnorm_kernel({60, 0, 2}, true, false);
    EXPECT_NE(text.find("#if 0 == 0"), std::string::npos);
    EXPECT_NE(text.find("#define IS_INPLACE 1"), std::string::npos);
}

// The size is the smallest of n, the device's limit and, for vendor 0x13B5, 64. The count is n /
// size rounded up, then capped: 1000 in groups of 256 gives 4. With 100000 elements 391 groups
// would be needed but 10 are allowed, so the launch covers just 2560 invocations and the kernel
// has to loop over the rest.
TEST(BatchnormSizing, LaunchSizes) {
    struct Row {
        uint64_t n, maxSize, maxCount;
        uint32_t vendor;
        uint64_t size, count;
    } rows[] = {
        {100, 1024, 65535, 0x10DE, 100, 1},     {1000, 256, 65535, 0x10DE, 256, 4},
        {1000, 1024, 65535, 0x13B5, 64, 16},    {1000, 32, 65535, 0x13B5, 32, 32},
        {100000, 256, 10, 0x10DE, 256, 10},
    };
    for (const Row& r : rows) {
        const WorkDispatch d = launchFor(r.n, r.maxSize, r.maxCount, r.vendor);
        EXPECT_EQ(d.size, r.size) << r.n;
        EXPECT_EQ(d.count, r.count) << r.n;
    }
}

// A row of up to 32 subgroups' worth of elements is reduced by one subgroup and needs one shared
// entry. A longer row gets one invocation per 16 elements and one shared entry per subgroup: 3136
// / 16 = 196 invocations, and 196 / 32 rounds up to 7 entries. Without subgroups each invocation
// has its own entry, so the work group size and wbuf_entries are equal.
TEST(NormReductionSizing, WorkGroupsSubgroupsAndSharedBuffer) {
    const uint32_t ALL = 0x7f;
    struct Row {
        const char* what;
        uint32_t rowLength, rows;
        // The fields are vendor id, largest work group size, largest work group count, subgroup
        // size and the mask of subgroup operations. Two rows below carry the full mask and still
        // expect no subgroups, since there the vendor id decides.
        NormDevice device;
        bool subgroup;
        // invocations is the number of work groups launched, one per row of the tensor until the
        // count limit is reached: 70000 rows become 65535 groups, and some groups must then take
        // more than one row.
        uint32_t wg, invocations, wbuf;
    } rows[] = {
        {"3136 on subgroups of 32", 3136, 64, {0x10DE, 1024, 65535, 32, ALL}, true, 196, 64, 7},
        {"3136 on ARM without arithmetic", 3136, 64, {0x13B5, 384, 65535, 32, 0x1}, false, 64, 64, 64},
        {"49 in one subgroup", 49, 10, {0x10DE, 1024, 65535, 32, ALL}, true, 32, 10, 1},
        {"20 in part of one", 20, 10, {0x10DE, 1024, 65535, 32, ALL}, true, 20, 10, 1},
        {"32 subgroups' worth", 256, 1, {0x10DE, 1024, 65535, 8, ALL}, true, 8, 1, 1},
        {"one element more", 257, 1, {0x10DE, 1024, 65535, 8, ALL}, true, 17, 1, 3},
        {"Qualcomm", 49, 1, {0x5143, 1024, 65535, 32, ALL}, false, 4, 1, 4},
        {"Intel, 16 elements", 16, 1, {0x8086, 1024, 65535, 32, ALL}, false, 1, 1, 1},
        {"more rows than groups", 100, 70000, {0x10DE, 1024, 65535, 32, ALL}, true, 32, 65535, 1},
        {"no subgroup properties", 100, 3, {0x10DE, 1024, 65535, 0, 0}, false, 7, 3, 7},
    };
    for (const Row& r : rows) {
        const RowReduction got = row_reduction(r.rowLength, r.rows, r.device);
        EXPECT_EQ(got.use_subgroup, r.subgroup) << r.what;
        EXPECT_EQ(got.work_group_size, r.wg) << r.what;
        EXPECT_EQ(got.invocation_count, r.invocations) << r.what;
        EXPECT_EQ(got.wbuf_entries, r.wbuf) << r.what;
    }
}

TEST(InstancenormSizing, RowsByRankAndTemplate) {
    InstanceRows rows{};
    // At rank 4 a row is a whole x-y plane, 56 * 56 = 3136 elements, and z is the channel. At rank
    // 3 a row is x alone and y is the channel, so shape (7, 3, 2) has 3 * 2 = 6 rows that share 3
    // channels. Rank 2 has no such split and is refused.
    ASSERT_TRUE(instance_rows(shapeOf(56, 56, 64, 1, 4), rows));
    EXPECT_EQ(rows.row_length, 3136u);
    EXPECT_EQ(rows.channels, 64u);
    EXPECT_EQ(rows.rows, 64u);
    ASSERT_TRUE(instance_rows(shapeOf(7, 3, 2, 1, 3), rows));
    EXPECT_EQ(rows.row_length, 7u);
    EXPECT_EQ(rows.channels, 3u);
    EXPECT_EQ(rows.rows, 6u);
    EXPECT_FALSE(instance_rows(shapeOf(7, 3, 1, 1, 2), rows));
    // Epsilon travels as the decimal value of its float bit pattern and is turned back by
    // uintBitsToFloat, so the shader gets exactly the same float, with no rounding through decimal
    // text.
    EXPECT_EQ(float_bits(1e-5f), "925353388");
    const RowReduction reduction{false, 4, 6, 4};
    const std::string text = fill_instancenorm_kernel({7, 3, 6}, reduction, 32, false, 1e-5f);
    EXPECT_NE(text.find("uintBitsToFloat(925353388u)"), std::string::npos);
    EXPECT_NE(text.find("#define SUBGROUP_SIZE 32"), std::string::npos);
    // If any $ is left in the text, the first one must open $EXTENSION$, so no other placeholder
    // before it was left unfilled.
    EXPECT_EQ(text.find("$"), text.find("$EXTENSION$"));
}

TEST(LayernormSizing, RowsBindingsAndTemplate) {
    // The axis is the last one inside a row: normalized_size multiplies the extents from x up to
    // it and mean_size multiplies the rest. Their product stays 120, the element count, as in 20 *
    // 6 for axis y.
    const _DnnShape s = shapeOf(5, 4, 3, 2, 4);
    struct Row {
        DnnAxis axis;
        uint32_t normalized, means;
    } rows[] = {{DNN_AXIS_X, 5, 24}, {DNN_AXIS_Y, 20, 6}, {DNN_AXIS_Z, 60, 2}, {DNN_AXIS_W, 120, 1}};
    for (const Row& r : rows) {
        LayerRows got{};
        ASSERT_TRUE(layer_rows(r.axis, s, got));
        EXPECT_EQ(got.normalized_size, r.normalized) << r.axis;
        EXPECT_EQ(got.mean_size, r.means) << r.axis;
    }
    LayerRows none{};
    EXPECT_FALSE(layer_rows(static_cast<DnnAxis>(3), s, none));
    // Three buffers are always bound, and the optional ones follow without gaps in the order bias,
    // mean, inverse deviation. An absent one gets 0xFFFFFFFF and takes no number, so inv_std_dev
    // is binding 3 on its own but 5 when all are given.
    struct Bind {
        bool bias, mean, inv;
        LayerBindings expected;
    } binds[] = {
        {false, false, false, {3, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
        {false, true, false, {4, 0xFFFFFFFFu, 3, 0xFFFFFFFFu}},
        {false, false, true, {4, 0xFFFFFFFFu, 0xFFFFFFFFu, 3}},
        {true, true, true, {6, 3, 4, 5}},
    };
    for (const Bind& b : binds) {
        const LayerBindings got = layer_bindings(b.bias, b.mean, b.inv);
        EXPECT_EQ(got.count, b.expected.count);
        EXPECT_EQ(got.bias, b.expected.bias);
        EXPECT_EQ(got.mean, b.expected.mean);
        EXPECT_EQ(got.inv_std_dev, b.expected.inv_std_dev);
    }
    const std::string text = fill_layernorm_kernel({5, 24}, {true, 8, 24, 1}, 8, layer_bindings(false, false, true),
                                                   1e-5f);
    // The Bias declaration remains in the text even when no bias is bound, with the marker
    // 0xFFFFFFFF printed in decimal as its binding. The one optional output that is present takes
    // the first free number, 3.
    EXPECT_NE(text.find("binding = 4294967295) readonly buffer Bias"), std::string::npos);
    EXPECT_NE(text.find("binding = 3) writeonly buffer InvStdDev"), std::string::npos);
    EXPECT_NE(text.find("uintBitsToFloat(925353388u)"), std::string::npos);
}

// ---- references -----------------------------------------------------------

template <class T>
std::vector<double> storedAll(const std::vector<float>& v) {
    // Each value passes through stored<T>, so the reference starts from what the element type can
    // hold. Rounding of the input then does not count as an error of the kernel.
    std::vector<double> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = stored<T>(v[i]);
    return out;
}

// Mean and 1 / sqrt(variance + eps) of each row, two passes in double.
struct RowStats {
    // Both vectors have one entry per row, in the order of the rows in memory.
    std::vector<double> mean, inv;
};
RowStats rowStats(const std::vector<double>& x, size_t rowLength, double eps) {
    RowStats s;
    // rowLength must not be 0, or the loop would never end, and it must divide the size of x,
    // because the inner loops read full rows.
    for (size_t r = 0; r * rowLength < x.size(); ++r) {
        double m = 0, v = 0;
        for (size_t i = 0; i < rowLength; ++i)
            m += x[r * rowLength + i];
        m /= rowLength;
        for (size_t i = 0; i < rowLength; ++i)
            v += (x[r * rowLength + i] - m) * (x[r * rowLength + i] - m);
        s.mean.push_back(m);
        // The variance divides by the row length, not by one less. With epsilon under the root a
        // constant row stays finite: at 1e-5 its inverse deviation is 1 / sqrt(1e-5), about 316.2.
        s.inv.push_back(1.0 / std::sqrt(v / rowLength + eps));
    }
    return s;
}

// Small values, exact in half precision: multiples of 1/16 in [lo, lo + 2).
std::vector<float> vec(size_t n, float lo, int seed) {
    std::vector<float> v(n);
    // Since 7 and 32 share no factor, any 32 neighbouring entries differ, and an index that is off
    // by one is visible. With lo = -1 and seed = 1 the first entries are -1 + 5/16 = -0.6875 and
    // -1 + 12/16 = -0.25.
    for (size_t i = 0; i < n; ++i)
        v[i] = lo + static_cast<float>((i * 7 + seed * 5) % 32) / 16.0f;
    return v;
}

// ---- batch normalisation --------------------------------------------------

template <class T>
class VulkanBatchnorm : public VulkanLayerTest<T> {
protected:
    struct Case {
        const char* what;
        _DnnShape shape;
        DnnAxis axis;
        bool inPlace, bias;
        // Device properties to replace, as name=value pairs separated by commas, handed to start
        // before any memory is made.
        std::string overrides;
    };

    // Runs one case and compares it with the formula. The order matters: start comes first because
    // the memories and the handle belong to the module it sets up, and the channel count must be
    // known before the parameter tensors can be sized.
    void check(const Case& c) {
        SCOPED_TRACE(c.what);
        this->start(c.overrides);
        BatchnormChannels ch{};
        ASSERT_TRUE(batchnorm_channels(c.axis, c.shape, ch));
        const _DnnShape vs = shapeOf(ch.channels, 1, 1, 1, 1);
        // The three parameter tensors use different ranges: mean in [-1, 1), scale in [0.5, 2.5),
        // bias in [-2, 0). Swapping two of them therefore changes the result.
        const std::vector<float> x = ramp(c.shape.len, 3), mean = vec(ch.channels, -1, 1),
                                 scale = vec(ch.channels, 0.5f, 2), bias = vec(ch.channels, -2, 3);
        // In place, the destination itself holds the input and the source is an empty reference.
        // Otherwise the input lies in a memory of its own and the destination is written from it.
        MemoryRef dst = c.inPlace ? this->memoryWith(c.shape, x) : this->destination(c.shape);
        MemoryRef src = c.inPlace ? MemoryRef() : this->memoryWith(c.shape, x);
        MemoryRef m = this->memoryWith(vs, mean), f = this->memoryWith(vs, scale);
        MemoryRef b = c.bias ? this->memoryWith(vs, bias) : MemoryRef();
        ASSERT_TRUE(this->module->canExecuteBatchnormalization(specOf(c.shape), c.inPlace ? absentSpec() : specOf(c.shape),
                                                               specOf(vs), specOf(vs),
                                                               c.bias ? specOf(vs) : absentSpec(), c.axis));
        HandleRef h = this->module->createBatchnormalizationHandle(dst, src, m, f, b, c.axis);
        this->module->batchnormalization(h);
        // The channel is the element's coordinate on the axis.
        const _DnnShape& e = c.shape;
        std::vector<double> expected;
        for (size_t w = 0; w < e.w; ++w)
            for (size_t z = 0; z < e.z; ++z)
                for (size_t y = 0; y < e.y; ++y)
                    for (size_t xi = 0; xi < e.x; ++xi) {
                        const size_t k = c.axis == DNN_AXIS_X ? xi : c.axis == DNN_AXIS_Y ? y : c.axis == DNN_AXIS_Z ? z : w;
                        // The loops run with x innermost, which is the memory order, so the number
                        // of results so far is also the linear index of the current element.
                        const size_t i = expected.size();
                        expected.push_back((stored<T>(x[i]) - stored<T>(mean[k])) * stored<T>(scale[k]) +
                                           (c.bias ? stored<T>(bias[k]) : 0.0));
                    }
        this->expectNear(this->dump(dst), expected, c.what);
        // An in-place run has overwritten its own input. Running it again would normalise the
        // output a second time, so the repeat below is limited to cases with a separate source.
        if (c.inPlace)
            return;
        // A second run gives the same.
        this->module->batchnormalization(h);
        this->expectNear(this->dump(dst), expected, c.what);
    }
};
TYPED_TEST_SUITE(VulkanBatchnorm, StorageTypes, StorageName);

TYPED_TEST(VulkanBatchnorm, FormsAxesAndOverrides) {
    // The override rows steer the launch sizes. In the loop form 3 groups of 64 give 192
    // invocations for 1000 elements, so some invocation has to handle at least 6 of them. The two
    // in-place rows differ just in the bias, which covers the kernel with and without that buffer.
    const typename TestFixture::Case cases[] = {
        {"N 100 in one group", shapeOf(100, 1, 1, 1, 2), DNN_AXIS_X, false, true, ""},
        {"N 1000 in groups of 256", shapeOf(10, 100, 1, 1, 2), DNN_AXIS_Y, false, true,
         "maxComputeWorkGroupSize=256"},
        {"ARM", shapeOf(10, 100, 1, 1, 2), DNN_AXIS_X, false, false, "vendorID=0x13B5"},
        {"loop form", shapeOf(10, 10, 10, 1, 3), DNN_AXIS_Y, false, true,
         "maxComputeWorkGroupSize=64,maxComputeWorkGroupCount=3"},
        {"(2,3,4,5) along z", shapeOf(5, 4, 3, 2, 4), DNN_AXIS_Z, false, true, ""},
        {"along w", shapeOf(5, 4, 3, 2, 4), DNN_AXIS_W, false, true, ""},
        {"in place with bias", shapeOf(5, 4, 3, 2, 4), DNN_AXIS_Z, true, true, ""},
        {"in place without bias", shapeOf(5, 4, 3, 2, 4), DNN_AXIS_Z, true, false, ""},
    };
    for (const auto& c : cases)
        this->check(c);
}

TYPED_TEST(VulkanBatchnorm, ExpiredSourceRunsInPlace) {
    const _DnnShape s = shapeOf(6, 3, 1, 1, 2), vs = shapeOf(3, 1, 1, 1, 1);
    const std::vector<float> x = ramp(s.len, 1);
    MemoryRef dst = this->memoryWith(s, x);
    // The expired memory was filled with 100, far from the ramp in dst, so reading its old
    // contents would show in the result. Expected is that an expired source counts as no source
    // and dst is its own input.
    MemoryRef gone = this->memoryWith(s, std::vector<float>(s.len, 100.0f));
    this->module->destroyMemory(gone);
    ASSERT_TRUE(gone.expired());
    MemoryRef m = this->memoryWith(vs, {1, 2, 3}), f = this->memoryWith(vs, {2, 2, 0.5f});
    this->module->batchnormalization(this->module->createBatchnormalizationHandle(dst, gone, m, f, {}, DNN_AXIS_Y));
    std::vector<double> expected(s.len);
    const double mean[] = {1, 2, 3}, scale[] = {2, 2, 0.5};
    // With x = 6 the channel on axis y is i / 6, so element 13 has channel 2 and uses mean 3 and
    // scale 0.5.
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = (stored<TypeParam>(x[i]) - mean[i / 6]) * scale[i / 6];
    this->expectNear(this->dump(dst), expected, "expired source");
}

TYPED_TEST(VulkanBatchnorm, RefusalsAndRangeBoundary) {
    this->start("maxStorageBufferRange=4096");
    // The largest element count whose buffer still fits the range of 4096 bytes: 1024 for a
    // four-byte type, 2048 for a two-byte type. One element more must be refused. The y extent is
    // 1, so single-entry parameters match the channel count.
    const unsigned fits = 4096 / sizeof(TypeParam);
    const _DnnShape v1 = shapeOf(1, 1, 1, 1, 1);
    EXPECT_TRUE(this->module->canExecuteBatchnormalization(specOf(shapeOf(fits, 1, 1, 1, 2)), absentSpec(),
                                                           specOf(v1), specOf(v1), absentSpec(), DNN_AXIS_Y));
    EXPECT_FALSE(this->module->canExecuteBatchnormalization(specOf(shapeOf(fits + 1, 1, 1, 1, 2)), absentSpec(),
                                                            specOf(v1), specOf(v1), absentSpec(), DNN_AXIS_Y));
    // No channel index for axis 0 (ranks outside 2 to 5), nothing to write
    // without elements.
    const _DnnShape s = shapeOf(4, 2, 1, 1, 2);
    EXPECT_FALSE(this->module->canExecuteBatchnormalization(specOf(s), specOf(s), specOf(v1), specOf(v1),
                                                            absentSpec(), DNN_AXIS_NONE));
    EXPECT_FALSE(this->module->canExecuteBatchnormalization(specOf(shapeOf(0, 2, 1, 1, 2)), absentSpec(), specOf(v1),
                                                            specOf(v1), absentSpec(), DNN_AXIS_Y));
    MemoryRef dst = this->destination(s), m = this->memoryWith(shapeOf(2, 1, 1, 1, 1), {0, 0});
    // Axis y of this shape has 2 channels, so a scale with one entry is too short and creation has
    // to throw.
    MemoryRef shortScale = this->memoryWith(v1, {1});
    EXPECT_THROW(this->module->createBatchnormalizationHandle(dst, {}, m, m, {}, DNN_AXIS_NONE),
                 TovraUnsupportDnnLayer);
    EXPECT_THROW(this->module->createBatchnormalizationHandle(dst, {}, m, shortScale, {}, DNN_AXIS_Y),
                 TovraUnsupportDnnLayer);
    // A refused creation must leave no handle behind. The check works because nothing earlier in
    // this test creates a handle successfully.
    EXPECT_TRUE(this->module->liveHandles().empty());
}

// ---- instance normalisation -----------------------------------------------

template <class T>
class VulkanInstancenorm : public VulkanLayerTest<T> {
protected:
    // Runs x of the shape and compares with the loop; values default to a
    // ramp.
    void check(const char* what, const _DnnShape& shape, bool withBias, std::vector<float> x = {},
               const std::string& overrides = "") {
        SCOPED_TRACE(what);
        // The device is restarted with the overrides before any memory exists, then the shape is
        // split into rows to size scale and bias: they hold one entry per channel, not per row.
        this->start(overrides);
        if (x.empty())
            x = ramp(shape.len, 5);
        InstanceRows rows{};
        ASSERT_TRUE(instance_rows(shape, rows));
        const _DnnShape vs = shapeOf(rows.channels, 1, 1, 1, 1);
        const std::vector<float> scale = vec(rows.channels, 0.5f, 1), bias = vec(rows.channels, -1, 2);
        MemoryRef dst = this->destination(shape), src = this->memoryWith(shape, x);
        MemoryRef f = this->memoryWith(vs, scale), b = withBias ? this->memoryWith(vs, bias) : MemoryRef();
        ASSERT_TRUE(this->module->canExecuteInstancenormalization(specOf(shape), specOf(shape), specOf(vs),
                                                                  withBias ? specOf(vs) : absentSpec(), 1e-5f));
        this->module->instancenormalization(this->module->createInstancenormalizationHandle(dst, src, f, b, 1e-5f));
        const std::vector<double> xs = storedAll<T>(x);
        const RowStats st = rowStats(xs, rows.row_length, 1e-5f);
        std::vector<double> expected(shape.len);
        for (size_t i = 0; i < expected.size(); ++i) {
            // Rows run through all channels of one batch before the next batch begins, so the
            // channel is the row modulo the channel count. For shape (20, 10, 3, 2), element 900
            // lies in row 900 / 200 = 4, which is channel 4 % 3 = 1 of the second batch.
            const size_t r = i / rows.row_length, c = r % rows.channels;
            expected[i] = (xs[i] - st.mean[r]) * st.inv[r] * stored<T>(scale[c]) + (withBias ? stored<T>(bias[c]) : 0);
        }
        this->expectNear(this->dump(dst), expected, what);
    }
};
TYPED_TEST_SUITE(VulkanInstancenorm, StorageTypes, StorageName);

TYPED_TEST(VulkanInstancenorm, KernelForms) {
    // The software device: subgroups of 8 with arithmetic.
    this->check("rows of 200, one subgroup", shapeOf(20, 10, 3, 2, 4), true);
    // 3136 elements at 16 per invocation need 196 invocations. On subgroups of 8 that makes 24.5,
    // so 25 subgroups, the last one half filled.
    this->check("rows of 3136, 25 subgroups", shapeOf(56, 56, 2, 1, 4), true);
    this->check("ARM without subgroup arithmetic", shapeOf(56, 56, 2, 1, 4), true, {},
                "vendorID=0x13B5,subgroupOperations=0");
    // The device still offers subgroup arithmetic here; the vendor id alone switches to the
    // shared-memory form.
    this->check("Qualcomm", shapeOf(30, 10, 2, 1, 4), true, {}, "vendorID=0x5143");
    this->check("Intel", shapeOf(30, 10, 2, 1, 4), false, {}, "vendorID=0x8086");
    this->check("rank 3", shapeOf(50, 3, 2, 1, 3), true);
    // There are 7 * 3 = 21 rows but at most 4 groups, so at least one group has to work through 6
    // rows or more.
    this->check("more rows than groups", shapeOf(40, 7, 3, 1, 3), true, {}, "maxComputeWorkGroupCount=4");
    // Sums of squares beyond the half range stay finite.
    this->check("statistics in float", shapeOf(1000, 1, 1, 1, 4), false, std::vector<float>(1000, 0), "");
}

// The compiled shader is kept on disk by its text: the same layer again
// reads it, one with longer rows compiles its own.
TYPED_TEST(VulkanInstancenorm, CompiledShadersAreCachedByTheirText) {
    // Rows of 200 and 220 both stay within 32 subgroups of 8 and get the same work group sizes.
    // The row length is what sets the two layers apart.
    this->expectDiskCacheFollowsTheText([&] { this->check("rows of 200", shapeOf(20, 10, 3, 2, 4), true); },
                                        [&] { this->check("rows of 220", shapeOf(22, 10, 3, 2, 4), true); });
}

TYPED_TEST(VulkanInstancenorm, LargeMeanSmallSpread) {
    // Constant rows of 1000.1, and rows of 1000 +- 0.01, over 100,000
    // elements: E[x^2] - E[x]^2 cancels by far more than epsilon.
    const _DnnShape s = shapeOf(1000, 100, 2, 1, 4);
    std::vector<float> x(s.len);
    // The second row has a variance of 0.0001, while its mean square is near 1000000, where
    // neighbouring floats are 0.0625 apart. Subtracting the squared mean in float would lose the
    // variance completely, so the deviations must be taken from the mean. In half precision values
    // near 1000 are 0.5 apart, and both rows become constant.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i < 100000 ? 1000.1f : (i % 2 ? 1000.01f : 999.99f);
    this->check("1000.1 and 1000 +- 0.01", s, true, x);
}

TYPED_TEST(VulkanInstancenorm, RefusalsAndEpsilonBits) {
    const _DnnShape s2 = shapeOf(4, 3, 1, 1, 2), v = shapeOf(3, 1, 1, 1, 1);
    MemoryRef dst = this->destination(s2), src = this->memoryWith(s2, ramp(12)), f = this->memoryWith(v, {1, 1, 1});
    // The full message is compared, including the offending rank and the layer name, so a change
    // of its wording fails here.
    try {
        this->module->createInstancenormalizationHandle(dst, src, f, {}, 1e-5f);
        ADD_FAILURE() << "rank 2 accepted";
    } catch (const TovraUnsupportDnnLayer& e) {
        EXPECT_STREQ(e.what(), "Dimension of destination tensors should be 3 or 4 but 2 is input. DNN "
                               "Layer:InstanceNormalization");
    }
    EXPECT_FALSE(this->module->canExecuteInstancenormalization(specOf(s2), specOf(s2), specOf(v), absentSpec(), 0));
    const _DnnShape s3 = shapeOf(4, 3, 1, 1, 3);
    EXPECT_TRUE(this->module->canExecuteInstancenormalization(specOf(s3), specOf(s3), specOf(v), absentSpec(), 1.0f));
    MemoryRef dst3 = this->destination(s3), src3 = this->memoryWith(s3, ramp(12));
    // Shape (4, 3, 1) at rank 3 has 3 channels, so a scale of 2 entries does not fit.
    MemoryRef shortScale = this->memoryWith(shapeOf(2, 1, 1, 1, 1), {1, 1});
    EXPECT_THROW(this->module->createInstancenormalizationHandle(dst3, src3, shortScale, {}, 1e-5f),
                 TovraUnsupportDnnLayer);
    EXPECT_TRUE(this->module->liveHandles().empty());
    // Handles differing in epsilon only get their own shader.
    const size_t before = this->context().shaderModules.size();
    // The epsilon bits are part of the shader text. Two handles with equal arguments share one
    // shader module, so the count grows by one, and a different epsilon gives a different text and
    // a second module.
    this->module->createInstancenormalizationHandle(dst3, src3, f, {}, 1e-5f);
    this->module->createInstancenormalizationHandle(dst3, src3, f, {}, 1e-5f);
    EXPECT_EQ(this->context().shaderModules.size(), before + 1);
    this->module->createInstancenormalizationHandle(dst3, src3, f, {}, 1e-3f);
    EXPECT_EQ(this->context().shaderModules.size(), before + 2);
}

// ---- layer normalisation --------------------------------------------------

template <class T>
class VulkanLayernorm : public VulkanLayerTest<T> {
protected:
    struct Case {
        const char* what;
        _DnnShape shape;
        DnnAxis axis;
        // bias adds an input, while mean and inv ask for the row statistics as extra outputs, each
        // in its own memory.
        bool bias, mean, inv;
        std::string overrides;
        // Input values for the case; when empty, check fills the tensor with a ramp.
        std::vector<float> x;
    };

    void check(const Case& c) {
        SCOPED_TRACE(c.what);
        this->start(c.overrides);
        const std::vector<float> x = c.x.empty() ? ramp(c.shape.len, 7) : c.x;
        LayerRows rows{};
        ASSERT_TRUE(layer_rows(c.axis, c.shape, rows));
        // Scale and bias have one entry per position within a row, and the statistics have one
        // entry per row. This is the reverse of the other two layers, whose scale and bias belong
        // to a channel.
        const _DnnShape ps = shapeOf(rows.normalized_size, 1, 1, 1, 1), ms = shapeOf(rows.mean_size, 1, 1, 1, 1);
        const std::vector<float> scale = vec(rows.normalized_size, 0.5f, 3), bias = vec(rows.normalized_size, -1, 4);
        MemoryRef dst = this->destination(c.shape), src = this->memoryWith(c.shape, x);
        MemoryRef f = this->memoryWith(ps, scale), b = c.bias ? this->memoryWith(ps, bias) : MemoryRef();
        MemoryRef m = c.mean ? this->destination(ms) : MemoryRef(), s = c.inv ? this->destination(ms) : MemoryRef();
        ASSERT_TRUE(this->module->canExecuteLayernormalization(specOf(c.shape), specOf(ms), specOf(ms), specOf(c.shape),
                                                               specOf(ps), specOf(ps), c.axis, 1e-5f, 1));
        this->module->layernormalization(
            this->module->createLayernormalizationHandle(dst, m, s, src, f, b, c.axis, 1e-5f, 1));
        const std::vector<double> xs = storedAll<T>(x);
        const RowStats st = rowStats(xs, rows.normalized_size, 1e-5f);
        std::vector<double> expected(c.shape.len);
        for (size_t i = 0; i < expected.size(); ++i) {
            // For shape (8, 4, 3) on axis y a row has 32 elements, so element 70 is position 6 of
            // row 2.
            const size_t r = i / rows.normalized_size, p = i % rows.normalized_size;
            expected[i] = stored<T>(scale[p]) * (xs[i] - st.mean[r]) * st.inv[r] + (c.bias ? stored<T>(bias[p]) : 0);
        }
        this->expectNear(this->dump(dst), expected, c.what);
        // The statistics are compared just where the case bound a memory for them; otherwise the
        // reference is empty and there is nothing to dump.
        if (c.mean)
            this->expectNear(this->dump(m), st.mean, std::string(c.what) + ", mean");
        if (c.inv)
            this->expectNear(this->dump(s), st.inv, std::string(c.what) + ", inv_std_dev");
    }
};
TYPED_TEST_SUITE(VulkanLayernorm, StorageTypes, StorageName);

// The compiled shader is kept on disk by its text: the same layer again
// reads it, one with longer rows compiles its own.
TYPED_TEST(VulkanLayernorm, CompiledShadersAreCachedByTheirText) {
    const typename TestFixture::Case rows = {"rows of 16", shapeOf(16, 3, 1, 1, 2), DNN_AXIS_X, true, true, true, "", {}};
    const typename TestFixture::Case longer = {"rows of 17", shapeOf(17, 3, 1, 1, 2), DNN_AXIS_X, true, true, true, "",
                                               {}};
    this->expectDiskCacheFollowsTheText([&] { this->check(rows); }, [&] { this->check(longer); });
}

TYPED_TEST(VulkanLayernorm, FormsAxesAndOutputs) {
    std::vector<float> large(2 * 5000);
    // The second row starts at an even index and has an even length, so its two values occur 2500
    // times each and average to 1000.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = i < 5000 ? 1000.1f : (i % 2 ? 1000.01f : 999.99f);
    // 256 and 257 elements lie on either side of the limit of 32 subgroups of 8, so they take
    // different forms. With x = 1 each row is a single element equal to its mean, and the output
    // is the bias alone. Nine rows on 4 groups force at least one group to take 3 rows.
    const typename TestFixture::Case cases[] = {
        {"axis w, one row", shapeOf(6, 5, 4, 3, 4), DNN_AXIS_W, true, true, true, "", {}},
        {"axis x with x = 1", shapeOf(1, 5, 4, 1, 3), DNN_AXIS_X, true, true, true, "", {}},
        {"16 on Intel in a group of 1", shapeOf(16, 3, 1, 1, 2), DNN_AXIS_X, true, false, true, "vendorID=0x8086", {}},
        {"256, 32 subgroups of 8", shapeOf(256, 3, 1, 1, 2), DNN_AXIS_X, false, false, false, "", {}},
        {"257, one element more", shapeOf(257, 3, 1, 1, 2), DNN_AXIS_X, true, true, false, "", {}},
        {"more rows than groups", shapeOf(20, 9, 1, 1, 2), DNN_AXIS_X, true, false, true,
         "maxComputeWorkGroupCount=4", {}},
        {"axis y, mean only", shapeOf(8, 4, 3, 1, 3), DNN_AXIS_Y, false, true, false, "", {}},
        {"axis z, ARM", shapeOf(8, 4, 3, 2, 4), DNN_AXIS_Z, true, true, true, "vendorID=0x13B5", {}},
        {"1000.1 and 1000 +- 0.01", shapeOf(5000, 2, 1, 1, 2), DNN_AXIS_X, true, true, true, "", large},
    };
    for (const auto& c : cases)
        this->check(c);
}

TYPED_TEST(VulkanLayernorm, ExpiredOutputsStashTypesAndRefusals) {
    const _DnnShape s = shapeOf(8, 3, 1, 1, 2), ps = shapeOf(8, 1, 1, 1, 1), ms = shapeOf(3, 1, 1, 1, 1);
    MemoryRef dst = this->destination(s), src = this->memoryWith(s, ramp(24, 2)),
              f = this->memoryWith(ps, std::vector<float>(8, 1.0f));
    MemoryRef gone = this->destination(ms);
    this->module->destroyMemory(gone);
    const size_t before = this->context().shaderModules.size();
    // The expired memory is passed as mean, inverse deviation and bias. The next handle leaves all
    // three out and also changes the last argument, the stash type. One new shader for both shows
    // that expired memories count as absent and that the stash type does not reach the text.
    HandleRef h = this->module->createLayernormalizationHandle(dst, gone, gone, src, f, gone, DNN_AXIS_X, 1e-5f, 1);
    this->module->createLayernormalizationHandle(dst, {}, {}, src, f, {}, DNN_AXIS_X, 1e-5f, 0);
    EXPECT_EQ(this->context().shaderModules.size(), before + 1) << "expired outputs or the stash type changed the text";
    this->module->layernormalization(h);
    const RowStats st = rowStats(storedAll<TypeParam>(ramp(24, 2)), 8, 1e-5f);
    std::vector<double> expected(24);
    for (size_t i = 0; i < 24; ++i)
        expected[i] = (stored<TypeParam>(ramp(24, 2)[i]) - st.mean[i / 8]) * st.inv[i / 8];
    this->expectNear(this->dump(dst), expected, "expired optional memories");

    for (unsigned axis : {0u, 3u, 16u})
        EXPECT_FALSE(this->module->canExecuteLayernormalization(specOf(s), absentSpec(), absentSpec(), specOf(s),
                                                                specOf(ps), absentSpec(), static_cast<DnnAxis>(axis),
                                                                1e-5f, 1))
            << axis;
    EXPECT_THROW(this->module->createLayernormalizationHandle(dst, {}, {}, src, f, {}, static_cast<DnnAxis>(3), 1e-5f,
                                                              1),
                 TovraUnsupportDnnLayer);
    // There are 3 rows along y, so a mean output with 2 entries cannot hold one value per row and
    // is refused when the handle is created.
    MemoryRef shortMean = this->destination(shapeOf(2, 1, 1, 1, 1));
    EXPECT_THROW(this->module->createLayernormalizationHandle(dst, shortMean, {}, src, f, {}, DNN_AXIS_X, 1e-5f, 1),
                 TovraUnsupportDnnLayer);
    // Running a destroyed handle is misuse by the caller, not an unsupported layer, so it throws a
    // different exception type from the refusals above.
    this->module->destroyHandle(h);
    EXPECT_THROW(this->module->layernormalization(h), Util::Exceptions::TovraInternalLogicError);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
