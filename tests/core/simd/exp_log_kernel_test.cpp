// Exponential and logarithm kernels of every instruction set: the pinned bits
// of the approximations, the IEEE special values, the error over a sweep of
// float bit patterns against double precision, tails and in-place use.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/simd/function.h"
#include "core/simd/kernel_test_support.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

// Any value other than AVX2 and SSE2 selects the portable kernel, so a further instruction set
// needs its own branch here and in makeLog before it is really tested.
FunctionPtr makeExp(Isa isa) {
    return isa == Isa::AVX2 ? create_exp_avx2() : isa == Isa::SSE2 ? create_exp_sse2() : create_exp_nosimd();
}
FunctionPtr makeLog(Isa isa) {
    return isa == Isa::AVX2 ? create_log_avx2() : isa == Isa::SSE2 ? create_log_sse2() : create_log_nosimd();
}

// Copies the input into an aligned buffer and runs the kernel with source and destination equal,
// so the caller's vector stays unchanged for later comparison.
std::vector<float> runOn(const FunctionPtr& f, const std::vector<float>& in) {
    AlignedFloats buf(in.size());
    std::copy(in.begin(), in.end(), buf.data());
    f->run(buf.data(), buf.data(), static_cast<int>(in.size()));
    return std::vector<float>(buf.data(), buf.data() + in.size());
}

// A run of one float is shorter than a vector of 4 or 8 lanes, so the values checked through this
// helper come from the kernel's handling of a partial vector.
float one(const FunctionPtr& f, float x) { return runOn(f, {x})[0]; }

// Instantiated for AVX2 and SSE2 only, because the pinned bits and error bounds belong to their
// approximation; the portable kernels are held to the C library instead.
class VectorFunction : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { TOVRA_SKIP_UNLESS_ISA(GetParam(), true); }
};
// A separate fixture name lets gtest instantiate the tail tests with NOSIMD as well, without
// adding it to the approximation tests.
class AnyFunction : public VectorFunction {};

TEST_P(VectorFunction, PinnedValuesOfTheApproximation) {
    const Isa isa = GetParam();
    const FunctionPtr e = makeExp(isa), l = makeLog(isa);
    // These are exact comparisons with the approximation, not with the true value: exp(1) is
    // pinned at 2.7182794 where the true value is 2.7182818. A changed coefficient or order of
    // operations can fail here while still meeting the sweep's bounds.
    EXPECT_EQ(one(e, 0.0f), 1.0f);
    EXPECT_EQ(one(e, 1.0f), 2.7182794f);
    EXPECT_EQ(one(e, -1.0f), 0.36787888f);
    EXPECT_EQ(one(e, 85.0f), isa == Isa::AVX2 ? 8.2229839e36f : 8.2229832e36f);
    EXPECT_EQ(one(e, -85.0f), 1.2161026e-37f);
    EXPECT_EQ(one(l, 1.0f), isa == Isa::AVX2 ? 1.0919626e-6f : 1.0728836e-6f);
    EXPECT_EQ(one(l, 2.0f), 0.69314826f);
}

