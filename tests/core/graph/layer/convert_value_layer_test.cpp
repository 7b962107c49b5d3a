// The unary value layer through the graph runtime: every mode's element rule
// bit for bit on an edge vector, integer inputs, the split over the pool, the
// cast rules per target, the aliases, and the builder and validation texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/graph/layer/convert_value_layer.h"
#include "elementwise_test_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;

using namespace Util::Protobufmodel;
using TensorUtil::Shape;

const float INF = std::numeric_limits<float>::infinity();
// A quiet NaN with payload 0x123. NEG_NAN carries the same payload and differs only in the sign
// bit, so a rule that touches the sign or drops the payload shows up in a bit comparison.
const float POS_NAN = fromBits(0x7fc00123u);
const float NEG_NAN = fromBits(0xffc00123u);
// Bit pattern 1, which is 2^-149. In flush-to-zero mode arithmetic and comparisons treat it as
// zero, while operations on the raw bits still see it.
const float SUBNORMAL = fromBits(1u);

// Zeros, infinities, NaN of both signs with a payload, the smallest
// subnormal, the rounding ties, 2^23 + 1, +-1 and their outer neighbours,
// and 89 and 90 where cosh and sinh overflow.
std::vector<float> edgeVector() {
    // The order carries no meaning for the element tests, but longVector places these values by
    // index, so a new entry also moves into its data.
    return {0.0f,  -0.0f, INF,   -INF,  POS_NAN,     NEG_NAN,
            SUBNORMAL, 0.5f, 1.5f, 2.5f, -0.5f,       -2.5f,
            8388609.0f, 1.0f, -1.0f, std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, -2.0f), 89.0f,
            90.0f, -90.0f, 3.7f, -1.5f, 0.999f, 1e-30f};
}

