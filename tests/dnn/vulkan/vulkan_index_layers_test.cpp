// Gather, resize, ScatterND, space-to-depth and depth-to-space on the
// software device, against the operators' definitions written as loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Util::Exceptions::TovraUnsupportDnnLayer;

// As an index it must act like a position outside the axis: the gather cases expect zero for it,
// and the ScatterND cases expect its tuple to be skipped.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fixture run once per storage type. Its base is a template that depends on T, so the members
// taken from there (module, memoryWith, destination, dump, expectNear) have to be reached through
// this-> in the tests.
template <class T>
class VulkanIndexLayers : public VulkanLayerTest<T> {
protected:
    // True for 16-bit storage. The tests use it to choose between expecting a result and expecting
    // a refusal, for example for gathers over more than 2048 slots or for the add and mul
    // scatters.
    static constexpr bool half = std::is_same<T, unsigned short>::value;

    // Puts each expected value through stored<T>, so that a hand-written float is compared in the
    // form the element type gives it and not at its full float precision.
    std::vector<double> held(const std::vector<float>& v) {
        std::vector<double> out;
        for (float x : v)
            out.push_back(stored<T>(x));
        return out;
    }

    // Runs a resize of src (values) into dst with these factors.
    std::vector<float> resized(const _DnnShape& src, const _DnnShape& dst, const std::vector<float>& values,
                               const std::vector<float>& factors, DnnResizeMode mode, DnnResizeNearesetMode nearest,
                               DnnResizeTransformMode transform) {
        // The factors are a tensor like the source, in a memory of their own: rank 1, with one
        // factor for each axis of the source, outermost axis first.
        MemoryRef s = this->memoryWith(src, values), d = this->destination(dst);
        const _DnnShape scalesShape = shapeOf(static_cast<unsigned>(factors.size()), 1, 1, 1, 1);
        MemoryRef f = this->memoryWith(scalesShape, factors);
        // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value. A refusal is therefore recorded and the resize is still attempted.
        EXPECT_TRUE(this->module->canExecuteResize({false, dst}, {false, src}, {false, scalesShape}, mode, nearest,
                                                   transform));
        this->module->resize(this->module->createResizeHandle(d, s, f, mode, nearest, transform));
        return this->dump(d);
    }
};

// Instantiates the fixture for each type in StorageTypes and has to stand before the first
// TYPED_TEST, which then sees the type as TypeParam.
TYPED_TEST_SUITE(VulkanIndexLayers, StorageTypes, StorageName);

