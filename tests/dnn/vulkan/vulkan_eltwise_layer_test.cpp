// The element-wise layer of the module on the software device, against a
// double-precision fold of the inputs: the three forms, every operation
// code, chunks beyond one storage binding, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanModuleEltwise.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

// Runs the module's element-wise layer and compares what it stores with fold, which works in
// double from left to right: with one input only exp, log and sqrt change the value, and with
// several those codes leave the first input as it is. The fixture's check creates the memories and
// a handle, runs it, reads the destination back and returns the plan of planEltwise for the same
// shapes, so a test can look at form and chunks too. Tests that need a special device limit call
// start with it before they create memory. The VulkanEltwisePlan tests call only the planning
// functions, with limits written by hand.
double fold(DnnEltwiseOperation op, const std::vector<double>& in) {
    double v = in[0];
    if (in.size() == 1) {
        if (op == DNN_ELTWISE_EXP)
            return std::exp(v);
        if (op == DNN_ELTWISE_LOG)
            return std::log(v);
        if (op == DNN_ELTWISE_SQRT)
            return std::sqrt(v);
        return v;
    }
    for (size_t i = 1; i < in.size(); ++i)
        switch (op) {
        case DNN_ELTWISE_PROD: v *= in[i]; break;
        case DNN_ELTWISE_SUM: v += in[i]; break;
        case DNN_ELTWISE_MAX: v = std::max(v, in[i]); break;
        case DNN_ELTWISE_DIV: v /= in[i]; break;
        case DNN_ELTWISE_SUB: v -= in[i]; break;
        case DNN_ELTWISE_MIN: v = std::min(v, in[i]); break;
        default: break;
        }
    return v;
}

// Positive values for the divisors, the logarithm and the root.
std::vector<float> valuesFor(DnnEltwiseOperation op, size_t input, size_t n) {
    // Input 0 of a division is the dividend and may keep its sign; only the inputs after it must
    // stay away from zero.
    const bool positive = op == DNN_ELTWISE_LOG || op == DNN_ELTWISE_SQRT || (op == DNN_ELTWISE_DIV && input > 0);
    std::vector<float> v = ramp(n, static_cast<int>(input) + 1);
    // Halved exponents keep the results further from the end of a 16-bit float's range, 65504,
    // which exp reaches at about 11.09.
    if (op == DNN_ELTWISE_EXP)
        for (float& x : v)
            x /= 2.0f;
    // The sign is dropped before the shift, so -3 becomes 3.25 and 0 becomes 0.25, the smallest
    // value that can come out.
    if (positive)
        for (float& x : v)
            x = std::fabs(x) + 0.25f;
    return v;
}

// T is the type of one stored element: its size goes into the limits given to the planner, and the
// expected values are passed through stored<T>.
template <class T>
class VulkanEltwiseLayer : public VulkanLayerTest<T> {
protected:
    // Takes range and alignment from the running device at the time of the call, so a plan made
    // after start sees the limits that start has set.
    EltwiseLimits limits() {
        const auto& l = this->context().properties.properties.limits;
        return {l.maxStorageBufferRange, l.minStorageBufferOffsetAlignment, sizeof(T)};
    }