std::shared_ptr<TovraInstance> instanceWithThreads(int threads) {
    auto instance = TovraInstance::create();
    // lock() yields the pool from a non-owning handle. The count is set before the instance is
    // handed out, so it holds for each graph the caller builds on it.
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

std::vector<float> runUnary(const std::shared_ptr<TovraInstance>& instance, const std::string& op,
                            const std::vector<float>& x, DataType type = FLOAT, int opset = 13) {
    // Builds a one-operator graph whose single input x has rank one and the length of the vector.
    // Data is passed as float whatever type is declared; type sets only the declared datatype. The
    // graph lives for this call, so tests that look at the output blob build their own OpGraph.
    OpGraph g(instance, op, {{"x", Shape({unsigned(x.size())}), x, type}}, opset);
    return g.run();
}

// Round half to even, written with the C library's rounding in the default mode.
float roundReference(float x) { return std::nearbyint(x); }

// Pairs an operator name with a scalar function that states its result for one element.
struct UnaryRule {
    std::string op;
    std::function<float(float)> reference;
    bool exactNaNBits;  // the NaN result keeps a defined sign and payload
};

TEST(ConvertValueLayer, ElementRulesMatchTheirReferencesBitForBit) {
    auto instance = TovraInstance::create();  // sets this thread's flush-to-zero mode
    // Abs and Neg are stated as bit operations, so NaN payloads and the subnormal survive in the
    // reference as well. Sign uses two comparisons, both false for NaN, so NaN gives +0. The
    // trigonometric and hyperbolic entries call the C library directly, which ties the layer to
    // that library's exact results, NaN bits included.
    const std::vector<UnaryRule> rules = {
        {"Round", roundReference, false},
        {"Floor", [](float x) { return std::floor(x); }, false},
        {"Ceil", [](float x) { return std::ceil(x); }, false},
        {"Reciprocal", [](float x) { return 1.0f / x; }, false},
        {"Abs", [](float x) { return fromBits(bits(x) & 0x7fffffffu); }, true},
        {"Neg", [](float x) { return fromBits(bits(x) ^ 0x80000000u); }, true},
        {"Sign", [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }, true},
        {"Cos", ::cosf, true},     {"Sin", ::sinf, true},     {"Tan", ::tanf, true},
        {"Cosh", ::coshf, true},   {"Sinh", ::sinhf, true},   {"Acos", ::acosf, true},
        {"Asin", ::asinf, true},   {"Atan", ::atanf, true},   {"Acosh", ::acoshf, true},
        {"Asinh", ::asinhf, true}, {"Atanh", ::atanhf, true}, {"Sqrt", [](float x) { return std::sqrt(x); }, false},
        {"IsInf", [](float x) { return std::isinf(x) ? 1.0f : 0.0f; }, true},
        {"IsNaN", [](float x) { return std::isnan(x) ? 1.0f : 0.0f; }, true},
    };
    const std::vector<float> x = edgeVector();
    for (const UnaryRule& rule : rules) {
        const std::vector<float> y = runUnary(instance, rule.op, x);
        // A fatal check, because the loop below indexes y by positions of x.
        ASSERT_EQ(y.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            // The reference runs on this thread, under the mode set by creating the instance, so
            // the subnormal is judged here in the same way as in the rule being tested.
            const float want = rule.reference(x[i]);
            if (std::isnan(want) && !rule.exactNaNBits)
                EXPECT_TRUE(std::isnan(y[i])) << rule.op << " of " << x[i];
            else
                EXPECT_EQ(bits(y[i]), bits(want)) << rule.op << " of " << x[i] << " gives " << y[i];
        }
    }
}

// Fixed answers that don't depend on the reference functions of the test above, so a mistake
// shared by layer and reference still fails here.
TEST(ConvertValueLayer, KnownAnswersOfTheSpecialValues) {
    auto instance = TovraInstance::create();
    struct Answer {
        std::string op;
        float x;
        uint32_t y;
    };
    // Expected values are bit patterns because a float comparison takes -0 and +0 as equal and NaN
    // as unequal to itself. Round of 2.5 gives 2 and of 1.5 also 2, since ties go to the even
    // neighbour; -0.5 gives -0 and keeps its sign. 8388609 is already whole: adding 0.5 and taking
    // the floor would give 8388610, as floats are spaced by 1 there.
    const std::vector<Answer> answers = {
        {"Round", 0.5f, 0x00000000u},   {"Round", -0.5f, 0x80000000u}, {"Round", 2.5f, bits(2.0f)},
        {"Round", -2.5f, bits(-2.0f)},  {"Round", 1.5f, bits(2.0f)},   {"Round", 8388609.0f, bits(8388609.0f)},
        {"Floor", -0.0f, 0x80000000u},  {"Ceil", -0.5f, 0x80000000u},  {"Floor", -0.5f, bits(-1.0f)},
        {"Reciprocal", -0.0f, bits(-INF)}, {"Reciprocal", -INF, 0x80000000u},
        {"Abs", NEG_NAN, 0x7fc00123u},  {"Abs", -0.0f, 0u},            {"Neg", POS_NAN, 0xffc00123u},
        {"Neg", 0.0f, 0x80000000u},     {"Sign", NEG_NAN, 0u},         {"Sign", -0.0f, 0u},
        {"Sign", 1e-30f, bits(1.0f)},   {"Sign", -INF, bits(-1.0f)},   {"Acos", 1.0f, 0u},
        {"Acosh", 1.0f, 0u},            {"Atanh", 1.0f, bits(INF)},    {"Atanh", -0.0f, 0x80000000u},
        {"Cosh", 90.0f, bits(INF)},     {"Sinh", -90.0f, bits(-INF)},  {"IsInf", NEG_NAN, 0u},
        {"IsInf", -INF, bits(1.0f)},    {"IsNaN", NEG_NAN, bits(1.0f)}, {"IsNaN", -INF, 0u},
        {"IsNaN", -0.0f, 0u},           {"Sqrt", -0.0f, 0x80000000u},
    };
    for (const Answer& a : answers) {
        const float y = runUnary(instance, a.op, {a.x})[0];
        EXPECT_EQ(bits(y), a.y) << a.op << " of " << a.x << " gives " << y;
    }
    // cosh(89) is about 2.2e38 and fits in a float, though e^89, about 4.5e38, does not. Computing
    // the exponential in float first and halving it afterwards would give infinity here.
    EXPECT_TRUE(std::isfinite(runUnary(instance, "Cosh", {89.0f})[0]));
    // The next float above 1 lies outside the domain of the arc cosine, so the result has to be
    // NaN rather than a value clamped to 0.
    EXPECT_TRUE(std::isnan(runUnary(instance, "Acos", {std::nextafter(1.0f, 2.0f)})[0]));
}

TEST(ConvertValueLayer, NotAndTheTestsWriteOneOrPositiveZero) {
    auto instance = TovraInstance::create();
    const std::vector<float> x = {0.0f, -0.0f, 1.0f, 0.5f, POS_NAN, NEG_NAN, INF, SUBNORMAL};
    // Not yields 1 for both zeros and for the subnormal, which counts as zero, and 0 for NaN. BOOL
    // is declared because Not refuses a float32 input, as the validation test shows.
    EXPECT_EQ(runUnary(instance, "Not", x, BOOL), (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 1}));
    // The vector comparison above would accept -0 as 0, so the bits are checked here: a zero
    // result must be positive zero.
    for (const std::string op : {"Not", "IsInf", "IsNaN"})
        for (float y : runUnary(instance, op, x, op == "Not" ? BOOL : FLOAT))
            EXPECT_TRUE(bits(y) == 0u || y == 1.0f) << op;
}