// Each case is checked against a written result or, where expected is empty, against one computed
// by the loop at the end. Shapes are given innermost first: shapeOf(3, 2, 1, 1, 2) is two rows of
// three.
TYPED_TEST(VulkanIndexLayers, GatherTakesTheIndexedSlots) {
    const std::vector<float> table = {0, 1, 2, 3, 4, 5};  // [2, 3]
    // Indices are cut towards zero, so 1.5 reads slot 1 and -0.5 reads slot 0. On an axis of 3 the
    // valid range is -3 to 2: 3 and -4 lie just beyond its ends and give zeros, while -1 and -3
    // read slots 2 and 0.
    const struct {
        const char* name;
        _DnnShape data, indicesShape, dst;
        DnnAxis axis;
        std::vector<float> indices, data_values;
        std::vector<float> expected;
    } cases[] = {
        {"x", shapeOf(3, 2, 1, 1, 2), shapeOf(2, 1, 1, 1, 1), shapeOf(2, 2, 1, 1, 2), DNN_AXIS_X, {2, 0}, table,
         {2, 0, 5, 3}},
        {"y", shapeOf(3, 2, 1, 1, 2), shapeOf(1, 1, 1, 1, 1), shapeOf(3, 1, 1, 1, 2), DNN_AXIS_Y, {1}, table,
         {3, 4, 5}},
        {"negative_counts_from_the_end", shapeOf(3, 2, 1, 1, 2), shapeOf(2, 1, 1, 1, 1), shapeOf(2, 2, 1, 1, 2),
         DNN_AXIS_X, {-1, -3}, table, {2, 0, 5, 3}},
        {"rank_zero_index", shapeOf(3, 2, 1, 1, 2), shapeOf(1, 1, 1, 1, 0), shapeOf(1, 2, 1, 1, 1), DNN_AXIS_X, {1},
         table, {1, 4}},
        {"axis_code_0_is_x", shapeOf(3, 2, 1, 1, 2), shapeOf(2, 1, 1, 1, 1), shapeOf(2, 2, 1, 1, 2), DnnAxis(0),
         {2, 0}, table, {2, 0, 5, 3}},
        {"outside_or_nan_writes_zero", shapeOf(3, 2, 1, 1, 2), shapeOf(6, 1, 1, 1, 1), shapeOf(6, 2, 1, 1, 2),
         DNN_AXIS_X, {3, -4, kNaN, 1e9f, 1.5f, -0.5f}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 5, 4}},
        // [3, 2, 2, 2] along w: one block of 8 per index.
        {"w", shapeOf(2, 2, 2, 3, 4), shapeOf(2, 1, 1, 1, 1), shapeOf(2, 2, 2, 2, 4), DNN_AXIS_W, {2, 0}, {}, {}},
        // Inner blocks of a multiple of 4 elements, one outside the axis.
        {"w_outside_writes_zero", shapeOf(2, 2, 2, 3, 4), shapeOf(2, 1, 1, 1, 1), shapeOf(2, 2, 2, 2, 4), DNN_AXIS_W,
         {3, -1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
         {0, 0, 0, 0, 0, 0, 0, 0, 17, 18, 19, 20, 21, 22, 23, 24}},
        // [2, 3, 2] along z with the index -2.
        {"z", shapeOf(2, 3, 2, 1, 3), shapeOf(1, 1, 1, 1, 1), shapeOf(2, 3, 1, 1, 3), DNN_AXIS_Z, {-2}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without data of their own get a ramp of the data's length. Only the "w" and "z"
        // cases do so, and they also leave expected empty.
        const std::vector<float> values = c.data_values.empty() ? ramp(c.data.len, 6) : c.data_values;
        MemoryRef data = this->memoryWith(c.data, values), dst = this->destination(c.dst);
        MemoryRef indices = this->memoryWith(c.indicesShape, c.indices);
        // The query sees shapes and the axis but no index values, so indices outside the axis
        // cannot make it refuse; they are dealt with during the run.
        EXPECT_TRUE(this->module->canExecuteGather({false, c.dst}, {false, c.data}, {false, c.indicesShape}, c.axis));
        this->module->gather(this->module->createGatherHandle(dst, data, indices, c.axis));
        std::vector<double> expected;
        if (!c.expected.empty()) {
            expected = this->held(c.expected);
        } else {
            // Blocks of the inner size, slot by index, outer block by block.
            const size_t inner = c.axis == DNN_AXIS_W ? 8 : 6, axisSize = c.axis == DNN_AXIS_W ? 3 : 2;
            // This comes to 1 for both computed cases: 24 / (8 * 3) along w and 12 / (6 * 2) along
            // z.
            const size_t outer = c.data.len / (inner * axisSize);
            for (size_t o = 0; o < outer; ++o)
                for (float v : c.indices) {
                    // Counts a negative index from the end: -2 on the axis of 2 becomes slot 0.
                    // There is no range check here, so a case that relies on this loop must keep
                    // its indices inside the axis.
                    const size_t slot = v < 0 ? static_cast<size_t>(v + axisSize) : static_cast<size_t>(v);
                    for (size_t e = 0; e < inner; ++e)
                        expected.push_back(stored<TypeParam>(values[(o * axisSize + slot) * inner + e]));
                }
        }
        this->expectNear(this->dump(dst), expected, c.name);
    }
}

// Half indices are exact up to 2048 only: the half module takes axes of
// 2048 slots and leaves longer ones to the CPU.
TYPED_TEST(VulkanIndexLayers, GatherInHalfKeepsToAxesOf2048) {
    const _DnnShape data = shapeOf(2, 2048, 1, 1, 2), indicesShape = shapeOf(5, 1, 1, 1, 1),
                    dst = shapeOf(2, 5, 1, 1, 2);
    // The index i / 2 is the row and i % 2 the column. The largest value is 511 * 0.5 + 0.25 =
    // 255.75, which a half holds exactly, so the expected values need no rounding. Neighbouring
    // rows differ, which shows a gather that is off by one.
    std::vector<float> values(data.len);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i / 2 % 512) * 0.5f + (i % 2) * 0.25f;
    // Covers both ends of the axis from both sides: 2047 and -1 are the last row, -2048 is the
    // first. 1025 and 2047 are odd numbers above 1024, where halves are spaced a whole 1 apart.
    const std::vector<float> rows = {2047, 2046, 1025, -1, -2048};
    MemoryRef d = this->memoryWith(data, values), i = this->memoryWith(indicesShape, rows), o = this->destination(dst);
    ASSERT_TRUE(this->module->canExecuteGather({false, dst}, {false, data}, {false, indicesShape}, DNN_AXIS_Y));
    this->module->gather(this->module->createGatherHandle(o, d, i, DNN_AXIS_Y));
    std::vector<double> expected;
    for (float r : rows)
        for (size_t e = 0; e < 2; ++e)
            expected.push_back(values[(r < 0 ? r + 2048 : r) * 2 + e]);
    this->expectNear(this->dump(o), expected, "2048 rows");

    // One slot more than the half module takes. Only the axis length differs from the accepted
    // gather above, so the length alone decides the answer.
    const _DnnShape longer = shapeOf(2, 2049, 1, 1, 2);
    EXPECT_EQ(this->module->canExecuteGather({false, dst}, {false, longer}, {false, indicesShape}, DNN_AXIS_Y),
              !this->half);
    if (this->half) {
        // The memory is left unfilled, since creating the handle must already throw and no gather
        // is run on it.
        MemoryRef l = this->module->createMemory(longer);
        EXPECT_THROW(this->module->createGatherHandle(o, l, i, DNN_AXIS_Y), TovraUnsupportDnnLayer);
    }
}