    // Runs the inputs (by shape; `same` passes input 0 twice) and compares
    // with the fold; returns the handle's plan.
    EltwisePlan check(const _DnnShape& dstShape, const std::vector<_DnnShape>& shapes, DnnEltwiseOperation op,
                      bool packed = false, bool same = false) {
        std::vector<MemoryRef> inputs;
        std::vector<std::vector<float>> values;
        for (size_t i = 0; i < shapes.size(); ++i) {
            // Pushes the same MemoryRef again instead of a copy of its contents, so one memory is
            // bound to two inputs of the handle. The values are repeated as well, since the fold
            // below reads them by input index.
            if (same && i > 0) {
                inputs.push_back(inputs[0]);
                values.push_back(values[0]);
                continue;
            }
            values.push_back(valuesFor(op, i, shapes[i].len));
            inputs.push_back(this->memoryWith(shapes[i], values.back()));
            if (packed)
                this->makePacked(inputs.back());
        }
        MemoryRef dst = this->destination(dstShape);
        // The plan is computed here from the shapes and limits rather than read out of the handle;
        // the comparison of the output is what ties the two together.
        const EltwisePlan plan = planEltwise(dstShape, shapes, packed, limits());
        HandleRef handle = this->module->createEltwiseHandle(dst, static_cast<unsigned>(inputs.size()), inputs.data(), op);
        EXPECT_FALSE(handle.expired());
        this->module->eltwise(handle);
        // Only the inputs went through makePacked above; the destination has to end up packed
        // through the handle's creation or run.
        if (packed)
            EXPECT_TRUE(this->module->lockMemory(dst)->isPacked());
        // The expected value of an element is built in the plain unpacked order, for packed runs
        // too, so dump has to give the elements back in that order.
        std::vector<double> expected(dstShape.len);
        for (size_t e = 0; e < expected.size(); ++e) {
            std::vector<double> in;
            // broadcastIndex turns element e of the destination into the element of input i that
            // feeds it; for an input of one element that is index 0 each time.
            for (size_t i = 0; i < shapes.size(); ++i)
                in.push_back(stored<T>(values[i][broadcastIndex(dstShape, shapes[i], e)]));
            // The inputs and the folded result both go through stored<T>, so the reference starts
            // from the values the device holds and ends in the type it writes; only the arithmetic
            // between them is done in double.
            expected[e] = stored<T>(fold(op, in));
        }
        this->expectNear(this->dump(dst), expected, "operation " + std::to_string(op));
        // The handle goes before the memories it was created on.
        this->module->destroyHandle(handle);
        for (const MemoryRef& m : inputs)
            this->module->destroyMemory(m);
        this->module->destroyMemory(dst);
        return plan;
    }
};

TYPED_TEST_SUITE(VulkanEltwiseLayer, StorageTypes, StorageName);

