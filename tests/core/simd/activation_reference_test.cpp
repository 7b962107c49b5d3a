// Every plain-activation class against a double-precision evaluation of its
// formula, and the classes of one operation against each other where they are
// documented to agree bit for bit.
#include <gtest/gtest.h>

#include <random>

#include "core/simd/activation_test_support.h"
#include "core/simd/register_forms_avx512.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

// Thresholds of the formulas, the neighbours of those thresholds, and random
// values over the range where the functions change shape.
std::vector<float> finiteInputs() {
    std::vector<float> v = {0.0f,        -0.0f,       1.0f,         -1.0f, 1.0000001f, 0.99999994f, 3.0f,   -3.0f,
                            -2.9999998f, 2.9999998f,  2.5f,         -2.5f, 20.0f,      19.999998f,  -20.0f, 17.0f,
                            -17.0f,      80.0f,       79.99999f,    85.0f, -85.0f,     86.0f,       -86.0f, 100.0f,
                            -100.0f,     9.0f,        -9.0f,        4.0f,  -4.0f,      1e-8f,       -1e-8f, 1e-3f,
                            -1e-3f,      16777216.0f, -16777216.0f, 1e6f,  -1e6f};
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> wide(-30.0f, 30.0f);
    std::uniform_real_distribution<float> narrow(-4.0f, 4.0f);
    for (int i = 0; i < 2000; ++i) v.push_back(wide(rng));
    for (int i = 0; i < 2000; ++i) v.push_back(narrow(rng));
    return v;
}

struct ClassCase {
    std::string family;
    Isa isa;
};

std::vector<ClassCase> allClasses() {
    std::vector<ClassCase> cases;
    for (const Family& f : families())
        for (Isa isa : {Isa::AVX2, Isa::SSE2, Isa::NOSIMD}) cases.push_back({f.name, isa});
    return cases;
}

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.family << "_" << isaName(c.isa); }

class ActivationReference : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ActivationReference, StaysWithinTheApproximationBound) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam().isa);
    const Family& f = family(GetParam().family);
    const Isa isa = GetParam().isa;
    const Tolerance tol = isa == Isa::NOSIMD ? f.plain : f.vector;
    const std::vector<float> in = finiteInputs();
    const std::vector<float> out = applied(f.make(isa), in);
    int failures = 0;
    for (size_t i = 0; i < in.size() && failures < 10; ++i) {
        const double x = in[i];
        const double ref = f.reference(x);
        const double bound = tol.abs + tol.perX * std::fabs(x) + tol.rel * std::fabs(ref);
        if (!(std::fabs(out[i] - ref) <= bound)) {
            ++failures;
            ADD_FAILURE() << f.name << "_" << isaName(isa) << "(" << in[i] << ") = " << out[i] << ", reference " << ref
                          << ", bound " << bound;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, ActivationReference, ::testing::ValuesIn(allClasses()),
                         [](const ::testing::TestParamInfo<ClassCase>& info) {
                             return info.param.family + "_" + isaName(info.param.isa);
                         });

// Where the formula has no fused or reordered step, the three classes of an
// operation agree bit for bit; leaky ReLU only away from zero, and the SSE2 and
// plain hard sigmoid / hard swish (both round the product first).
TEST(ActivationClasses, AgreeBitForBitWhereTheFormulasMatch) {
    std::vector<float> in = finiteInputs();
    const std::vector<float> specials = {std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(), 3.0e38f, -3.0e38f};
    in.insert(in.end(), specials.begin(), specials.end());
    struct Pair {
        const char* family;
        Isa a, b;
        bool skipZeros;
    };
    const Pair pairs[] = {
        {"relu", Isa::AVX2, Isa::NOSIMD, false},
        {"relu", Isa::SSE2, Isa::NOSIMD, false},
        {"thresholded_relu", Isa::AVX2, Isa::NOSIMD, false},
        {"thresholded_relu", Isa::SSE2, Isa::NOSIMD, false},
        {"clip", Isa::AVX2, Isa::NOSIMD, false},
        {"clip", Isa::SSE2, Isa::NOSIMD, false},
        {"softsign", Isa::AVX2, Isa::NOSIMD, false},
        {"softsign", Isa::SSE2, Isa::NOSIMD, false},
        {"leaky_relu", Isa::AVX2, Isa::NOSIMD, false},
        {"leaky_relu", Isa::SSE2, Isa::NOSIMD, true},
        {"hard_sigmoid", Isa::SSE2, Isa::NOSIMD, false},
        {"hard_swish", Isa::SSE2, Isa::NOSIMD, false},
    };
    for (const Pair& p : pairs) {
        if (!runsHereOrSay(p.a) || !runsHereOrSay(p.b)) continue;
        const Family& f = family(p.family);
        const std::vector<float> a = applied(f.make(p.a), in);
        const std::vector<float> b = applied(f.make(p.b), in);
        for (size_t i = 0; i < in.size(); ++i) {
            if (p.skipZeros && in[i] == 0.0f) continue;
            EXPECT_TRUE(sameFloat(a[i], b[i])) << p.family << " " << isaName(p.a) << " vs " << isaName(p.b) << " at "
                                               << in[i] << ": " << a[i] << " vs " << b[i];
        }
    }
}

// The fused multiply-add of the AVX2 hard sigmoid and hard swish shows up in
// the last bits for a sizeable share of inputs, while both stay in bound.
TEST(ActivationClasses, FusedHardSwishDiffersInTheLastBits) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(Isa::AVX2);
    TOVRA_SKIP_UNLESS_RUNS_HERE(Isa::SSE2);
    const Family& f = family("hard_swish");
    std::vector<float> in;
    for (int i = 0; i < 600; ++i) in.push_back(-3.0f + 0.01f * i);
    const std::vector<float> a = applied(f.make(Isa::AVX2), in);
    const std::vector<float> s = applied(f.make(Isa::SSE2), in);
    int differ = 0;
    for (size_t i = 0; i < in.size(); ++i) differ += bitsOf(a[i]) != bitsOf(s[i]);
    EXPECT_GT(differ, 30);
}

