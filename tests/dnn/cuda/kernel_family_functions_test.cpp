// The per-element formulas, index rules and launch shapes of the CUDA
// module's kernel families, run on the host: the kernels call the same
// inline functions. References are numpy / python3-onnx cases written at
// build time, double-precision loops, or the values the rules fix.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/cuda/CudaActivationFunctions.h"
#include "dnn/cuda/CudaEltwiseFunctions.h"
#include "dnn/cuda/CudaIndexFunctions.h"
#include "dnn/cuda/CudaNormalizationFunctions.h"
#include "dnn/cuda/CudaResizeFunctions.h"
#include "dnn/cuda/kernel_cases.h"

namespace {

using namespace tovra::dnn::cuda;
using tovra_test::KernelCase;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

__half h(float v) { return __float2half_rn(v); }
float f(__half v) { return __half2float(v); }

// Comparing the bits tells 0 from -0, which compare equal as numbers.
unsigned short bitsOf(__half v) {
    unsigned short b;
    std::memcpy(&b, &v, 2);
    return b;
}

// Distance in units in the last place of the float nearest to the reference.
double ulpDistance(float value, double reference) {
    // The unit is the gap from the nearest float to the next one away from 0. For a reference of 0
    // that gap is the smallest subnormal, so callers treat 0 separately.
    const float r = static_cast<float>(reference);
    const double ulp = std::nextafter(std::fabs(r), kInf) - std::fabs(r);
    return std::fabs(double(value) - reference) / ulp;
}

// --- Element-wise variant choice ---------------------------------------------------------

struct VariantCase {
    const char* name;
    uint4 a, b, out;  // stored extents x, y, z, w
    EltwiseVariant variant;
};

// Equal operand extents are not enough for the element-wise form: two per-channel operands hold 3
// values each while the output has 5 * 4 * 3 * 2 = 120, so they still need the broadcast. The
// single-value cases go to the cheaper forms only when the other operand has the output's full
// record.
TEST(CudaEltwiseVariant, ScalarOrElementwiseOnlyWhenAnOperandHasTheOutputsRecord) {
    const uint4 full = make_uint4(5, 4, 3, 2), channel = make_uint4(1, 1, 3, 1), one = make_uint4(1, 1, 1, 1);
    const VariantCase cases[] = {
        {"two per-channel operands", channel, channel, full, EltwiseVariant::BroadCast},
        {"scalar and per-channel", one, channel, full, EltwiseVariant::BroadCast},
        {"per-channel and scalar", channel, one, full, EltwiseVariant::BroadCast},
        {"equal full-size operands", full, full, full, EltwiseVariant::Elementwise},
        {"scalar and full", one, full, full, EltwiseVariant::ScalarVector},
        {"full and scalar", full, one, full, EltwiseVariant::VectorScalar},
        {"two scalars into a scalar", one, one, one, EltwiseVariant::Elementwise},
        {"row and column", make_uint4(4, 1, 1, 1), make_uint4(1, 3, 1, 1), make_uint4(4, 3, 1, 1),
         EltwiseVariant::BroadCast},
    };
    for (const VariantCase& c : cases) {
        const int n = int(c.out.x * c.out.y * c.out.z * c.out.w);
        const uint3 dims = make_uint3(c.out.x, c.out.y, c.out.z);
        EXPECT_EQ(eltwiseVariant(n, dims, broadcastStrides(c.a), broadcastStrides(c.b)), c.variant) << c.name;
    }
}

class CudaOperandOffsets : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaOperandOffsets, MatchNumpyBroadcasting) {
    const KernelCase& c = GetParam();
    const uint4 out = c.record("out");
    // The rule takes three extents only: w is the outermost axis, so its index is what remains
    // after dividing by the others and needs no wrap.
    const uint3 dims = make_uint3(out.x, out.y, out.z);
    const uint4 a = broadcastStrides(c.record("a")), b = broadcastStrides(c.record("b"));
    const std::vector<int> wantA = c.ints("a_offsets"), wantB = c.ints("b_offsets");
    // ASSERT ends the test at the first wrong position; otherwise one wrong stride would print a
    // line for nearly the whole output.
    for (unsigned i = 0; i < wantA.size(); ++i) {
        ASSERT_EQ(int(broadcastOperandOffset(i, dims, a)), wantA[i]) << "a at " << i;
        ASSERT_EQ(int(broadcastOperandOffset(i, dims, b)), wantB[i]) << "b at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaOperandOffsets, ::testing::ValuesIn(tovra_test::kernelCasesOf("operands")),
                         [](const auto& info) { return info.param.name; });

class CudaBroadcastCopy : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaBroadcastCopy, MatchesBroadcastTo) {
    const KernelCase& c = GetParam();
    const uint4 shape = c.record("shape");
    const std::vector<int> flags = c.ints("flags"), want = c.ints("out");
    const bool asBools[4] = {flags[0] != 0, flags[1] != 0, flags[2] != 0, flags[3] != 0};
    // The four flags become one code, and the table in broadcastSourceIndexOf leads from the code
    // back to the flags as template arguments. An error in the bit order of either shows up here.
    const int code = broadcastFlagCode(asBools);
    for (unsigned i = 0; i < want.size(); ++i)
        ASSERT_EQ(int(tovra_test::broadcastSourceIndexOf(code, i, shape)), want[i]) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaBroadcastCopy, ::testing::ValuesIn(tovra_test::kernelCasesOf("broadcast")),
                         [](const auto& info) { return info.param.name; });

// The loader gives an empty list for a file it cannot read, and the suites above would then have
// no case that could fail. Adding a broadcast case to the generator means changing this count.
TEST(CudaBroadcastCopy, CasesAreThere) {
    EXPECT_EQ(tovra_test::kernelCasesOf("broadcast").size(), 19u) << "cases.txt of " << TOVRA_KERNEL_CASES;
}

// --- Element-wise arithmetic -------------------------------------------------------------

TEST(CudaEltwiseArithmetic, MaxAndMinReturnTheSecondOperandOnNaNAndTies) {
    // A comparison with NaN is false, and the operators then return their second operand: 1 for
    // (NaN, 1) and NaN for (1, NaN). This differs from fmaxf and fminf, which return the number in
    // both orders.
    EXPECT_EQ(EltwiseMax::apply(kNaN, 1.0f), 1.0f);
    EXPECT_TRUE(std::isnan(EltwiseMax::apply(1.0f, kNaN)));
    EXPECT_EQ(EltwiseMin::apply(kNaN, 1.0f), 1.0f);
    EXPECT_TRUE(std::isnan(EltwiseMin::apply(1.0f, kNaN)));
    // Zeros of either sign compare equal, so a tie also returns the second operand, and the sign
    // bit is what shows which one came back.
    EXPECT_TRUE(std::signbit(EltwiseMax::apply(0.0f, -0.0f)));
    EXPECT_FALSE(std::signbit(EltwiseMax::apply(-0.0f, 0.0f)));
    EXPECT_TRUE(std::signbit(EltwiseMin::apply(0.0f, -0.0f)));
    // 0x8000 is the half with only its sign bit set, which is -0.
    EXPECT_EQ(bitsOf(EltwiseMax::apply(h(0.0f), h(-0.0f))), 0x8000);
    EXPECT_EQ(bitsOf(EltwiseMin::apply(h(-0.0f), h(0.0f))), 0x0000);
    EXPECT_EQ(f(EltwiseMax::apply(h(kNaN), h(1.0f))), 1.0f);
    EXPECT_TRUE(std::isnan(f(EltwiseMin::apply(h(1.0f), h(kNaN)))));
}

