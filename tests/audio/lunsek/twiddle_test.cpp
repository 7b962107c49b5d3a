/*
 * Pins the twiddle vectors that calcW returns and the special cases of the complex product mul.
 * calcW takes a length, a forward flag that makes the angles negative, and a flag that limits the
 * vector to its first half. Where exact values matter the entries are compared bit by bit,
 * elsewhere against double-precision cosines and sines.
 */
#include "audio/lunsek/fft_impl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using tovra::audio::lunsek::fft::calcW;
using tovra::audio::lunsek::fft::Complex;
using tovra::audio::lunsek::fft::mul;

namespace {

// Comparing bit patterns tells 0.0 from -0.0, which == treats as equal. memcpy reads the
// representation without breaking the aliasing rules.
uint32_t bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

void expectBitEqual(const std::vector<Complex>& got, const std::vector<Complex>& want) {
    // A failed ASSERT leaves this helper only, before the loop can read past the shorter vector;
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(bits(got[k].real()), bits(want[k].real())) << "entry " << k << " real " << got[k].real();
        EXPECT_EQ(bits(got[k].imag()), bits(want[k].imag())) << "entry " << k << " imag " << got[k].imag();
    }
}

TEST(CalcW, LengthThreeTakesTheSeriesValuesNotTheRoundedCosines) {
    // The two real parts differ from -0.5 and from each other in their last bits. Changing
    // direction flips the sign of the imaginary parts and nothing else.
    expectBitEqual(calcW(3, true, false), {{1.0f, 0.0f}, {-0.50000006f, -0.8660254f}, {-0.4999999f, 0.86602545f}});
    expectBitEqual(calcW(3, false, false), {{1.0f, 0.0f}, {-0.50000006f, 0.8660254f}, {-0.4999999f, -0.86602545f}});
}

TEST(CalcW, QuarterPointsAreExact) {
    expectBitEqual(calcW(4, true, true), {{1.0f, 0.0f}, {0.0f, -1.0f}});
    expectBitEqual(calcW(4, false, true), {{1.0f, 0.0f}, {0.0f, 1.0f}});
    expectBitEqual(calcW(4, true, false), {{1.0f, 0.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}});
    const std::vector<Complex> w = calcW(1000, true, false);
    expectBitEqual({w[250], w[500], w[750]}, {{0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}});
}

TEST(CalcW, ShortVectors) {
    // The half vector has length / 2 entries in integer division: none for 1, three for 7.
    EXPECT_TRUE(calcW(1, true, true).empty());
    EXPECT_TRUE(calcW(0, true, false).empty());
    expectBitEqual(calcW(1, true, false), {{1.0f, 0.0f}});
    expectBitEqual(calcW(1, false, false), {{1.0f, 0.0f}});
    EXPECT_EQ(calcW(7, true, true).size(), 3u);
}

TEST(CalcW, AgreesWithTheUnitCircle) {
    for (uint64_t length : {5u, 7u, 12u, 31u, 37u, 400u, 441u, 4096u, 16384u}) {
        for (bool forward : {true, false}) {
            const std::vector<Complex> w = calcW(length, forward, false);
            for (uint64_t k = 0; k < length; ++k) {
                const double angle = (forward ? -2.0 : 2.0) * M_PI * double(k) / double(length);
                // ASSERT stops at the first bad entry, so a wrong table of 16384 does not print
                // thousands of failures.
                ASSERT_NEAR(w[k].real(), std::cos(angle), 1e-6) << length << " " << k;
                ASSERT_NEAR(w[k].imag(), std::sin(angle), 1e-6) << length << " " << k;
            }
        }
    }
}

TEST(ComplexProduct, RecoversInfinityWhenBothPartsAreNan) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Complex x, w, want;
    } cases[] = {
        {{inf, inf}, {1.0f, 0.0f}, {inf, inf}},
        {{inf, inf}, {0.0f, -1.0f}, {inf, -inf}},
        {{-inf, 2.0f}, {0.5f, 0.5f}, {-inf, -inf}},
    };
    for (const Case& c : cases) {
        const Complex p = mul(c.x, c.w);
        EXPECT_EQ(p.real(), c.want.real());
        EXPECT_EQ(p.imag(), c.want.imag());
    }
    // One NaN part is left as it is.
    const Complex half = mul(Complex(inf, 0.0f), Complex(0.0f, -1.0f));
    // The real part is inf * 0 - 0 * -1, which is NaN, while the imaginary part is inf * -1 + 0 *
    // 0 = -inf.
    EXPECT_TRUE(std::isnan(half.real()));
    EXPECT_EQ(half.imag(), -inf);
}

}  // namespace