// The AVX-512 GELU runs the AVX2 class's sums on sixteen lanes: the same bits
// on every input, and on every count it touches exactly count floats (the tail
// of 1 to 15 goes through one masked step).
TEST(GeluAvx512, SameBitsAsAvx2AndTouchesExactlyCountFloats) {
    if (!Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "avx512 class not run: the processor lacks AVX-512";
    TOVRA_SKIP_UNLESS_RUNS_HERE(Isa::AVX2);
    std::vector<float> in = finiteInputs();
    const std::vector<float> specials = {std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(), 3.0e38f, -3.0e38f, 1e-40f,
                                         -1e-40f, 1e-45f, -0.0f};
    in.insert(in.end(), specials.begin(), specials.end());
    const ActivationPtr wide = create_gelu_avx512();
    const std::vector<float> a = applied(wide, in);
    const std::vector<float> b = applied(create_gelu_avx2(), in);
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_TRUE(sameFloat(a[i], b[i])) << "at " << in[i] << ": " << a[i] << " vs " << b[i];

    constexpr float kGuard = 1234.5f;
    constexpr int kPad = 16, kMost = 49;
    for (int count = 0; count <= kMost; ++count) {
        AlignedFloats buf(kPad + kMost + kPad);
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = kGuard;
        std::copy(in.begin(), in.begin() + count, buf.data() + kPad);
        asNormal(wide).run(buf.data() + kPad, count);
        for (int i = 0; i < kPad + kMost + kPad; ++i) {
            const bool inside = i >= kPad && i < kPad + count;
            if (inside)
                ASSERT_TRUE(sameFloat(buf[i], b[i - kPad])) << "count " << count << " at " << i - kPad;
            else
                ASSERT_EQ(buf[i], kGuard) << "count " << count << " wrote float " << i - kPad;
        }
        // Its pass into a separate output, off the input's alignment.
        for (int offset : {0, 1, 5}) {
            AlignedFloats out(kPad + kMost + kPad);
            for (size_t i = 0; i < out.size(); ++i) out[i] = kGuard;
            std::copy(in.begin(), in.begin() + count, buf.data() + kPad);
            ASSERT_TRUE(asNormal(wide).run_into(out.data() + kPad + offset, buf.data() + kPad, count));
            for (int i = 0; i < kPad + kMost + kPad; ++i) {
                const int at = i - kPad - offset;
                if (at >= 0 && at < count)
                    ASSERT_TRUE(sameFloat(out[i], b[at])) << "pass, count " << count << " at " << at;
                else
                    ASSERT_EQ(out[i], kGuard) << "pass, count " << count << " wrote float " << at;
            }
        }
    }
}

// The sixteen-lane Swish and HardSwish that kernels apply in registers give
// the bits of the AVX2 class that names them, on every input and on tails of
// 1 to 15 lanes.
TEST(RegisterFormsAvx512, SameBitsAsTheClassesTheyStandFor) {
    if (!Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "avx512 forms not run: the processor lacks AVX-512";
    TOVRA_SKIP_UNLESS_RUNS_HERE(Isa::AVX2);
    std::vector<float> in = finiteInputs();
    const std::vector<float> specials = {std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(), 3.0e38f, -3.0e38f, 1e-40f,
                                         -1e-40f, 1e-45f, -0.0f, 88.0f, -88.0f, -103.0f};
    in.insert(in.end(), specials.begin(), specials.end());
    for (const char* name : {"swish", "hard_swish"}) {
        const ActivationPtr kernel = family(name).make(Isa::AVX2);
        const RegisterForm form = asNormal(kernel).register_form();
        ASSERT_NE(form, RegisterForm::kNone) << name;
        const std::vector<float> want = applied(kernel, in);
        for (int count : {static_cast<int>(in.size()), 1, 15, 17, 31}) {
            std::vector<float> got(in.begin(), in.begin() + count);
            apply_register_form_avx512(form, got.data(), count);
            for (int i = 0; i < count; ++i)
                ASSERT_TRUE(sameFloat(got[i], want[i]))
                    << name << " count " << count << " at " << in[i] << ": " << got[i] << " vs " << want[i];
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
