// Batch normalisation's scale and shift of every instruction set this
// processor has: the product rounded before the sum, as a double-precision
// reference rounds it, with the bits of the portable form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/simd/scale_shift.h"
#include "core/simd/stream_fence.h"
#include "kernel_test_support.h"

namespace tovra {
namespace test {
namespace {

using namespace core::simd;

using Variant = testing::KernelMember<ScaleShiftKernel>;

const std::vector<Variant> kVariants = testing::isaMembers<ScaleShiftKernel>(
    ScaleShiftInternal::scale_shift_avx2, ScaleShiftInternal::scale_shift_sse2, ScaleShiftInternal::scale_shift_nosimd);

class ScaleShiftVariant : public ::testing::TestWithParam<Variant> {};

uint32_t bitsOf(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// x * f, rounded to float, then + b: exact in double before each rounding, so
// a product fused into the sum (which keeps the product's low bits) differs.
float unfused(float x, float f, float b) {
    const float product = float(double(x) * double(f));
    return float(double(product) + double(b));
}

// Values in [1, 2), whose products the shift nearly cancels, with
// infinities, NaN, -0 and a subnormal among them.
void fillRun(float* x, size_t n, uint32_t seed) {
    for (size_t k = 0; k < n; ++k) {
        seed = seed * 1664525u + 1013904223u;
        x[k] = 1.0f + float(seed >> 8) / 16777216.0f;
    }
    const float specials[] = {std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::infinity(), 1e-40f};
    for (size_t s = 0; s < 5 && 7 * s + 3 < n; ++s) x[7 * s + 3] = specials[s];
}

// Runs either side of the 4 and 8 lanes and the 32-float steps (every tail
// length), a block of 2048, and one run in place; the shift nearly cancels the
// product, so its rounding shows in the low bits. Infinities, NaN, -0 and a
// subnormal ride along. The float after the run is a guard.
TEST_P(ScaleShiftVariant, RoundsTheProductBeforeTheSum) {
    const Variant& v = GetParam();
    if (!v.usable())
        GTEST_SKIP() << "the processor lacks " << v.missing;
    const float f = 1.3710938f, b = -2.0f;
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    lengths.push_back(2048);
    for (bool inPlace : {false, true})
        for (size_t n : lengths) {
            std::vector<float> x(n + 1);
            fillRun(x.data(), n, 17 + uint32_t(n));
            x[n] = std::numeric_limits<float>::quiet_NaN();
            std::vector<float> got(n + 1, -7.0f), portable(n + 1, -7.0f);
            if (inPlace) {
                got = x;
                v.create(got.data(), got.data(), f, b, n);
            } else {
                v.create(got.data(), x.data(), f, b, n);
            }
            ScaleShiftInternal::scale_shift_nosimd(portable.data(), x.data(), f, b, n);
            const std::string what = std::string(v.name) + (inPlace ? " in place" : "") + " n=" + std::to_string(n);
            for (size_t k = 0; k < n; ++k) {
                const float want = unfused(x[k], f, b);
                if (std::isnan(want)) {
                    ASSERT_TRUE(std::isnan(got[k])) << what << " at " << k;
                    ASSERT_TRUE(std::isnan(portable[k])) << what << " at " << k;
                    continue;
                }
                ASSERT_EQ(bitsOf(got[k]), bitsOf(want)) << what << " at " << k << ": " << got[k] << " vs " << want;
                ASSERT_EQ(bitsOf(portable[k]), bitsOf(want)) << what << " at " << k;
            }
            if (inPlace)
                EXPECT_TRUE(std::isnan(got[n])) << what << ": written past the run";
            else
                EXPECT_EQ(got[n], -7.0f) << what << ": written past the run";
        }
}

INSTANTIATE_TEST_SUITE_P(Isa, ScaleShiftVariant, ::testing::ValuesIn(kVariants),
                         testing::memberParamName<ScaleShiftKernel>);

// What the clamping activation gives: MAX then MIN, the second operand on
// ties and NaN, as the vector instructions order them.
// NaN for NaN, any other value bit for bit.
::testing::AssertionResult sameFloat(float got, float want) {
    if (std::isnan(want) ? std::isnan(got) : bitsOf(got) == bitsOf(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " for " << want;
}

float clampOf(float y, float lower, float upper) {
    const float m = y > lower ? y : lower;
    return m < upper ? m : upper;
}

// The clamped run (AVX2 only): both outputs with the bits of the unfused
// step and its clamp, plain and streamed, with outputs at each offset into a
// line (a lead, whole lines and a tail of each length), the clamp written
// over x or over out, and nothing touched past either run.
TEST(ScaleShiftClamped, WritesTheStepAndItsClamp) {
    if (!testing::hasAvx2())
        GTEST_SKIP() << "the processor lacks AVX2";
    const float f = 1.3710938f, b = -2.0f;
    struct Bounds {
        float lower, upper;
    };
    const Bounds bounds[] = {{0.0f, std::numeric_limits<float>::infinity()}, {-0.25f, 0.5f}};
    enum class Alias { None, OverX, OverOut };
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 47, 100, 131, 2048};
    for (const Bounds& bound : bounds)
        for (Alias alias : {Alias::None, Alias::OverX, Alias::OverOut})
            for (bool stream : {false, true})
                for (size_t offset : {size_t(0), size_t(3), size_t(9)})
                    for (size_t n : lengths) {
                        testing::GuardedFloats x(n, offset), out(n, offset), clamped(n, (offset + 5) % 16);
                        fillRun(x.data(), n, 29 + uint32_t(n));
                        std::vector<float> source(x.data(), x.data() + n);
                        float* into = alias == Alias::OverX ? x.data() : alias == Alias::OverOut ? out.data()
                                                                                                  : clamped.data();
                        ScaleShiftInternal::scale_shift_clamped_avx2(out.data(), into, x.data(), f, b, bound.lower,
                                                                     bound.upper, n, stream);
                        stream_fence();
                        const std::string what = std::string(stream ? "streamed" : "plain") + " alias " +
                                                 std::to_string(int(alias)) + " offset " + std::to_string(offset) +
                                                 " n=" + std::to_string(n) + " bounds " +
                                                 std::to_string(bound.lower);
                        for (size_t k = 0; k < n; ++k) {
                            const float want = unfused(source[k], f, b), clamp = clampOf(want, bound.lower, bound.upper);
                            if (alias != Alias::OverOut) ASSERT_TRUE(sameFloat(out[k], want)) << what << " at " << k;
                            ASSERT_EQ(bitsOf(into[k]), bitsOf(clamp)) << what << " at " << k;
                        }
                        ASSERT_TRUE(x.guardsIntact() && out.guardsIntact() && clamped.guardsIntact()) << what;
                    }
}

// The run over planes (AVX2 only): every float takes its own plane's factor
// and shift, on planes around the 8 lanes and the 16-float lines and
// DenseNet-like 196 and 784, runs that start and end inside planes or on
// their boundaries, outputs at each offset into a line, plain and streamed,
// the clamp over x or a buffer of its own; nothing touched outside the run.
TEST(ScaleShiftClamped, PlanesTakeTheirOwnFactorsAcrossBoundaries) {
    if (!testing::hasAvx2())
        GTEST_SKIP() << "the processor lacks AVX2";
    const float lower = 0.0f, upper = std::numeric_limits<float>::infinity();
    struct Run {
        size_t plane, channels, planes, from, to;
    };
    const Run runs[] = {
        {16, 1, 5, 0, 80},    {16, 3, 7, 5, 107},   {17, 3, 6, 0, 102},  {17, 2, 9, 16, 137}, {23, 5, 11, 3, 250},
        {31, 4, 4, 31, 93},   {33, 3, 5, 1, 164},   {196, 7, 9, 0, 1764}, {196, 3, 12, 190, 2161},
        {784, 3, 4, 100, 3000}, {16, 2, 3, 7, 9},   {49, 3, 6, 48, 50},   {24, 3, 3, 0, 0},
    };
    for (const Run& r : runs)
        for (bool stream : {false, true})
            for (bool overX : {false, true})
                for (size_t offset : {size_t(0), size_t(5), size_t(12)}) {
                    const size_t n = r.plane * r.planes;
                    testing::GuardedFloats x(n, offset), out(n, offset), clamped(n, (offset + 7) % 16);
                    fillRun(x.data(), n, 41 + uint32_t(n));
                    const std::vector<float> source(x.data(), x.data() + n);
                    std::vector<float> factor(r.channels), shift(r.channels);
                    for (size_t c = 0; c < r.channels; ++c) {
                        factor[c] = 1.3710938f - 0.25f * float(c);
                        shift[c] = -2.0f + 0.5f * float(c);
                    }
                    for (size_t k = 0; k < n; ++k) out[k] = clamped[k] = -7.0f;
                    float* into = overX ? x.data() : clamped.data();
                    const ScaleShiftPlanes planes{factor.data(), shift.data(), r.channels, r.plane};
                    ScaleShiftInternal::scale_shift_planes_avx2(out.data(), into, x.data(), planes, r.from, r.to,
                                                                lower, upper, stream);
                    stream_fence();
                    const std::string what = "plane " + std::to_string(r.plane) + " [" + std::to_string(r.from) +
                                             ", " + std::to_string(r.to) + ")" + (stream ? " streamed" : "") +
                                             (overX ? " over x" : "") + " offset " + std::to_string(offset);
                    for (size_t k = 0; k < n; ++k) {
                        const size_t c = k / r.plane % r.channels;
                        const bool inside = k >= r.from && k < r.to;
                        const float want = unfused(source[k], factor[c], shift[c]);
                        const float clamp = clampOf(want, lower, upper);
                        if (!inside) {
                            ASSERT_EQ(out[k], -7.0f) << what << ": written at " << k;
                            if (overX)
                                ASSERT_EQ(bitsOf(x[k]), bitsOf(source[k])) << what << ": written at " << k;
                            else
                                ASSERT_EQ(clamped[k], -7.0f) << what << ": written at " << k;
                            continue;
                        }
                        ASSERT_TRUE(sameFloat(out[k], want)) << what << " at " << k;
                        ASSERT_EQ(bitsOf(into[k]), bitsOf(clamp)) << what << " at " << k;
                    }
                    ASSERT_TRUE(x.guardsIntact() && out.guardsIntact() && clamped.guardsIntact()) << what;
                }
}

}  // namespace
}  // namespace test
}  // namespace tovra