TEST(ConvertValueLayer, ExpAndLogFollowTheLibraryWithinRounding) {
    auto instance = TovraInstance::create();
    // 88 and -87 lie close to the ends of the normal float range: e^88 is about 1.65e38 and e^-87
    // about 1.6e-38, so both results are still finite and normal.
    const std::vector<float> x = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, 10.0f, -10.0f, 80.0f, 0.001f, 88.0f, -87.0f, INF, -INF};
    const std::vector<float> e = runUnary(instance, "Exp", x);
    const std::vector<float> l = runUnary(instance, "Log", x);
    for (size_t i = 0; i < x.size(); ++i) {
        // The reference is computed in double, so its own rounding is far below the tolerances
        // used here.
        const double wantE = std::exp(double(x[i])), wantL = std::log(double(x[i]));
        // Infinity and zero need an exact match, as a relative tolerance has no meaning for them.
        // They come from the inputs INF and -INF.
        if (std::isinf(wantE) || wantE == 0.0)
            EXPECT_EQ(double(e[i]), wantE) << x[i];
        else
            EXPECT_NEAR(e[i], wantE, 2e-6 * wantE) << x[i];  // the vector exponential's error
        // log(-1) and log(-INF) are NaN, and both zeros give -INF. For finite results the
        // tolerance is absolute, because log(1) is 0 and a relative one would shrink to nothing
        // there.
        if (std::isnan(wantL))
            EXPECT_TRUE(std::isnan(l[i])) << x[i];
        else if (std::isinf(wantL))
            EXPECT_EQ(double(l[i]), wantL) << x[i];
        else
            EXPECT_NEAR(l[i], wantL, 2e-6) << x[i];
    }
}

TEST(ConvertValueLayer, IntegerInputsKeepTheirTypeAndUnroundedValues) {
    auto instance = TovraInstance::create();
    const std::vector<float> x = {-2147483648.0f, -3.0f, 0.0f, 1.0f, 7.0f};
    // The library's functions at run time, not the compiler's folded values.
    float (*volatile coshf)(float) = ::coshf;
    float (*volatile sinhf)(float) = ::sinhf;
    struct Expect {
        std::string op;
        std::vector<float> y;
    };
    // The element values are floats even under INT32, so Abs of -2147483648 gives 2147483648,
    // which a 32-bit integer could not hold, and Neg of 0 gives -0. Cosh and Sinh return their
    // fractional results.
    const std::vector<Expect> cases = {
        {"Abs", {2147483648.0f, 3, 0, 1, 7}},
        {"Neg", {2147483648.0f, 3, -0.0f, -1, -7}},
        {"Sign", {-1, -1, 0, 1, 1}},
        {"Cosh", {coshf(-2147483648.0f), coshf(-3.0f), 1.0f, coshf(1.0f), coshf(7.0f)}},
        {"Sinh", {sinhf(-2147483648.0f), sinhf(-3.0f), 0.0f, sinhf(1.0f), sinhf(7.0f)}},
    };
    for (const Expect& c : cases) {
        OpGraph g(instance, c.op, {{"x", Shape({5}), x, INT32}}, 13);
        const std::vector<float> y = g.run();
        // The output is still declared INT32 although the values may be fractional.
        EXPECT_EQ(g.output().getDatatype(), INT32) << c.op;
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(bits(y[i]), bits(c.y[i])) << c.op << " of " << x[i];
    }
    // cosh(1) is about 1.543 and its floor is 1, so the test fails if the layer starts rounding
    // results down for integer inputs.
    EXPECT_NE(runUnary(instance, "Cosh", {1.0f}, INT32)[0], std::floor(coshf(1.0f)));
}