// Every variant reads its operands in order.
TEST(CudaEltwiseArithmetic, SubAndDivKeepTheirOrderInEveryVariant) {
    // Subtraction and division are used because swapped operands change their results: 10 - 1 is
    // 9, 1 - 10 is -9.
    const uint4 pair = make_uint4(2, 1, 1, 1), one = make_uint4(1, 1, 1, 1);
    const struct {
        const char* name;
        uint4 aExtents, bExtents, out;
        std::vector<float> a, b, sub, div;
        EltwiseVariant variant;
    } cases[] = {
        {"scalar 10 and (1, 2)", one, pair, pair, {10}, {1, 2}, {9, 8}, {10, 5}, EltwiseVariant::ScalarVector},
        {"(10, 10) and (1, 2)", pair, pair, pair, {10, 10}, {1, 2}, {9, 8}, {10, 5}, EltwiseVariant::Elementwise},
        {"(1, 2) and scalar 10", pair, one, pair, {1, 2}, {10}, {-9, -8}, {0.1f, 0.2f}, EltwiseVariant::VectorScalar},
        {"scalar 10 and (1, 2) into 2 x 2", one, pair, make_uint4(2, 2, 1, 1), {10}, {1, 2}, {9, 8, 9, 8},
         {10, 5, 10, 5}, EltwiseVariant::BroadCast},
    };
    for (const auto& c : cases) {
        const int n = int(c.out.x * c.out.y);
        const uint3 dims = make_uint3(c.out.x, c.out.y, c.out.z);
        const uint4 as = broadcastStrides(c.aExtents), bs = broadcastStrides(c.bExtents);
        // The choice is checked first, so that a case stands for the variant it is listed under.
        ASSERT_EQ(eltwiseVariant(n, dims, as, bs), c.variant) << c.name;
        for (unsigned i = 0; i < unsigned(n); ++i) {
            // A single value has strides 0 and is read at 0 for every i. In the 2 x 2 case, i = 3
            // is column 1 of row 1: a gives 10, b repeats its row and gives 2, so the difference
            // is 8 and the quotient 5.
            const float u = c.a[broadcastOperandOffset(i, dims, as)], w = c.b[broadcastOperandOffset(i, dims, bs)];
            EXPECT_EQ(EltwiseSub::apply(u, w), c.sub[i]) << c.name;
            EXPECT_EQ(EltwiseDiv::apply(u, w), c.div[i]) << c.name;
            // The operands are exact in half, so the half result must equal the float reference
            // rounded once.
            EXPECT_EQ(f(EltwiseSub::apply(h(u), h(w))), f(h(c.sub[i]))) << c.name;
            EXPECT_EQ(f(EltwiseDiv::apply(h(u), h(w))), f(h(c.div[i]))) << c.name;
        }
    }
}

TEST(CudaEltwiseArithmetic, HalfOverflowsToInfinity) {
    // 65504 is the largest finite half; the sum 131008 lies beyond it and rounds to infinity. The
    // product below is -90000 and overflows likewise.
    EXPECT_EQ(f(EltwiseSum::apply(h(65504.0f), h(65504.0f))), kInf);
    EXPECT_EQ(f(EltwiseProd::apply(h(-300.0f), h(300.0f))), -kInf);
    EXPECT_EQ(f(EltwiseSub::apply(h(-65504.0f), h(65504.0f))), -kInf);
    // Unary functions run in float and narrow: e^12 is beyond the half range.
    EXPECT_EQ(f(fromFloat<__half>(expf(f(h(12.0f))))), kInf);
    EXPECT_EQ(f(fromFloat<__half>(logf(f(h(0.0f))))), -kInf);
    EXPECT_TRUE(std::isnan(f(fromFloat<__half>(sqrtf(f(h(-1.0f)))))));
}

// --- Activations ------------------------------------------------------------------------

struct ActivationFormula {
    const char* name;
    std::function<float(float)> value;
    std::function<double(double)> reference;
};

