// Expand, scale, where, concat, pad and slice on the software device, one
// table of cases per layer, against a double-precision loop over the
// destination.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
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

template <class T>
class VulkanDataLayers : public VulkanLayerTest<T> {
protected:
    // The stored values of a host vector.
    static std::vector<double> held(const std::vector<float>& v) {
        // Half storage rounds the host values, so the expected side has to start from the rounded
        // ones, or input rounding would look like an error of the layer.
        std::vector<double> out;
        for (float x : v)
            out.push_back(stored<T>(x));
        return out;
    }
};

TYPED_TEST_SUITE(VulkanDataLayers, StorageTypes, StorageName);

TYPED_TEST(VulkanDataLayers, ExpandRepeatsAxesOfExtentOne) {
    // Extents are listed innermost first and the rank last. A source of lower rank is extended
    // with outer axes of extent one, and a scalar with rank 0 repeats everywhere.
    const struct {
        const char* name;
        _DnnShape src, dst;
    } cases[] = {
        {"3x1_to_2x3x4", shapeOf(1, 3, 1, 1, 2), shapeOf(4, 3, 2, 1, 3)},
        {"1x3x1x5_to_2x3x4x5", shapeOf(5, 1, 3, 1, 4), shapeOf(5, 4, 3, 2, 4)},
        // [2,3,1,4,5] to [2,3,6,4,5]: w folds 2 x 3 in both.
        {"five_axes", shapeOf(5, 4, 1, 6, 5), shapeOf(5, 4, 6, 6, 5)},
        {"scalar", shapeOf(1, 1, 1, 1, 0), shapeOf(3, 2, 2, 1, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = ramp(c.src.len);
        MemoryRef src = this->memoryWith(c.src, in), dst = this->destination(c.dst);
        EXPECT_TRUE(this->module->canExecuteExpand({false, c.dst}, {false, c.src}));
        this->module->expand(this->module->createExpandHandle(dst, src));
        const std::vector<double> values = this->held(in);
        // Each destination element looks up its source with the coordinates of repeated axes
        // dropped. In the first case element 17 is x 1, y 1, z 1 and reads source element 1, since
        // only y has more than one entry.
        std::vector<double> expected(c.dst.len);
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = values[broadcastIndex(c.dst, c.src, i)];
        this->expectNear(this->dump(dst), expected, c.name);
    }
}

TYPED_TEST(VulkanDataLayers, ScaleByChannelOfTheAxis) {
    const _DnnShape shape = shapeOf(5, 3, 4, 2, 4);
    // The four extents differ, so a factor taken from the wrong axis cannot match by accident. The
    // last two rows cover in-place scaling, with an empty source reference and with an expired
    // one.
    const struct {
        const char* name;
        DnnAxis axis;
        unsigned channels;
        bool inPlace, bias, expiredSource;
    } cases[] = {
        {"x", DNN_AXIS_X, 5, false, false, false},   {"y_bias", DNN_AXIS_Y, 3, false, true, false},
        {"z", DNN_AXIS_Z, 4, false, true, false},    {"w", DNN_AXIS_W, 2, false, false, false},
        {"in_place_bias", DNN_AXIS_Z, 4, true, true, false},
        {"expired_source_is_in_place", DNN_AXIS_X, 5, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = ramp(shape.len), factors = ramp(c.channels, 5), offsets = ramp(c.channels, 9);
        MemoryRef src = this->memoryWith(shape, in);
        MemoryRef dst = c.inPlace ? src : this->destination(shape);
        MemoryRef scale = this->memoryWith(shapeOf(c.channels, 1, 1, 1, 1), factors);
        MemoryRef bias = c.bias ? this->memoryWith(shapeOf(c.channels, 1, 1, 1, 1), offsets) : MemoryRef();
        MemoryRef source = src;
        // A reference whose memory was already destroyed must act like an empty one: the layer
        // then scales the destination's own content.
        if (c.expiredSource) {
            MemoryRef gone = this->module->createMemory(shape);
            this->module->destroyMemory(gone);
            source = gone;
        } else if (c.inPlace) {
            source = MemoryRef();
        }
        HandleRef handle = this->module->createScaleHandle(dst, source, scale, c.axis, bias);
        const auto& h = *std::dynamic_pointer_cast<Handle<TypeParam>>(handle.lock());
        // The handle keeps four references in every case, even when the bias or the source is
        // absent.
        EXPECT_EQ(h.memoryRefs.size(), 4u);
        this->module->scale(handle);
        std::vector<double> expected(shape.len);
        // Number of consecutive elements that share a channel, which is the product of the extents
        // inside the axis. For z it is 5 x 3 = 15, so element 77 has channel 77 / 15 % 4 = 1.
        const uint32_t run = c.axis == DNN_AXIS_X ? 1 : c.axis == DNN_AXIS_Y ? 5 : c.axis == DNN_AXIS_Z ? 15 : 60;
        for (size_t i = 0; i < expected.size(); ++i) {
            const size_t ch = i / run % c.channels;
            // Rounds after the product and again after the sum, as arithmetic in the storage type
            // does; rounding only once at the end could differ in half.
            expected[i] = stored<TypeParam>(stored<TypeParam>(stored<TypeParam>(in[i]) * stored<TypeParam>(factors[ch])) +
                                            (c.bias ? stored<TypeParam>(offsets[ch]) : 0.0));
        }
        this->expectNear(this->dump(dst), expected, c.name);
        // Only meaningful with a separate destination, since in place the source is the result.
        if (!c.inPlace)
            this->expectNear(this->dump(src), this->held(in), "source unchanged");
    }
    // The first member marks a tensor as absent, so none stands for a missing bias.
    const Spec spec{false, shape}, none{true, shapeOf(0, 0, 0, 0, 0)};
    EXPECT_FALSE(this->module->canExecuteScale(spec, spec, spec, DNN_AXIS_NONE, none));
    EXPECT_TRUE(this->module->canExecuteScale(spec, spec, spec, DNN_AXIS_W, none));
    MemoryRef m = this->destination(shape);
    // Creation has to refuse a missing axis by itself, not just the query above.
    EXPECT_THROW(this->module->createScaleHandle(m, m, m, DNN_AXIS_NONE, MemoryRef()), TovraUnsupportDnnLayer);
}

TYPED_TEST(VulkanDataLayers, WhereSelectsAboveOneHalf) {
    const _DnnShape full = shapeOf(4, 3, 2, 2, 4), one = shapeOf(1, 1, 1, 1, 0);
    // Each of the three inputs is broadcast in some row, along a different axis, and full has
    // distinct neighbours to catch a mixed-up axis.
    const struct {
        const char* name;
        _DnnShape cond, x, y;
        float scalarCondition;  // the value of a one-element condition
    } cases[] = {
        {"same_shapes", full, full, full, 0},
        {"scalar_condition_one", one, full, full, 1.0f},
        {"scalar_condition_zero", one, full, full, 0.0f},
        {"scalar_condition_half", one, full, full, 0.5f},
        {"scalar_x_and_y", full, one, one, 0},
        {"along_x", shapeOf(1, 3, 2, 2, 4), full, full, 0},
        {"along_y", full, shapeOf(4, 1, 2, 2, 4), full, 0},
        {"along_z", full, full, shapeOf(4, 3, 1, 2, 4), 0},
        {"along_w", shapeOf(4, 3, 2, 1, 3), shapeOf(4, 1, 2, 1, 3), full, 0},
        {"lower_rank_condition", shapeOf(4, 1, 1, 1, 1), full, full, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> cond(c.cond.len);
        // Values on both sides of one half and exactly on it: 0.5 and 0.49 must select y, 0.51
        // must select x. The cycle of five does not line up with the extents 4, 3 and 2, so the
        // pattern shifts from row to row.
        const float levels[] = {0.0f, 0.5f, 0.51f, 1.0f, 0.49f};
        for (size_t i = 0; i < cond.size(); ++i)
            cond[i] = c.cond.len == 1 ? c.scalarCondition : levels[i % 5];
        const std::vector<float> xs = ramp(c.x.len, 1), ys = ramp(c.y.len, 2);
        MemoryRef mc = this->memoryWith(c.cond, cond), mx = this->memoryWith(c.x, xs), my = this->memoryWith(c.y, ys);
        MemoryRef dst = this->destination(full);
        this->module->where(this->module->createWhereHandle(dst, mc, mx, my));
        // The condition is rounded to the storage type before the comparison, just as the layer
        // sees it. 0.51 stays above one half even in half precision.
        std::vector<double> expected(full.len);
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = stored<TypeParam>(cond[broadcastIndex(full, c.cond, i)]) > 0.5
                              ? stored<TypeParam>(xs[broadcastIndex(full, c.x, i)])
                              : stored<TypeParam>(ys[broadcastIndex(full, c.y, i)]);
        this->expectNear(this->dump(dst), expected, c.name);
    }
}

TYPED_TEST(VulkanDataLayers, ConcatPlacesEachInputAtItsOffset) {
    const struct {
        const char* name;
        DnnAxis axis;
        _DnnShape dst;
        std::vector<_DnnShape> inputs;
    } cases[] = {
        {"x", DNN_AXIS_X, shapeOf(5, 2, 1, 1, 2), {shapeOf(2, 2, 1, 1, 2), shapeOf(3, 2, 1, 1, 2)}},
        {"y", DNN_AXIS_Y, shapeOf(3, 5, 2, 2, 4), {shapeOf(3, 1, 2, 2, 4), shapeOf(3, 4, 2, 2, 4)}},
        {"z_three", DNN_AXIS_Z, shapeOf(3, 2, 6, 2, 4),
         {shapeOf(3, 2, 1, 2, 4), shapeOf(3, 2, 2, 2, 4), shapeOf(3, 2, 3, 2, 4)}},
        {"w", DNN_AXIS_W, shapeOf(3, 2, 2, 3, 4), {shapeOf(3, 2, 2, 2, 4), shapeOf(3, 2, 2, 1, 4)}},
        {"one_input", DNN_AXIS_Y, shapeOf(3, 2, 1, 1, 2), {shapeOf(3, 2, 1, 1, 2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MemoryRef> inputs;
        // The host values are kept next to the tensors because the expected result is put together
        // from them after the run.
        std::vector<std::vector<float>> values;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            values.push_back(ramp(c.inputs[i].len, static_cast<int>(i)));
            inputs.push_back(this->memoryWith(c.inputs[i], values.back()));
        }
        MemoryRef dst = this->destination(c.dst);
        HandleRef handle =
            this->module->createConcatHandle(dst, static_cast<unsigned>(inputs.size()), inputs.data(), c.axis);
        this->module->concat(handle);
        // Blocks of the axis's inner size, input after input, in every outer step.
        auto inner = [&](const _DnnShape& s) -> size_t {
            // For w the block is the whole tensor, so there is one outer step and the inputs
            // simply follow each other.
            return c.axis == DNN_AXIS_X ? s.x : c.axis == DNN_AXIS_Y ? s.x * s.y
                   : c.axis == DNN_AXIS_Z ? size_t(s.x) * s.y * s.z : s.len;
        };
        // In the x case the blocks are 2 and 3 long and there are 2 outer steps, so the
        // destination is a0 a1 b0 b1 b2, then a2 a3 b3 b4 b5.
        std::vector<double> expected;
        const size_t outer = c.dst.len / inner(c.dst);
        for (size_t o = 0; o < outer; ++o)
            for (size_t i = 0; i < values.size(); ++i)
                for (size_t e = 0; e < inner(c.inputs[i]); ++e)
                    expected.push_back(stored<TypeParam>(values[i][o * inner(c.inputs[i]) + e]));
        this->expectNear(this->dump(dst), expected, c.name);
    }
    // Element 4 of the second x input lands at destination element 8.
    const Spec dst{false, shapeOf(5, 2, 1, 1, 2)}, inputs[] = {{false, shapeOf(2, 2, 1, 1, 2)},
                                                             {false, shapeOf(0, 2, 1, 1, 2)}};
    // The second input has an extent of zero along x. With a count of one it is not looked at and
    // the query passes; with a count of two it causes the refusal.
    EXPECT_TRUE(this->module->canExecuteConcat(dst, 1, inputs, DNN_AXIS_X));
    EXPECT_FALSE(this->module->canExecuteConcat(dst, 2, inputs, DNN_AXIS_X));
    EXPECT_FALSE(this->module->canExecuteConcat(dst, 0, inputs, DNN_AXIS_X));
    EXPECT_FALSE(this->module->canExecuteConcat(dst, 1, inputs, DNN_AXIS_NONE));
    MemoryRef m = this->destination(dst.shape);
    EXPECT_THROW(this->module->createConcatHandle(m, 0, &m, DNN_AXIS_X), TovraUnsupportDnnLayer);
    EXPECT_THROW(this->module->createConcatHandle(m, 1, &m, DnnAxis(3)), TovraUnsupportDnnLayer);
}

// The source coordinate of destination coordinate o on an axis with begin
// amount b (none: no amount), or -1 for the fill value.
long padSource(int mode, long o, bool hasAmount, long b, long extent) {
    // A negative begin amount crops: with b = -1, destination 0 reads source 1.
    long i = hasAmount ? o - b : o;
    if (mode == 0)
        return i < 0 || i >= extent ? -1 : i;
    if (mode == 2)
        return std::min(std::max(0L, i), extent - 1);
    // Reflection over a single element has no period; m below would be 0 and the division would
    // fail, so the only element repeats.
    if (extent <= 1)
        return 0;
    if (i >= 0 && i < extent)
        return i;
    // Reflects without repeating the edge element, in runs of m steps that go alternately forwards
    // and backwards. With extent 3, m is 2: i = 3 gives q 1, r 1 and reads element 1; i = -5 gives
    // q 2, r 1 and also reads element 1. The absolute value suffices because the pattern is
    // symmetric around 0.
    const long m = extent - 1, a = std::labs(i), q = a / m, r = a % m;
    return q % 2 == 0 ? r : m - r;
}

TYPED_TEST(VulkanDataLayers, PadFillsReflectsAndRepeats) {
    // The amounts list the begin values first and then the end values, each outermost axis first.
    // {1, 2, 1, 1} on 3 x 2 adds 2 + 1 along x and 1 + 1 along y, giving 6 x 4. In the five-entry
    // row, half of 5 rounds down to 2 axes and the last entry goes unused.
    const struct {
        const char* name;
        int mode;
        _DnnShape src, dst;
        std::vector<float> pads;
        bool constantTensor;
    } cases[] = {
        {"constant", 0, shapeOf(3, 2, 1, 1, 2), shapeOf(6, 4, 1, 1, 2), {1, 2, 1, 1}, true},
        {"reflect_past_the_source", 1, shapeOf(3, 1, 1, 1, 1), shapeOf(12, 1, 1, 1, 1), {5, 4}, false},
        {"reflect_outermost", 1, shapeOf(2, 1, 1, 4, 4), shapeOf(2, 1, 1, 7, 4), {2, 0, 0, 0, 1, 0, 0, 0}, false},
        {"reflect_extent_one", 1, shapeOf(1, 2, 1, 1, 2), shapeOf(4, 2, 1, 1, 2), {0, 2, 0, 1}, false},
        {"edge_far", 2, shapeOf(3, 2, 1, 1, 2), shapeOf(11, 6, 1, 1, 2), {2, 4, 2, 4}, false},
        {"negative_crop", 0, shapeOf(5, 2, 1, 1, 2), shapeOf(5, 2, 1, 1, 2), {0, -1, 0, 1}, true},
        {"negative_crop_reflect", 1, shapeOf(5, 2, 1, 1, 2), shapeOf(5, 2, 1, 1, 2), {0, -1, 0, 1}, false},
        {"fractions_truncate", 0, shapeOf(4, 3, 1, 1, 2), shapeOf(4, 3, 1, 1, 2), {1.7f, -1.7f, -1.7f, 1.7f}, true},
        {"two_entries_pad_x_only", 2, shapeOf(3, 2, 2, 1, 3), shapeOf(5, 2, 2, 1, 3), {1, 1}, false},
        {"five_entries", 1, shapeOf(3, 3, 1, 1, 2), shapeOf(5, 4, 1, 1, 2), {1, 1, 0, 1, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = ramp(c.src.len, 3);
        MemoryRef src = this->memoryWith(c.src, in), dst = this->destination(c.dst);
        const _DnnShape padsShape = shapeOf(static_cast<unsigned>(c.pads.size()), 1, 1, 1, 1);
        MemoryRef pads = this->memoryWith(padsShape, c.pads);
        // Modes other than constant run without a fill tensor here, and the query is told so
        // through the empty flag.
        MemoryRef fill = c.constantTensor ? this->memoryWith(shapeOf(1, 1, 1, 1, 0), {2.5f}) : MemoryRef();
        EXPECT_TRUE(this->module->canExecutePad({false, c.dst}, {false, c.src}, {false, padsShape},
                                                {!c.constantTensor, shapeOf(1, 1, 1, 1, 0)}, c.mode));
        this->module->pad(this->module->createPadHandle(dst, src, pads, fill, c.mode));
        const int P = static_cast<int>(c.pads.size()) / 2;
        const long se[4] = {c.src.x, c.src.y, c.src.z, c.src.w}, de[4] = {c.dst.x, c.dst.y, c.dst.z, c.dst.w};
        std::vector<double> expected;
        for (long i = 0; i < long(c.dst.len); ++i) {
            long o[4] = {i % de[0], i / de[0] % de[1], i / (de[0] * de[1]) % de[2], i / (de[0] * de[1] * de[2])};
            long s[4];
            bool fillHere = false;
            for (int k = 0; k < 4; ++k) {
                // Axis k counts from the innermost, the amounts from the outermost, hence P - 1 -
                // k. Fractions are cut towards zero, so -1.7 crops one element, not two. Axes
                // beyond the listed ones get no amount.
                const long b = P > k ? static_cast<long>(std::trunc(stored<TypeParam>(c.pads[P - 1 - k]))) : 0;
                s[k] = padSource(c.mode, o[k], P > k, b, se[k]);
                fillHere = fillHere || s[k] < 0;
            }
            // Being outside on one axis is enough for the fill value. The index is evaluated only
            // otherwise, when all four coordinates are inside the source.
            expected.push_back(fillHere ? stored<TypeParam>(2.5)
                                        : stored<TypeParam>(in[((s[3] * se[2] + s[2]) * se[1] + s[1]) * se[0] + s[0]]));
        }
        this->expectNear(this->dump(dst), expected, c.name);
    }
    // Axes past 2048 are refused in half precision, where amounts are exact
    // only up to 2048; the modes outside the three are refused in both.
    const bool half = std::is_same<TypeParam, unsigned short>::value;
    const Spec longSrc{false, shapeOf(2047, 1, 1, 1, 1)}, longDst{false, shapeOf(2049, 1, 1, 1, 1)},
        pads2{false, shapeOf(2, 1, 1, 1, 1)}, value{false, shapeOf(1, 1, 1, 1, 0)};
    EXPECT_EQ(this->module->canExecutePad(longDst, longSrc, pads2, value, 0), !half);
    // An extent of exactly 2048 is still accepted in both storage types, so the limit is
    // inclusive.
    EXPECT_TRUE(this->module->canExecutePad({false, shapeOf(2048, 1, 1, 1, 1)}, longSrc, pads2, value, 2));
    EXPECT_FALSE(this->module->canExecutePad(longDst, longSrc, pads2, value, 3));
    EXPECT_FALSE(this->module->canExecutePad(longDst, longSrc, pads2, value, -1));
    MemoryRef m = this->destination(longDst.shape);
    EXPECT_THROW(this->module->createPadHandle(m, m, m, m, 3), TovraUnsupportDnnLayer);
}

TYPED_TEST(VulkanDataLayers, PadReflectStaysInsideForHugeAmounts) {
    // Amounts no half holds exactly (or at all): the reads stay in the
    // source, whatever they select.
    const _DnnShape src = shapeOf(3, 1, 1, 1, 1), dst = shapeOf(6, 1, 1, 1, 1);
    // 70000 lies above 65504, the largest finite half, and 1e30 is beyond the 32-bit integers too,
    // so both the conversion and the reflection are pushed past their ranges, in either direction.
    for (float amount : {70000.0f, -70000.0f, 1e30f, -1e30f}) {
        MemoryRef s = this->memoryWith(src, {1, 2, 3}), d = this->destination(dst);
        MemoryRef pads = this->memoryWith(shapeOf(2, 1, 1, 1, 1), {amount, 0});
        this->module->pad(this->module->createPadHandle(d, s, pads, MemoryRef(), 1));
        // The source values 1, 2 and 3 are exact in both storage types, so plain equality works,
        // and another value would mean a read from outside the source.
        for (float v : this->dump(d))
            EXPECT_TRUE(v == 1 || v == 2 || v == 3) << amount << ": " << v;
    }
}

TYPED_TEST(VulkanDataLayers, SliceTakesStartsAndSteps) {
    // Starts and steps are listed outermost axis first, unlike the extents. In the strided row y
    // starts at 4 with step -3 and reads rows 4 and 1, while x starts at 6 with step -2 and reads
    // 6, 4 and 2.
    const struct {
        const char* name;
        _DnnShape src, dst;
        std::vector<int> starts, steps;
    } cases[] = {
        {"whole", shapeOf(4, 3, 1, 1, 2), shapeOf(4, 3, 1, 1, 2), {0, 0}, {1, 1}},
        {"negative_step", shapeOf(6, 2, 1, 1, 2), shapeOf(5, 2, 1, 1, 2), {0, 4}, {1, -1}},
        {"reversed_rows_strided", shapeOf(7, 5, 3, 1, 3), shapeOf(3, 2, 3, 1, 3), {0, 4, 6}, {1, -3, -2}},
        {"single_element", shapeOf(4, 3, 2, 1, 3), shapeOf(1, 1, 1, 1, 3), {1, 2, 3}, {1, 1, 1}},
        {"one_of_z", shapeOf(4, 3, 5, 2, 4), shapeOf(4, 3, 1, 2, 4), {0, 3, 0, 0}, {1, 1, 1, 1}},
        {"rank_zero", shapeOf(1, 1, 1, 1, 0), shapeOf(1, 1, 1, 1, 0), {}, {}},
        // Six axes [2,2,3,4,5,6]: the outer three fold into w = 12, taken
        // whole; the caller passes the entries of axes 2 to 5.
        {"six_axes", shapeOf(6, 5, 4, 12, 4), shapeOf(3, 2, 4, 12, 4), {0, 0, 1, 5}, {1, 1, 2, -2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = ramp(c.src.len, 4);
        MemoryRef src = this->memoryWith(c.src, in), dst = this->destination(c.dst);
        // The pointers carry no length, so each vector needs one entry per destination axis. For
        // rank zero both are empty.
        this->module->slice(this->module->createSliceHandle(dst, src, c.starts.data(), c.steps.data()));
        const int R = static_cast<int>(c.dst.dim);
        // Axes beyond the rank keep start 0 and step 0 and so stay at coordinate 0, which is what
        // the rank-zero case relies on.
        long start[4] = {0, 0, 0, 0}, step[4] = {0, 0, 0, 0};
        for (int a = 0; a < R && a < 4; ++a) {
            start[a] = c.starts[R - 1 - a];
            step[a] = c.steps[R - 1 - a];
        }
        std::vector<double> expected;
        for (size_t i = 0; i < c.dst.len; ++i) {
            // Splits the flat index into x, y, z and w with x fastest; the coordinates are then
            // mapped by step and start, and at() takes them in the reverse order, outermost first.
            const long o[4] = {long(i % c.dst.x), long(i / c.dst.x % c.dst.y),
                               long(i / (size_t(c.dst.x) * c.dst.y) % c.dst.z),
                               long(i / (size_t(c.dst.x) * c.dst.y * c.dst.z))};
            long s[4];
            for (int a = 0; a < 4; ++a)
                s[a] = o[a] * step[a] + start[a];
            expected.push_back(stored<TypeParam>(in[at(c.src, s[3], s[2], s[1], s[0])]));
        }
        this->expectNear(this->dump(dst), expected, c.name);
    }
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
