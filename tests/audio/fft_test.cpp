/*
 * Checks the forward and inverse transforms against stored references, against each other and
 * against values worked out by hand, then the twiddle table and the magnitude functions. A
 * spectrum is interleaved, with the real part at 2k and the imaginary part at 2k + 1, so n points
 * take 2n floats, while the forward transform reads n real samples. Reference data passes from
 * Fixture through an exported call to near_all; the other tests build their own input. The
 * exported calls return 0 on success, whereas the table reports a bad length by throwing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/fixture.h"
#include "tovra_audio.h"
#include "fft.h"
#include "util/exceptions.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

bool is_prime(int n) {
    if (n < 2) return false;
    // A composite n has a divisor no larger than its square root, so for 97 the loop stops after d
    // = 9.
    for (int d = 2; d * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

// Bound relative to max(1, |X|_inf): primes above 5 run as plain DFTs of
// length n in single precision and collect more rounding.
double fft_bound(int n) { return is_prime(n) && n > 5 ? 2e-5 : 4e-6; }

TEST(AudioFft, ForwardAndInverseMatchNumpy) {
    const Fixture fx("fft");
    for (double size : fx.at("sizes")) {
        const int n = static_cast<int>(size);
        SCOPED_TRACE("n = " + std::to_string(n));
        const std::string key = std::to_string(n);

        const std::vector<float> x = fx.floats("fft" + key + ".x");
        // The filler -7 makes elements that the transform fails to write stand out in the
        // comparison.
        std::vector<float> y(2 * n, -7.0f);
        ASSERT_EQ(tovraAudioFFT(y.data(), x.data(), n), 0);
        // With a relative part of 0, all elements share one bound taken from the largest expected
        // magnitude: for n = 97 and a peak of 50 it is 2e-5 * 50 = 1e-3.
        EXPECT_TRUE(near_all(y.data(), fx.at("fft" + key + ".y"), 0.0, fft_bound(n)));

        const std::vector<float> z = fx.floats("ifft" + key + ".x");
        std::vector<float> w(2 * n, -7.0f);
        ASSERT_EQ(tovraAudioIFFT(w.data(), z.data(), n), 0);
        EXPECT_TRUE(near_all(w.data(), fx.at("ifft" + key + ".y"), 0.0, fft_bound(n)));
    }
}

TEST(AudioFft, InverseOfForwardReturnsTheSignal) {
    // The lengths cover the single point, powers of two, products with the factors 3 and 5, and
    // the prime 97.
    for (int n : {1, 2, 6, 8, 12, 30, 64, 97, 256, 360, 2048}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<float> x(n);
        for (int i = 0; i < n; ++i) x[i] = std::sin(0.37f * i) + 0.25f * std::cos(1.3f * i * i);
        std::vector<float> spec(2 * n), back(2 * n);
        ASSERT_EQ(tovraAudioFFT(spec.data(), x.data(), n), 0);
        // No scaling is applied between the calls, so the inverse itself must contain the factor
        // 1/n.
        ASSERT_EQ(tovraAudioIFFT(back.data(), spec.data(), n), 0);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(back[2 * i], x[i], 2e-6) << i;
            // The signal is real, so the imaginary parts must cancel to rounding.
            EXPECT_NEAR(back[2 * i + 1], 0.0f, 2e-6) << i;
        }
    }
}

TEST(AudioFft, InPlaceEqualsSeparateBuffers) {
    for (int n : {8, 12, 97}) {
        // The forward call reads only n of these floats but writes 2n, so a buffer used in place
        // needs the full size.
        std::vector<float> x(2 * n);
        for (int i = 0; i < 2 * n; ++i) x[i] = 0.1f * i - 1.0f;
        std::vector<float> separate(2 * n);
        ASSERT_EQ(tovraAudioFFT(separate.data(), x.data(), n), 0);
        std::vector<float> same = x;
        // For n = 8 the first four output bins cover all eight input samples, so writing results
        // before the input is consumed would corrupt it. The comparison is exact: sharing the
        // buffer may not change even the rounding.
        ASSERT_EQ(tovraAudioFFT(same.data(), same.data(), n), 0);
        EXPECT_EQ(same, separate);

        ASSERT_EQ(tovraAudioIFFT(separate.data(), x.data(), n), 0);
        // The forward call has overwritten same, so the input is restored before the inverse.
        same = x;
        ASSERT_EQ(tovraAudioIFFT(same.data(), same.data(), n), 0);
        EXPECT_EQ(same, separate);
    }
}

TEST(AudioFft, SmallLengthsHaveTheirClosedForms) {
    float x2[2] = {3.0f, 1.0f};
    float y2[4];
    // Two points give the sum 3 + 1 = 4 and the difference 3 - 1 = 2. The inverse halves them
    // back: (4 + 2) / 2 = 3 and (4 - 2) / 2 = 1.
    ASSERT_EQ(tovraAudioFFT(y2, x2, 2), 0);
    EXPECT_EQ(y2[0], 4.0f);
    EXPECT_EQ(y2[2], 2.0f);
    float z2[4] = {4.0f, 0.0f, 2.0f, 0.0f};
    ASSERT_EQ(tovraAudioIFFT(y2, z2, 2), 0);
    EXPECT_EQ(y2[0], 3.0f);
    EXPECT_EQ(y2[2], 1.0f);

    float x1 = 5.0f;
    float y1[2];
    ASSERT_EQ(tovraAudioFFT(y1, &x1, 1), 0);
    EXPECT_EQ(y1[0], 5.0f);
    EXPECT_EQ(y1[1], 0.0f);

    // A unit impulse at 1 has the spectrum e^(-2 pi j k / 4): 1, -j, -1, j.
    float x4[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    float y4[8];
    ASSERT_EQ(tovraAudioFFT(y4, x4, 4), 0);
    const float expected[8] = {1, 0, 0, -1, -1, 0, 0, 1};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(y4[i], expected[i], 1e-7) << i;
}

TEST(AudioFft, TableRequestBelowOneFails) {
    for (int n : {0, -4}) {
        try {
            tovra::audio::FftTable::instance().ref_table(n);
            // FAIL returns from the test and does not throw, so the handler below cannot swallow
            // it.
            FAIL() << "no exception for " << n;
        } catch (const tovra::Util::Exceptions::TovraInvalidArgment& e) {
            EXPECT_STREQ(e.what(), "Invalid value of fft points.");
        }
    }
}

TEST(AudioFft, PowerTwoTableHoldsTheGroupLayout) {
    const std::vector<float>& t = tovra::audio::FftTable::instance().ref_table(16);
    // Length 16 takes three floats per point, 48 in all.
    ASSERT_EQ(t.size(), 48u);
    // Group 1: twiddles of index 2, 1 and 3 for length 16.
    const double a = -2.0 * 3.141592653589793 / 16;
    const float* g = t.data() + 12;
    EXPECT_NEAR(g[0], std::cos(2 * a), 1e-7);
    EXPECT_NEAR(g[1], std::sin(2 * a), 1e-7);
    // This pair is the twiddle before it multiplied by j: (c + js)j = -s + jc. Elements 8 and 9
    // relate to 10 and 11 in the same way, but there the product comes first. Equality is exact
    // because the values are repeated or negated, not computed anew.
    EXPECT_EQ(g[2], -g[1]);
    EXPECT_EQ(g[3], g[0]);
    EXPECT_NEAR(g[4], std::cos(a), 1e-7);
    EXPECT_NEAR(g[5], std::sin(a), 1e-7);
    EXPECT_NEAR(g[10], std::cos(3 * a), 1e-7);
    EXPECT_NEAR(g[11], std::sin(3 * a), 1e-7);
    EXPECT_EQ(g[8], -g[11]);
    EXPECT_EQ(g[9], g[10]);
}

// Magnitudes are powf(re^2 + im^2, power / 2) for every power, 1 included:
// the sweep holds inputs on which sqrtf rounds the other way.
TEST(AudioFft, MagnitudesArePowfOfTheSquaredNorm) {
    std::vector<float> z;
    // These are the bit patterns of 1.0f and 2.0f. Stepping the integer by 251 visits evenly
    // spaced floats in [1, 2), about 33,000 of them.
    for (uint32_t bits = 0x3f800000u; bits < 0x40000000u; bits += 251) {
        float re;
        std::memcpy(&re, &bits, sizeof re);
        z.push_back(re);
        z.push_back(0.75f);
    }
    const size_t n = z.size() / 2;
    int sqrtf_differs = 0;
    for (float power : {1.0f, 2.0f, 0.5f, 3.0f}) {
        SCOPED_TRACE("power " + std::to_string(power));
        std::vector<float> want(n);
        for (size_t k = 0; k < n; ++k) {
            const float sq = z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1];
            want[k] = std::pow(sq, power * 0.5f);
            // For power 1 the exponent is 0.5, so both functions approximate the same root and can
            // differ only in rounding. The count shows whether the sweep can still tell them
            // apart.
            if (power == 1.0f && std::sqrt(sq) != want[k]) ++sqrtf_differs;
        }
        // The in-place form keeps the complex layout, with the magnitude in the real part and zero
        // in the imaginary part; the other two forms write one float per value.
        std::vector<float> out(n), vec(n), inplace = z;
        ASSERT_EQ(tovraAudioComplexNorm(out.data(), z.data(), int(n), power), 0);
        tovra::audio::complex_norm_1d(vec, z, power);
        tovra::audio::complex_norm_1d(inplace, power);
        for (size_t k = 0; k < n; ++k) {
            ASSERT_EQ(out[k], want[k]) << "export, value " << k;
            ASSERT_EQ(vec[k], want[k]) << "vector form, value " << k;
            ASSERT_EQ(inplace[2 * k], want[k]) << "in place, value " << k;
            ASSERT_EQ(inplace[2 * k + 1], 0.0f) << "in place, value " << k;
        }
    }
#ifndef _WIN32
    // glibc's powf and sqrtf differ on some of the values (mingw-w64's do not).
    EXPECT_GT(sqrtf_differs, 0) << "the sweep no longer tells powf from sqrtf";
#endif
}

}  // namespace
