// Split and transpose on the software device against index loops over the
// destination, with the transpose's axis reduction, kernel macros and
// storage windows checked as functions of the device limits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModuleTranspose.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Util::Exceptions::TovraInternalLogicError;
using Util::Exceptions::TovraUnsupportDnnLayer;

// The _DnnShape of dims (outermost first): all dims before the last three
// fold into w.
_DnnShape shapeOfDims(const std::vector<unsigned>& dims) {
    // Each extent starts at 1, so an axis that dims doesn't reach stays neutral in the element
    // count. For {2, 3, 4, 5, 6} the result is x 6, y 5, z 4 and w 2 x 3 = 6.
    unsigned e[4] = {1, 1, 1, 1};
    const size_t r = dims.size();
    for (size_t i = 0; i < r; ++i) {
        // dims runs outermost first while e[0] is x, the innermost, so the position is counted
        // back from the end.
        const size_t a = r - 1 - i;
        if (a < 3)
            e[a] = dims[i];
        else
            e[3] *= dims[i];
    }
    // The rank stops at 4 because the extra outer axes are already multiplied into w.
    return shapeOf(e[0], e[1], e[2], e[3], static_cast<unsigned>(r < 4 ? r : 4));
}

// The ONNX permutation as the module's axis codes.
std::vector<DnnAxis> codesOf(const std::vector<unsigned>& perm) {
    std::vector<DnnAxis> codes;
    // A position counted from the outside becomes a bit counted from the inside. For {1, 0, 2} the
    // codes are 2, 4, 1: the middle axis, the outermost, then the innermost.
    for (unsigned p : perm)
        codes.push_back(static_cast<DnnAxis>(1u << (perm.size() - 1 - p)));
    return codes;
}

// Destination element i of the transpose is the source element at the
// multi-index whose axis perm[k] is the destination's index k.
std::vector<double> transposed(const std::vector<unsigned>& srcDims, const std::vector<unsigned>& perm,
                               const std::vector<double>& src) {
    const size_t r = srcDims.size();
    std::vector<size_t> srcStride(r, 1), dstDims(r);
    // Strides build up from the innermost axis, whose stride stays 1; {2, 3, 4} gives {12, 4, 1}.
    // The decrement sits in the condition because the unsigned index could never test below zero.
    // At least one dimension is required, or r - 1 wraps around.
    for (size_t a = r - 1; a-- > 0;)
        srcStride[a] = srcStride[a + 1] * srcDims[a + 1];
    // The destination's extents follow the permutation: {2, 3, 4} under {1, 0, 2} becomes {3, 2,
    // 4}.
    for (size_t k = 0; k < r; ++k)
        dstDims[k] = srcDims[perm[k]];
    std::vector<double> out(src.size());
    std::vector<size_t> index(r, 0);
    for (size_t i = 0; i < out.size(); ++i) {
        size_t from = 0;
        // An index along destination axis k moves by the stride of the source axis it came from.
        // With {2, 3, 4} and {1, 0, 2}, element 8 has index (1, 0, 0) and reads source element 1 x
        // 4 = 4.
        for (size_t k = 0; k < r; ++k)
            from += index[k] * srcStride[perm[k]];
        out[i] = src[from];
        // The index advances like an odometer, innermost axis first, carrying outwards when an
        // axis reaches its extent. After the last element it wraps to all zeros, which nothing
        // reads because the outer loop ends there.
        for (size_t k = r; k-- > 0;) {
            if (++index[k] < dstDims[k])
                break;
            index[k] = 0;
        }
    }
    return out;
}

// Builds device properties for the planning functions without a real device. Limits not set here
// stay zero, so a planning function that starts to read another limit needs it added here. The 32
// storage buffers per stage matter to the window tests: source and destination each take one
// binding per window, which leaves room for 16 windows a side.
VkPhysicalDeviceProperties deviceWith(uint32_t vendor, uint32_t range, uint32_t alignment) {
    VkPhysicalDeviceProperties p{};
    p.vendorID = vendor;
    p.limits.maxStorageBufferRange = range;
    p.limits.minStorageBufferOffsetAlignment = alignment;
    p.limits.maxPerStageDescriptorStorageBuffers = 32;
    p.limits.maxDescriptorSetStorageBuffers = 256;
    p.limits.maxComputeWorkGroupSize[0] = 1024;
    p.limits.maxComputeWorkGroupCount[0] = 65535;
    p.limits.maxComputeWorkGroupCount[1] = 65535;
    return p;
}

