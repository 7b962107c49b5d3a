/*
 * Calls the audio utilities through their C entry points, which write into buffers the caller owns
 * and return 0 on success. Each call's status is asserted before its output is read, so a failed
 * call ends the test instead of comparing stale values. Expected values are either written out in
 * the test or loaded from the "util" fixture. Complex input is interleaved as real, imaginary
 * pairs of floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/fixture.h"
#include "tovra_audio.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

TEST(AudioUtilities, PowerToDecibels) {
    const float src[4] = {1.0f, 0.1f, 0.01f, 0.0f};
    float db[4];
    // Decibels are 10 * log10(power), and 80 is the range kept below the peak: 0.1 gives -10,
    // while the zero is raised to 0 - 80 = -80.
    ASSERT_EQ(tovraAudioConvertPowerToDB(db, src, 4, 80.0f), 0);
    const float floored[4] = {0.0f, -10.0f, -20.0f, -80.0f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(db[i], floored[i], 1e-4) << i;
    // A negative range turns that floor off. The zero then shows the smallest power used before
    // the logarithm: -100 dB is 1e-10.
    ASSERT_EQ(tovraAudioConvertPowerToDB(db, src, 4, -1.0f), 0);
    EXPECT_NEAR(db[3], -100.0f, 1e-4);
    const float zeros[3] = {0, 0, 0};
    // With no signal at all, the values sit at their own peak, so the result is exactly 0 and not
    // -100.
    ASSERT_EQ(tovraAudioConvertPowerToDB(db, zeros, 3, 80.0f), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(db[i], 0.0f);
}

TEST(AudioUtilities, StandardizeUsesThePopulationDeviation) {
    const float ramp[4] = {1, 2, 3, 4};
    float out[4];
    ASSERT_EQ(tovraAudioStandardize(out, ramp, 4), 0);
    // The mean is 2.5 and the variance 5 / 4 = 1.25, so the first value is -1.5 / 1.1180 =
    // -1.3416. Dividing by n - 1 would give -1.1619.
    const float expected[4] = {-1.3416408f, -0.4472136f, 0.4472136f, 1.3416408f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
    // Constant inputs give exact zeros; the one-pass float variance of 0.1s is negative.
    const float constant[3] = {0.1f, 0.1f, 0.1f};
    const float zeros[5] = {0, 0, 0, 0, 0};
    ASSERT_EQ(tovraAudioStandardize(out, constant, 3), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    ASSERT_EQ(tovraAudioStandardize(out, zeros, 4), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    // In place.
    float inplace[4] = {1, 2, 3, 4};
    ASSERT_EQ(tovraAudioStandardize(inplace, inplace, 4), 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(inplace[i], expected[i], 1e-6) << i;
}

TEST(AudioUtilities, MagPhase) {
    const float unit_j[2] = {0.0f, 1.0f};
    float mag = 0, phase[2] = {0, 0};
    // The last argument selects the phase's form: 0 writes one angle in radians per value, 1
    // writes a (cos, sin) pair and so needs twice the room.
    ASSERT_EQ(tovraAudioMagPhase(&mag, phase, unit_j, 1, 1, 1.0f, 0), 0);
    EXPECT_FLOAT_EQ(mag, 1.0f);
    EXPECT_FLOAT_EQ(phase[0], 1.5707964f);
    ASSERT_EQ(tovraAudioMagPhase(&mag, phase, unit_j, 1, 1, 1.0f, 1), 0);
    // The cosine of the float nearest pi/2 is about -4.4e-8, so this check needs an absolute
    // tolerance.
    EXPECT_NEAR(phase[0], 0.0f, 1e-7);
    EXPECT_FLOAT_EQ(phase[1], 1.0f);
    // Two rows of two values; power 0 gives ones and a zero value the unit (1, 0).
    const float src[8] = {3, 4, 0, 0, -1, 0, 0, -2};
    float mags[4], phases[8];
    ASSERT_EQ(tovraAudioMagPhase(mags, phases, src, 2, 2, 0.0f, 1), 0);
    for (float m : mags) EXPECT_EQ(m, 1.0f);
    EXPECT_EQ(phases[2], 1.0f);
    EXPECT_EQ(phases[3], 0.0f);
    // As angles, phases[2] belongs to the third value, -1, whereas in the pair form above it was
    // the real part of the second.
    ASSERT_EQ(tovraAudioMagPhase(mags, phases, src, 2, 2, 2.0f, 0), 0);
    EXPECT_FLOAT_EQ(mags[0], 25.0f);
    EXPECT_FLOAT_EQ(mags[3], 4.0f);
    EXPECT_FLOAT_EQ(phases[2], 3.1415927f);
    EXPECT_FLOAT_EQ(phases[3], -1.5707964f);
}

TEST(AudioUtilities, FixFrameLenCutsAndPads) {
    const float src[2 * 5] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    float wide[2 * 7];
    // The arguments after the source are rows, new length, old length and fill. Padding goes at
    // the end of each row, so the second row starts at index 7.
    ASSERT_EQ(tovraAudioFixFrameLen(wide, src, 2, 7, 5, -80.0f), 0);
    const float want_wide[14] = {1, 2, 3, 4, 5, -80, -80, 6, 7, 8, 9, 10, -80, -80};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(wide[i], want_wide[i]) << i;
    float narrow[2 * 3];
    ASSERT_EQ(tovraAudioFixFrameLen(narrow, src, 2, 3, 5, -80.0f), 0);
    const float want_narrow[6] = {1, 2, 3, 6, 7, 8};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(narrow[i], want_narrow[i]) << i;
}

TEST(AudioUtilities, Log1pAndComplexNormMatchNumpy) {
    const Fixture fx("util");
    const std::vector<float> x = fx.floats("log1p.x");
    std::vector<float> y(x.size());
    ASSERT_EQ(tovraAudioLog1p(y.data(), x.data(), int(x.size())), 0);
    EXPECT_TRUE(near_all(y.data(), fx.at("log1p.y"), 1e-6, 0.0));

    const std::vector<float> z = fx.floats("cnorm.x");
    const int n = int(z.size() / 2);
    // Each string is both the exponent and the end of the fixture key, so its spelling must match
    // the fixture.
    for (const char* p : {"0.5", "1.0", "2.0", "3.0"}) {
        std::vector<float> out(n);
        ASSERT_EQ(tovraAudioComplexNorm(out.data(), z.data(), n, std::stof(p)), 0);
        EXPECT_TRUE(near_all(out.data(), fx.at(std::string("cnorm.") + p), 1e-6, 0.0)) << p;
    }
    // In place: the first n floats receive the norms.
    std::vector<float> inplace = z;
    // Norm i lands at float i, never beyond its own pair at 2i and 2i + 1, so a forward pass
    // overwrites nothing still unread.
    ASSERT_EQ(tovraAudioComplexNorm(inplace.data(), inplace.data(), n, 1.0f), 0);
    EXPECT_TRUE(near_all(inplace.data(), fx.at("cnorm.1.0"), 1e-6, 0.0));
}

TEST(AudioUtilities, NonSilentSpanMatchesTranscription) {
    const Fixture fx("util");
    const std::vector<float> x = fx.floats("silence.x");
    for (int i = 0; i < fx.integer("silence.count"); ++i) {
        // A record holds the call's three settings, then the expected start and length.
        const std::vector<double>& c = fx.at("silence" + std::to_string(i));
        int start = 0, length = 0;
        ASSERT_EQ(tovraAudioGetNonSilentPos(&start, &length, x.data(), int(x.size()), int(c[0]), int(c[1]), float(c[2])),
                  0);
        EXPECT_EQ(start, int(c[3])) << i;
        EXPECT_EQ(length, int(c[4])) << i;
    }
    int start = 0, length = 0;
    // Finding no span is not an error: the status stays 0, and callers must look for start -1 with
    // length 0.
    ASSERT_EQ(tovraAudioGetNonSilentPos(&start, &length, x.data(), int(x.size()), 1024, 256, 0.0f), 0);
    EXPECT_EQ(start, -1);
    EXPECT_EQ(length, 0);
    // Here the 100 samples are fewer than the 1024 asked for, which gives the same empty answer.
    ASSERT_EQ(tovraAudioGetNonSilentPos(&start, &length, x.data(), 100, 1024, 256, 60.0f), 0);
    EXPECT_EQ(start, -1);
    EXPECT_EQ(length, 0);
    // A loud last frame: the span ends at the signal's end, not at hop * (last + 1).
    std::vector<float> tail(1000, 0.0f);
    for (int k = 900; k < 1000; ++k) tail[k] = 1.0f;
    // 1000 is no multiple of 64, so an end counted in whole hops would fall at 960 or 1024, the
    // latter past the buffer.
    ASSERT_EQ(tovraAudioGetNonSilentPos(&start, &length, tail.data(), 1000, 64, 64, 40.0f), 0);
    EXPECT_EQ(start + length, 1000);
}

}  // namespace
