// The deviation sums of every instruction set this processor has, against a
// long-double loop, and with the bits of the portable form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/simd/deviation_sums.h"
#include "kernel_test_support.h"

namespace tovra {
namespace test {
namespace {

using namespace core::simd;

using Variant = testing::KernelMember<DeviationSumsKernel>;

const std::vector<Variant> kVariants = testing::avx512Avx2Members<DeviationSumsKernel>(
    DeviationSumsInternal::deviation_sums_avx512, DeviationSumsInternal::deviation_sums_avx2,
    DeviationSumsInternal::deviation_sums_nosimd);

class DeviationSumsVariant : public ::testing::TestWithParam<Variant> {};

// Lengths around the block of sixteen, on values of a large offset with a
// small spread, on values of both signs over many magnitudes, and on those
// in one lane only (the others at the base), where the total is that lane's
// sum: every lane and the tail must be counted once, from x0.
TEST_P(DeviationSumsVariant, MatchesALongDoubleLoopAndThePortableBits) {
    const Variant& v = GetParam();
    if (!v.usable())
        GTEST_SKIP() << "the processor lacks " << v.missing;
    const char* kinds[] = {"narrow", "wide", "wide in lane 0"};
    for (int kind = 0; kind < 3; ++kind)
        for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(33), size_t(1000),
                         size_t(4099)}) {
            // A base between the wide values' scales.
            const float base = 333.3f;
            std::vector<float> x(n);
            uint32_t seed = 3;
            for (size_t i = 0; i < n; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const float u = float(seed >> 8) / 8388608.0f - 1.0f;
                x[i] = kind == 0 ? 3000.0f + 0.25f * u : kind == 1 || i % 16 == 0 ? u * u * u * 1000.0f : base;
            }
            const double x0 = kind == 0 ? (n ? x[0] : 0.0) : base;
            long double s1 = 0, s2 = 0;
            for (float e : x) {
                const long double d = (long double)e - x0;
                s1 += d;
                s2 += d * d;
            }
            const DeviationSums got = v.create(x.data(), n, x0);
            const std::string what = std::string(v.name) + " " + kinds[kind] + " n=" + std::to_string(n);
            EXPECT_NEAR(got.sum, double(s1), 1e-12 * (1.0 + double(std::fabs(s1)) + double(s2))) << what;
            EXPECT_NEAR(got.squares, double(s2), 1e-12 * (1.0 + double(s2))) << what;
            const DeviationSums portable = DeviationSumsInternal::deviation_sums_nosimd(x.data(), n, x0);
            EXPECT_EQ(got.sum, portable.sum) << what;
            EXPECT_EQ(got.squares, portable.squares) << what;
        }
}

INSTANTIATE_TEST_SUITE_P(Isa, DeviationSumsVariant, ::testing::ValuesIn(kVariants),
                         testing::memberParamName<DeviationSumsKernel>);

}  // namespace
}  // namespace test
}  // namespace tovra