TEST_P(VectorFunction, SpecialValuesAreIeee) {
    const Isa isa = GetParam();
    const FunctionPtr e = makeExp(isa), l = makeLog(isa);
    const float inf = std::numeric_limits<float>::infinity();
    // Quiet and signalling NaNs of both signs, including the smallest signalling payload,
    // 0x7F800001, which lies one bit pattern above +inf.
    const float nans[] = {fromBits(0x7FC00000u), fromBits(0xFFC00000u), fromBits(0x7F800001u), fromBits(0xFFBFFFFFu),
                          fromBits(0x7FC12345u)};
    for (float n : nans) {
        EXPECT_TRUE(std::isnan(one(e, n))) << std::hex << bitsOf(n);
        EXPECT_TRUE(std::isnan(one(l, n))) << std::hex << bitsOf(n);
    }
    EXPECT_EQ(one(e, inf), inf);
    // Compared by bits because -0 equals +0 as a float, and only +0 is accepted.
    EXPECT_EQ(bitsOf(one(e, -inf)), 0u);
    // Above 85 the true value while it is a float, then +inf.
    for (float x : {85.5f, 86.0f, 87.0f, 88.0f, 88.5f, 88.7f, 88.72f, 88.73f, 89.0f, 100.0f}) {
        // Double precision still holds the true value where float overflows. ln(FLT_MAX) is about
        // 88.7228, so 88.72 must stay finite and 88.73 must give +inf.
        const double want = std::exp(double(x));
        const float got = one(e, x);
        if (want > FLT_MAX)
            EXPECT_EQ(got, inf) << x;
        else
            EXPECT_NEAR(got, want, 8e-6 * want) << x;
    }
    // Below -85 the true value while it is a normal float, then +0.
    for (float x : {-85.5f, -86.0f, -87.0f, -87.3f, -87.4f, -88.0f, -90.0f, -100.0f, -103.0f, -104.0f}) {
        const double want = std::exp(double(x));
        const float got = one(e, x);
        // ln(FLT_MIN) is about -87.3365, so -87.3 is checked against the true value, while -87.4,
        // whose result would be subnormal, must give +0.
        if (want < FLT_MIN)
            EXPECT_EQ(bitsOf(got), 0u) << x;
        else
            EXPECT_NEAR(got, want, 8e-6 * want) << x;
    }
    // Subnormals of both signs count as zero, up to the largest one, 0x007FFFFF. So -1e-40 gives
    // -inf, while -FLT_MIN below, the first negative normal, gives NaN.
    for (float z : {0.0f, -0.0f, 1e-40f, -1e-40f, fromBits(1u), fromBits(0x007FFFFFu)})
        EXPECT_EQ(one(l, z), -inf) << z;
    for (float neg : {-1.0f, -0.5f, -1.875f, -inf, -FLT_MIN, -FLT_MAX}) EXPECT_TRUE(std::isnan(one(l, neg))) << neg;
    EXPECT_EQ(one(l, inf), inf);
    EXPECT_NEAR(one(l, FLT_MAX), std::log(double(FLT_MAX)), 8e-6);
    EXPECT_NEAR(one(l, FLT_MIN), std::log(double(FLT_MIN)), 8e-6);
}

// Every 251st bit pattern, in batches.
template <class F>
void sweep(F check) {
    std::vector<float> batch;
    batch.reserve(1 << 16);
    // The counter is 64 bits wide because a 32-bit one could never exceed 0xFFFFFFFF and the loop
    // would not end. The step visits about 17.1 million patterns.
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 251) {
        batch.push_back(fromBits(static_cast<uint32_t>(b)));
        // clear() keeps the capacity, so each later batch fills the same storage to the same size.
        if (batch.size() == batch.capacity()) {
            check(batch);
            batch.clear();
        }
    }
    check(batch);
}

TEST_P(VectorFunction, ExpErrorOverFloatPatterns) {
    const FunctionPtr e = makeExp(GetParam());
    double worst = 0;
    // An ASSERT inside the lambda returns from that call only; the sweep goes on with the next
    // batch.
    sweep([&](const std::vector<float>& in) {
        const std::vector<float> out = runOn(e, in);
        for (size_t i = 0; i < in.size(); ++i) {
            const float x = in[i];
            if (std::isnan(x)) {
                ASSERT_TRUE(std::isnan(out[i]));
                continue;
            }
            const double want = std::exp(double(x));
            // Within 1e-5 of FLT_MAX or FLT_MIN the approximation may fall on either side of the
            // limit, so values in those two narrow bands are not checked.
            if (want > FLT_MAX * (1 + 1e-5)) {
                ASSERT_EQ(out[i], std::numeric_limits<float>::infinity()) << x;
            } else if (want < FLT_MIN * (1 - 1e-5)) {
                ASSERT_EQ(bitsOf(out[i]), 0u) << x;
            } else if (want <= FLT_MAX * (1 - 1e-5) && want >= FLT_MIN * (1 + 1e-5)) {
                const double rel = std::fabs(out[i] - want) / want;
                worst = std::max(worst, rel);
                ASSERT_LE(rel, 7.5e-6) << x;
            }
        }
    });
    RecordProperty("worst_relative_error", std::to_string(worst));
}

