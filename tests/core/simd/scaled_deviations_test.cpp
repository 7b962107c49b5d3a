// The layer normalisation output row of every instruction set this processor
// has, against a double-precision loop, and with the bits of the portable form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/simd/scaled_deviations.h"
#include "kernel_test_support.h"

namespace tovra {
namespace test {
namespace {

using namespace core::simd;

using Variant = testing::KernelMember<ScaledDeviationsKernel>;

const std::vector<Variant> kVariants = testing::avx512Avx2Members<ScaledDeviationsKernel>(
    ScaledDeviationsInternal::scaled_deviations_avx512, ScaledDeviationsInternal::scaled_deviations_avx2,
    ScaledDeviationsInternal::scaled_deviations_nosimd);

class ScaledDeviationsVariant : public ::testing::TestWithParam<Variant> {};

// Rows around the vector widths, with and without bias, of a small spread
// around a large value: the deviation must come from the unrounded mean (the
// float mean would shift every value by up to half its rounding step).
TEST_P(ScaledDeviationsVariant, MatchesADoubleLoopAndThePortableBits) {
    const Variant& v = GetParam();
    if (!v.usable())
        GTEST_SKIP() << "the processor lacks " << v.missing;
    for (bool withBias : {false, true})
        for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(7), size_t(8), size_t(9), size_t(768),
                         size_t(1001)}) {
            std::vector<float> x(n), scale(n), bias(n);
            uint32_t seed = 9;
            for (size_t k = 0; k < n; ++k) {
                seed = seed * 1664525u + 1013904223u;
                const float u = float(seed >> 8) / 8388608.0f - 1.0f;
                x[k] = 2049.0f + 0.01f * u;
                scale[k] = 0.5f + 0.001f * float(k % 97);
                bias[k] = u;
            }
            const double mean = 2049.0000123;
            const float inv = 137.5f;
            std::vector<float> got(n + 1, -7.0f), portable(n + 1, -7.0f);
            const float* b = withBias ? bias.data() : nullptr;
            v.create(got.data(), x.data(), scale.data(), b, n, mean, inv);
            ScaledDeviationsInternal::scaled_deviations_nosimd(portable.data(), x.data(), scale.data(), b, n, mean,
                                                               inv);
            const std::string what = std::string(v.name) + (withBias ? " bias" : "") + " n=" + std::to_string(n);
            for (size_t k = 0; k < n; ++k) {
                const double want = (double(x[k]) - mean) * scale[k] * inv + (withBias ? bias[k] : 0.0);
                ASSERT_NEAR(got[k], want, 1e-5 * (1.0 + std::fabs(want))) << what << " at " << k;
                ASSERT_EQ(got[k], portable[k]) << what << " at " << k;
            }
            EXPECT_EQ(got[n], -7.0f) << what << ": written past the row";
        }
}

INSTANTIATE_TEST_SUITE_P(Isa, ScaledDeviationsVariant, ::testing::ValuesIn(kVariants),
                         testing::memberParamName<ScaledDeviationsKernel>);

}  // namespace
}  // namespace test
}  // namespace tovra