// A fixed pseudo-random vector over a wide range, with the edge values inside.
std::vector<float> longVector(unsigned n) {
    std::vector<float> v(n);
    uint32_t s = 12345;
    for (unsigned i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run and for
        // each thread count.
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, so the quotient is in [0, 1) and the value in
        // [-300, 300). In the first step s becomes 87628868, s >> 8 is 342300, and the value is
        // about -287.76.
        v[i] = (float(s >> 8) / 16777216.0f - 0.5f) * 600.0f;
    }
    const std::vector<float> edges = edgeVector();
    // The stride spreads the edge values over the vector so that different parts of a split meet
    // them. With the lengths used below the positions are distinct; for 65536, k = 9 lands at
    // 71271 - 65536 = 5735. The bound k < n lets a vector of length 1 take just the first edge
    // value.
    for (size_t k = 0; k < edges.size() && k < n; ++k)
        v[(k * 7919u) % n] = edges[k];
    return v;
}

// The result must not depend on where the pool cuts the data. A difference can come from elements
// handled at the end of a part in another way, or from worker threads running in another
// floating-point mode.
TEST(ConvertValueLayer, SplitsOverThePoolGiveTheSameBitsAsOneThread) {
    for (const std::string op : {"Sin", "Round", "Reciprocal", "Sign", "Atan"}) {
        // 65536 and 65537 run the same work one element apart, on both sides of that boundary, and
        // 1 covers a vector that cannot be divided.
        for (unsigned n : {1u, 65536u, 65537u, 200000u}) {
            const std::vector<float> x = longVector(n);
            std::vector<float> reference;
            for (int threads : {1, 4, 8}) {
                auto instance = instanceWithThreads(threads);
                const std::vector<float> y = runUnary(instance, op, x);
                ASSERT_EQ(y.size(), n);
                // The first pass, with one thread, fills the reference, and the later passes are
                // compared with it. The emptiness test works as a first-pass flag because n is at
                // least 1.
                if (reference.empty()) {
                    reference = y;
                    continue;
                }
                // Bits are compared since the data holds NaN and signed zeros. The assertion is
                // fatal, so one bad split doesn't print up to 200000 messages.
                for (unsigned i = 0; i < n; ++i)
                    ASSERT_EQ(bits(y[i]), bits(reference[i])) << op << " n=" << n << " threads=" << threads
                                                              << " at " << i;
            }
        }
    }
}

