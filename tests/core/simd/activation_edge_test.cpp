// The special values each class is documented to produce: NaN, infinities,
// signed zeros, thresholds and the places where the classes part ways.
#include <gtest/gtest.h>

#include <limits>

#include "core/simd/activation_test_support.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

// Drives activation kernels with special inputs and compares each result with a value fixed by
// hand. A row of the case table ties together a kernel maker, a bit mask of classes, one input and
// an Expect; the first test walks the table, skips classes the mask or the processor rules out,
// and lets Expect judge the output. Where classes differ, the table holds separate rows with
// separate masks. The second test needs no table: it runs the vector erf on mirrored inputs and
// compares sign bits.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each class is one bit, so a row can name several: VECTOR is 3 and ALL is 7. A class whose bit is
// absent from a row is simply not checked for that input.
enum Classes { AVX2 = 1, SSE2 = 2, PLAIN = 4, VECTOR = AVX2 | SSE2, ALL = AVX2 | SSE2 | PLAIN };

// What an output must satisfy. Exact reads only lo, Range takes both ends as inclusive, and NaN
// and AnyZero ignore the two floats.
struct Expect {
    enum Kind { Exact, NaN, Range, AnyZero } kind;
    float lo, hi;
    static Expect exactly(float v) { return {Exact, v, v}; }
    static Expect nan() { return {NaN, 0, 0}; }
    static Expect within(float lo, float hi) { return {Range, lo, hi}; }
    static Expect zero() { return {AnyZero, 0, 0}; }
    bool holds(float y) const {
        switch (kind) {
            case Exact:
                // Comparing bits rather than values keeps +0 and -0 apart, which many rows depend
                // on.
                return bitsOf(y) == bitsOf(lo);
            case NaN:
                return std::isnan(y);
            case Range:
                // A NaN output fails here, because both comparisons with NaN are false.
                return y >= lo && y <= hi;
            default:
                // AnyZero: a float comparison treats -0 and +0 as equal, so the sign of the zero
                // is left open.
                return y == 0.0f;
        }
    }
};

struct EdgeCase {
    const char* what;
    std::function<ActivationPtr(Isa)> make;
    int classes;
    float x;
    Expect expect;
};