TEST_P(VectorFunction, LogErrorOverFloatPatterns) {
    const FunctionPtr l = makeLog(GetParam());
    double worst = 0;
    auto check = [&](const std::vector<float>& in) {
        const std::vector<float> out = runOn(l, in);
        for (size_t i = 0; i < in.size(); ++i) {
            const float x = in[i];
            // Written as a negated range so that NaN, which fails both comparisons, is skipped
            // together with zeros, subnormals, negatives and infinity.
            if (!(x >= FLT_MIN && x <= FLT_MAX)) continue;
            // The error is absolute because log crosses zero at 1, where a relative error has no
            // bound.
            const double err = std::fabs(out[i] - std::log(double(x)));
            worst = std::max(worst, err);
            ASSERT_LE(err, 1e-5) << x;  // about 8e-6; up to 9e-6 where k ln2 is large
        }
    };
    sweep(check);
    // All of [0.5, 2).
    std::vector<float> all;
    // Consecutive bit patterns of positive floats are consecutive floats, so this visits all 2^24
    // values, exactly 256 full batches.
    for (uint32_t b = bitsOf(0.5f); b < bitsOf(2.0f); ++b) {
        all.push_back(fromBits(b));
        if (all.size() == (1u << 16)) {
            check(all);
            all.clear();
        }
    }
    check(all);
    RecordProperty("worst_absolute_error", std::to_string(worst));
}

TEST_P(AnyFunction, TailsAndInPlaceTouchOnlyTheRun) {
    const Isa isa = GetParam();
    for (const FunctionPtr& f : {makeExp(isa), makeLog(isa)}) {
        // Lengths 0 to 17 cover the empty run, every remainder for 4 and 8 lanes, and two full
        // 8-lane vectors plus one.
        for (int n = 0; n <= 17; ++n) {
            GuardedFloats in(n), out(n), inPlace(n);
            for (int i = 0; i < n; ++i) in[i] = inPlace[i] = 0.25f + 0.375f * i;
            f->run(out.data(), in.data(), n);
            f->run(inPlace.data(), inPlace.data(), n);
            for (int i = 0; i < n; ++i) {
                // the same as the single-element run
                ASSERT_EQ(bitsOf(out[i]), bitsOf(one(f, in[i]))) << n << " " << i;
                ASSERT_EQ(bitsOf(inPlace[i]), bitsOf(out[i])) << n << " " << i;
            }
            ASSERT_TRUE(in.guardsIntact() && out.guardsIntact() && inPlace.guardsIntact()) << n;
        }
        // Unaligned runs give the same bits as aligned ones.
        GuardedFloats in(37, 1), out(37, 3);
        // The inputs run from -3 to about 4.2, so for log the NaN results must match bit for bit
        // too.
        for (int i = 0; i < 37; ++i) in[i] = -3.0f + 0.2f * i;
        f->run(out.data(), in.data(), 37);
        for (int i = 0; i < 37; ++i) ASSERT_EQ(bitsOf(out[i]), bitsOf(one(f, in[i]))) << i;
        ASSERT_TRUE(out.guardsIntact());
    }
}

TEST(PortableFunction, EqualsTheCLibraryBitForBit) {
    const FunctionPtr e = create_exp_nosimd(), l = create_log_nosimd();
    std::vector<float> in;
    // The step gives about 65,500 patterns across the whole range, NaNs and infinities included.
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 65521) in.push_back(fromBits(static_cast<uint32_t>(b)));
    const std::vector<float> ex = runOn(e, in), lx = runOn(l, in);
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_TRUE(sameFloat(ex[i], expf(in[i]))) << in[i];
        ASSERT_TRUE(sameFloat(lx[i], logf(in[i]))) << in[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, VectorFunction, ::testing::Values(Isa::AVX2, Isa::SSE2), isaParamName);
INSTANTIATE_TEST_SUITE_P(Isa, AnyFunction, ::testing::Values(Isa::AVX2, Isa::SSE2, Isa::NOSIMD), isaParamName);

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