// The flush-to-zero mode belongs to a thread, so setting it on the calling thread alone would
// leave pool workers with different results for the same element. The vector is long and holds
// nothing but subnormals, so a worker without the mode is noticed.
TEST(ConvertValueLayer, SubnormalsOnPoolThreadsCountAsZeroExceptForTheBitOperations) {
    auto instance = instanceWithThreads(8);
    const unsigned n = 200000;
    std::vector<float> x(n);
    for (unsigned i = 0; i < n; ++i)
        x[i] = i % 2 ? SUBNORMAL : -SUBNORMAL;
    const std::vector<float> reciprocal = runUnary(instance, "Reciprocal", x);
    const std::vector<float> sign = runUnary(instance, "Sign", x);
    const std::vector<float> notted = runUnary(instance, "Not", x, BOOL);
    const std::vector<float> abs = runUnary(instance, "Abs", x);
    const std::vector<float> neg = runUnary(instance, "Neg", x);
    for (unsigned i = 0; i < n; ++i) {
        // The divisor counts as a zero that keeps its sign, so the reciprocal is an infinity of
        // that sign. With subnormals honoured, Sign would give 1 or -1 and Not would give 0 in the
        // next checks.
        ASSERT_EQ(reciprocal[i], i % 2 ? INF : -INF) << i;
        ASSERT_EQ(bits(sign[i]), 0u) << i;
        ASSERT_EQ(notted[i], 1.0f) << i;
        // Abs and Neg change just the sign bit, so the subnormal must come out intact and not
        // flushed to zero.
        ASSERT_EQ(bits(abs[i]), 1u) << i;
        ASSERT_EQ(bits(neg[i]), bits(x[i]) ^ 0x80000000u) << i;
    }
}

// The cast edge vector, and an independent double-precision statement of the
// rules: truncate, out of range gives the intermediate's minimum, keep the
// low bits.
const std::vector<float> CAST_EDGES = {-0.7f, -1.0f, 255.9f, 256.0f, 300.7f, 127.9f, 200.0f, -128.5f,
                                       -129.0f, 70000.0f, 40000.0f, -32769.0f, 2147483520.0f, 3e9f, 5e9f, 1e19f,
                                       2e19f, -1e19f, POS_NAN, INF, -INF, -0.0f, 0.5f};

// Gives the expected float for one element and one numeric datatype target. Narrow targets go
// through a 32-bit intermediate and target 12 through a 64-bit one, which decides what
// out-of-range input turns into.
float castReference(float x, int target) {
    const double two31 = 2147483648.0, two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
    const double t = std::trunc(double(x)) + 0.0;  // -0 becomes +0
    auto wrap = [](double v, double m, bool isSigned) {
        // Reduces v to [0, m), also for negative v because floor rounds down: -1 with m = 256
        // gives -1 + 256 = 255, and 300 gives 44. For a signed target the upper half moves down by
        // m, so 200 becomes -56.
        double w = v - std::floor(v / m) * m;
        if (isSigned && w >= m / 2)
            w -= m;
        return float(w);
    };
    // NaN, infinities and values outside the range all become -2^31. Its low 8 and 16 bits are
    // zero, so 3e9 or INF cast to a narrow target gives 0, not a saturated value.
    const double t32 = std::isfinite(t) && t >= -two31 && t < two31 ? t : -two31;
    // The same rule with 64 bits. 5e9 fits here, so target 12 keeps its low 32 bits and gives
    // 705032704, where the 32-bit path would have lost it.
    const double t64 = std::isfinite(t) && t >= -two63 && t < two63 ? t : -two63;
    switch (target) {
    case 2: return wrap(t32, 256, false);
    case 3: return wrap(t32, 256, true);
    case 4: return wrap(t32, 65536, false);
    case 5: return wrap(t32, 65536, true);
    case 6: return float(t32);
    case 7: return float(t64);
    // Tests the input and not the truncated value, so 0.5 gives 1. NaN compares unequal to zero
    // and gives 1 too.
    case 9: return x != 0.0f ? 1.0f : 0.0f;
    case 12: return wrap(t64, 4294967296.0, false);
    // Unsigned 64-bit has its own rule at both ends: NaN and values from 2^64 up give 0, values
    // below -2^63 give 2^63, and other negatives wrap by adding 2^64. For -1 the sum rounds to
    // 2^64 itself, so the expected float is 18446744073709551616.
    case 13:
        if (std::isnan(x) || x >= two64)
            return 0.0f;
        if (x < -two63)
            return float(two63);
        return float(t < 0 ? t + two64 : t);
    }
    // Reached for a target outside the switch; the cast test passes none.
    return NAN;
}