TEST(CudaActivationFormula, FloatWithinEightUlpsOfDouble) {
    // The first constant is already the product of the two SELU parameters, as seluValue
    // multiplies e^x - 1 by it without a further factor. The reference uses both constants after
    // rounding to float, so the distance measures the formula and not the rounding of its
    // parameters.
    const double a = 1.6732632423543772 * 1.0507009873554805, g = 1.0507009873554805;
    const ActivationFormula formulas[] = {
        {"Erf", [](float x) { return erfValue(x); }, [](double x) { return std::erf(x); }},
        {"Softplus", [](float x) { return softplusValue(x); }, [](double x) { return std::log1p(std::exp(x)); }},
        {"Selu", [=](float x) { return seluValue(x, float(a), float(g)); },
         [=](double x) { return x < 0 ? double(float(a)) * std::expm1(x) : double(float(g)) * x; }},
        {"HardSigmoid", [](float x) { return hardSigmoidValue(x, 0.2f, 0.5f); },
         [](double x) { return std::fmin(1.0, std::fmax(0.0, double(0.2f) * x + 0.5)); }},
        {"Softsign", [](float x) { return softsignValue(x); }, [](double x) { return x / (1 + std::fabs(x)); }},
        {"Celu", [](float x) { return celuValue(x, 1.5f); },
         [](double x) { return std::fmax(0.0, x) + std::fmin(0.0, 1.5 * std::expm1(x / 1.5)); }},
        {"HardSwish", [](float x) { return hardSwishValue(x); },
         [](double x) { return x * std::fmax(0.0, std::fmin(1.0, x / 6 + 0.5)); }},
        {"Gelu", [](float x) { return geluValue(x); },
         [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
        {"Swish", [](float x) { return swishValue(x); }, [](double x) { return x / (1 + std::exp(-x)); }},
        {"Mish", [](float x) { return mishValue(x); },
         [](double x) { return x * std::tanh(std::log1p(std::exp(x))); }},
    };
    // Points away from cancellation (log(1 + e^x) for x far below 0).
    const float points[] = {-1.25f, -0.5f, 0.25f, 1.0f, 2.5f, 3.0f, 7.0f, 19.5f};
    for (const ActivationFormula& formula : formulas)
        for (float x : points) {
            const double reference = formula.reference(x);
            // At 0 a unit in the last place is a subnormal and the smallest error would count as
            // huge, so the value has to be exact.
            if (reference == 0.0)
                EXPECT_EQ(formula.value(x), 0.0f) << formula.name << "(" << x << ")";
            else
                EXPECT_LE(ulpDistance(formula.value(x), reference), 8.0) << formula.name << "(" << x << ")";
        }
}

TEST(CudaActivationFormula, SpecialValuesInFloat) {
    EXPECT_EQ(geluValue(1.0f), 0.8413447f);
    EXPECT_EQ(hardSwishValue(3.0f), 3.0f);
    EXPECT_EQ(hardSwishValue(-3.0f), 0.0f);
    // At -3 the clamped factor is 0 and -3 * 0 is -0, a sign that the comparison with 0 above
    // cannot see.
    EXPECT_TRUE(std::signbit(hardSwishValue(-3.0f)));
    EXPECT_EQ(hardSwishValue(1.0f), 0.6666667f);
    // From 20 on the results equal x. The larger points matter as well: e^x overflows to infinity
    // at 1e30, which must not reach the result.
    for (float x : {20.0f, 25.0f, 1e30f, kInf}) {
        EXPECT_EQ(softplusValue(x), x);
        EXPECT_EQ(mishValue(x), x);
    }
    EXPECT_TRUE(std::isnan(softplusValue(kNaN)));
    EXPECT_TRUE(std::isnan(mishValue(kNaN)));
    EXPECT_EQ(softplusValue(-20.0f), 0.0f);  // 1 + e^-20 rounds to 1
    // The formula multiplies -infinity by tanh(0) = 0, which is NaN.
    EXPECT_TRUE(std::isnan(mishValue(-kInf)));
    // NaN: 0 from HardSigmoid, CELU and ThresholdedRelu, the lower bound from Clip.
    EXPECT_EQ(hardSigmoidValue(kNaN, 0.2f, 0.5f), 0.0f);
    EXPECT_EQ(celuValue(kNaN, 1.0f), 0.0f);
    EXPECT_EQ(thresholdedReluValue(kNaN, 1.0f), 0.0f);
    // Clip takes the maximum with the lower bound first and the minimum with the upper bound
    // second. That order gives min(max(5, 3), 1) = 1 in the next line, where the reverse would
    // give 3.
    EXPECT_EQ(clipValue(kNaN, -1.0f, 2.0f), -1.0f);
    EXPECT_EQ(clipValue(5.0f, 3.0f, 1.0f), 1.0f);  // lower above upper: the upper bound
    // CELU with alpha 0 is ReLU.
    EXPECT_EQ(celuValue(2.5f, 0.0f), 2.5f);
    EXPECT_EQ(celuValue(-2.5f, 0.0f), 0.0f);
    // The comparison with the threshold is strict: a value equal to it gives 0.
    EXPECT_EQ(thresholdedReluValue(1.0f, 1.0f), 0.0f);
    EXPECT_EQ(thresholdedReluValue(1.0001f, 1.0f), 1.0001f);
    EXPECT_TRUE(std::signbit(leakyReluValue(-0.0f, 0.1f)));
    // Infinity over 1 + infinity has no value, and neither has -infinity over 1 + e^infinity in
    // the Swish line below.
    EXPECT_TRUE(std::isnan(softsignValue(kInf)));
    EXPECT_TRUE(std::isnan(swishValue(-kInf)));
}

TEST(CudaActivationFormula, HalfColumnBitExact) {
    EXPECT_EQ(f(geluValue(h(1.0f))), 0.84130859375f);
    EXPECT_EQ(f(hardSwishValue(h(1.0f))), 0.66650390625f);
    // 5 / 3 rounded directly to half would be 1.6669921875, one step above this value. The
    // expected number therefore fixes a computation whose intermediate results are rounded to
    // half; going through float would change it.
    EXPECT_EQ(f(hardSwishValue(h(2.0f))), 1.666015625f);
    EXPECT_EQ(f(hardSwishValue(h(3.0f))), 3.0f);
    EXPECT_EQ(f(softplusValue(h(20.0f))), 20.0f);
    EXPECT_EQ(f(mishValue(h(20.0f))), 20.0f);
    EXPECT_TRUE(std::isnan(f(softplusValue(h(kNaN)))));
    EXPECT_EQ(f(hardSigmoidValue(h(kNaN), h(0.2f), h(0.5f))), 0.0f);
    EXPECT_EQ(f(celuValue(h(kNaN), h(1.0f))), 0.0f);
    EXPECT_EQ(f(thresholdedReluValue(h(kNaN), h(1.0f))), 0.0f);
    EXPECT_EQ(f(clipValue(h(kNaN), h(-1.0f), h(2.0f))), -1.0f);
    EXPECT_EQ(f(celuValue(h(-2.0f), h(0.0f))), 0.0f);
    EXPECT_EQ(bitsOf(leakyReluValue(h(-0.0f), h(0.1f))), 0x8000);
}

TEST(CudaActivationFormula, PReluSlopeIndex) {
    // Data (N 2, C 3, H 2, W 4): a per-channel slope reads c, a full one i.
    const uint3 dims = make_uint3(4, 2, 3);
    // A channel has 2 * 4 = 8 values: i = 30 gives 30 / 8 = 3 and 3 % 3 = 0, channel 0 of the
    // second batch entry. With the dense strides 1, 4, 8, 24 the index comes back unchanged.
    for (unsigned i = 0; i < 48; ++i) {
        EXPECT_EQ(preluSlopeIndex(i, dims, make_uint4(0, 0, 1, 0)), (i / 8) % 3) << i;
        EXPECT_EQ(preluSlopeIndex(i, dims, make_uint4(1, 4, 8, 24)), i) << i;
    }
}

// --- Resize -------------------------------------------------------------------------------

struct ResizeExample {
    const char* name;
    int mode, transform;
    std::vector<float> input;
    float scale;
    unsigned outputs;
    std::vector<float> expected;
};

TEST(CudaResizeRule, OneAxisExamples) {
    const ResizeExample examples[] = {
        {"nearest asymmetric x2", 0, 3, {10, 11, 12}, 2.0f, 6, {10, 10, 11, 11, 12, 12}},
        {"nearest asymmetric x0.6", 0, 3, {10, 11, 12, 13, 14}, 0.6f, 3, {10, 12, 14}},
        {"nearest half-pixel x2", 0, 0, {10, 11, 12}, 2.0f, 6, {10, 10, 10, 11, 11, 12}},
        {"nearest tf half-pixel x2", 0, 4, {10, 11, 12}, 2.0f, 6, {10, 10, 11, 11, 12, 12}},
        {"nearest half-pixel x0.5", 0, 0, {10, 11, 12, 13, 14}, 0.5f, 2, {11, 13}},
        {"linear half-pixel x2", 1, 0, {0, 1}, 2.0f, 4, {0, 0.25f, 0.75f, 1}},
        {"linear asymmetric x2", 1, 3, {0, 1}, 2.0f, 4, {0, 0.5f, 1, 1}},
        {"linear align-corners x2", 1, 2, {0, 1}, 2.0f, 4, {0, 0.33333337f, 0.6666667f, 1}},
        {"nearest align-corners extent 1", 0, 2, {10, 11, 12}, 1.0f / 3.0f, 1, {10}},
        {"linear align-corners extent 1", 1, 2, {10, 11, 12}, 1.0f / 3.0f, 1, {12}},
        {"nearest pytorch extent 1", 0, 1, {10, 11, 12}, 1.0f / 3.0f, 1, {10}},
        {"linear pytorch extent 1", 1, 1, {10, 11, 12}, 1.0f / 3.0f, 1, {10}},
        {"nearest asymmetric scale 0", 0, 3, {10, 11, 12}, 0.0f, 3, {10, 12, 12}},
        {"linear asymmetric scale 0", 1, 3, {10, 11, 12}, 0.0f, 3, {12, 12, 12}},
    };
    // Both corner orders must give the same numbers here: along one axis an output blends at most
    // two inputs.
    for (const ResizeExample& e : examples)
        for (bool half : {false, true}) {
            tovra_test::ResizeArguments r;
            r.a = make_uint4(unsigned(e.input.size()), 1, 1, 1);
            r.b = make_uint4(e.outputs, 1, 1, 1);
            // One scale in layout 0 belongs to x, the only axis with an extent other than 1.
            r.k = 1;
            r.mode = e.mode;
            r.transform = e.transform;
            r.layout = 0;
            r.scales = {e.scale};
            r.input = e.input;
            r.halfObject = half;
            EXPECT_EQ(tovra_test::resizeOnHost(r), e.expected) << e.name << (half ? " (half order)" : "");
        }
}

// The arguments are the number of scales, the position in the scales list and the layout flag; the
// results 0 to 3 stand for x, y, z, w. The list runs from the outermost driven axis inwards, so
// position 0 is y for two scales in NCHW and w for four.
TEST(CudaResizeRule, ScalesDriveTheStoredAxesOfTheirLayout) {
    // k = 2 drives (y, x) in NCHW and (z, y) in NHWC; k = 3 adds C (z or x).
    EXPECT_EQ(resizeScaleAxis(2, 0, 0), 1);
    EXPECT_EQ(resizeScaleAxis(2, 1, 0), 0);
    EXPECT_EQ(resizeScaleAxis(2, 0, 1), 2);
    EXPECT_EQ(resizeScaleAxis(2, 1, 1), 1);
    EXPECT_EQ(resizeScaleAxis(3, 0, 0), 2);
    EXPECT_EQ(resizeScaleAxis(3, 0, 1), 0);
    EXPECT_EQ(resizeScaleAxis(4, 0, 1), 3);
}

// The corner numbers are bit masks over the axes, and the two orders hold the same 16 corners.
// They agree in the first two and the last eight entries. The order matters because float addition
// is not associative, so another sequence can change the last bits of a result.
TEST(CudaResizeRule, CornerOrderOfEachObject) {
    const unsigned floatOrder[16] = {0, 8, 2, 10, 6, 14, 4, 12, 1, 9, 5, 13, 3, 11, 7, 15};
    const unsigned halfOrder[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(resizeCorner(k, false), floatOrder[k]) << k;
        EXPECT_EQ(resizeCorner(k, true), halfOrder[k]) << k;
    }
}

// Linear corners whose lower weight is exactly 1 are not read: at the upper
// edge nothing beyond the input is touched.
TEST(CudaResizeRule, LinearSkipsCornersOfZeroWeight) {
    const uint4 a = make_uint4(2, 2, 1, 1), b = make_uint4(4, 4, 1, 1);
    const float scales[2] = {2.0f, 2.0f};
    const ResizeConstants k = resizeConstants<2, 0>([&](int j) { return scales[j]; }, a, b);
    for (unsigned i = 0; i < 16; ++i) {
        std::vector<unsigned> read;
        // The reader records the offsets instead of fetching data; the value 1 it returns has no
        // part in the checks.
        resizeLinearValue<kResizeAsymmetric>(i, k, a, b, false, [&](unsigned o) {
            read.push_back(o);
            return 1.0f;
        });
        const unsigned x = i % 4, y = i / 4;
        // An output index maps to half its value: 0, 0.5, 1 and 1.5, the last clamped to 1. Only
        // index 1 falls between two inputs, so output 5 (x 1, y 1) reads four corners and output 7
        // (x 3, y 1) reads two.
        const size_t corners = (x == 1 ? 2u : 1u) * (y == 1 ? 2u : 1u);
        EXPECT_EQ(read.size(), corners) << "output " << i;
        for (unsigned o : read)
            EXPECT_LT(o, 4u);
    }
}

class CudaResizeCase : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaResizeCase, MatchesOnnxReference) {
    const KernelCase& c = GetParam();
    const std::vector<double>& want = c.at("out");
    for (bool half : {false, true}) {
        const std::vector<float> got = tovra_test::resizeOnHost(tovra_test::resizeArguments(c, half));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Nearest copies an input and has to match exactly. Linear blends in float while the
            // reference is a double, hence a bound that is relative above 1 and absolute below.
            if (c.number("mode") == 0)
                ASSERT_EQ(got[i], float(want[i])) << "at " << i;
            else
                ASSERT_NEAR(got[i], want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << "at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Onnx, CudaResizeCase, ::testing::ValuesIn(tovra_test::kernelCasesOf("resize")),
                         [](const auto& info) { return info.param.name; });

// --- Normalisation -------------------------------------------------------------------------

TEST(CudaNormalizeDescriptor, L2OverChannels) {
    const unsigned N = 2, C = 3, H = 4, W = 5;
    // The axes argument is a bit mask over N, C, H, W, and bit 1 selects C. Words 1 and 2 multiply
    // to the length of a row, here 3, and words 5 and 6 to the number of rows, 20 * 2 = 40;
    // together they cover the 120 values.
    const NormalizeDescriptor d = normalizeDescriptor(1, {N, C, H, W}, 0x2);
    const unsigned want[9] = {1, C, 1, H * W, 0, H * W, N, 1, C * H * W};
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(d.word[k], want[k]) << "word " << k;
}

class CudaNormalizeRows : public ::testing::TestWithParam<KernelCase> {};

// Each row's positions, summed through the descriptor, equal numpy's
// reduction over the axes; rows come in numpy's order.
TEST_P(CudaNormalizeRows, MatchNumpyReductions) {
    const KernelCase& c = GetParam();
    const std::vector<int> e = c.ints("extents");
    const unsigned extents[4] = {unsigned(e[0]), unsigned(e[1]), unsigned(e[2]), unsigned(e[3])};
    const NormalizeDescriptor d = normalizeDescriptor(2, extents, unsigned(c.number("axes")));
    const std::vector<double>& sums = c.at("sums");
    const std::vector<double>& squares = c.at("squares");
    const unsigned rows = d.word[5] * d.word[6], length = d.word[1] * d.word[2];
    // Checked before the loop because r indexes both reference lists.
    ASSERT_EQ(rows, sums.size());
    // Counts the visits to each position. A sum alone could hide one position read twice and
    // another left out.
    std::vector<int> seen(extents[0] * extents[1] * extents[2] * extents[3], 0);
    for (unsigned r = 0; r < rows; ++r) {
        double s1 = 0, s2 = 0;
        const unsigned base = normalizeRowBase(r, d.word);
        for (unsigned t = 0; t < length; ++t) {
            const unsigned offset = normalizeOffset(base, t, d.word);
            // The value at an offset is the offset minus 50, so positive and negative values
            // occur. They are small integers, whose sums a double holds exactly, and the
            // comparisons with the reference can be exact.
            const double x = double(offset) - 50.0;
            s1 += x;
            s2 += x * x;
            ++seen.at(offset);
        }
        EXPECT_EQ(s1, sums[r]) << "row " << r;
        EXPECT_EQ(s2, squares[r]) << "row " << r;
    }
    // The rows must divide the data among them without a gap or an overlap.
    for (int count : seen)
        ASSERT_EQ(count, 1);
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaNormalizeRows, ::testing::ValuesIn(tovra_test::kernelCasesOf("normalize")),
                         [](const auto& info) { return info.param.name; });

TEST(CudaNormalizeStatistics, ZeroRowsAndZeroVarianceGiveZero) {
    // The reciprocal square root of 0 is infinite, and 0 times infinity is NaN. In the three modes
    // a zero row therefore has to get a finite scale and shift that map 0 to 0.
    for (unsigned mode : {0u, 1u, 2u}) {
        const float2 ss = normalizeScaleShift(mode, 0.0f, 0.0f, 4, 0.0f);
        EXPECT_EQ(fmaf(0.0f, ss.x, ss.y), 0.0f) << "mode " << mode;
    }
    // Four values 2.0: mean 2, variance exactly 0.
    const float2 mvn = normalizeScaleShift(2, 8.0f, 16.0f, 4, 0.0f);
    EXPECT_EQ(mvn.x, 0.0f);
    EXPECT_EQ(fmaf(2.0f, mvn.x, mvn.y), 0.0f);
    // L2 of (3, 4): 0.6 and 0.8.
    const float2 l2 = normalizeScaleShift(1, 7.0f, 25.0f, 2, 0.0f);
    EXPECT_FLOAT_EQ(3.0f * l2.x, 0.6f);
    EXPECT_FLOAT_EQ(4.0f * l2.x, 0.8f);
}

// The block reduction's order: pairwise within each warp of 32 (lane 0's
// tree), then the same over the warps' results.
float blockSum(std::vector<float> v) {
    // One round replaces 32 values by one: 512 partial sums become 16 and then 1. A single value
    // is returned as it is, and an empty list gives 0.
    while (v.size() > 1) {
        std::vector<float> warps;
        for (size_t w = 0; w < v.size(); w += 32) {
            // Lanes without a value hold 0, so a last group of fewer than 32 adds nothing of its
            // own.
            float lane[32] = {};
            for (size_t l = 0; l < 32 && w + l < v.size(); ++l) lane[l] = v[w + l];
            // The inner loop runs upwards and reads lane l + offset before that lane is updated,
            // so the lanes behave as if they added at the same moment. After offsets 16, 8, 4, 2
            // and 1, lane 0 holds the total.
            for (int offset = 16; offset > 0; offset /= 2)
                for (int l = 0; l + offset < 32; ++l) lane[l] += lane[l + offset];
            warps.push_back(lane[0]);
        }
        v = warps;
    }
    return v.empty() ? 0.0f : v[0];
}

// A statistics row: count values of spread sigma about offset (sigma 0: constant).
struct StatisticsRow {
    const char* name;
    unsigned length;
    float offset, sigma;
};

std::vector<float> statisticsRow(const StatisticsRow& row, bool half = false) {
    // The generator is seeded with the length, so a row has the same values on each run, and rows
    // of equal length share their draws.
    std::mt19937 random(row.length);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(row.length);
    for (float& v : values) {
        v = row.offset + row.sigma * normal(random);
        // Rounding to half here makes the reference statistics describe the values that a half
        // tensor really holds.
        if (half) v = f(h(v));
    }
    return values;
}

// Mean and variance of the values in double precision.
std::pair<double, double> meanVariance(const std::vector<float>& values) {
    // The mean is found first and the deviations are taken from it, so a large offset does not
    // cancel the variance. The list must not be empty, as its size is the divisor.
    double mean = 0, deviation = 0;
    for (float v : values) mean += v;
    mean /= double(values.size());
    for (float v : values) deviation += (v - mean) * (v - mean);
    return {mean, deviation / double(values.size())};
}

const StatisticsRow kStatisticsRows[] = {
    {"constant 12.3 x 1000", 1000, 12.3f, 0.0f},   {"constant 12.3 x 3072", 3072, 12.3f, 0.0f},
    {"constant 12.3 x 4096", 4096, 12.3f, 0.0f},   {"std 1 at 3000 x 768", 768, 3000.0f, 1.0f},
    {"std 1 at 1000 x 4096", 4096, 1000.0f, 1.0f}, {"std 1 at 10000 x 4096", 4096, 10000.0f, 1.0f},
    {"std 2 at 0 x 5", 5, 0.0f, 2.0f},             {"std 1e3 at -5 x 4097", 4097, -5.0f, 1e3f},
};

// LayerNormalizationForward's statistics as the kernel forms them: 512
// threads each summing deviations from the row's first value at a stride
// of 512, then the block reduction.
TEST(CudaLayerNormStatistics, ConstantOffsetAndLongRows) {
    const float epsilon = 1e-5f;
    for (const StatisticsRow& row : kStatisticsRows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> x = statisticsRow(row);
        std::vector<float> s1(512, 0.0f), s2(512, 0.0f);
        // Summing deviations from x[0] keeps the terms small. Squares of values near 10000 are
        // about 1e8, where neighbouring floats lie 8 apart, so a variance of 1 would be lost; the
        // deviations are a few units. A row of 5 leaves 507 of the sums at 0.
        for (unsigned t = 0; t < row.length; ++t) addDeviation(s1[t % 512], s2[t % 512], x[t], x[0]);
        const float2 st = layerNormStatistics(blockSum(s1), blockSum(s2), x[0], row.length, epsilon);
        const auto [mean, variance] = meanVariance(x);
        const double inv = 1.0 / std::sqrt(variance + epsilon);
        // Rounding could make a computed variance negative, and its square root NaN; the checks
        // below would then print less clearly.
        ASSERT_FALSE(std::isnan(st.y));
        EXPECT_NEAR(st.x, mean, 1e-6 * (std::fabs(mean) + std::sqrt(variance)) + 1e-7);
        EXPECT_NEAR(st.y, inv, 1e-3 * inv);
        // A constant row gives the bias.
        const double want = 1.5 * (x[1] - mean) * inv + 0.25;
        // For a constant row the inverse deviation is 1 / sqrt(1e-5), about 316, so an error in
        // the mean would reach the output 316 times larger. The result must still be the bias
        // 0.25.
        EXPECT_NEAR(layerNormValue(x[1], st.x, st.y, 1.5f, 0.25f), want, 2e-3 * std::max(1.0, std::fabs(want)));
    }
    // The refined reciprocal square root is within two ulps, subnormals included.
    for (float v : {1.0f, 2.0f, 1e-5f, 3.0e7f, 1e-40f, 5e-39f}) {
        const double want = 1.0 / std::sqrt(double(v));
        EXPECT_LE(ulpDistance(accurateRsqrt(v), want), 2.0) << v;
    }
    // These inputs test the refinement at its limits: the first estimate for 0 is infinite, and
    // multiplying it by 0 would turn the result into NaN.
    EXPECT_EQ(accurateRsqrt(0.0f), kInf);
    EXPECT_TRUE(std::isnan(accurateRsqrt(-1.0f)));
    EXPECT_EQ(accurateRsqrt(kInf), 0.0f);
}

// Normalize_prepare in mean-variance mode as the kernel forms it: one warp
// per row, deviations from the row's first value.
TEST(CudaNormalizeStatistics, MeanVarianceOfConstantOffsetAndLongRows) {
    // One row in mode 2 with its positions next to one another; word 1, the length, is filled in
    // for each row below.
    const unsigned d[9] = {2, 0, 1, 1, 0, 1, 1, 0, 0};
    for (const StatisticsRow& row : kStatisticsRows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> x = statisticsRow(row);
        unsigned words[9];
        std::copy(d, d + 9, words);
        words[1] = row.length;
        const unsigned base = normalizeRowBase(0, words);
        // The shift applies to centred modes only. The same value goes into normalizeScaleShift
        // afterwards, which needs it to get from the mean deviation back to the mean.
        const float shift = normalizeIsCentred(words[0]) ? x[base] : 0.0f;
        std::vector<float> s1(32, 0.0f), s2(32, 0.0f);
        for (unsigned t = 0; t < row.length; ++t)
            addDeviation(s1[t % 32], s2[t % 32], x[normalizeOffset(base, t, words)], shift);
        const float2 ss = normalizeScaleShift(2, blockSum(s1), blockSum(s2), int(row.length), shift);
        const auto [mean, variance] = meanVariance(x);
        // This mode adds no epsilon, so a zero variance has no reciprocal to compare with and the
        // row ends here.
        if (row.sigma == 0.0f) {
            // Variance exactly 0: scale 0 and the output 0.
            EXPECT_EQ(ss.x, 0.0f);
            EXPECT_EQ(fmaf(x[1], ss.x, ss.y), 0.0f);
            continue;
        }
        const double scale = 1.0 / std::sqrt(variance);
        EXPECT_NEAR(ss.x, scale, 1e-3 * scale);
        // The product of value and scale is near 10000 for the row at that offset and the shift
        // cancels nearly all of it. The last term allows for the rounding of that product.
        EXPECT_NEAR(fmaf(x[1], ss.x, ss.y), (x[1] - mean) * scale, 2e-3 + 2e-7 * std::fabs(x[1] * scale));
    }
}

// --- Softmax -------------------------------------------------------------------------------

// SoftMax_prepare_for_small_axis_size's row statistics in float, then the
// element pass: a group below any finite start keeps its own maximum.
TEST(CudaSoftmaxStatistics, FloatMaximumStartsBelowEveryValue) {
    // The first two groups lie close to the lowest float. A maximum that started at a moderate
    // negative number would stay there, each exponential would be 0, and the shares would become 0
    // times infinity. The group at 1000 needs the maximum subtracted, since e^1000 overflows.
    const std::vector<std::vector<float>> groups = {
        {-2e38f, -2e38f, -2e38f}, {-3e38f, -3.4e38f}, {1000.0f, 1001.0f}, {-kInf, 0.0f}, {7.0f}};
    for (const auto& g : groups) {
        float m = reduceIdentity<float>(true);
        for (float x : g) m = fmaxf(m, x);
        float sum = 0.0f;
        double want = 0.0;
        for (float x : g) {
            sum += expf(x - m);
            want += std::exp(double(x) - double(m));
        }
        // The sum is at least 1, because the largest value of the group contributes e^0.
        const float inv = 1.0f / sum;
        for (float x : g) {
            SCOPED_TRACE(testing::Message() << "group of " << g.size() << " from " << g[0] << ", value " << x);
            const float share = inv * expf(x - m);
            ASSERT_FALSE(std::isnan(share));
            EXPECT_NEAR(share, std::exp(double(x) - double(m)) / want, 1e-6);
        }
    }
    // For half the reduction starts at the lowest finite half.
    EXPECT_EQ(f(reduceIdentity<__half>(true)), -65504.0f);
}

// Multi-pass launchers: a refused pass ends the call with its status, and
// no later pass (the one writing the output among them) starts.
TEST(CudaLaunchOrder, StopsAtTheFirstRefusedPass) {
    // -1 stands for a run without a refusal.
    for (int refused = -1; refused < 3; ++refused) {
        SCOPED_TRACE(testing::Message() << "pass " << refused << " refused");
        std::vector<int> ran;
        const auto pass = [&](int k) {
            // The passes are handed over as callables, so building them launches nothing. k is
            // captured by value because it is a parameter of the outer lambda and gone when the
            // inner one runs.
            return [&ran, k, refused] {
                ran.push_back(k);
                return k == refused ? cudaErrorInvalidConfiguration : cudaSuccess;
            };
        };
        const cudaError_t status = launchInOrder(pass(0), pass(1), pass(2));
        EXPECT_EQ(status, refused < 0 ? cudaSuccess : cudaErrorInvalidConfiguration);
        const int last = refused < 0 ? 2 : refused;
        // The count comes first: a pass started after the refusal would make the list longer, and
        // a shorter list must not be indexed below.
        ASSERT_EQ(ran.size(), size_t(last + 1));
        for (int k = 0; k <= last; ++k) EXPECT_EQ(ran[k], k);
    }
}

// Below an extent of 32 the blocks of 512 threads share out the elements, so 1000 of them need 2
// blocks. From 32 on a row gets its own block, whose size is the next power of two up to 512: 100
// gives 128, and 511 and 600 give 512.
TEST(CudaSoftmaxShape, StatisticsPassByAxisExtent) {
    const struct {
        int n, inner, axis;
        bool small;
        int grid, block;
    } cases[] = {
        {1000, 1, 1, true, 2, 512},  {31 * 10, 10, 31, true, 1, 512}, {32 * 4, 1, 32, false, 4, 32},
        {100 * 6, 3, 100, false, 6, 128}, {600 * 2, 1, 600, false, 2, 512}, {511 * 2, 1, 511, false, 2, 512},
    };
    for (const auto& c : cases) {
        const SoftmaxShape s = softmaxShape(c.n, c.inner, c.axis, 32);
        EXPECT_EQ(s.status, cudaSuccess);
        EXPECT_EQ(s.smallAxis, c.small) << "axis " << c.axis;
        EXPECT_EQ(s.prepareGrid, c.grid) << "axis " << c.axis;
        EXPECT_EQ(s.prepareBlock, c.block) << "axis " << c.axis;
        EXPECT_EQ(s.rows, c.n / c.axis);
        EXPECT_EQ(s.outerStride, c.axis * c.inner);
    }
    // An extent of 0 would be a divisor when the rows are counted. Such arguments have to come
    // back as a status, before a launch is attempted.
    EXPECT_EQ(softmaxShape(10, 1, 0, 32).status, cudaErrorInvalidValue);
    EXPECT_EQ(softmaxShape(10, 1, -3, 32).status, cudaErrorInvalidValue);
    EXPECT_EQ(softmaxShape(10, 1, 5, 0).status, cudaErrorInvalidValue);
}

TEST(CudaSoftmaxShape, RowsOfAChannelSoftmax) {
    // [N 2, C 3, H 2, W 2] over C: inner H*W, rows N*H*W, positions 4 apart.
    const int inner = 4, axis = 3, outerStride = axis * inner;
    // Element 17 has n = 1 and hw = 1 and so belongs to row 5. The row starts at 1 * 12 + 1 = 13,
    // and one stride of 4 further lies 17 again, which shows the two mappings agreeing.
    for (int i = 0; i < 24; ++i) {
        const int n = i / 12, hw = i % 4;
        EXPECT_EQ(softmaxRowOf(i, inner, outerStride), n * 4 + hw) << i;
    }
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(softmaxRowBase(r, inner, outerStride), (r / 4) * 12 + r % 4) << r;
}

// --- Arg-min and arg-max --------------------------------------------------------------------

template <bool IsMax, bool SelectLast, typename T>
unsigned scanLine(const std::vector<T>& line) {
    // The scan starts from the first value, so the line must not be empty. A NaN at position 0
    // stays, since no later value compares as better or equal.
    T best = line[0];
    unsigned p = 0;
    for (unsigned j = 1; j < line.size(); ++j)
        if (argReduceReplaces<IsMax, SelectLast>(best, line[j])) {
            best = line[j];
            p = j;
        }
    return p;
}

// The block kernel: strided scans per thread, then the pairwise tree.
template <bool IsMax, bool SelectLast, typename T>
unsigned treeLine(const std::vector<T>& line, unsigned threads) {
    // The threads start from the first value and position 0. A thread without elements therefore
    // holds a valid candidate, and a NaN at position 0 blocks the other threads just as it blocks
    // the plain scan.
    std::vector<T> value(threads, line[0]);
    std::vector<unsigned> position(threads, 0);
    for (unsigned t = 0; t < threads; ++t)
        for (unsigned j = t; j < line.size(); j += threads)
            if (j == 0 || argReduceReplaces<IsMax, SelectLast>(value[t], line[j])) {
                value[t] = line[j];
                position[t] = j;
            }
    // The upper half of the threads is merged into the lower half until thread 0 holds the answer;
    // the thread count has to be a power of two for this.
    for (unsigned s = threads / 2; s > 0; s /= 2)
        for (unsigned t = 0; t < s; ++t)
            argReduceCombine<IsMax, SelectLast>(value[t], position[t], value[t + s], position[t + s]);
    return position[0];
}

template <bool IsMax, bool SelectLast>
void expectLine(const std::vector<float>& line, unsigned want, const char* what) {
    // The test values survive the conversion to half exactly, so the same position is expected for
    // both types.
    std::vector<__half> halves;
    for (float v : line)
        halves.push_back(h(v));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((scanLine<IsMax, SelectLast>(line)), want) << what << " scan";
    EXPECT_EQ((scanLine<IsMax, SelectLast>(halves)), want) << what << " half scan";
    for (unsigned threads : {32u, 512u}) {
        EXPECT_EQ((treeLine<IsMax, SelectLast>(line, threads)), want) << what << " tree of " << threads;
        EXPECT_EQ((treeLine<IsMax, SelectLast>(halves, threads)), want) << what << " half tree of " << threads;
    }
}

TEST(CudaArgReduceRule, TiesAndNaN) {
    expectLine<false, false>({3, 1, 1}, 1, "argmin first");
    expectLine<false, true>({3, 1, 1}, 2, "argmin last");
    expectLine<true, false>({1, 5, 5, 0}, 1, "argmax first");
    expectLine<true, true>({1, 5, 5, 0}, 2, "argmax last");
    // NaN compares false and does not replace the 1 before it, and the 0 after it is still found.
    expectLine<false, false>({1, kNaN, 0}, 2, "argmin over NaN");
    expectLine<true, false>({kNaN, 1, 5}, 0, "NaN at 0, max");
    expectLine<false, true>({kNaN, 1, 5}, 0, "NaN at 0, min last");
    expectLine<true, true>({0.0f, -0.0f}, 1, "zeros are equal");
    // With 512 threads, position 699 belongs to thread 699 - 512 = 187 while thread 511 holds
    // position 511. The merge must therefore settle ties by position and not by thread number.
    std::vector<float> equal(700, 2.0f);
    expectLine<false, false>(equal, 0, "equal line first");
    expectLine<true, true>(equal, 699, "equal line last");
    // 37 has no factor in common with 1000, so the line holds each value from 0 to 999 once and
    // its maximum is unique.
    std::vector<float> longLine(1000);
    for (unsigned j = 0; j < 1000; ++j)
        longLine[j] = float((j * 37) % 1000);
    expectLine<true, false>(longLine, 27, "long line max");  // 27 * 37 = 999
}

TEST(CudaArgReduceRule, BlockSizeByAxisWhenInnerIsOne) {
    // With inner size 1 an axis below 512 gets a block of 32 threads and a longer one 512. For
    // other inner sizes the result 0 says that no block reduction is used.
    EXPECT_EQ(argReduceBlock(1, 511), 32);
    EXPECT_EQ(argReduceBlock(1, 1), 32);
    EXPECT_EQ(argReduceBlock(1, 512), 512);
    EXPECT_EQ(argReduceBlock(4, 5000), 0);
    // Half has 11 significant bits: above 2048 it holds even integers only, and 2049 lies midway
    // and rounds to 2048. Float is exact up to 2^24.
    EXPECT_EQ(f(positionValue<__half>(2049)), 2048.0f);
    EXPECT_EQ(f(positionValue<__half>(2048)), 2048.0f);
    EXPECT_EQ(positionValue<float>(16777215u), 16777215.0f);
}

// --- Gather and scatter ----------------------------------------------------------------------

TEST(CudaIndexRule, RoundedAndWrapped) {
    // Halves go to the even neighbour, NaN becomes 0 and values beyond the int range stop at its
    // end.
    EXPECT_EQ(roundedIndex(2.5f), 2);
    EXPECT_EQ(roundedIndex(3.5f), 4);
    EXPECT_EQ(roundedIndex(kNaN), 0);
    EXPECT_EQ(roundedIndex(-1.5f), -2);
    EXPECT_EQ(roundedIndex(1e20f), 2147483647);
    const unsigned e = 5;
    // A negative index has the extent added once, so -1 becomes 4. -8 with extent 7 becomes -1,
    // which as an unsigned number is 4294967295 and leaves the remainder 3; a mathematical modulo
    // would give 6.
    EXPECT_EQ(wrappedPosition(-1, e), 4u);
    EXPECT_EQ(wrappedPosition(int(e), e), 0u);
    EXPECT_EQ(wrappedPosition(int(2 * e + 1), e), 1u);
    EXPECT_EQ(wrappedPosition(-8, 7), 3u);
    EXPECT_EQ(wrappedPosition(roundedIndex(f(h(2.5f))), 7), 2u);
}

// ScatterElements of one line of updates, as the kernel applies it.
template <int R>
std::vector<float> scatterLine(std::vector<float> out, const std::vector<float>& updates,
                               const std::vector<float>& indices) {
    // The updates run in order because a later duplicate builds on what an earlier one left.
    // Indices are rounded and wrapped, so they cannot point outside the line.
    for (unsigned t = 0; t < updates.size(); ++t) {
        float& o = out[wrappedPosition(roundedIndex(indices[t]), unsigned(out.size()))];
        o = scatterValue<R>(o, updates[t]);
    }
    return out;
}

TEST(CudaScatterRule, ElementsApplyDuplicatesInLineOrder) {
    const std::vector<float> data = {10, 20, 30};
    // The template argument is the reduction: 0 replaces, 1 adds, 2 multiplies. Two updates at
    // position 1 leave the last value 2, or 20 + 1 + 2 = 23. In the third line -1 and 2 are the
    // same position, giving 30 * 2 * 3 = 180.
    EXPECT_EQ(scatterLine<0>(data, {1, 2}, {1, 1}), (std::vector<float>{10, 2, 30}));
    EXPECT_EQ(scatterLine<1>(data, {1, 2}, {1, 1}), (std::vector<float>{10, 23, 30}));
    EXPECT_EQ(scatterLine<2>(data, {2, 3}, {-1, 2}), (std::vector<float>{10, 20, 180}));
    // A code outside the known reductions is treated as 0, plain replacement.
    EXPECT_EQ(scatterReduction(5), 0);
    EXPECT_EQ(scatterReduction(2), 2);
}

TEST(CudaScatterRule, NdSkipsTuplesOutsideTheOutput) {
    // Index (1, 2) gives 1 * 4 + 2 = 6, and (-1, -4) counts from the ends as (2, 0) and gives 8.
    // Unlike the element form, an index below minus the extent or from the extent up is not
    // wrapped: the offset is -1 and the update is dropped.
    const uint4 dims = make_uint4(3, 4, 0, 0), strides = make_uint4(4, 1, 0, 0);
    const auto offset = [&](float a, float b) {
        const float idx[2] = {a, b};
        return scatterNdOffset([&](unsigned j) { return idx[j]; }, dims, strides, 2);
    };
    EXPECT_EQ(offset(1, 2), 6);
    EXPECT_EQ(offset(-1, -4), 8);
    EXPECT_EQ(offset(3, 0), -1);
    EXPECT_EQ(offset(-4, 0), -1);
    EXPECT_EQ(offset(0, 4), -1);
    EXPECT_EQ(offset(2.5f, 0), 8);  // 2.5 rounds to 2
    // NaN rounds to index 0, so the tuple stays inside the output.
    EXPECT_EQ(offset(kNaN, 3), 3);
}

TEST(CudaGatherRule, ElementsAndNdOffsets) {
    // GatherElements on data [2, 3] along axis 1 (stride 1), output [2, 2].
    const uint4 dataStrides = make_uint4(3, 0, 0, 0), outExtents = make_uint4(2, 2, 1, 1),
                outStrides = make_uint4(2, 1, 0, 0);
    // movedOffset leaves the gathered axis out by its stride of 0 and yields the row's start.
    // Output 3 lies in row 1, which starts at 3; its index 3 wraps to 0 for extent 3, so it reads
    // 3.
    const float indices[4] = {2, -1, 0, 3};
    const unsigned want[4] = {2, 2, 3, 3};
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(wrappedPosition(roundedIndex(indices[i]), 3) + movedOffset(i, dataStrides, outExtents, outStrides),
                  want[i])
            << i;
    // GatherND on [2, 3, 4] with k = 2: tuple (1, -1) reads the slice at 1 * 12 + 2 * 4.
    const float tuple[2] = {1, -1};
    EXPECT_EQ(gatherNdOffset(0, [&](unsigned j) { return tuple[j]; }, make_uint4(2, 3, 0, 0), make_uint4(12, 4, 0, 0),
                             24, 1, 2),
              20);
    // The second extent is 0 here, so no index is valid for it and the offset is -1.
    EXPECT_EQ(gatherNdOffset(0, [&](unsigned j) { return tuple[j]; }, make_uint4(2, 0, 0, 0), make_uint4(12, 4, 0, 0),
                             24, 1, 2),
              -1);
}

// --- Depth-space ---------------------------------------------------------------------------

TEST(CudaDepthSpaceRule, ChannelMaps) {
    // s = 2, C_in 8: output channel 1 at sub-pixel (0, 1).
    EXPECT_EQ(crdChannel(1, 0, 1, 2), 5u);
    EXPECT_EQ(dcrChannel(1, 0, 1, 2, 2), 3u);
    for (unsigned oc = 0; oc < 3; ++oc)
        for (unsigned by = 0; by < 2; ++by)
            for (unsigned bx = 0; bx < 2; ++bx) {
                EXPECT_EQ(crdChannel(oc, by, bx, 2), oc * 4 + by * 2 + bx);
                EXPECT_EQ(dcrChannel(oc, by, bx, 2, 3), (by * 2 + bx) * 3 + oc);
            }
}

TEST(CudaDepthSpaceRule, SpaceToDepthThenDcrIsTheIdentity) {
    // The packed tensor has half the width and height and 3 * 2 * 2 = 12 channels. Both functions
    // take an output offset with the source extents before the destination's, so the two shapes
    // change places between the calls.
    const uint4 x = make_uint4(6, 4, 3, 2), y = make_uint4(3, 2, 12, 2);
    const int n = 6 * 4 * 3 * 2;
    for (int i = 0; i < n; ++i) {
        const unsigned packed = depthToSpaceSourceOffset<true>(i, y, x, 2);
        EXPECT_EQ(spaceToDepthSourceOffset(int(packed), x, y, 2), unsigned(i)) << i;
    }
}

class CudaDepthSpaceCase : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CudaDepthSpaceCase, MatchesOnnxDefinition) {
    const KernelCase& c = GetParam();
    const uint4 src = c.record("src"), dst = c.record("dst");
    const int s = c.number("s");
    const std::vector<int> want = c.ints("out");
    for (int i = 0; i < int(want.size()); ++i) {
        // The order of the conditions matters: the field dcr is looked up for depth_to_space only,
        // and a case without that field would throw.
        const unsigned got = c.kind == "space_to_depth" ? spaceToDepthSourceOffset(i, src, dst, s)
                             : c.number("dcr")          ? depthToSpaceSourceOffset<true>(i, src, dst, s)
                                                        : depthToSpaceSourceOffset<false>(i, src, dst, s);
        ASSERT_EQ(int(got), want[size_t(i)]) << "at " << i;
    }
}

// Both kinds run through one suite. The kind is part of the test name below because GoogleTest
// needs unique names and the two kinds may use the same one.
std::vector<KernelCase> depthSpaceCases() {
    std::vector<KernelCase> cases = tovra_test::kernelCasesOf("depth_to_space");
    for (const KernelCase& c : tovra_test::kernelCasesOf("space_to_depth"))
        cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Numpy, CudaDepthSpaceCase, ::testing::ValuesIn(depthSpaceCases()),
                         [](const auto& info) { return info.param.kind + "_" + info.param.name; });

// --- NHWC instance normalisation ------------------------------------------------------------

TEST(CudaInstanceNormShape, FirstAndSecondPassShapes) {
    // In these rows e is by * bx, the threads of a first-pass block, and P is the number of
    // 64-position chunks, S / 64 rounded up. The second-pass block has at least P threads and no
    // fewer than 32: 16 chunks still give 32.
    const struct {
        unsigned C, S;
        unsigned e, by, bx, gx, P, pass2;
    } cases[] = {
        {3, 4096, 64, 16, 4, 4, 64, 64},
        {256, 1024, 64, 1, 64, 16, 16, 32},
        {1, 4, 1, 1, 1, 1, 1, 32},
        {8, 64, 64, 8, 8, 1, 8, 32},
    };
    for (const auto& c : cases) {
        // Rank 4: (C, W, H, N) with the positions split as W 1, H S.
        const InstanceNormShape s = instanceNormShape(make_uint4(c.C, 1, c.S, 2), 4, 32);
        EXPECT_EQ(s.e, c.e) << c.C << " x " << c.S;
        EXPECT_EQ(s.by, c.by) << c.C << " x " << c.S;
        EXPECT_EQ(s.bx, c.bx) << c.C << " x " << c.S;
        EXPECT_EQ(s.gx, c.gx) << c.C << " x " << c.S;
        EXPECT_EQ(s.P, c.P) << c.C << " x " << c.S;
        EXPECT_EQ(s.pass2Block, c.pass2) << c.C << " x " << c.S;
        // The number of instances is batch times channels.
        EXPECT_EQ(s.I, 2 * c.C);
    }
    // S * X < 4: a first-pass block without threads, which the runtime refuses.
    EXPECT_EQ(instanceNormShape(make_uint4(1, 1, 3, 1), 4, 32).bx, 0u);
    EXPECT_EQ(instanceNormShape(make_uint4(3, 1, 1, 1), 3, 32).bx, 0u);  // rank 3: L 1, N 3
}

TEST(CudaInstanceNormShape, WorkspaceForSmallSpatialSizes) {
    // C = 4, N = 2: P = 1 for S = 1, 2 and 3, so 8 * 1 * 8 bytes, more than
    // the destination's 2 * 8 * S bytes.
    for (unsigned S : {1u, 2u, 3u}) {
        const InstanceNormShape s = instanceNormShape(make_uint4(4, S, 1, 2), 4, 32);
        EXPECT_EQ(s.P, 1u) << S;
        // The workspace takes 8 bytes per chunk and instance, 8 * 1 * 8 = 64. The destination has
        // 16, 32 and 48 bytes for the three sizes, so it could not serve as scratch space.
        EXPECT_EQ(instanceNormWorkspaceBytes(s), 64u) << S;
        EXPECT_GT(instanceNormWorkspaceBytes(s), size_t(2) * s.I * S) << S;
    }
}

TEST(CudaInstanceNormShape, SlotsAreBatchTimesChannelsPlusChannel) {
    // Rank 4: instance (b, a) is (n, c); rank 3: (c, n), stored as n * C + c.
    EXPECT_EQ(instanceNormSlot<4>(1, 2, 3, 2), 5u);
    EXPECT_EQ(instanceNormSlot<3>(2, 1, 2, 3), 5u);  // X = N 2, B = C 3: n 1, c 2
    // The values have mean 2 and squared deviations adding up to 2, so the variance is 2 / 3. The
    // shift is the bias less the mean times the multiplier, which lets the second pass end in one
    // fused multiply-add.
    const float2 ms = instanceNormMultiplierShift(2.0f, 2.0f, 3, 0.0f, 2.0f, 1.0f);  // 1, 2, 3
    EXPECT_NEAR(ms.x, 2.0f / std::sqrt(2.0f / 3.0f), 1e-5);
    EXPECT_NEAR(ms.y, 1.0f - 2.0f * ms.x, 1e-5);
}

// The NHWC instance norm's statistics as its passes form them, for one
// channel of 56 x 56 half values: pass 1 gives each 64-position chunk its
// sum and squared deviations, pass 2 moves them to the instance's mean.
TEST(CudaInstanceNormStatistics, ConstantAndOffsetChannels) {
    const StatisticsRow rows[] = {
        {"constant 3.3", 3136, 3.3f, 0.0f},     {"constant 12.3", 3136, 12.3f, 0.0f},
        {"constant 40.1", 3136, 40.1f, 0.0f},   {"std 1 at 40", 3136, 40.0f, 1.0f},
        {"std 0.5 at 1000", 3136, 1000.0f, 0.5f}, {"std 3 at -7 x 100", 100, -7.0f, 3.0f},
    };
    const float epsilon = 1.1920928955078125e-07f;  // the layer's floor, 2^-23
    for (const StatisticsRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> x = statisticsRow(row, true);
        // One channel and one batch entry with the whole row as positions: 3136 values make 49
        // chunks, 100 values make 2.
        const InstanceNormShape shape = instanceNormShape(make_uint4(1, row.length, 1, 1), 4, 32);
        std::vector<float> sums(shape.P), squares(shape.P);
        for (unsigned k = 0; k < shape.P; ++k) {
            const unsigned count = instanceNormChunkCount(k, shape.S);
            // A chunk's own first value is the shift, so the chunks need nothing from one another.
            // The count guards the read, because an empty chunk has no first value.
            const float shift = count > 0 ? x[kInstanceNormChunk * k] : 0.0f;
            float s1 = 0.0f, s2 = 0.0f;
            for (unsigned s = kInstanceNormChunk * k; s < kInstanceNormChunk * (k + 1) && s < shape.S; ++s)
                addDeviation(s1, s2, x[s], shift);
            // Sum and squared deviations are stored per chunk; the latter still refer to the
            // chunk's mean, as the instance's mean is unknown at this point.
            const float2 moments = instanceNormChunkMoments(s1, s2, shift, count);
            sums[k] = moments.x;
            squares[k] = moments.y;
        }
        std::vector<float> t1(shape.pass2Block, 0.0f), t2(shape.pass2Block, 0.0f);
        for (unsigned k = 0; k < shape.P; ++k) t1[k % shape.pass2Block] += sums[k];
        // The mean has to be complete before the deviations are combined, so the second pass reads
        // the chunks twice.
        const float mean = blockSum(t1) / float(shape.S);
        // Moving a chunk to the common mean adds its count times the squared distance of the
        // means. For (1, 3) and (5, 7) the chunks have squares of 2 and means 2 and 6; about the
        // mean 4 each becomes 2 + 2 * 4 = 10, and 20 is the sum taken directly.
        for (unsigned k = 0; k < shape.P; ++k)
            t2[k % shape.pass2Block] +=
                instanceNormChunkDeviation(sums[k], squares[k], instanceNormChunkCount(k, shape.S), mean);
        const float2 ms = instanceNormMultiplierShift(mean, blockSum(t2), shape.S, epsilon, 1.5f, 0.25f);
        const auto [wantMean, variance] = meanVariance(x);
        // For a constant channel the multiplier is 1.5 / sqrt(2^-23), about 4344. A mean that is
        // wrong by 0.001 would move the output by more than 4, so this case is the strictest on
        // the mean.
        const double m = 1.5 / std::sqrt(variance + epsilon);
        ASSERT_TRUE(std::isfinite(ms.x));
        EXPECT_NEAR(ms.x, m, 1e-3 * m);
        // The output of a value: the bias for a constant channel.
        const double want = (x[1] - wantMean) * m + 0.25;
        // The product of value and multiplier is about 174000 for the channel at 40.1 and is
        // nearly cancelled by the shift; the last term allows for the rounding of both.
        EXPECT_NEAR(fmaf(x[1], ms.x, ms.y), want, 2e-3 * std::max(1.0, std::fabs(want)) + 2e-7 * std::fabs(x[1] * m));
    }
}

}  // namespace