// Checks that the query and the creation of the handle agree: a combination the query refuses must
// also throw, with the matching message, and leave no handle behind.
TYPED_TEST(VulkanIndexLayers, ResizeRefusesWhatItCannotRun) {
    // With mode 0 the nearest codes 0, 3 and 4 pass, and only together with transform 3. When both
    // are wrong, as in {0, 2, 0}, the nearest code is reported. With mode 1 the nearest code does
    // not matter, so {1, 2, 4} is accepted.
    const struct {
        unsigned mode, nearest, transform;
        const char* message;  // null: accepted
    } cases[] = {
        {0, 0, 3, nullptr},
        {0, 3, 3, nullptr},
        {0, 4, 3, nullptr},
        {0, 1, 3, "Unsupported nearest_mode was passed"},
        {0, 2, 0, "Unsupported nearest_mode was passed"},
        {0, 0, 0, "Unsupported transform_mode was passed."},
        {0, 3, 2, "Unsupported transform_mode was passed."},
        {1, 0, 0, nullptr},
        {1, 2, 4, nullptr},
        {1, 0, 5, "Unsupported transform_mode was passed."},
        {2, 0, 3, "Unsupported mode was passed"},
    };
    const _DnnShape s = shapeOf(4, 1, 1, 1, 1), d = shapeOf(8, 1, 1, 1, 1), f = shapeOf(1, 1, 1, 1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.nearest) + "/" + std::to_string(c.transform));
        const auto mode = static_cast<DnnResizeMode>(c.mode);
        const auto nearest = static_cast<DnnResizeNearesetMode>(c.nearest);
        const auto transform = static_cast<DnnResizeTransformMode>(c.transform);
        EXPECT_EQ(this->module->canExecuteResize({false, d}, {false, s}, {false, f}, mode, nearest, transform),
                  c.message == nullptr);
        // An accepted combination is only queried here; the two resize tests below run such
        // combinations and check their values.
        if (!c.message)
            continue;
        MemoryRef ms = this->memoryWith(s, {1, 2, 3, 4}), md = this->destination(d), mf = this->memoryWith(f, {2});
        // The number of live handles is taken after the memories are made, so that a handle
        // registered before the throw would show up as a difference.
        const size_t before = this->module->liveHandles().size();
        // A try block takes the place of EXPECT_THROW because the text carried by the exception is
        // checked as well as its type.
        try {
            this->module->createResizeHandle(md, ms, mf, mode, nearest, transform);
            ADD_FAILURE() << "accepted";
        } catch (const TovraUnsupportDnnLayer& e) {
            EXPECT_EQ(std::string(e.errorDetail()), std::string(c.message) + " DNN Layer:Resize Layer");
        }
        EXPECT_EQ(this->module->liveHandles().size(), before);
    }
    // Too large a destination; the scales are not tested.
    this->start("maxStorageBufferRange=4096");
    const _DnnShape big = shapeOf(4096 / sizeof(TypeParam) + 1, 1, 1, 1, 1);
    EXPECT_FALSE(this->module->canExecuteResize({false, big}, {false, s}, {false, f}, DnnResizeMode(1),
                                                DnnResizeNearesetMode(0), DnnResizeTransformMode(0)));
    // The same oversized shape is accepted as the scales, with a small source and destination, so
    // the size limit must not be extended to that argument without changing this test.
    EXPECT_TRUE(this->module->canExecuteResize({false, d}, {false, s}, {false, big}, DnnResizeMode(1),
                                               DnnResizeNearesetMode(0), DnnResizeTransformMode(0)));
}

// The source positions of the asymmetric rule d / s in 32-bit float, from
// numpy at the time of writing; half storage keeps its factor as a half,
// which moves some of them (one seventh: 0.142822 in half).
TYPED_TEST(VulkanIndexLayers, ResizeNearestTakesTheRoundedSourcePosition) {
    const bool half = std::is_same<TypeParam, unsigned short>::value;
    // Rule 0 rounds down in these cases, 3 is floor and 4 is ceil. With a factor of 1.5
    // destination 6 lies at source 4, one past the end, and is clamped to 3. With ceil and 0.75,
    // destination 1 lies at 1.33 and reads element 2.
    const struct {
        const char* name;
        const char* device;
        unsigned srcX, dstX, rule;
        float scale;
        std::vector<unsigned> sources, halfSources;  // halfSources empty: the same
    } cases[] = {
        {"enlarge_4_to_8", "", 4, 8, 0, 2.0f, {0, 0, 1, 1, 2, 2, 3, 3}, {}},
        {"shrink_8_to_4", "", 8, 4, 0, 0.5f, {0, 2, 4, 6}, {}},
        {"factor_one_copies", "", 5, 5, 0, 1.0f, {0, 1, 2, 3, 4}, {}},
        {"clamp_at_the_last", "", 4, 8, 0, 1.5f, {0, 0, 1, 2, 2, 3, 3, 3}, {}},
        {"ceil_three_quarters", "", 8, 4, 4, 0.75f, {0, 2, 3, 4}, {}},
        // 1 / (1 / 7) is 6.9999995 in float: floor gives 6.
        {"floor_seventh", "", 16, 3, 3, 1.0f / 7.0f, {0, 6, 13}, {0, 7, 14}},
        {"floor_seventh_amd", "vendorID=0x1002", 16, 3, 3, 1.0f / 7.0f, {0, 7, 14}, {}},
        {"ceil", "", 64, 8, 4, 3.0f / 25.0f, {0, 9, 17, 26, 34, 42, 51, 59}, {}},
        {"ceil_amd", "vendorID=0x1002", 64, 8, 4, 3.0f / 25.0f, {0, 9, 17, 25, 34, 42, 50, 59},
         {0, 9, 17, 26, 34, 42, 51, 59}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device is started anew for each case because the same factor can give other
        // positions under another vendorID: floor of one seventh reads 6 and 13 in one float case,
        // 7 and 14 in the other.
        this->start(c.device);
        // Every element has a different value, none of them zero and all exact in a half, so the
        // value read tells which source position was used and cannot be taken for a cleared
        // buffer.
        std::vector<float> values(c.srcX);
        for (unsigned i = 0; i < c.srcX; ++i)
            values[i] = static_cast<float>(i) + 0.5f;
        const std::vector<float> got =
            this->resized(shapeOf(c.srcX, 1, 1, 1, 1), shapeOf(c.dstX, 1, 1, 1, 1), values, {c.scale},
                          DnnResizeMode(0), DnnResizeNearesetMode(c.rule), DnnResizeTransformMode(3));
        // Half storage has its own list only where rounding the factor moves a position. With
        // 0.142822 in place of one seventh, destination 1 lies at about 7.002, so floor gives 7
        // and not 6.
        const std::vector<unsigned>& sources = half && !c.halfSources.empty() ? c.halfSources : c.sources;
        // Guards the table itself: a list of the wrong length would otherwise show up as a
        // mismatch in the resize.
        ASSERT_EQ(sources.size(), c.dstX);
        std::vector<double> expected;
        for (unsigned s : sources)
            expected.push_back(stored<TypeParam>(values[s]));
        this->expectNear(got, expected, c.name);
    }
    // Four axes: each takes its own factor, outermost first.
    const _DnnShape src = shapeOf(3, 2, 2, 2, 4), dst = shapeOf(6, 4, 1, 2, 4);
    const std::vector<float> in = ramp(src.len, 5);
    // The factors belong to w, z, y and x in that order: w stays, z shrinks from 2 to 1, y and x
    // double. Handing them out in reverse order would give other source positions.
    const std::vector<float> got = this->resized(src, dst, in, {1, 0.5f, 2, 2}, DnnResizeMode(0),
                                                 DnnResizeNearesetMode(3), DnnResizeTransformMode(3));
    // For a factor of 2 the floor of d / 2 is the integer division, and for 0.5 the source is z *
    // 2. The destination has a single z, so the source's second z slice is not read.
    std::vector<double> expected;
    for (unsigned w = 0; w < 2; ++w)
        for (unsigned z = 0; z < 1; ++z)
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 6; ++x)
                    expected.push_back(stored<TypeParam>(in[at(src, w, z * 2, y / 2, x / 2)]));
    this->expectNear(got, expected, "four_axes");
}