TEST(ConvertValueLayer, CastsFollowTheirRulePerTarget) {
    auto instance = instanceWithThreads(8);
    // 65,537 elements: the edge vector tiled, split over eight threads.
    std::vector<float> tiled(65537);
    // The edge vector has 23 entries, an odd count, so in the tiled data each value falls on
    // changing positions within a power-of-two block. The last tile is cut off after 10 entries.
    for (size_t i = 0; i < tiled.size(); ++i)
        tiled[i] = CAST_EDGES[i % CAST_EDGES.size()];
    for (int target : {2, 3, 4, 5, 6, 7, 9, 12, 13}) {
        // The cast gives both pointers the same const type, which the braced list needs to deduce
        // its element type. The short vector and the tiled one must follow the same rules.
        for (const std::vector<float>* x : {&CAST_EDGES, static_cast<const std::vector<float>*>(&tiled)}) {
            OpGraph g(instance, "Cast", {{"x", Shape({unsigned(x->size())}), *x}}, 13, {{"to", target}});
            const std::vector<float> y = g.run();
            // The numeric target is also the datatype the output has to declare.
            EXPECT_EQ(g.output().getDatatype(), DataType(target));
            for (size_t i = 0; i < x->size(); ++i)
                ASSERT_EQ(bits(y[i]), bits(castReference((*x)[i], target)))
                    << "to " << target << " of " << (*x)[i] << " gives " << y[i];
        }
    }
}

TEST(ConvertValueLayer, CastKnownAnswers) {
    auto instance = TovraInstance::create();
    struct Answer {
        int target;
        float x, y;
    };
    // Literal answers, independent of castReference. An expected value may be the rounded one: -1
    // to target 12 is 4294967295, which a float stores as 4294967296. 2147483520 is the largest
    // float below 2^31 and must pass through unchanged.
    const std::vector<Answer> answers = {
        {2, -0.7f, 0},       {2, -1, 255},          {2, 255.9f, 255},       {2, 256, 0},         {2, 300.7f, 44},
        {3, 127.9f, 127},    {3, 200, -56},         {3, -128.5f, -128},     {3, -129, 127},      {4, -1, 65535},
        {4, 70000, 4464},    {5, 40000, -25536},    {5, -32769, 32767},     {5, 3e9f, 0},        {2, INF, 0},
        {6, 3e9f, -2147483648.0f}, {6, -INF, -2147483648.0f}, {6, 2147483520.0f, 2147483520.0f},
        {12, -1, 4294967296.0f}, {12, 5e9f, 5e9f - 4294967296.0f}, {12, 3e9f, 3e9f}, {12, POS_NAN, 0},
        {7, 3e9f, 3e9f},     {7, 1e19f, -9223372036854775808.0f}, {7, POS_NAN, -9223372036854775808.0f},
        {13, -1, 18446744073709551616.0f}, {13, 1e19f, 1e19f}, {13, 2e19f, 0},
        {13, -1e19f, 9223372036854775808.0f}, {13, -INF, 9223372036854775808.0f}, {13, INF, 0},
        {9, -0.0f, 0},       {9, POS_NAN, 1},       {9, -INF, 1},           {9, 0.5f, 1},
    };
    for (const Answer& a : answers) {
        OpGraph g(instance, "Cast", {{"x", Shape({1}), {a.x}}}, 13, {{"to", a.target}});
        EXPECT_EQ(bits(g.run()[0]), bits(a.y)) << "to " << a.target << " of " << a.x;
    }
    // -0.0 becomes +0.0 for every integer target and BOOL; the source type plays no part.
    for (int target : {2, 3, 4, 5, 6, 7, 9, 12, 13}) {
        // The source is declared INT64 while its data is still float, and the results must match
        // those of a float source.
        OpGraph g(instance, "Cast", {{"x", Shape({2}), {-0.0f, 3.0f}, INT64}}, 13, {{"to", target}});
        const std::vector<float> y = g.run();
        EXPECT_EQ(bits(y[0]), 0u) << target;
        EXPECT_EQ(y[1], target == 9 ? 1.0f : 3.0f) << target;
    }
}