// Builds a maker that creates a new kernel of the requested class on each call. The arguments are
// pasted into lambdas without captures, so they must be constants or namespace-scope values, not
// ordinary locals.
#define KERNEL(name, ...)                                                                                     \
    byIsa([] { return create_##name##_avx2(__VA_ARGS__); }, [] { return create_##name##_sse2(__VA_ARGS__); }, \
          [] { return create_##name##_nosimd(__VA_ARGS__); })

// Rows with the same label and different masks record where the classes part ways. When changing
// one class, move its bit to a row with the new value rather than loosening the row the others
// share.
std::vector<EdgeCase> edgeCases() {
    const auto relu = KERNEL(relu);
    // Slope -1 shows whether a zero gets multiplied: +0 * -1 is -0, which the SSE2 rows expect,
    // while the AVX2 and plain rows expect the zero back unchanged. An infinite slope shows the
    // same split, as 0 * inf is NaN.
    const auto leakyNeg = KERNEL(leaky_relu, -1.0f);
    const auto leakyInf = KERNEL(leaky_relu, kInf);
    const auto leaky = KERNEL(leaky_relu, 0.01f);
    const auto thr = KERNEL(thresholded_relu, 1.0f);
    // No input compares greater than NaN, so even 5 must come out as 0.
    const auto thrNaN = KERNEL(thresholded_relu, std::numeric_limits<float>::quiet_NaN());
    const auto clip = KERNEL(clip, 0.0f, 6.0f);
    // With lower 6 above upper 0, the upper bound wins: 3 is raised to 6 and then cut to 0.
    // Applying the bounds in the other order would give 6.
    const auto clipCrossed = KERNEL(clip, 6.0f, 0.0f);
    const auto clipNaNLower = KERNEL(clip, std::numeric_limits<float>::quiet_NaN(), 6.0f);
    const auto clipNaNUpper = KERNEL(clip, 0.0f, std::numeric_limits<float>::quiet_NaN());
    // The inputs -2.5 and 2.5 sit where the line meets the clamps: 0.2 * -2.5 + 0.5 = 0 and 0.2 *
    // 2.5 + 0.5 = 1.
    const auto hsig = KERNEL(hard_sigmoid, 0.2f, 0.5f);
    // At -2.9999998 the product with 0.16666667 is about -0.5 + 2.48e-8. A fused add of 0.5 keeps
    // that remainder, and times x it gives -7.45e-8. Rounding the product first moves the
    // remainder to 2.98e-8 and the result to -8.94e-8, hence two rows with different bits.
    const auto hswish = KERNEL(hard_swish);
    // Infinity gives inf / (inf + 1), which is NaN. At 3e38 adding 1 changes nothing in a float,
    // so the quotient is exactly 1.
    const auto softsign = KERNEL(softsign);
    // The true value at -100 is about 3.7e-44. The vector rows expect a floor near 1.216e-37
    // instead, and the same floor for NaN; the plain class must give exactly 0.
    const auto sigmoid = KERNEL(sigmoid);
    // At 20 the term log(1 + exp(-20)) is about 2e-9, far below half the float spacing there
    // (about 9.5e-7), so the result must be exactly 20.
    const auto softplus = KERNEL(softplus);
    // The true value at -20 is about -4.1e-8, yet the rows demand +0 from there down to -inf,
    // where a plain -inf * 0 would give NaN.
    const auto mish = KERNEL(mish);
    const auto elu = KERNEL(elu, 1.0f);
    // The -0 rows split the classes differently from elu: here AVX2 sides with the plain class and
    // keeps the sign, and only SSE2 gives +0.
    const auto selu = KERNEL(selu, 1.67326319f, 1.05070102f);
    const auto celu = KERNEL(celu, 1.0f);
    // Alpha 0 puts x / 0 into the formula, and 0 / 0 is NaN, but the row for 0 still expects +0.
    const auto celu0 = KERNEL(celu, 0.0f);
    const auto tanh = KERNEL(tanh);
    const auto erf = KERNEL(erf);
    const auto gelu = KERNEL(gelu);
    const auto swish = KERNEL(swish);
    // Scale of the negative branch, about 1.7581. The SSE2 row for NaN expects it times about
    // 8.223e36, a finite value near 1.4457e37 rather than NaN.
    const float seluNaN = 1.67326319f * 1.05070102f;
    return {
        {"relu(-0)", relu, ALL, -0.0f, Expect::exactly(0.0f)},
        {"relu(NaN)", relu, ALL, kNaN, Expect::exactly(0.0f)},
        {"relu(-inf)", relu, ALL, -kInf, Expect::exactly(0.0f)},
        {"relu(+inf)", relu, ALL, kInf, Expect::exactly(kInf)},
        {"leaky slope -1 (+0)", leakyNeg, AVX2 | PLAIN, 0.0f, Expect::exactly(0.0f)},
        {"leaky slope -1 (+0)", leakyNeg, SSE2, 0.0f, Expect::exactly(-0.0f)},
        {"leaky slope -1 (-0)", leakyNeg, AVX2 | PLAIN, -0.0f, Expect::exactly(-0.0f)},
        {"leaky slope -1 (-0)", leakyNeg, SSE2, -0.0f, Expect::exactly(0.0f)},
        {"leaky slope inf (+0)", leakyInf, AVX2 | PLAIN, 0.0f, Expect::exactly(0.0f)},
        {"leaky slope inf (+0)", leakyInf, SSE2, 0.0f, Expect::nan()},
        {"leaky slope inf (-0)", leakyInf, SSE2, -0.0f, Expect::nan()},
        {"leaky(-2)", leaky, ALL, -2.0f, Expect::exactly(-2.0f * 0.01f)},
        {"leaky(NaN)", leaky, ALL, kNaN, Expect::nan()},
        {"thresholded(alpha)", thr, ALL, 1.0f, Expect::exactly(0.0f)},
        {"thresholded(just above)", thr, ALL, 1.0000001f, Expect::exactly(1.0000001f)},
        {"thresholded(NaN)", thr, ALL, kNaN, Expect::exactly(0.0f)},
        {"thresholded NaN alpha", thrNaN, ALL, 5.0f, Expect::exactly(0.0f)},
        {"clip(NaN)", clip, ALL, kNaN, Expect::exactly(0.0f)},
        {"clip(7)", clip, ALL, 7.0f, Expect::exactly(6.0f)},
        {"clip(-1)", clip, ALL, -1.0f, Expect::exactly(0.0f)},
        {"clip(-0)", clip, ALL, -0.0f, Expect::exactly(0.0f)},
        {"clip crossed bounds (3)", clipCrossed, ALL, 3.0f, Expect::exactly(0.0f)},
        {"clip crossed bounds (-9)", clipCrossed, ALL, -9.0f, Expect::exactly(0.0f)},
        {"clip NaN lower (-9)", clipNaNLower, ALL, -9.0f, Expect::exactly(6.0f)},
        {"clip NaN lower (2)", clipNaNLower, ALL, 2.0f, Expect::exactly(6.0f)},
        {"clip NaN upper (2)", clipNaNUpper, ALL, 2.0f, Expect::nan()},
        {"hard sigmoid(NaN)", hsig, ALL, kNaN, Expect::exactly(1.0f)},
        {"hard sigmoid(-inf)", hsig, ALL, -kInf, Expect::exactly(0.0f)},
        {"hard sigmoid(+inf)", hsig, ALL, kInf, Expect::exactly(1.0f)},
        {"hard sigmoid(-2.5)", hsig, ALL, -2.5f, Expect::exactly(0.0f)},
        {"hard sigmoid(2.5)", hsig, ALL, 2.5f, Expect::exactly(1.0f)},
        {"hard swish(-inf)", hswish, ALL, -kInf, Expect::nan()},
        {"hard swish(+inf)", hswish, ALL, kInf, Expect::exactly(kInf)},
        {"hard swish(-3)", hswish, ALL, -3.0f, Expect::exactly(-0.0f)},
        {"hard swish(3)", hswish, ALL, 3.0f, Expect::exactly(3.0f)},
        {"hard swish(+0)", hswish, ALL, 0.0f, Expect::exactly(0.0f)},
        {"hard swish(-0)", hswish, ALL, -0.0f, Expect::exactly(-0.0f)},
        {"hard swish(1)", hswish, ALL, 1.0f, Expect::exactly(0.6666667f)},
        {"hard swish(NaN)", hswish, ALL, kNaN, Expect::nan()},
        {"hard swish fused", hswish, AVX2, -2.9999998f, Expect::exactly(fromBits(0xB3A00000u)) /* -7.450581e-8 */},
        {"hard swish rounded", hswish, SSE2 | PLAIN, -2.9999998f,
         Expect::exactly(fromBits(0xB3BFFFFFu)) /* -8.940697e-8 */},
        {"softsign(+inf)", softsign, ALL, kInf, Expect::nan()},
        {"softsign(-inf)", softsign, ALL, -kInf, Expect::nan()},
        {"softsign(-0)", softsign, ALL, -0.0f, Expect::exactly(-0.0f)},
        {"softsign(1)", softsign, ALL, 1.0f, Expect::exactly(0.5f)},
        {"softsign(3e38)", softsign, ALL, 3.0e38f, Expect::exactly(1.0f)},
        {"sigmoid(0)", sigmoid, ALL, 0.0f, Expect::exactly(0.5f)},
        {"sigmoid(-100)", sigmoid, VECTOR, -100.0f, Expect::within(1.2160e-37f, 1.2162e-37f)},
        {"sigmoid(-100)", sigmoid, PLAIN, -100.0f, Expect::exactly(0.0f)},
        {"sigmoid(17)", sigmoid, VECTOR, 17.0f, Expect::exactly(1.0f)},
        {"sigmoid(NaN)", sigmoid, VECTOR, kNaN, Expect::within(1.2160e-37f, 1.2162e-37f)},
        {"swish(0)", swish, ALL, 0.0f, Expect::exactly(0.0f)},
        {"softplus(20)", softplus, ALL, 20.0f, Expect::exactly(20.0f)},
        // vec_log(1): the un-centred series is off by ~1.09e-6 fused, ~1.07e-6 not.
        {"softplus(-100)", softplus, AVX2, -100.0f, Expect::within(1.085e-6f, 1.095e-6f)},
        {"softplus(-100)", softplus, SSE2, -100.0f, Expect::within(1.065e-6f, 1.08e-6f)},
        {"softplus(0) = vec_log(2)", softplus, VECTOR, 0.0f, Expect::within(0.6931481f, 0.6931485f)},
        {"softplus(0)", softplus, PLAIN, 0.0f, Expect::exactly(0.6931472f)},
        {"softplus(-100)", softplus, PLAIN, -100.0f, Expect::exactly(0.0f)},
        {"softplus(NaN)", softplus, ALL, kNaN, Expect::nan()},
        {"mish(20)", mish, ALL, 20.0f, Expect::exactly(20.0f)},
        {"mish(-20)", mish, ALL, -20.0f, Expect::exactly(0.0f)},
        {"mish(-1e30)", mish, ALL, -1.0e30f, Expect::exactly(0.0f)},
        {"mish(-inf)", mish, ALL, -kInf, Expect::exactly(0.0f)},
        {"mish(NaN)", mish, ALL, kNaN, Expect::nan()},
        {"mish(0)", mish, ALL, 0.0f, Expect::zero()},
        {"elu(0)", elu, ALL, 0.0f, Expect::exactly(0.0f)},
        {"elu(-0)", elu, PLAIN, -0.0f, Expect::exactly(-0.0f)},
        {"elu(-0)", elu, VECTOR, -0.0f, Expect::exactly(0.0f)},
        {"elu(NaN)", elu, ALL, kNaN, Expect::nan()},
        {"selu(0)", selu, ALL, 0.0f, Expect::exactly(0.0f)},
        {"selu(-0)", selu, AVX2 | PLAIN, -0.0f, Expect::exactly(-0.0f)},
        {"selu(-0)", selu, SSE2, -0.0f, Expect::exactly(0.0f)},
        {"selu(NaN)", selu, AVX2 | PLAIN, kNaN, Expect::nan()},
        {"selu(NaN)", selu, SSE2, kNaN, Expect::within(seluNaN * 8.2229e36f, seluNaN * 8.2231e36f)},
        {"celu(NaN)", celu, PLAIN, kNaN, Expect::exactly(0.0f)},
        {"celu(NaN)", celu, VECTOR, kNaN, Expect::nan()},
        {"celu alpha 0 (-2)", celu0, ALL, -2.0f, Expect::exactly(0.0f)},
        {"celu alpha 0 (3)", celu0, ALL, 3.0f, Expect::exactly(3.0f)},
        {"celu alpha 0 (0)", celu0, ALL, 0.0f, Expect::exactly(0.0f)},
        {"tanh(0)", tanh, ALL, 0.0f, Expect::exactly(0.0f)},
        {"tanh(9)", tanh, VECTOR, 9.0f, Expect::exactly(1.0f)},
        {"tanh(-9)", tanh, VECTOR, -9.0f, Expect::exactly(-1.0f)},
        {"tanh(NaN)", tanh, VECTOR, kNaN, Expect::exactly(1.0f)},
        {"erf(+0)", erf, ALL, 0.0f, Expect::exactly(0.0f)},
        {"erf(-0)", erf, ALL, -0.0f, Expect::exactly(-0.0f)},
        {"erf(4)", erf, VECTOR, 4.0f, Expect::exactly(1.0f)},
        {"erf(-4)", erf, VECTOR, -4.0f, Expect::exactly(-1.0f)},
        {"erf(NaN)", erf, ALL, kNaN, Expect::nan()},
        {"gelu(-10)", gelu, ALL, -10.0f, Expect::zero()},
        {"gelu(+0)", gelu, ALL, 0.0f, Expect::zero()},
    };
}

#undef KERNEL

TEST(ActivationEdges, EveryClassGivesItsDocumentedValue) {
    // Reports a missing instruction set once up front; the loop below uses the silent check, which
    // would otherwise print for row after row.
    for (Isa isa : {Isa::AVX2, Isa::SSE2}) runsHereOrSay(isa);
    for (const EdgeCase& c : edgeCases()) {
        for (Isa isa : {Isa::AVX2, Isa::SSE2, Isa::NOSIMD}) {
            const int bit = isa == Isa::AVX2 ? AVX2 : (isa == Isa::SSE2 ? SSE2 : PLAIN);
            // Testing the processor before making the kernel matters, since running a class it
            // lacks would end in an illegal instruction.
            if (!(c.classes & bit) || !runsHere(isa)) continue;
            // The element sits in a full vector and in the tail: both paths.
            for (int count : {1, 8, 11}) {
                std::vector<float> in(count, 0.5f);
                // The special value goes last: with count 1 it is in the tail, with 8 it ends a
                // full vector of four or eight lanes, and with 11 it is in the three floats left
                // over.
                in[count - 1] = c.x;
                // The kernel works on an aligned copy, so the input vector keeps its values.
                const float y = applied(c.make(isa), in)[count - 1];
                // The raw bits are printed too, because a failure may differ only in the last
                // digits.
                EXPECT_TRUE(c.expect.holds(y)) << c.what << " (" << isaName(isa) << ", count " << count << ") gave "
                                               << y << " [0x" << std::hex << bitsOf(y) << "]";
            }
        }
    }
}

// The erf block carries the input's sign bit, so it is exactly odd.
TEST(ActivationEdges, VectorErfIsExactlyOdd) {
    std::vector<float> pos;
    // Covers 0 to about 6.49, from the curved part well into saturation. Index 0 gives +0, whose
    // negation below is -0, so signed zeros are covered as well.
    for (int i = 0; i < 500; ++i) pos.push_back(0.013f * i);
    std::vector<float> neg;
    for (float v : pos) neg.push_back(-v);
    for (Isa isa : {Isa::AVX2, Isa::SSE2}) {
        if (!runsHereOrSay(isa)) continue;
        const std::vector<float> a = applied(family("erf").make(isa), pos);
        const std::vector<float> b = applied(family("erf").make(isa), neg);
        // Flipping the top bit negates a float exactly, zeros included; comparing values would let
        // a wrong zero sign pass.
        for (size_t i = 0; i < pos.size(); ++i) EXPECT_EQ(bitsOf(a[i]) ^ 0x80000000u, bitsOf(b[i])) << pos[i];
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