// Half storage used to round the destination coordinate to a half before
// scaling: past 2048 the source positions came out wrong.
TYPED_TEST(VulkanIndexLayers, ResizeNearestOfALongAxis) {
    // The values reach at most 511.5 in steps of 0.5 and are exact in a half, so a wrong result
    // points to a wrong position and not to a rounded value.
    std::vector<float> values(2048);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i % 1024) * 0.5f;
    // The factor 4 is exact in a half, which leaves the coordinate as the thing under test.
    // Rounded to a half, destination 2051 would become 2052 and read element 513, where element
    // 512 is right.
    const std::vector<float> got = this->resized(shapeOf(2048, 1, 1, 1, 1), shapeOf(8192, 1, 1, 1, 1), values, {4},
                                                 DnnResizeMode(0), DnnResizeNearesetMode(0), DnnResizeTransformMode(3));
    std::vector<double> expected;
    for (size_t d = 0; d < 8192; ++d)
        expected.push_back(stored<TypeParam>(values[d / 4]));
    this->expectNear(got, expected, "2048 to 8192");
}

// Past 2^24 not every position has a float: the coordinate is converted and
// then clamped, so that the last position rounding up to the axis length
// still reads the last element rather than one past the axis.
TYPED_TEST(VulkanIndexLayers, ResizeNearestOfAnAxisPastTwoToTheTwentyFour) {
    // Four elements past 2^24 are enough to meet both kinds of odd coordinate: one that rounds
    // down within the axis and one that rounds up to its length.
    const unsigned n = (1u << 24) + 4;
    std::vector<float> values(n);
    // Whole numbers up to 999 are exact in both storage types, so the results can be compared with
    // plain equality, and adjacent elements always differ.
    for (unsigned i = 0; i < n; ++i)
        values[i] = static_cast<float>(i % 1000);
    // Even with equal lengths and a factor of one, the nearest mode is expected to work out each
    // position in float and not to copy the axis; the tail checked below depends on it.
    const std::vector<float> got = this->resized(shapeOf(n, 1, 1, 1, 1), shapeOf(n, 1, 1, 1, 1), values, {1},
                                                 DnnResizeMode(0), DnnResizeNearesetMode(0), DnnResizeTransformMode(3));
    // The loops below index got up to n, so a shorter result has to end the test here.
    ASSERT_EQ(got.size(), n);
    for (unsigned d = 0; d < (1u << 24); ++d)
        if (got[d] != values[d]) {
            // Reports the first mismatch and stops, since a shifted axis could otherwise log
            // millions of failures.
            ADD_FAILURE() << "element " << d << " is " << got[d] << ", expected " << values[d];
            break;
        }
    // 2^24 + 1 and + 3 are no floats: they round to even, 2^24 and 2^24 + 4.
    const unsigned tail[4] = {1u << 24, 1u << 24, (1u << 24) + 2, (1u << 24) + 3};
    // Element 2^24 + 1 repeats its left neighbour. Element 2^24 + 3 is turned into 2^24 + 4, which
    // equals the axis length, and the clamp brings it back to 2^24 + 3, its own value.
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(got[(1u << 24) + i], values[tail[i]]) << "element 2^24 + " << i;
}