TEST(ConvertValueLayer, FloatTargetsAliasTheInput) {
    auto instance = TovraInstance::create();
    const std::vector<float> x = {-0.0f, POS_NAN, 0.1f};
    struct Alias {
        std::string op;
        std::vector<Attribute> attributes;
        DataType input, output;
    };
    // Casts between floating-point targets change the declared datatype and leave the data alone,
    // so 0.1 declared as FLOAT16 keeps its full float bits.
    const std::vector<Alias> aliases = {
        {"Identity", {}, INT64, INT64},        {"Cast", {}, INT64, INT64},  // no "to": an Identity
        {"Cast", {{"to", 1}}, INT64, FLOAT},   {"Cast", {{"to", 10}}, FLOAT, FLOAT16},
        {"Cast", {{"to", 11}}, FLOAT, DOUBLE}, {"Cast", {{"to", 16}}, FLOAT, BFLOAT16},
    };
    for (const Alias& a : aliases) {
        OpGraph g(instance, a.op, {{"x", Shape({3}), x, a.input}}, 13, a.attributes);
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getDatatype(), a.output) << a.op;
        // Equal pointers prove that the output shares the input's buffer instead of holding a
        // copy, so a write through one would be seen through the other.
        EXPECT_EQ(g.output().toTensor().data.get(), g.maker.blob("x")->toTensor().data.get()) << a.op;
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(bits(y[i]), bits(x[i])) << a.op;
    }
}

TEST(ConvertValueLayer, CastLikeTakesTheTargetOfItsSecondInput) {
    auto instance = TovraInstance::create();
    const std::vector<float> x = {-1.5f, 2.7f, 3e9f};
    for (DataType like : {FLOAT16, INT64, INT32}) {
        // The second input supplies just its datatype: its shape {1} and its value 0 differ from x
        // and must not affect the result.
        OpGraph g(instance, "CastLike", {{"x", Shape({3}), x}, {"t", Shape({1}), {0.0f}, like}}, 15);
        const std::vector<float> y = g.run();
        EXPECT_EQ(g.output().getDatatype(), like);
        if (like == FLOAT16) {
            EXPECT_EQ(g.output().toTensor().data.get(), g.maker.blob("x")->toTensor().data.get());
            EXPECT_EQ(y, x);
        } else {
            // Truncation goes toward zero, so -1.5 gives -1 and 2.7 gives 2. 3e9 fits INT64 but
            // not INT32, where it turns into the 32-bit minimum.
            EXPECT_EQ(y, (std::vector<float>{-1, 2, like == INT64 ? 3e9f : -2147483648.0f}));
        }
    }
}

TEST(ConvertValueLayer, TargetsWithoutAConversionFailOnlyForDataThatIsThere) {
    auto instance = TovraInstance::create();
    for (const std::vector<Attribute>& to : {std::vector<Attribute>{{"to", 8}}, std::vector<Attribute>{{"to"}}}) {
        // The graph is built outside failure(), so the unsupported target must be accepted at
        // build time and even be declared on the output; the error comes from run().
        OpGraph g(instance, "Cast", {{"x", Shape({2}), {1, 2}}}, 13, to);
        EXPECT_EQ(g.output().getDatatype(), DataType(to[0].i));
        const auto f = failure([&] { g.run(); });
        EXPECT_EQ(f.first, -10);
        EXPECT_TRUE(endsWith(f.second, "Unsupported cast datatype(" + std::to_string(to[0].i) + ")")) << f.second;

        OpGraph empty(instance, "Cast", {{"x", Shape({0, 2}), {}}}, 13, to);
        // Status 0 means nothing was thrown. With no elements there is nothing to convert, so the
        // same target succeeds and the shape {0, 2} is kept.
        EXPECT_EQ(failure([&] { empty.run(); }).first, 0);
        EXPECT_TRUE(empty.output().isEmpty());
        EXPECT_EQ(empty.output().getShape(), Shape({0, 2}));
    }
}

