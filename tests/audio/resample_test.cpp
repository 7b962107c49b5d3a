/*
 * Checks the output length and the samples of the rate converter. Callers first ask
 * tovraAudioGetResampleLen for the length, size the buffer with it and then call
 * tovraAudioResample, which accepts a larger buffer and clears the surplus. The samples are
 * compared with stored references, with the input itself at equal rates, and with an analytic
 * tone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/fixture.h"
#include "tovra_audio.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

TEST(AudioResample, LengthsAreExact) {
    struct Case {
        int dst_rate, src_n, src_rate, len;
    };
    // The length is src_n * dst_rate / src_rate rounded up: 1001 * 16000 / 32000 = 500.5 gives
    // 501, and 44100 / 16000 = 2.76 gives 3. Because of the rounding up, an error of 1e-11 above a
    // whole number would add a sample.
    const Case cases[] = {
        {32000, 1001, 16000, 2002}, {16000, 1001, 32000, 501}, {16000, 16000, 16000, 16000},
        // The double product 48000 / 44100 * 44100 is 48000.00000000001.
        {48000, 44100, 44100, 48000}, {16000, 44100, 44100, 16000}, {44100, 1, 16000, 3},
    };
    for (const Case& c : cases) {
        int len = -1;
        ASSERT_EQ(tovraAudioGetResampleLen(&len, c.dst_rate, c.src_n, c.src_rate), 0);
        EXPECT_EQ(len, c.len) << c.dst_rate << " " << c.src_n << " " << c.src_rate;
    }
}

TEST(AudioResample, MatchesTheTranscription) {
    const Fixture fx("resample");
    for (int i = 0; i < fx.integer("count"); ++i) {
        const std::string key = "r" + std::to_string(i);
        const std::vector<double>& p = fx.at(key + ".params");
        const int dst_rate = int(p[0]), src_rate = int(p[1]), n = int(p[2]);
        const std::vector<float> x = fx.floats(key + ".x");
        const std::vector<double>& ref = fx.at(key + ".y");
        int len = 0;
        ASSERT_EQ(tovraAudioGetResampleLen(&len, dst_rate, n, src_rate), 0);
        ASSERT_EQ(size_t(len), ref.size()) << key;
        // Two surplus samples come out as zeros.
        std::vector<float> y(len + 2, 5.0f);
        // The destination length passed is two more than needed. The fill of 5 shows that the
        // zeros at the end are really written.
        ASSERT_EQ(tovraAudioResample(y.data(), x.data(), dst_rate, len + 2, src_rate, n), 0);
        EXPECT_TRUE(near_all(y.data(), ref, 0.0, 1e-6)) << key;
        EXPECT_EQ(y[len], 0.0f);
        EXPECT_EQ(y[len + 1], 0.0f);
    }
}

TEST(AudioResample, EqualRatesReproduceTheInput) {
    std::vector<float> x(333);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3f * i) * 0.8f;
    std::vector<float> y(x.size());
    ASSERT_EQ(tovraAudioResample(y.data(), x.data(), 22050, int(y.size()), 22050, int(x.size())), 0);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-6) << i;
    float one = 0.75f, out = 0.0f;
    // A single sample has no neighbours to contribute, so 0.75 comes back only if its own weight
    // is 1.
    ASSERT_EQ(tovraAudioResample(&out, &one, 8000, 1, 8000, 1), 0);
    EXPECT_NEAR(out, 0.75f, 1e-6);
}

TEST(AudioResample, LargeCoprimeRatesStayInRange) {
    // 2^31 - 1 is prime: the phase list then adds numbers near the int limit.
    const float x[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int len = 0;
    ASSERT_EQ(tovraAudioGetResampleLen(&len, 3, 10, 2147483647), 0);
    // 10 * 3 / 2147483647 is about 1.4e-8, which still rounds up to one sample.
    EXPECT_EQ(len, 1);
    float y[2] = {-1.0f, -1.0f};
    // Two samples are requested though the length is one, so y[1] has to be cleared. y[0] must be
    // finite and close to zero, not near the size of the inputs.
    ASSERT_EQ(tovraAudioResample(y, x, 3, 2, 2147483647, 10), 0);
    EXPECT_TRUE(std::isfinite(y[0]));
    EXPECT_LT(std::fabs(y[0]), 1e-6f);
    EXPECT_EQ(y[1], 0.0f);
}

TEST(AudioResample, ToneKeepsSixtyDecibels) {
    const Fixture fx("resample");
    for (int j = 0; j < 2; ++j) {
        const std::string key = "tone" + std::to_string(j);
        const std::vector<double>& p = fx.at(key + ".params");
        const int dst_rate = int(p[0]), src_rate = int(p[1]), n = int(p[2]);
        const std::vector<float> x = fx.floats(key + ".x");
        const std::vector<double>& analytic = fx.at(key + ".analytic");
        int len = 0;
        ASSERT_EQ(tovraAudioGetResampleLen(&len, dst_rate, n, src_rate), 0);
        ASSERT_EQ(size_t(len), analytic.size());
        std::vector<float> y(len);
        ASSERT_EQ(tovraAudioResample(y.data(), x.data(), dst_rate, len, src_rate, n), 0);
        double sig = 0, err = 0;
        // The first and last 64 samples are left out because the filter reaches past the ends of
        // the signal there. The tone must be longer than 128 output samples: otherwise both sums
        // stay zero, the ratio is NaN and the check fails.
        for (int i = 64; i < len - 64; ++i) {
            sig += analytic[i] * analytic[i];
            err += (y[i] - analytic[i]) * (y[i] - analytic[i]);
        }
        // Both sums are powers, hence the factor 10; 60 dB allows an error of one millionth of the
        // signal's power.
        const double snr = 10 * std::log10(sig / err);
        // The resampy figure is printed for comparison and does not decide the result.
        std::printf("%d -> %d Hz tone: SNR %.1f dB (resampy %.1f dB)\n", src_rate, dst_rate, snr,
                    fx.scalar(key + ".resampy_snr"));
        EXPECT_GE(snr, 60.0) << key;
    }
}

}  // namespace