// One named case for each coordinate transform with weights worked out by hand, then a resize of
// two axes against a bilinear formula in double.
TYPED_TEST(VulkanIndexLayers, ResizeLinearWeighsTheNeighbours) {
    const float a = 1.5f, b = 3.5f;
    // Half pixel from 2 to 4 puts the destinations at -0.25, 0.25, 0.75 and 1.25, clamped to 0 and
    // 1 at the ends. Align corners from 3 to 5 uses the lengths, d * 2 / 4, giving 0, 0.5, 1, 1.5
    // and 2. With tf_half_pixel the positions are 0.25, 0.75, 1.25 and 1.75, so the last two read
    // b.
    const struct {
        const char* name;
        unsigned transform;
        _DnnShape src, dst;
        std::vector<float> in, scales;
        std::vector<double> expected;
    } cases[] = {
        {"half_pixel_2_to_4", 0, shapeOf(2, 1, 1, 1, 1), shapeOf(4, 1, 1, 1, 1), {a, b}, {2},
         {a, 0.75 * a + 0.25 * b, 0.25 * a + 0.75 * b, b}},
        {"pytorch_half_pixel_onto_one", 1, shapeOf(4, 1, 1, 1, 1), shapeOf(1, 1, 1, 1, 1), {a, b, 7, 9}, {0.25f},
         {a}},
        {"align_corners_onto_one", 2, shapeOf(4, 1, 1, 1, 1), shapeOf(1, 1, 1, 1, 1), {a, b, 7, 9}, {0.25f}, {a}},
        {"align_corners_3_to_5", 2, shapeOf(3, 1, 1, 1, 1), shapeOf(5, 1, 1, 1, 1), {1, 2, 4}, {5.0f / 3},
         {1, 1.5, 2, 3, 4}},
        {"asymmetric_2_to_4", 3, shapeOf(2, 1, 1, 1, 1), shapeOf(4, 1, 1, 1, 1), {a, b}, {2},
         {a, 0.5 * (a + b), b, b}},
        {"tf_half_pixel_2_to_4", 4, shapeOf(2, 1, 1, 1, 1), shapeOf(4, 1, 1, 1, 1), {a, b}, {2},
         {0.75 * a + 0.25 * b, 0.25 * a + 0.75 * b, b, b}},
        // Rows stay (equal lengths, factor ignored); columns 2 -> 4.
        {"equal_lengths_copied", 0, shapeOf(2, 2, 1, 1, 2), shapeOf(4, 2, 1, 1, 2), {a, b, 2 * a, 2 * b}, {5, 2},
         {a, 0.75 * a + 0.25 * b, 0.25 * a + 0.75 * b, b, 2 * a, 1.5 * a + 0.5 * b, 0.5 * a + 1.5 * b, 2 * b}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> got = this->resized(c.src, c.dst, c.in, c.scales, DnnResizeMode(1),
                                                     DnnResizeNearesetMode(0), DnnResizeTransformMode(c.transform));
        this->expectNear(got, c.expected, c.name);
    }
    // Two axes at once, half_pixel, against the separable formula.
    const _DnnShape src = shapeOf(3, 2, 2, 1, 3), dst = shapeOf(6, 4, 2, 1, 3);
    const std::vector<float> in = ramp(src.len, 8);
    // The outermost axis keeps its length with factor 1, so it is copied and only y and x are
    // blended.
    const std::vector<float> got = this->resized(src, dst, in, {1, 2, 2}, DnnResizeMode(1), DnnResizeNearesetMode(0),
                                                 DnnResizeTransformMode(0));
    // Gives the two neighbours p and n and the weight r1 of n, for a factor fixed at 2. On an axis
    // of 3, d = 1 lies at 0.25: p = 0, n = 1, r1 = 0.25. d = 5 lies at 2.25 and is clamped to 2,
    // where n equals p and r1 is 0.
    auto taps = [](unsigned d, unsigned size, unsigned& p, unsigned& n, double& r1) {
        double c = std::min(std::max((d + 0.5) / 2 - 0.5, 0.0), size - 1.0);
        p = static_cast<unsigned>(std::floor(c));
        n = std::min(p + 1, size - 1);
        r1 = c - p;
    };
    std::vector<double> expected;
    for (unsigned z = 0; z < 2; ++z)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 6; ++x) {
                unsigned y0, y1, x0, x1;
                double ry, rx;
                taps(y, 2, y0, y1, ry);
                taps(x, 3, x0, x1, rx);
                // Blends the source values as the storage type holds them, because rounding
                // happens when the source is stored, before the weights are applied.
                auto v = [&](unsigned yy, unsigned xx) { return stored<TypeParam>(in[at(src, 0, z, yy, xx)]); };
                expected.push_back((1 - ry) * (1 - rx) * v(y0, x0) + (1 - ry) * rx * v(y0, x1) +
                                   ry * (1 - rx) * v(y1, x0) + ry * rx * v(y1, x1));
            }
    this->expectNear(got, expected, "two_axes");
}