// Returns the first macro of that name. The placeholder for a missing one makes the comparison
// fail with a readable text instead of passing for an empty value.
std::string macro(const TransposeKernel& kernel, const std::string& name) {
    for (const auto& m : kernel.macros)
        if (m.first == name)
            return m.second;
    return "(absent)";
}

// Checks the plan as pure data. Axes of size one drop out and source axes that stay neighbours in
// the same order merge before the kind is chosen. {2, 3, 4, 5} under {0, 3, 1, 2} keeps 3 and 4
// together as 12, so it has rank 3 and an inner y size of 12.
TEST(VulkanTransposePlan, ReducesAxesAndFillsTheKernelMacros) {
    using Kind = TransposePlan::Kind;
    // In the rows that are no copies, those that keep the innermost axis in place are Plain and
    // those that move it are Tiled. The group counts can be checked by hand: 1000 elements in
    // groups of 8 make 125 groups, and 120 elements in groups of 64 make 2, hence a global size of
    // 128. The last row has 70000 outer positions, more than the 65535 groups allowed in y, so the
    // count stops at that limit.
    const struct {
        const char* name;
        std::vector<unsigned> src, perm;
        uint32_t vendor;
        Kind kind;
        unsigned rank;
        std::vector<std::pair<std::string, std::string>> macros;
        uint32_t groupsX, groupsY;
    } cases[] = {
        {"identity_6x7", {6, 7}, {0, 1}, 0, Kind::Copy, 1, {}, 1, 1},
        {"moves_a_size_one_axis", {4, 1, 6}, {1, 0, 2}, 0, Kind::Copy, 1, {}, 1, 1},
        {"all_ones", {1, 1, 1, 1}, {3, 1, 0, 2}, 0, Kind::Copy, 0, {}, 1, 1},
        {"3x1000_shared_on_nvidia", {3, 1000}, {1, 0}, 0x10DE, Kind::Tiled, 2,
         {{"$INNER_SIZE_X$", "1000"}, {"$INNER_SIZE_Y$", "3"}, {"$INNER_SRC_STRIDE_Y$", "1000"},
          {"$INNER_DST_STRIDE_X$", "3"}, {"$OUTER_DIM$", "1"}, {"$OUTER_SIZE_X$", "1"}, {"$OUTER_SIZE_Y$", "1"},
          {"$OUTER_SRC_STRIDE_X$", "0"}, {"$OUTER_DST_STRIDE_Y$", "0"}, {"$DISPATCH_X$", "125"},
          {"$DISPATCH_Y$", "1"}, {"$LOCAL_SIZE$", "8"}, {"$USE_SHARED$", "1"}},
         125, 1},
        {"3x1000_direct_elsewhere", {3, 1000}, {1, 0}, 0x8086, Kind::Tiled, 2,
         {{"$LOCAL_SIZE_X$", "8"}, {"$LOCAL_SIZE_Y$", "3"}, {"$USE_SHARED$", "0"}}, 125, 1},
        {"channels_first_to_last", {1, 64, 56, 56}, {0, 2, 3, 1}, 0, Kind::Tiled, 2,
         {{"$INNER_SIZE_X$", "3136"}, {"$INNER_SIZE_Y$", "64"}, {"$INNER_SRC_STRIDE_Y$", "3136"},
          {"$INNER_DST_STRIDE_X$", "64"}, {"$DISPATCH_X$", "3136"}, {"$DISPATCH_Y$", "1"}},
         3136, 1},
        {"2x3x4_outer_swap", {2, 3, 4}, {1, 0, 2}, 0, Kind::Plain, 3,
         {{"$N$", "24"}, {"$WORK_GROUP_SIZE$", "24"}, {"$DIM$", "3"}, {"$DST_X$", "4"}, {"$DST_Y$", "2"},
          {"$DST_Z$", "3"}, {"$STRIDE_X$", "1"}, {"$STRIDE_Y$", "12"}, {"$STRIDE_Z$", "4"}, {"$STRIDE_W$", "0"}},
         1, 1},
        {"merged_source_axes_on_arm", {2, 3, 4, 5}, {2, 0, 1, 3}, 0x13B5, Kind::Plain, 3,
         {{"$STRIDE_Y$", "20"}, {"$STRIDE_Z$", "5"}, {"$WORK_GROUP_SIZE$", "64"}, {"$GLOBAL_SIZE$", "128"}}, 2, 1},
        {"two_outer_axes", {2, 3, 4, 5}, {1, 0, 3, 2}, 0x1002, Kind::Tiled, 4,
         {{"$OUTER_DIM$", "2"}, {"$OUTER_SIZE_X$", "2"}, {"$OUTER_SIZE_Y$", "3"}, {"$INNER_SIZE_X$", "5"},
          {"$INNER_SIZE_Y$", "4"}, {"$OUTER_SRC_STRIDE_X$", "60"}, {"$OUTER_DST_STRIDE_X$", "20"},
          {"$OUTER_SRC_STRIDE_Y$", "20"}, {"$OUTER_DST_STRIDE_Y$", "40"}, {"$INNER_SRC_STRIDE_Y$", "5"},
          {"$INNER_DST_STRIDE_X$", "4"}, {"$DISPATCH_X$", "1"}, {"$DISPATCH_Y$", "6"}, {"$LOCAL_SIZE$", "5"},
          {"$USE_SHARED$", "1"}},
         1, 6},
        {"one_outer_axis", {2, 3, 4, 5}, {0, 3, 1, 2}, 0, Kind::Tiled, 3,
         {{"$OUTER_DIM$", "1"}, {"$OUTER_SIZE_X$", "2"}, {"$OUTER_SIZE_Y$", "1"}, {"$INNER_SIZE_X$", "5"},
          {"$INNER_SIZE_Y$", "12"}, {"$OUTER_SRC_STRIDE_X$", "60"}, {"$OUTER_DST_STRIDE_X$", "60"},
          {"$INNER_SRC_STRIDE_Y$", "5"}, {"$INNER_DST_STRIDE_X$", "12"}, {"$DISPATCH_X$", "2"},
          {"$DISPATCH_Y$", "2"}},
         2, 2},
        {"outer_positions_past_the_y_count", {70000, 2, 2}, {0, 2, 1}, 0, Kind::Tiled, 3,
         {{"$OUTER_SIZE_X$", "70000"}, {"$DISPATCH_Y$", "65535"}}, 1, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> dstDims;
        for (unsigned p : c.perm)
            dstDims.push_back(c.src[p]);
        const std::vector<DnnAxis> codes = codesOf(c.perm);
        // The plan is made from the destination's shape; the source's extents follow from it
        // through the codes.
        const TransposePlan plan = planTranspose(shapeOfDims(dstDims), codes.data());
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.rank, c.rank);
        // A copy has no kernel to inspect, so the macros and group counts in those rows are
        // placeholders that are not compared.
        if (c.kind == Kind::Copy)
            continue;
        const _DnnShape d = shapeOfDims(dstDims);
        const TransposeKernel kernel = transposeKernel(plan, d.len, deviceWith(c.vendor, 1u << 27, 16));
        // Macros that a row doesn't list are not checked, so a new kernel macro does not break
        // these rows, while a renamed one shows up as absent.
        for (const auto& m : c.macros)
            EXPECT_EQ(macro(kernel, m.first), m.second) << m.first;
        EXPECT_EQ(kernel.groupsX, c.groupsX);
        EXPECT_EQ(kernel.groupsY, c.groupsY);
    }
}