TYPED_TEST(VulkanEltwiseLayer, FormsAndCodesMatchTheFold) {
    // The full shape has 5 * 3 * 2 * 2 = 60 elements, a multiple of four, while the odd case below
    // has 15. Extents run x, y, z, w, followed by the number of dimensions.
    const _DnnShape full = shapeOf(5, 3, 2, 2, 4), one = shapeOf(1, 1, 1, 1, 1);
    const struct {
        const char* name;
        _DnnShape dst;
        std::vector<_DnnShape> inputs;
        DnnEltwiseOperation op;
        bool packed, same;
        EltwiseForm form;
    } cases[] = {
        {"exp", full, {full}, DNN_ELTWISE_EXP, false, false, EltwiseForm::Direct},
        {"log", full, {full}, DNN_ELTWISE_LOG, false, false, EltwiseForm::Direct},
        {"sqrt", full, {full}, DNN_ELTWISE_SQRT, false, false, EltwiseForm::Direct},
        {"one_input_sum_copies", full, {full}, DNN_ELTWISE_SUM, false, false, EltwiseForm::Direct},
        {"two_inputs_exp_copy_the_first", full, {full, full}, DNN_ELTWISE_EXP, false, false, EltwiseForm::Direct},
        {"sub_two", full, {full, full}, DNN_ELTWISE_SUB, false, false, EltwiseForm::Direct},
        {"sub_three_folds_left", full, {full, full, full}, DNN_ELTWISE_SUB, false, false, EltwiseForm::Direct},
        {"single_element_beside_full", full, {one, full}, DNN_ELTWISE_SUM, false, false, EltwiseForm::Direct},
        {"odd_count_one_per_invocation", shapeOf(5, 3, 1, 1, 2), {shapeOf(5, 3, 1, 1, 2), one}, DNN_ELTWISE_DIV,
         false, false, EltwiseForm::Direct},
        {"row_broadcast", shapeOf(4, 3, 1, 1, 2), {shapeOf(4, 3, 1, 1, 2), shapeOf(4, 1, 1, 1, 1)}, DNN_ELTWISE_SUM,
         false, false, EltwiseForm::Broadcast},
        {"prod_along_z", full, {full, shapeOf(5, 3, 1, 2, 4)}, DNN_ELTWISE_PROD, false, false, EltwiseForm::Broadcast},
        {"max_along_w", full, {shapeOf(5, 3, 2, 1, 3), full}, DNN_ELTWISE_MAX, false, false, EltwiseForm::Broadcast},
        {"div_per_channel", full, {full, shapeOf(1, 1, 2, 1, 3)}, DNN_ELTWISE_DIV, false, false,
         EltwiseForm::Broadcast},
        {"min_both_broadcast", full, {shapeOf(5, 1, 2, 2, 4), shapeOf(1, 3, 2, 1, 4), one}, DNN_ELTWISE_MIN, false,
         false, EltwiseForm::Broadcast},
        {"square_of_one_memory", full, {full, full}, DNN_ELTWISE_PROD, false, true, EltwiseForm::Direct},
        {"packed_stays_packed", shapeOf(2, 2, 3, 1, 3), {shapeOf(2, 2, 3, 1, 3), shapeOf(2, 2, 3, 1, 3)},
         DNN_ELTWISE_SUM, true, false, EltwiseForm::Packed},
        {"packed_div", shapeOf(3, 2, 6, 2, 4), {shapeOf(3, 2, 6, 2, 4), shapeOf(3, 2, 6, 2, 4)}, DNN_ELTWISE_DIV,
         true, false, EltwiseForm::Packed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Output values are compared inside check; the plan it returns shows that the intended
        // form was used, since a right result alone could come from another form.
        const EltwisePlan plan = this->check(c.dst, c.inputs, c.op, c.packed, c.same);
        EXPECT_EQ(plan.form, c.form);
        // These shapes are small enough for one binding, so a second chunk would mean that the
        // planner splits without need.
        ASSERT_EQ(plan.chunks.size(), 1u);
        // A packed memory rounds z up to a multiple of four, and the total counts that padding.
        // For x = 3, y = 2, z = 6, w = 2 it is 16 * 12 / 4 * 2 = 96 elements, where the shape
        // itself has 72.
        if (c.packed)
            EXPECT_EQ(plan.total, 16u * c.dst.w * c.dst.x * c.dst.y / 4 * ((c.dst.z + 3) / 4));
    }
}

// Compares generated shader text and creates no handle. The $FLOAT$ and $FLOAT4$ markers are still
// in the text at this stage, so the same strings hold for both storage types.
TYPED_TEST(VulkanEltwiseLayer, TextsOfTheForms) {
    const _DnnShape dst = shapeOf(4, 3, 1, 1, 2), odd = shapeOf(5, 3, 1, 1, 2), one = shapeOf(1, 1, 1, 1, 1);
    const EltwiseLimits l = this->limits();
    // Fifteen elements: one per invocation.
    const std::vector<_DnnShape> direct = {odd, one};
    EltwisePlan plan = planEltwise(odd, direct, false, l);
    EXPECT_FALSE(plan.vectors);
    EltwiseTexts t = eltwiseTexts(plan, 0, odd, direct, DNN_ELTWISE_SUB);
    EXPECT_NE(t.util.find("    return src0.data[pos+ 0];\n"), std::string::npos) << t.util;
    // The single element is read at index 0 whatever the position is, which is how it repeats over
    // the destination.
    EXPECT_NE(t.util.find("    return src1.data[0+ 0];\n"), std::string::npos) << t.util;
    // The whole text is compared here, not a part of it: the first input starts the value and the
    // second is subtracted from it, so swapped operands would show.
    EXPECT_EQ(t.value, "        uint pos = tid;\n        $FLOAT$ v = get_src0_value(pos);\n"
                       "        v -= get_src1_value(pos);\n");
    // Input and destination positions are the same number in the direct form, so no conversion to
    // coordinates may appear.
    EXPECT_EQ(t.util.find("tid2pos"), std::string::npos);
    // Twelve: four per invocation, the single element repeated.
    const std::vector<_DnnShape> vectors = {dst, one};
    plan = planEltwise(dst, vectors, false, l);
    EXPECT_TRUE(plan.vectors);
    t = eltwiseTexts(plan, 0, dst, vectors, DNN_ELTWISE_SUB);
    EXPECT_NE(t.buffer.find("    $FLOAT4$ data[];\n} src0;"), std::string::npos) << t.buffer;
    // The single element keeps a scalar buffer even with four elements per invocation: declared as
    // a vector, its binding would hold less than one array entry. The reader widens it to four
    // lanes instead.
    EXPECT_NE(t.buffer.find("    $FLOAT$ data[];\n} src1;"), std::string::npos) << t.buffer;
    EXPECT_NE(t.util.find("    return $FLOAT4$(src1.data[0+ 0]);\n"), std::string::npos) << t.util;
    EXPECT_NE(t.value.find("        $FLOAT4$ v = get_src0_value(pos);\n"), std::string::npos) << t.value;
    const std::vector<_DnnShape> broadcast = {dst, shapeOf(4, 1, 1, 1, 1)};
    t = eltwiseTexts(planEltwise(dst, broadcast, false, l), 0, dst, broadcast, DNN_ELTWISE_SUM);
    // Invocation 7 on the 4 by 3 destination gives x = 7 % 4 = 3 and y = (7 / 4) % 3 = 1. The
    // extents of 1 become a constant 0.
    EXPECT_NE(t.util.find("    r.w = 0;\n    r.z = 0;\n    r.y = (tid / 4) % 3;\n    r.x = tid % 4;\n"),
              std::string::npos)
        << t.util;
    // For that position the full input reads 1 * 4 + 3 = 7, the same element as the invocation
    // number.
    EXPECT_NE(t.util.find("        = (pos.w * 0)\n        + (pos.z * 0)\n        + (pos.y * 4)\n"
                          "        + (pos.x * 1)\n        + 0;\n    return src0"),
              std::string::npos)
        << t.util;
    // The row input has extent 1 on y, so its stride there is 0 and invocation 7 reads element 3,
    // as invocations 3 and 11 do.
    EXPECT_NE(t.util.find("        + (pos.y * 0)\n        + (pos.x * 1)\n        + 0;\n    return src1"),
              std::string::npos)
        << t.util;
}

TYPED_TEST(VulkanEltwiseLayer, CapabilityLooksAtCodesInputsAndBindings) {
    const Spec dst{false, shapeOf(8, 1, 1, 1, 1)};
    const auto& limits = this->context().properties.properties.limits;
    // One storage binding is taken by the destination, hence the minus one; the smaller of the
    // per-stage and per-set limits decides.
    const unsigned allowed =
        std::min(limits.maxPerStageDescriptorStorageBuffers, limits.maxDescriptorSetStorageBuffers) - 1;
    // One spec more than the device can bind, so that the query for allowed + 1 inputs still reads
    // inside the array.
    std::vector<Spec> specs(allowed + 1, dst);
    // Codes 0 to 8 are accepted with two inputs, the one-input functions among them; 9 and 10
    // stand for codes out of range.
    for (unsigned op = 0; op <= 10; ++op)
        EXPECT_EQ(this->module->canExecuteEltwise(dst, 2, specs.data(), DnnEltwiseOperation(op)), op < 9) << op;
    EXPECT_TRUE(this->module->canExecuteEltwise(dst, allowed, specs.data(), DNN_ELTWISE_SUM));
    EXPECT_FALSE(this->module->canExecuteEltwise(dst, allowed + 1, specs.data(), DNN_ELTWISE_SUM));
    EXPECT_FALSE(this->module->canExecuteEltwise(dst, 0, specs.data(), DNN_ELTWISE_SUM));
    const Spec empty{false, shapeOf(0, 1, 1, 1, 1)};
    EXPECT_FALSE(this->module->canExecuteEltwise(empty, 1, &empty, DNN_ELTWISE_EXP));

    // The most inputs the device binds run; one more is refused by create too.
    std::vector<MemoryRef> inputs;
    std::vector<double> expected(8, 0.0);
    // Creates allowed + 1 memories but sums only the first allowed into the expected value: input
    // 5 adds 5 % 4 = 1 to each element. The last memory is there just for the refused call.
    for (unsigned i = 0; i <= allowed; ++i) {
        inputs.push_back(this->memoryWith(dst.shape, std::vector<float>(8, float(i % 4))));
        if (i < allowed)
            for (double& e : expected)
                e += i % 4;
    }
    MemoryRef out = this->destination(dst.shape);
    HandleRef handle = this->module->createEltwiseHandle(out, allowed, inputs.data(), DNN_ELTWISE_SUM);
    this->module->eltwise(handle);
    this->expectNear(this->dump(out), expected, "most inputs");
    // Counted while the accepted handle is still alive; the three refused creations below must
    // leave the number as it is, so a throw may not leave a registered handle behind.
    const size_t handles = this->module->liveHandles().size();
    EXPECT_THROW(this->module->createEltwiseHandle(out, allowed + 1, inputs.data(), DNN_ELTWISE_SUM),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    EXPECT_THROW(this->module->createEltwiseHandle(out, 0, inputs.data(), DNN_ELTWISE_SUM),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    // A shape without elements is refused by create as well as by the query above, so a caller
    // that skips the query gets an exception.
    MemoryRef none = this->module->createMemory(shapeOf(0, 1, 1, 1, 1));
    EXPECT_THROW(this->module->createEltwiseHandle(none, 1, &none, DNN_ELTWISE_EXP),
                 Util::Exceptions::TovraUnsupportDnnLayer);
    EXPECT_EQ(this->module->liveHandles().size(), handles);
}

TYPED_TEST(VulkanEltwiseLayer, ChunksBeyondOneBinding) {
    // R = 4 MiB, A = 16 bytes: E = 1048572 floats or 2097144 halves.
    this->start("maxStorageBufferRange=4194304");
    // Both storage types get the same range in bytes, so the shapes are derived from E to need the
    // same number of chunks for either.
    const bool half = std::is_same<TypeParam, unsigned short>::value;
    const unsigned E = (4194304 - 16) / sizeof(TypeParam);

    // The first chunk takes E elements and leaves exactly 1000 for the second.
    const _DnnShape direct = shapeOf(E + 1000, 1, 1, 1, 1);
    EltwisePlan plan = this->check(direct, {direct, direct}, DNN_ELTWISE_SUM);
    ASSERT_EQ(plan.chunks.size(), 2u);
    EXPECT_EQ(plan.chunks[1].count, 1000u);

    // Blocks of x * y = 1005 elements: the second chunk starts off the
    // alignment unit.
    const _DnnShape wide = shapeOf(5, 201, half ? 3000 : 1500, 1, 3);
    plan = this->check(wide, {wide, shapeOf(5, 1, wide.z, 1, 3)}, DNN_ELTWISE_SUB);
    ASSERT_EQ(plan.form, EltwiseForm::Broadcast);
    ASSERT_EQ(plan.chunks.size(), 2u);
    EXPECT_NE(plan.chunks[1].start % plan.unit, 0u);

    // An input whole on z and of extent 1 on w, with blocks of x * y: the
    // chunks end at w boundaries here, and a chunk across one is declined.
    const unsigned nb = E / 1024;
    const _DnnShape deep = shapeOf(32, 32, 2 * nb, 2, 4);
    plan = this->check(deep, {deep, shapeOf(32, 32, 2 * nb, 1, 3)}, DNN_ELTWISE_MAX);
    ASSERT_EQ(plan.chunks.size(), 4u);
    // For floats z is 1023 + 511 = 1534, so a second chunk of blocks 1023 to 2045 would run across
    // the w boundary at 1534. There the second input starts again from its first block, and one
    // base offset cannot describe both parts.
    const Spec across[] = {{false, shapeOf(32, 32, nb + nb / 2, 2, 4)}, {false, shapeOf(32, 32, nb + nb / 2, 1, 3)}};
    EXPECT_FALSE(this->module->canExecuteEltwise(across[0], 2, across, DNN_ELTWISE_SUM));

    // The broadcast form needs whole rows in one binding.
    for (unsigned x : {E, E + 1}) {
        // A row of E elements just fits one binding and one of E + 1 does not; y is broadcast,
        // which rules out the direct form.
        const _DnnShape row = shapeOf(x, 2, 1, 1, 2), single = shapeOf(x, 1, 1, 1, 1);
        const Spec specs[] = {{false, row}, {false, single}};
        EXPECT_EQ(this->module->canExecuteEltwise(specs[0], 2, specs, DNN_ELTWISE_SUM), x == E);
        if (x == E)
            continue;
        // Creation has to refuse what the query refused, with this code and text; without the
        // ADD_FAILURE an accepted handle would pass unnoticed.
        MemoryRef dst = this->module->createMemory(row);
        MemoryRef inputs[] = {this->module->createMemory(row), this->module->createMemory(single)};
        try {
            this->module->createEltwiseHandle(dst, 2, inputs, DNN_ELTWISE_SUM);
            ADD_FAILURE() << "accepted";
        } catch (const Util::Exceptions::TovraDnnError& e) {
            EXPECT_EQ(e.errorCode(), -14);
            EXPECT_STREQ(e.what(), "Broadcast not supported when most inner size is larger than "
                                   "maxStorageBufferRange / sizeof(T).");
        }
    }
}

TYPED_TEST(VulkanEltwiseLayer, DestroyingAChunkedHandleReleasesEveryChunk) {
    this->start("maxStorageBufferRange=65536");
    // 50000 elements take 200000 bytes as floats and 100000 as halves, so both types need more
    // than one chunk of 64 KiB.
    const _DnnShape shape = shapeOf(50000, 1, 1, 1, 1);
    MemoryRef inputs[] = {this->memoryWith(shape, ramp(50000)), this->memoryWith(shape, ramp(50000, 3))};
    MemoryRef dst = this->destination(shape);
    for (int round = 0; round < 3; ++round) {
        HandleRef handle = this->module->createEltwiseHandle(dst, 2, inputs, DNN_ELTWISE_SUM);
        // The passes after the first hang on the one handle, which is why liveHandles counts 1 for
        // a chunked operation and a single destroyHandle has to be enough.
        EXPECT_GT(std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(handle.lock())->laterPasses.size(), 0u);
        EXPECT_EQ(this->module->liveHandles().size(), 1u);
        this->module->destroyHandle(handle);
        EXPECT_TRUE(this->module->liveHandles().empty());
    }
}

TEST(VulkanEltwisePlan, AlignmentBelowTheElementSizeIsDeclined) {
    // The limits are range, alignment and element size in bytes. 100 elements fit easily into 4096
    // bytes, so a refusal can only come from the alignment: an offset aligned to 2 could fall
    // inside a 4-byte element. Equal sizes are accepted.
    const _DnnShape shape = shapeOf(100, 1, 1, 1, 1);
    EXPECT_FALSE(planEltwise(shape, {shape}, false, {4096, 2, 4}).refusal.empty());
    EXPECT_FALSE(planEltwise(shape, {shape}, false, {4096, 1, 2}).refusal.empty());
    EXPECT_TRUE(planEltwise(shape, {shape}, false, {4096, 4, 4}).refusal.empty());
    EXPECT_TRUE(planEltwise(shape, {shape}, false, {4096, 2, 2}).refusal.empty());
}

// A Qualcomm device's range counts as at most 256 MiB: a 320 MiB sum runs
// in chunks there and in one pass on another device of the same range.
TEST(VulkanEltwisePlan, QualcommCapsTheRangeAt256MiB) {
    // No device is opened: the properties are filled by hand, and the two calls of eltwiseLimits
    // differ only in the vendor ID.
    VkPhysicalDeviceProperties device{};
    device.vendorID = 0x5143;
    device.limits.maxStorageBufferRange = 0x40000000;
    device.limits.minStorageBufferOffsetAlignment = 64;
    const EltwiseLimits qualcomm = eltwiseLimits(device, 4);
    EXPECT_EQ(qualcomm.range, 0x10000000u);
    device.vendorID = 0x10DE;
    const EltwiseLimits other = eltwiseLimits(device, 4);
    EXPECT_EQ(other.range, 0x40000000u);
    // 0x5000000 elements of 4 bytes lie between the capped range of 256 MiB and the reported 1
    // GiB, so only the cap can split them.
    const _DnnShape shape = shapeOf(0x5000000, 1, 1, 1, 1);
    EXPECT_GE(planEltwise(shape, {shape, shape}, false, qualcomm).chunks.size(), 2u);
    EXPECT_EQ(planEltwise(shape, {shape, shape}, false, other).chunks.size(), 1u);
}

// The two large examples, on the device's own range with A = 64.
class VulkanEltwiseLarge : public VulkanLayerTest<float> {};

TEST_F(VulkanEltwiseLarge, DirectAndBroadcastChunksOfTheFullRange) {
    start("minStorageBufferOffsetAlignment=64");
    const auto& l = context().properties.properties.limits;
    // The chunk sizes below are worked out for 128 MiB and would be wrong for another range.
    if (l.maxStorageBufferRange != 134217728u)
        GTEST_SKIP() << "the device's storage range is " << l.maxStorageBufferRange << ", not 128 MiB";
    // The 64 repeats the alignment given to start; the two must agree for this plan to describe
    // what the module runs.
    const EltwiseLimits limits{l.maxStorageBufferRange, 64, 4};

    {
        const _DnnShape big = shapeOf(1000, 50000, 1, 1, 2), one = shapeOf(1, 1, 1, 1, 1);
        const EltwisePlan plan = planEltwise(big, {big, one}, false, limits);
        ASSERT_EQ(plan.chunks.size(), 2u);
        // (134217728 - 64) / 4 = 33554416 elements fit a chunk, and 50000000 - 33554416 = 16445584
        // remain.
        EXPECT_EQ(plan.chunks[0].count, 33554416u);
        EXPECT_EQ(plan.chunks[1].count, 16445584u);
        // 134217664 is 2097151 * 64, so the second chunk can be bound right at its first element
        // and the reader adds nothing. The single-element input stays at base 0 in both chunks.
        EXPECT_EQ(uint64_t(plan.chunks[1].dstBase) * 4, 134217664u);
        EXPECT_EQ(uint64_t(plan.chunks[1].inputBase[0]) * 4, 134217664u);
        EXPECT_EQ(plan.chunks[1].readerConstant[0], 0u);
        EXPECT_EQ(plan.chunks[1].inputBase[1], 0u);
        std::vector<float> a(big.len);
        // Whole numbers below 1000 plus 0.5 are exact in a float, so the results can be compared
        // for equality.
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = static_cast<float>(i % 1000);
        MemoryRef inputs[] = {memoryWith(big, a), memoryWith(one, {0.5f})};
        MemoryRef dst = destination(big);
        module->eltwise(module->createEltwiseHandle(dst, 2, inputs, DNN_ELTWISE_SUM));
        const std::vector<float> out = dump(dst);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], a[i] + 0.5f) << "element " << i;
    }
    start("minStorageBufferOffsetAlignment=64");
    {
        const _DnnShape big = shapeOf(1000, 1000, 64, 1, 3), plane = shapeOf(1000, 1000, 1, 1, 2);
        const EltwisePlan plan = planEltwise(big, {big, plane}, false, limits);
        ASSERT_EQ(plan.form, EltwiseForm::Broadcast);
        // Chunks hold whole planes of 1000000 elements: 33 of them fit into 33554416, and 64 - 33
        // = 31 go to the second chunk.
        EXPECT_EQ(plan.chunkSize, 33000000u);
        ASSERT_EQ(plan.chunks.size(), 2u);
        EXPECT_EQ(plan.chunks[1].count, 31000000u);
        EXPECT_EQ(plan.chunks[1].inputBase[0], 33000000u);
        EXPECT_EQ(plan.chunks[0].inputBase[1], 0u);
        // The plane is repeated for each z, so the second chunk reads it from the start again
        // while the big input moves on by 33 planes.
        EXPECT_EQ(plan.chunks[1].inputBase[1], 0u);
        std::vector<float> a(big.len), b(plane.len);
        // The big input holds its z index and the plane a pattern of period 977, which does not
        // line up with rows of 1000; a wrong plane or a shifted row changes the sum.
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = static_cast<float>(i / 1000000);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<float>(i % 977);
        MemoryRef inputs[] = {memoryWith(big, a), memoryWith(plane, b)};
        MemoryRef dst = destination(big);
        module->eltwise(module->createEltwiseHandle(dst, 2, inputs, DNN_ELTWISE_SUM));
        const std::vector<float> out = dump(dst);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], a[i] + b[i % 1000000]) << "element " << i;
    }
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