// Runs every case twice from the same data and checks that the data memory is left alone. The half
// module must instead refuse the add and mul cases, both in the query and at creation.
TYPED_TEST(VulkanIndexLayers, ScatterNDWritesAddsAndMultipliesSlices) {
    // An index tuple has k numbers and selects a slice of elements. In "add" the data are 1 to 8
    // and the updates 9 to 12, so tuple 4 gives 5 + 9 = 14 and tuple 7 gives 8 + 12 = 20. Where
    // the tuples 8, -9 and NaN are skipped, only the fourth update, 12, lands, at position 2.
    const struct {
        const char* name;
        _DnnShape dst, indicesShape;
        unsigned k, tuples, slice;
        std::vector<float> indices;
        DnnScatterReductionMode mode;
        std::vector<float> expected;  // empty: slices of 16 written
    } cases[] = {
        {"none", shapeOf(8, 1, 1, 1, 1), shapeOf(1, 4, 1, 1, 2), 1, 4, 1, {4, 3, 1, 7}, DnnScatterReductionMode(0),
         {1, 11, 3, 10, 9, 6, 7, 12}},
        {"add", shapeOf(8, 1, 1, 1, 1), shapeOf(1, 4, 1, 1, 2), 1, 4, 1, {4, 3, 1, 7}, DnnScatterReductionMode(1),
         {1, 13, 3, 14, 14, 6, 7, 20}},
        {"mul", shapeOf(8, 1, 1, 1, 1), shapeOf(1, 4, 1, 1, 2), 1, 4, 1, {4, 3, 1, 7}, DnnScatterReductionMode(2),
         {1, 22, 3, 40, 45, 6, 7, 96}},
        {"other_reduction_is_none", shapeOf(8, 1, 1, 1, 1), shapeOf(1, 4, 1, 1, 2), 1, 4, 1, {4, 3, 1, 7},
         DnnScatterReductionMode(7), {1, 11, 3, 10, 9, 6, 7, 12}},
        {"slices_of_16", shapeOf(4, 4, 4, 1, 3), shapeOf(1, 2, 1, 1, 2), 1, 2, 16, {0, 2}, DnnScatterReductionMode(0),
         {}},
        {"index_minus_one", shapeOf(4, 4, 4, 1, 3), shapeOf(1, 1, 1, 1, 2), 1, 1, 16, {-1}, DnnScatterReductionMode(0),
         {}},
        {"k_equal_to_the_rank", shapeOf(3, 2, 1, 1, 2), shapeOf(2, 2, 1, 1, 2), 2, 2, 1, {1, 2, 0, 0},
         DnnScatterReductionMode(0), {}},
        {"outside_tuples_skipped", shapeOf(8, 1, 1, 1, 1), shapeOf(1, 4, 1, 1, 2), 1, 4, 1, {8, -9, kNaN, 2},
         DnnScatterReductionMode(0), {1, 2, 12, 4, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any other code means a plain write, so the case with mode 7 is expected to run in half
        // as well.
        const bool reduces = c.mode == 1 || c.mode == 2;
        const Spec dstSpec{false, c.dst}, indicesSpec{false, c.indicesShape},
            updatesSpec{false, shapeOf(c.tuples * c.slice, 1, 1, 1, 1)};
        // The answer is kept because what it should be depends on the storage type and the mode;
        // it is checked on both branches below.
        const bool can = this->module->canExecuteScatterND(dstSpec, dstSpec, indicesSpec, updatesSpec, c.mode, c.k,
                                                           c.tuples, c.slice);
        std::vector<float> data(c.dst.len);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<float>(i + 1);
        // Updates start at 9, just after the data of the eight-element cases, or at 100, above the
        // largest data value of 64 in the others. A written element thus cannot be mistaken for an
        // untouched one.
        std::vector<float> updates(c.tuples * c.slice);
        for (size_t i = 0; i < updates.size(); ++i)
            updates[i] = static_cast<float>(c.slice == 1 && c.dst.len == 8 ? 9 + i : 100 + i);
        MemoryRef md = this->memoryWith(c.dst, data), out = this->destination(c.dst);
        MemoryRef mi = this->memoryWith(c.indicesShape, c.indices), mu = this->memoryWith(updatesSpec.shape, updates);
        if (this->half && reduces) {
            // Add and multiply accumulate on the element's 32 bits.
            EXPECT_FALSE(can);
            EXPECT_THROW(this->module->createScatterNDHandle(out, md, mi, mu, c.mode, c.k, c.tuples, c.slice),
                         TovraUnsupportDnnLayer);
            continue;
        }
        EXPECT_TRUE(can);
        HandleRef handle = this->module->createScatterNDHandle(out, md, mi, mu, c.mode, c.k, c.tuples, c.slice);
        this->module->scatterND(handle);
        std::vector<double> expected;
        if (!c.expected.empty()) {
            expected = this->held(c.expected);
        } else {
            // Starts from the data because elements that no tuple selects must keep their value.
            expected = this->held(data);
            if (c.k == 1) {
                for (unsigned t = 0; t < c.tuples; ++t) {
                    // Both cases that get here have four slots of 16 elements. Index -1 becomes
                    // slot 3, so its slice fills elements 48 to 63.
                    const int pos = c.indices[t] < 0 ? static_cast<int>(c.indices[t]) + 4 : static_cast<int>(c.indices[t]);
                    for (unsigned e = 0; e < 16; ++e)
                        expected[pos * 16 + e] = stored<TypeParam>(updates[t * 16 + e]);
                }
            } else {
                // Tuples list the outermost axis first: (1, 2) in two rows of three is element 1 *
                // 3 + 2 = 5, and (0, 0) is element 0.
                expected[5] = stored<TypeParam>(updates[0]);
                expected[0] = stored<TypeParam>(updates[1]);
            }
        }
        this->expectNear(this->dump(out), expected, c.name);
        // The data are copied again at every run.
        this->module->scatterND(handle);
        // Had the second run started from the first one's output, "add" would give 14 + 9 = 23 at
        // position 4.
        this->expectNear(this->dump(out), expected, std::string(c.name) + " run twice");
        this->expectNear(this->dump(md), this->held(data), "data unchanged");
    }
}

// Many tuples select the same element, so an implementation that reads, changes and writes back
// without atomicity would lose updates and miss the totals.
TYPED_TEST(VulkanIndexLayers, ScatterNDAccumulatesDuplicateTuples) {
    if (this->half)
        GTEST_SKIP() << "add and mul run in the FP32 module only";
    const unsigned tuples = 1000;
    const _DnnShape dst = shapeOf(4, 1, 1, 1, 1), indicesShape = shapeOf(1, tuples, 1, 1, 2),
                    updatesShape = shapeOf(tuples, 1, 1, 1, 1);
    std::vector<float> indices(tuples), updates(tuples);
    // Even tuples go to element 1 and odd ones to element 3, 500 each. The odd update 1 + 1/1024
    // is exact in float and, unlike 1, also changes a product.
    for (unsigned t = 0; t < tuples; ++t) {
        indices[t] = static_cast<float>(t % 2 == 0 ? 1 : 3);
        updates[t] = t % 2 == 0 ? 1.0f : 1.0f + 1.0f / 1024;
    }
    MemoryRef data = this->memoryWith(dst, {1, 2, 3, 4}), out = this->destination(dst);
    MemoryRef mi = this->memoryWith(indicesShape, indices), mu = this->memoryWith(updatesShape, updates);
    this->module->scatterND(this->module->createScatterNDHandle(out, data, mi, mu, DnnScatterReductionMode(1), 1,
                                                                tuples, 1));
    // All the partial sums are multiples of 1/1024 and exact in float, so the order in which the
    // updates arrive does not change the result.
    this->expectNear(this->dump(out), {1, 2 + 500.0, 3, 4 + 500 * (1 + 1.0 / 1024)}, "add");
    // The product gets a destination of its own and starts again from the unchanged data. Element
    // 1 is multiplied by ones and stays 2; element 3 grows to about 6.5.
    MemoryRef product = this->destination(dst);
    this->module->scatterND(this->module->createScatterNDHandle(product, data, mi, mu, DnnScatterReductionMode(2), 1,
                                                                tuples, 1));
    this->expectNear(this->dump(product), {1, 2, 3, 4 * std::pow(1 + 1.0 / 1024, 500)}, "mul");
}

// In place: no data reference, the destination's content at the start of
// the run is what a GPU layer wrote into it before.
TYPED_TEST(VulkanIndexLayers, ScatterNDInPlaceAfterAGpuWriter) {
    const _DnnShape shape = shapeOf(8, 1, 1, 1, 1), indicesShape = shapeOf(1, 4, 1, 1, 2);
    const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
    MemoryRef src = this->memoryWith(shape, in), dst = this->destination(shape);
    // The identity order on a single axis makes the transpose a plain copy that is written by the
    // GPU.
    const DnnAxis keep[] = {DNN_AXIS_X};
    HandleRef copy = this->module->createTransposeHandle(dst, src, keep);
    MemoryRef mi = this->memoryWith(indicesShape, {4, 3, 1, 7}),
              mu = this->memoryWith(shapeOf(4, 1, 1, 1, 1), {9, 10, 11, 12});
    // Half storage refuses add, so there the plain write is used; the expected values below follow
    // the same choice.
    const auto mode = DnnScatterReductionMode(this->half ? 0 : 1);
    // The empty reference in the place of the data asks for the in-place form, which updates
    // whatever the destination holds when the run starts.
    HandleRef scatter = this->module->createScatterNDHandle(dst, MemoryRef(), mi, mu, mode, 1, 4, 1);
    EXPECT_EQ(std::dynamic_pointer_cast<Handle<TypeParam>>(scatter.lock())->memoryRefs.size(), 4u);
    // The copy has to come before the scatter in each run, as it restores the destination. Without
    // it the second add would start from 14 at position 4 and give 23 in place of 14.
    for (int run = 0; run < 2; ++run) {
        this->module->transpose(copy);
        this->module->scatterND(scatter);
        this->expectNear(this->dump(dst),
                         this->half ? std::vector<double>{1, 11, 3, 10, 9, 6, 7, 12}
                                    : std::vector<double>{1, 13, 3, 14, 14, 6, 7, 20},
                         "run " + std::to_string(run));
    }
}

// On a destination of rank 2 a tuple may have one or two numbers. Lengths 0 and 3 lie just outside
// that range and must be refused by the query and at creation.
TYPED_TEST(VulkanIndexLayers, ScatterNDRefusesTupleLengthsOutsideTheRank) {
    const _DnnShape dst = shapeOf(3, 2, 1, 1, 2);
    const Spec d{false, dst}, i{false, shapeOf(3, 1, 1, 1, 2)}, u{false, shapeOf(1, 1, 1, 1, 1)};
    MemoryRef md = this->destination(dst), mi = this->memoryWith(i.shape, {0, 0, 0}),
              mu = this->memoryWith(u.shape, {1});
    for (unsigned k : {0u, 3u}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(this->module->canExecuteScatterND(d, d, i, u, DnnScatterReductionMode(0), k, 1, 1));
        EXPECT_THROW(this->module->createScatterNDHandle(md, md, mi, mu, DnnScatterReductionMode(0), k, 1, 1),
                     TovraUnsupportDnnLayer);
    }
}

// SpaceToDepth: out[n][(by * bs + bx) * C + c][i][j] = in[n][c][i * bs + by][j * bs + bx].
TYPED_TEST(VulkanIndexLayers, SpaceToDepthMovesBlocksIntoChannels) {
    // Height and width are multiples of bs in each case, so the blocks cover the image without a
    // remainder.
    const struct {
        const char* name;
        unsigned batch, channels, height, width, bs;
    } cases[] = {
        {"abcd_into_four_channels", 1, 1, 2, 2, 2},
        {"two_channels", 1, 2, 2, 2, 2},
        {"blocksize_3", 1, 1, 6, 6, 3},
        {"three_images", 3, 2, 4, 6, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned bs = c.bs, C = c.channels;
        // The element count is preserved: both sides of the image shrink by bs while the channels
        // grow by bs * bs.
        const _DnnShape src = shapeOf(c.width, c.height, C, c.batch, 4),
                        dst = shapeOf(c.width / bs, c.height / bs, C * bs * bs, c.batch, 4);
        const std::vector<float> in = ramp(src.len, 4);
        MemoryRef ms = this->memoryWith(src, in), md = this->destination(dst);
        EXPECT_TRUE(this->module->canExecuteSpaceToDepth({false, dst}, {false, src}, static_cast<int>(bs)));
        this->module->spaceToDepth(this->module->createSpaceToDepthHandle(md, ms, static_cast<int>(bs)));
        // Sized in advance and filled by position, because the loops go block by block and not in
        // the destination's memory order. In "two_channels" by = 0, bx = 1 and ch = 1 fill channel
        // (0 * 2 + 1) * 2 + 1 = 3.
        std::vector<double> expected(dst.len);
        for (unsigned n = 0; n < c.batch; ++n)
            for (unsigned by = 0; by < bs; ++by)
                for (unsigned bx = 0; bx < bs; ++bx)
                    for (unsigned ch = 0; ch < C; ++ch)
                        for (unsigned i = 0; i < dst.y; ++i)
                            for (unsigned j = 0; j < dst.x; ++j)
                                expected[at(dst, n, (by * bs + bx) * C + ch, i, j)] =
                                    stored<TypeParam>(in[at(src, n, ch, i * bs + by, j * bs + bx)]);
        const std::vector<float> got = this->dump(md);
        this->expectNear(got, expected, c.name);
        if (std::string(c.name) == "blocksize_3") {
            // Channel 4 holds the centres: rows 1 and 4, columns 1 and 4.
            EXPECT_EQ(got[at(dst, 0, 4, 1, 1)], static_cast<float>(stored<TypeParam>(in[at(src, 0, 0, 4, 4)])));
        }
    }
    // These shapes would fit a block size of 2, so the zero block size is the reason for the
    // refusal.
    EXPECT_FALSE(this->module->canExecuteSpaceToDepth({false, shapeOf(1, 1, 4, 1, 4)},
                                                      {false, shapeOf(2, 2, 1, 1, 4)}, 0));
}

// DepthToSpace: out[n][c][i * s + by][j * s + bx] reads input channel
// c * s * s + by * s + bx (CRD) or (by * s + bx) * C' + c (DCR).
TYPED_TEST(VulkanIndexLayers, DepthToSpaceInBothOrders) {
    // Mode 0 is CRD and mode 1 is DCR. With s = 1 both formulas reduce to the channel itself, so
    // the two copying cases must return the input.
    const struct {
        const char* name;
        unsigned batch, channels, height, width, s, mode;
    } cases[] = {
        {"crd_s2_z8", 1, 8, 2, 3, 2, 0}, {"dcr_s2_z8", 1, 8, 2, 3, 2, 1}, {"crd_two_images", 2, 4, 2, 2, 2, 0},
        {"dcr_s3", 2, 9, 2, 1, 3, 1},    {"s1_copies_crd", 1, 3, 2, 2, 1, 0}, {"s1_copies_dcr", 1, 3, 2, 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The channel count has to be a multiple of s * s: 8 channels with s = 2 leave 2, and 9
        // with s = 3 leave 1.
        const unsigned s = c.s, Cout = c.channels / (s * s);
        const _DnnShape src = shapeOf(c.width, c.height, c.channels, c.batch, 4),
                        dst = shapeOf(c.width * s, c.height * s, Cout, c.batch, 4);
        const std::vector<float> in = ramp(src.len, 7);
        MemoryRef ms = this->memoryWith(src, in), md = this->destination(dst);
        const auto mode = static_cast<DnnSubPixelConvolutionMode>(c.mode);
        EXPECT_TRUE(this->module->canExecuteSubPixelConvolution({false, dst}, {false, src}, static_cast<int>(s), mode));
        this->module->sub_pixel_convolution(
            this->module->createSubPixelConvolutionHandle(md, ms, static_cast<int>(s), mode));
        std::vector<double> expected(dst.len);
        for (unsigned n = 0; n < c.batch; ++n)
            for (unsigned ch = 0; ch < Cout; ++ch)
                for (unsigned y = 0; y < dst.y; ++y)
                    for (unsigned x = 0; x < dst.x; ++x) {
                        // The remainders give the place within the block and the quotients y / s
                        // and x / s the input pixel, so each output element is traced back to
                        // exactly one input element.
                        const unsigned by = y % s, bx = x % s;
                        const unsigned from = c.mode == 0 ? ch * s * s + by * s + bx : (by * s + bx) * Cout + ch;
                        expected[at(dst, n, ch, y, x)] = stored<TypeParam>(in[at(src, n, from, y / s, x / s)]);
                    }
        const std::vector<float> got = this->dump(md);
        this->expectNear(got, expected, c.name);
        // Picks the two single-image cases with eight channels, whose two output channels make the
        // orders differ: 1 * 4 + 0 + 1 = 5 against (0 + 1) * 2 + 1 = 3.
        if (c.s == 2 && c.channels == 8) {
            // Output channel 1 at (0, 1) reads input channel 5 in CRD, 3 in DCR.
            EXPECT_EQ(got[at(dst, 0, 1, 0, 1)],
                      static_cast<float>(stored<TypeParam>(in[at(src, 0, c.mode == 0 ? 5 : 3, 0, 0)])));
        }
    }
    // Four channels of 2 by 2 fit one channel of 4 by 4 with s = 2, so only the mode code 2 can be
    // the cause of the refusal.
    const Spec d{false, shapeOf(4, 4, 1, 1, 4)}, s{false, shapeOf(2, 2, 4, 1, 4)};
    EXPECT_FALSE(this->module->canExecuteSubPixelConvolution(d, s, 2, static_cast<DnnSubPixelConvolutionMode>(2)));
    MemoryRef md = this->destination(d.shape), ms = this->memoryWith(s.shape, ramp(16));
    EXPECT_THROW(this->module->createSubPixelConvolutionHandle(md, ms, 2, static_cast<DnnSubPixelConvolutionMode>(2)),
                 TovraUnsupportDnnLayer);
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