// The shape has rank 3, so a valid list uses the bits 1, 2 and 4 once each. The rows break this in
// turn with no bit, two bits at once, a bit past w, a repeated axis, and w, which a rank 3 shape
// does not have.
TEST(VulkanTransposePlan, RefusesCodesThatAreNoPermutation) {
    const _DnnShape d = shapeOf(4, 3, 2, 1, 3);
    const std::vector<std::vector<DnnAxis>> codes = {
        {DnnAxis(0), DNN_AXIS_Y, DNN_AXIS_X},  {DnnAxis(3), DNN_AXIS_Y, DNN_AXIS_X},
        {DnnAxis(16), DNN_AXIS_Y, DNN_AXIS_X}, {DNN_AXIS_Z, DNN_AXIS_Z, DNN_AXIS_X},
        {DNN_AXIS_W, DNN_AXIS_Y, DNN_AXIS_X},
    };
    for (const auto& c : codes) {
        try {
            planTranspose(d, c.data());
            // Reaching this line means that no exception came, which would otherwise let the row
            // pass silently.
            ADD_FAILURE() << "accepted " << c[0] << " " << c[1] << " " << c[2];
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.errorDetail(), "Unexpected axis");
        }
    }
}

// A window is the storage range rounded down until both the offset alignment and the element size
// divide it, the threshold is the elements in one window, and the count rounds up. With range
// 1000001, alignment 1 and 4-byte elements the window is 1000000 bytes and the threshold 250000.
TEST(VulkanStorageWindows, FollowTheRangeAlignmentAndElementSize) {
    // Bindable is more than a limit on the count. Seventeen windows need 34 bindings where 32
    // exist, but the four_gib_refused row has just 2 windows and is still refused, its data being
    // 2^32 bytes long. The qualcomm_cap row uses a window of 0x10000000 bytes although the device
    // reports four times that range.
    const struct {
        const char* name;
        VkPhysicalDeviceProperties device;
        uint64_t elements, elementSize;
        uint64_t window, threshold, count;
        bool bindable;
    } cases[] = {
        {"exactly_one_window", deviceWith(0, 1048576, 16), 262144, 4, 1048576, 262144, 1, true},
        {"one_element_more", deviceWith(0, 1048576, 16), 262145, 4, 1048576, 262144, 2, true},
        {"half_needs_fewer", deviceWith(0, 1048576, 16), 262145, 2, 1048576, 524288, 1, true},
        {"three_windows", deviceWith(0, 1048576, 16), 2 * 262144 + 7, 4, 1048576, 262144, 3, true},
        {"sixteen_windows", deviceWith(0, 1048576, 16), 16 * 262144, 4, 1048576, 262144, 16, true},
        {"seventeen_windows", deviceWith(0, 1048576, 16), 16 * 262144 + 1, 4, 1048576, 262144, 17, false},
        {"qualcomm_cap", deviceWith(0x5143, 0x40000000, 64), 0x4000001, 4, 0x10000000, 0x4000000, 2, true},
        {"range_not_a_multiple", deviceWith(0, 0xFFFFFFFF, 16), 0x3FFFFFFC, 4, 0xFFFFFFF0, 0x3FFFFFFC, 1, true},
        {"four_gib_refused", deviceWith(0, 0xFFFFFFFF, 16), 0x40000000, 4, 0xFFFFFFF0, 0x3FFFFFFC, 2, false},
        {"alignment_below_the_element", deviceWith(0, 1000001, 1), 10, 4, 1000000, 250000, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StorageWindows w = storageWindows(c.device, c.elements, c.elementSize);
        EXPECT_EQ(w.window, c.window);
        EXPECT_EQ(w.threshold, c.threshold);
        EXPECT_EQ(w.count, c.count);
        EXPECT_EQ(w.bindable, c.bindable);
        // An element must not straddle two windows, or neither binding could address it whole.
        EXPECT_EQ(w.window % c.elementSize, 0u);
        // Windows start at multiples of the window size, and Vulkan demands that a storage
        // buffer's descriptor offset be a multiple of this alignment.
        EXPECT_EQ(w.window % c.device.limits.minStorageBufferOffsetAlignment, 0u);
    }
}

// These strings are pasted into shader source and compared to the letter, so even a change in
// spacing fails here. The threshold stays a placeholder, to be filled in with the other kernel
// macros.
TEST(VulkanStorageWindows, AccessorsPickTheWindowOfTheIndex) {
    EXPECT_EQ(windowSetter(1), "\tdst0.data[index] = value;\n");
    EXPECT_EQ(windowGetter(1), "\treturn src0.data[index];\n");
    EXPECT_EQ(windowGetter(2),
              "\tif (index < $THRESHOLD$) {\n\t\treturn src0.data[index];\n\t}\n"
              "\telse {\n\t\treturn src1.data[index - 1 * $THRESHOLD$ ];\n\t}\n");
    // The middle branch tests just the upper bound because the branch before it has taken the
    // smaller indices, and the last branch takes all that remain. With a threshold of 100, index
    // 250 goes to window 2 at position 50.
    EXPECT_EQ(windowSetter(3),
              "\tif (index < $THRESHOLD$) {\n\t\tdst0.data[index] = value;\n\t}\n"
              "\telse if (index <2* $THRESHOLD$) {\n\t\tdst1.data[index - 1 * $THRESHOLD$ ] = value;\n\t}\n"
              "\telse {\n\t\tdst2.data[index - 2 * $THRESHOLD$ ] = value;\n\t}\n");
    // Destination windows take the first bindings and source windows follow, so with n windows
    // source window k sits at binding n + k. Descriptor writes have to keep the same order.
    EXPECT_EQ(windowDeclarations(2),
              "layout(std430, binding = 0) writeonly buffer Dst0\n{\n    $FLOAT$ data[];\n} dst0;\n"
              "layout(std430, binding = 1) writeonly buffer Dst1\n{\n    $FLOAT$ data[];\n} dst1;\n"
              "layout(std430, binding = 2) readonly buffer Src0\n{\n    $FLOAT$ data[];\n} src0;\n"
              "layout(std430, binding = 3) readonly buffer Src1\n{\n    $FLOAT$ data[];\n} src1;\n");
}

template <class T>
class VulkanSplitTranspose : public VulkanLayerTest<T> {
protected:
    // Passes the input through the element type, so that expected values carry the same rounding
    // as the tensor's contents.
    static std::vector<double> held(const std::vector<float>& v) {
        std::vector<double> out;
        for (float x : v)
            out.push_back(stored<T>(x));
        return out;
    }

    // Transposes src (dims outermost first) on the device and compares.
    void expectTranspose(const std::vector<unsigned>& src, const std::vector<unsigned>& perm, const std::string& what) {
        std::vector<unsigned> dstDims;
        for (unsigned p : perm)
            dstDims.push_back(src[p]);
        const _DnnShape s = shapeOfDims(src), d = shapeOfDims(dstDims);
        const std::vector<float> in = ramp(s.len, 2);
        MemoryRef ms = this->memoryWith(s, in), md = this->destination(d);
        const std::vector<DnnAxis> codes = codesOf(perm);
        // A failed ASSERT leaves just this helper, not the test that called it, so the remaining
        // cases still run.
        ASSERT_TRUE(this->module->canExecuteTranspose({false, d}, {false, s}, codes.data()));
        HandleRef handle = this->module->createTransposeHandle(md, ms, codes.data());
        this->module->transpose(handle);
        this->expectNear(this->dump(md), transposed(src, perm, held(in)), what);
        this->module->destroyHandle(handle);
    }
};

TYPED_TEST_SUITE(VulkanSplitTranspose, StorageTypes, StorageName);

TYPED_TEST(VulkanSplitTranspose, SplitCopiesEachOutputsBlocks) {
    // In each row the outputs' extents along the split axis add up to the source's. The expected
    // blocks below are cut by a running offset and rely on that sum.
    const struct {
        const char* name;
        const char* device;
        DnnAxis axis;
        _DnnShape src;
        std::vector<_DnnShape> outputs;
    } cases[] = {
        {"2x5_along_x", "", DNN_AXIS_X, shapeOf(5, 2, 1, 1, 2), {shapeOf(2, 2, 1, 1, 2), shapeOf(3, 2, 1, 1, 2)}},
        {"4x3_along_y", "", DNN_AXIS_Y, shapeOf(3, 4, 1, 1, 2), {shapeOf(3, 1, 1, 1, 2), shapeOf(3, 3, 1, 1, 2)}},
        {"along_z", "", DNN_AXIS_Z, shapeOf(3, 2, 5, 2, 4), {shapeOf(3, 2, 2, 2, 4), shapeOf(3, 2, 3, 2, 4)}},
        {"along_w", "", DNN_AXIS_W, shapeOf(3, 2, 2, 3, 4), {shapeOf(3, 2, 2, 2, 4), shapeOf(3, 2, 2, 1, 4)}},
        {"single_output", "", DNN_AXIS_Y, shapeOf(4, 3, 1, 1, 2), {shapeOf(4, 3, 1, 1, 2)}},
        {"three_sizes", "", DNN_AXIS_X, shapeOf(9, 3, 1, 1, 2),
         {shapeOf(1, 3, 1, 1, 2), shapeOf(5, 3, 1, 1, 2), shapeOf(3, 3, 1, 1, 2)}},
        {"arm_groups_of_64", "vendorID=0x13B5", DNN_AXIS_X, shapeOf(300, 2, 1, 1, 2),
         {shapeOf(100, 2, 1, 1, 2), shapeOf(200, 2, 1, 1, 2)}},
        // Sizes and offsets that are multiples of 4 copy four elements per item.
        {"four_per_item", "", DNN_AXIS_Z, shapeOf(4, 2, 6, 2, 4), {shapeOf(4, 2, 2, 2, 4), shapeOf(4, 2, 4, 2, 4)}},
        {"four_per_item_then_one", "", DNN_AXIS_X, shapeOf(12, 2, 1, 1, 2),
         {shapeOf(4, 2, 1, 1, 2), shapeOf(5, 2, 1, 1, 2), shapeOf(3, 2, 1, 1, 2)}},
        {"an_output_without_elements", "", DNN_AXIS_X, shapeOf(4, 2, 1, 1, 2),
         {shapeOf(1, 2, 1, 1, 2), shapeOf(0, 2, 1, 1, 2), shapeOf(3, 2, 1, 1, 2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->start(c.device);
        const std::vector<float> in = ramp(c.src.len, 1);
        MemoryRef src = this->memoryWith(c.src, in);
        std::vector<MemoryRef> outs;
        std::vector<Spec> specs;
        for (const _DnnShape& o : c.outputs) {
            // An output without elements is created without the fill that the others get, and is
            // not dumped later either.
            outs.push_back(o.len ? this->destination(o) : this->module->createMemory(o));
            specs.push_back({false, o});
        }
        const unsigned n = static_cast<unsigned>(outs.size());
        EXPECT_TRUE(this->module->canExecuteOnnxSplit(n, specs.data(), {false, c.src}, c.axis));
        HandleRef handle = this->module->createOnnxSplitHandle(n, outs.data(), src, c.axis);
        // The shared pointer from lock() ends with this statement, so h is usable just as long as
        // another owner keeps the handle alive.
        const auto& h = *std::dynamic_pointer_cast<Handle<TypeParam>>(handle.lock());
        // The handle refers to the n outputs and the one source.
        EXPECT_EQ(h.memoryRefs.size(), n + 1u);
        // One command buffer for every output, held by the first.
        auto inner = [&](const _DnnShape& s) -> size_t {
            // Elements in one contiguous block: the product of the extents up to and including the
            // split axis. For the along_z source this is 3 x 2 x 5 = 30, and its outputs have
            // blocks of 12 and 18.
            return c.axis == DNN_AXIS_X ? s.x : c.axis == DNN_AXIS_Y ? s.x * s.y
                   : c.axis == DNN_AXIS_Z ? size_t(s.x) * s.y * s.z : s.len;
        };
        this->module->onnxSplit(handle);
        const std::vector<double> values = this->held(in);
        const size_t srcInner = inner(c.src), outer = c.src.len / srcInner;
        // Where the current output's part begins inside each source block. In the along_z row the
        // second output starts at 12 and takes elements 12 to 29 of both blocks.
        size_t offset = 0;
        for (unsigned i = 0; i < n; ++i) {
            const size_t d = inner(c.outputs[i]);
            std::vector<double> expected;
            for (size_t o = 0; o < outer && d; ++o)
                for (size_t e = 0; e < d; ++e)
                    expected.push_back(values[o * srcInner + offset + e]);
            if (c.outputs[i].len)
                this->expectNear(this->dump(outs[i]), expected, "output " + std::to_string(i));
            offset += d;
        }
    }
    // No output, an unknown axis.
    const Spec spec{false, shapeOf(4, 2, 1, 1, 2)};
    EXPECT_FALSE(this->module->canExecuteOnnxSplit(0, &spec, spec, DNN_AXIS_X));
    // The value 3 has two axis bits set and so names no single axis.
    EXPECT_FALSE(this->module->canExecuteOnnxSplit(1, &spec, spec, DnnAxis(3)));
    MemoryRef m = this->destination(spec.shape);
    // Creation refuses by itself, so a caller that skipped the capability query still gets an
    // exception.
    EXPECT_THROW(this->module->createOnnxSplitHandle(0, &m, m, DNN_AXIS_X), TovraUnsupportDnnLayer);
}

TYPED_TEST(VulkanSplitTranspose, SplitSubmitsOnceAndRestoresEveryOutput) {
    const _DnnShape src = shapeOf(6, 2, 1, 1, 2), part = shapeOf(2, 2, 1, 1, 2);
    const std::vector<float> in = ramp(src.len, 3);
    MemoryRef s = this->memoryWith(src, in);
    MemoryRef outs[] = {this->destination(part), this->destination(part), this->destination(part)};
    HandleRef handle = this->module->createOnnxSplitHandle(3, outs, s, DNN_AXIS_X);
    this->module->onnxSplit(handle);
    // Another writer changes every output's state; the run gives it back.
    for (MemoryRef& o : outs)
        this->makePacked(o);
    // The same handle runs again on outputs whose state has changed, so the run can't rely on the
    // state found when the handle was made.
    this->module->onnxSplit(handle);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_FALSE(this->module->lockMemory(outs[i])->isPacked());
        std::vector<double> expected;
        // Rows of 6 are cut into three parts of 2: output 1 takes elements 2 and 3 of the first
        // row and 8 and 9 of the second.
        for (size_t row = 0; row < 2; ++row)
            for (size_t e = 0; e < 2; ++e)
                expected.push_back(stored<TypeParam>(in[row * 6 + i * 2 + e]));
        this->expectNear(this->dump(outs[i]), expected, "output " + std::to_string(i));
    }
}

TYPED_TEST(VulkanSplitTranspose, SplitCapabilityFollowsTheStorageRange) {
    this->start("maxStorageBufferRange=1048576");
    // The largest source that one binding covers: 262144 elements at four bytes each, twice as
    // many at two bytes.
    const unsigned fits = 1048576 / sizeof(TypeParam);
    // The output stays at one element and does not match the source, which leaves the source's
    // size as the one thing that differs between the two queries.
    const Spec out{false, shapeOf(1, 1, 1, 1, 1)};
    EXPECT_TRUE(this->module->canExecuteOnnxSplit(1, &out, {false, shapeOf(fits, 1, 1, 1, 1)}, DNN_AXIS_X));
    EXPECT_FALSE(this->module->canExecuteOnnxSplit(1, &out, {false, shapeOf(fits + 1, 1, 1, 1, 1)}, DNN_AXIS_X));
}

TYPED_TEST(VulkanSplitTranspose, TransposeMatchesTheIndexLoop) {
    // The device strings steer the same transposes through different kernels, such as shared or
    // direct tiles. The last row caps the dispatch at 2 groups of 16 for 60 elements, so 32
    // invocations have to write more than one element each.
    const struct {
        const char* name;
        const char* device;
        std::vector<unsigned> src, perm;
    } cases[] = {
        {"identity_copy", "", {6, 7}, {0, 1}},
        {"size_one_axis_copy", "", {4, 1, 6}, {1, 0, 2}},
        {"all_ones", "", {1, 1, 1, 1}, {3, 2, 1, 0}},
        {"3x1000_tiled", "", {3, 1000}, {1, 0}},
        {"3x1000_tiled_shared", "vendorID=0x10DE", {3, 1000}, {1, 0}},
        {"channels_first_to_last", "", {1, 64, 56, 56}, {0, 2, 3, 1}},
        {"channels_last_to_first_shared", "vendorID=0x1002", {1, 56, 56, 64}, {0, 3, 1, 2}},
        {"plain_2x3x4", "", {2, 3, 4}, {1, 0, 2}},
        {"plain_2x3x4_arm", "vendorID=0x13B5", {2, 3, 4}, {1, 0, 2}},
        {"plain_merged", "vendorID=0x13B5", {2, 3, 4, 5}, {2, 0, 1, 3}},
        {"tiled_two_outer", "", {2, 3, 4, 5}, {1, 0, 3, 2}},
        {"tiled_two_outer_shared", "vendorID=0x10DE", {2, 3, 4, 5}, {1, 0, 3, 2}},
        {"tiled_one_outer", "", {2, 3, 4, 5}, {0, 3, 1, 2}},
        {"outer_loop_70000", "", {70000, 2, 2}, {0, 2, 1}},
        {"tile_loop_under_group_cap", "maxComputeWorkGroupCount=3", {20, 30}, {1, 0}},
        {"plain_loop_under_group_cap", "maxComputeWorkGroupCount=2,maxComputeWorkGroupSize=16", {5, 4, 3}, {1, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->start(c.device);
        this->expectTranspose(c.src, c.perm, c.name);
    }
}

TYPED_TEST(VulkanSplitTranspose, TransposeCopyHasNoPipeline) {
    const _DnnShape s = shapeOf(7, 6, 1, 1, 2);
    MemoryRef src = this->memoryWith(s, ramp(s.len)), dst = this->destination(s);
    // For rank 2 the order y, x is the identity, so the plan is a plain copy.
    const DnnAxis codes[] = {DNN_AXIS_Y, DNN_AXIS_X};
    HandleRef handle = this->module->createTransposeHandle(dst, src, codes);
    const auto h = std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(handle.lock());
    ASSERT_NE(h, nullptr);
    // A buffer copy needs neither shader nor descriptors. The command buffer must exist all the
    // same, and already after creation, since the handle is never run here.
    EXPECT_EQ(h->pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(h->descriptorPool, VK_NULL_HANDLE);
    EXPECT_NE(h->commandBuffer, VK_NULL_HANDLE);
}

TYPED_TEST(VulkanSplitTranspose, TransposeRefusesCodesBeforeMakingAHandle) {
    const _DnnShape s = shapeOf(4, 3, 2, 1, 3);
    MemoryRef src = this->memoryWith(s, ramp(s.len)), dst = this->destination(s);
    // Taken before the refusals and compared at the end: a creation that throws must leave no
    // handle behind in the module.
    const size_t before = this->module->liveHandles().size();
    // The last two are valid axis bits in the wrong place: w doesn't exist at rank 3, and x
    // repeats the third code.
    for (DnnAxis bad : {DnnAxis(0), DnnAxis(3), DnnAxis(16), DNN_AXIS_W, DNN_AXIS_X}) {
        const DnnAxis codes[] = {DNN_AXIS_Y, bad, DNN_AXIS_X};
        EXPECT_FALSE(this->module->canExecuteTranspose({false, s}, {false, s}, codes));
        try {
            this->module->createTransposeHandle(dst, src, codes);
            ADD_FAILURE() << "accepted code " << bad;
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.errorDetail(), "Unexpected axis");
        }
    }
    EXPECT_EQ(this->module->liveHandles().size(), before);
}

// Under a range of 1 MiB: one, two and three windows run; 16 are bindable
// on the software device (32 storage buffers per stage), 17 are not.
TYPED_TEST(VulkanSplitTranspose, TransposeBindsLargeTensorsAsWindows) {
    this->start("maxStorageBufferRange=1048576");
    const unsigned W = 1048576 / sizeof(TypeParam);
    unsigned f = 3;
    // Finds the smallest factor from 3 upwards, so that one element past the window still forms a
    // full rectangle: 262145 = 5 x 52429, or 524289 = 3 x 174763 with two-byte elements. The loop
    // ends at W + 1 at the latest.
    while ((W + 1) % f != 0)
        ++f;
    // The rows hold W, W + 1, 2W + 100 and 2W + 2048 elements, which makes one, two, three and
    // three windows.
    const struct {
        const char* name;
        std::vector<unsigned> src;
    } cases[] = {
        {"exactly_one_window", {W / 512, 512}},
        {"one_element_more", {f, (W + 1) / f}},
        {"three_windows", {4, (2 * W + 100) / 4}},
        {"plain_three_windows", {2, 1 + W / 1024, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->expectTranspose(c.src, c.src.size() == 2 ? std::vector<unsigned>{1, 0} : std::vector<unsigned>{1, 0, 2},
                              c.name);
    }
    // Codes are listed from the destination's outermost axis, so x before y swaps the axes and y
    // before x keeps them.
    const DnnAxis swap[] = {DNN_AXIS_X, DNN_AXIS_Y}, keep[] = {DNN_AXIS_Y, DNN_AXIS_X};
    // The first shape holds exactly 16W elements. In the second, the division rounds down and the
    // added 1 lifts the product just past 16W, by 2 elements for four-byte storage, which is
    // enough for a seventeenth window.
    const _DnnShape sixteen = shapeOf(4, 4 * W, 1, 1, 2), seventeen = shapeOf(3, 16 * W / 3 + 1, 1, 1, 2);
    EXPECT_TRUE(this->module->canExecuteTranspose({false, sixteen}, {false, sixteen}, swap));
    EXPECT_FALSE(this->module->canExecuteTranspose({false, seventeen}, {false, seventeen}, swap));
    // A copy binds no window.
    EXPECT_TRUE(this->module->canExecuteTranspose({false, seventeen}, {false, seventeen}, keep));
    // The destination has the extents a real swap produces, so the refusal comes from the window
    // count and not from a shape mismatch.
    const _DnnShape seventeenT = shapeOf(seventeen.y, seventeen.x, 1, 1, 2);
    MemoryRef a = this->module->createMemory(seventeen), b = this->module->createMemory(seventeenT);
    const size_t before = this->module->liveHandles().size();
    EXPECT_THROW(this->module->createTransposeHandle(b, a, swap), TovraUnsupportDnnLayer);
    EXPECT_EQ(this->module->liveHandles().size(), before);
    this->module->destroyMemory(a);
    this->module->destroyMemory(b);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