TEST(ConvertValueLayer, EmptyAndRankZeroInputs) {
    auto instance = TovraInstance::create();
    for (const std::string op : {"Sin", "Round", "Exp", "Abs"}) {
        OpGraph empty(instance, op, {{"x", Shape({3, 0}), {}}}, 13);
        empty.run();
        EXPECT_TRUE(empty.output().isEmpty()) << op;
        EXPECT_EQ(empty.output().getShape(), Shape({3, 0})) << op;
    }
    // Rank zero still holds one element, unlike a shape with a zero dimension, and the output must
    // stay rank zero rather than become {1}.
    OpGraph scalar(instance, "Neg", {{"x", Shape::scalar(), {2.5f}}}, 13);
    EXPECT_EQ(scalar.run(), std::vector<float>{-2.5f});
    EXPECT_EQ(scalar.output().getShape().getDim(), 0u);
}

// One refused build: name labels the row in test messages, status is the expected error code, and
// text is the expected end of the message.
struct BuildRow {
    std::string name;
    std::string op;
    int opset;
    std::vector<Operand> inputs;
    std::vector<Attribute> attributes;
    int status;
    std::string text;
};

TEST(ConvertValueLayer, BuilderAndValidationRefusals) {
    auto instance = TovraInstance::create();
    const Shape s({2});
    // The opset rows sit one step outside the supported range, which pins both ends. CastLike with
    // three inputs fails the count check with -10, while with one input it fails on fetching the
    // missing blob with -7.
    const std::vector<BuildRow> rows = {
        {"round_opset", "Round", 10, {{"x", s, {1, 2}}}, {}, -10, "Supported opset is 11-19"},
        {"isnan_opset", "IsNaN", 9, {{"x", s, {1, 2}}}, {}, -10, "Supported opset is 10-19"},
        {"cast_opset", "Cast", 19, {{"x", s, {1, 2}}}, {{"to", 6}}, -10, "Supported opset is 6-18"},
        {"castlike_opset", "CastLike", 19, {{"x", s, {1, 2}}, {"t", s, {1, 2}}}, {}, -10,
         "Supported opset is 15-18"},
        {"every_op_at_20", "Sin", 20, {{"x", s, {1, 2}}}, {}, -10, "Supported opset is 7-19"},
        {"not_on_float", "Not", 13, {{"x", s, {1, 2}}}, {}, -10,
         "Unexpected input[0] datatype. Expected is bool but actual is float32 ."},
        {"cos_on_int32", "Cos", 13, {{"x", s, {1, 2}, INT32}}, {}, -10,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual is int32 ."},
        {"round_on_int64", "Round", 13, {{"x", s, {1, 2}, INT64}}, {}, -10,
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual is int64 ."},
        {"castlike_three", "CastLike", 15, {{"x", s, {1, 2}}, {"t", s, {1, 2}}, {"u", s, {1, 2}}}, {}, -10,
         "Expected 2 input and 1output blobs, but 3 input and 1 output blobs specified."},
        {"castlike_one", "CastLike", 15, {{"x", s, {1, 2}}}, {}, -7, "Blob lock failed/out of index."},
        {"abs_two", "Abs", 13, {{"x", s, {1, 2}}, {"t", s, {1, 2}}}, {}, -10,
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
        {"abs_none", "Abs", 13, {}, {}, -10,
         "Expected 1 input and 1 output blobs, but 0 input and 1 output blobs specified."},
    };
    for (const BuildRow& row : rows) {
        // The graph is constructed and not run, so each refusal has to come from the builder or
        // validation. Comparing the end of the message leaves room for a prefix.
        const auto f = failure([&] { OpGraph g(instance, row.op, row.inputs, row.opset, row.attributes); });
        EXPECT_EQ(f.first, row.status) << row.name;
        EXPECT_TRUE(endsWith(f.second, row.text)) << row.name << ": " << f.second;
    }
    // Both operators have to build at opset 1 with a BOOL input, so tightening their lower bound
    // breaks this check.
    for (const std::string op : {"Identity", "Not"})
        EXPECT_EQ(failure([&] { OpGraph g(instance, op, {{"x", s, {1, 0}, BOOL}}, 1); }).first, 0) << op;
}

}  // namespace
}  // namespace test
}  // namespace tovra
