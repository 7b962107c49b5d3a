/*
 * Checks the analysis windows, the frame count, the edge handling of frames and the spectrogram
 * built from them. Callers get the frame count from tovraAudioGetFrameLen, size the output with it
 * and then call tovraAudioGetSpectrogram. The output has one row per bin and two floats per cell:
 * real and imaginary part for power 0, otherwise the value followed by 0. References come from
 * torchaudio and scipy fixtures or are worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/fixture.h"
#include "stft.h"
#include "tovra_audio.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

TEST(AudioWindow, PeriodicWindowsMatchScipy) {
    const Fixture fx("window");
    for (double size : fx.at("sizes")) {
        const int n = static_cast<int>(size);
        std::vector<float> w(n);
        ASSERT_EQ(tovraAudioGetWindow(w.data(), n, TOVRA_AUDIO_WIN_TYPE_HANN), 0);
        EXPECT_TRUE(near_all(w.data(), fx.at("hann" + std::to_string(n)), 0.0, 1e-6)) << n;
        ASSERT_EQ(tovraAudioGetWindow(w.data(), n, TOVRA_AUDIO_WIN_TYPE_HAMMING), 0);
        EXPECT_TRUE(near_all(w.data(), fx.at("hamming" + std::to_string(n)), 0.0, 1e-6)) << n;
    }
    float w4[4];
    ASSERT_EQ(tovraAudioGetWindow(w4, 4, TOVRA_AUDIO_WIN_TYPE_HANN), 0);
    // Periodic windows divide by n, not n - 1: 0.5 - 0.5 * cos(2 pi i / 4) gives 0, 0.5, 1, 0.5. A
    // symmetric window would end in 0 again. Hamming follows the same pattern with 0.54 and 0.46.
    const float hann[4] = {0.0f, 0.5f, 1.0f, 0.5f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w4[i], hann[i], 1e-7);
    ASSERT_EQ(tovraAudioGetWindow(w4, 4, TOVRA_AUDIO_WIN_TYPE_HAMMING), 0);
    const float hamming[4] = {0.08f, 0.54f, 1.0f, 0.54f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w4[i], hamming[i], 1e-7);
}

TEST(AudioSpectrogram, MatchesTorchaudio) {
    const Fixture fx("stft");
    const int cases = fx.integer("count");
    for (int c = 0; c < cases; ++c) {
        const std::string key = "c" + std::to_string(c);
        const std::vector<double>& p = fx.at(key + ".params");
        const int n = int(p[0]), fft_n = int(p[1]), hop = int(p[2]), win_n = int(p[3]), win_type = int(p[4]);
        const int center = int(p[5]), norm = int(p[7]);
        const float power = float(p[6]);
        // Puts the case number on failures inside the loops below, which print none themselves.
        SCOPED_TRACE("case " + key);
        const std::vector<float> x = fx.floats(key + ".x");
        const int ref_frames = fx.integer(key + ".frames");
        int frames = 0;
        ASSERT_EQ(tovraAudioGetFrameLen(&frames, n, fft_n, hop, center), 0);
        // Zero-padded centring keeps one more frame when the hop does not divide the length.
        EXPECT_EQ(frames, ref_frames + ((center == 2 && n % hop != 0) ? 1 : 0));
        const int bins = fft_n / 2 + 1;
        // Two floats per cell are needed for every power, not just for the complex output.
        std::vector<float> y(2 * size_t(bins) * frames, 0.0f);
        ASSERT_EQ(tovraAudioGetSpectrogram(y.data(), x.data(), n, fft_n, hop, win_n, win_type, frames, center, power,
                                           norm),
                  0);
        const std::vector<double>& ref = fx.at(key + ".y");
        // Compare the frames both produce, cell by cell.
        std::vector<float> got;
        std::vector<double> want;
        for (int k = 0; k < bins; ++k) {
            for (int t = 0; t < ref_frames; ++t) {
                // The two row strides can differ by one frame, so each side needs its own index.
                // Using one for both would shift each row after the first.
                const size_t cell = size_t(k) * frames + t;
                if (power == 0.0f) {
                    got.push_back(y[2 * cell]);
                    got.push_back(y[2 * cell + 1]);
                    // The reference holds pairs for power 0 and a single value per cell for other
                    // powers.
                    want.push_back(ref[2 * (size_t(k) * ref_frames + t)]);
                    want.push_back(ref[2 * (size_t(k) * ref_frames + t) + 1]);
                } else {
                    got.push_back(y[2 * cell]);
                    EXPECT_EQ(y[2 * cell + 1], 0.0f);
                    want.push_back(ref[size_t(k) * ref_frames + t]);
                }
            }
        }
        EXPECT_TRUE(near_all(got.data(), want, 1e-4, 1e-6));
    }
}

TEST(AudioSpectrogram, ScaleNormMatchesScipySpectrumScaling) {
    const Fixture fx("stft");
    const std::vector<double>& p = fx.at("scipy.params");
    const int n = int(p[0]), fft_n = int(p[1]), hop = int(p[2]);
    const int frames = fx.integer("scipy.frames");
    int count = 0;
    ASSERT_EQ(tovraAudioGetFrameLen(&count, n, fft_n, hop, TOVRA_AUDIO_STFT_CENTER_NONE), 0);
    // With no centring both sides have the same number of frames, so the buffers can be compared
    // whole, without matching rows.
    ASSERT_EQ(count, frames);
    const std::vector<float> x = fx.floats("scipy.x");
    const int bins = fft_n / 2 + 1;
    std::vector<float> y(2 * size_t(bins) * frames);
    ASSERT_EQ(tovraAudioGetSpectrogram(y.data(), x.data(), n, fft_n, hop, fft_n, TOVRA_AUDIO_WIN_TYPE_HANN, frames,
                                       TOVRA_AUDIO_STFT_CENTER_NONE, 0.0f, TOVRA_AUDIO_FFT_NORMALIZE_SCALE),
              0);
    EXPECT_TRUE(near_all(y.data(), fx.at("scipy.y"), 1e-4, 1e-6));
}

TEST(AudioSpectrogram, FrameCountsAreExact) {
    struct Case {
        int sample_n, fft_n, hop_n, center, frames;
    };
    // Without centring the count is 1 + (16000 - 512) / 160 = 97, rounded down. Mode 1 gives 1 +
    // 16000 / 160 = 101. Mode 2 rounds the quotient up, so 16001 samples give 102. A signal
    // shorter than fft_n gives 0 in each mode. In the last row 16777219 / 4 is 4194304.75, but
    // 16777219 as a float becomes 16777220 and the quotient 4194305.
    const Case cases[] = {
        {16000, 512, 160, 0, 97},     {16000, 512, 160, 1, 101},   {16000, 512, 160, 2, 101},
        {16000, 512, 16000, 2, 2},    {16000, 16000, 160, 0, 1},   {511, 512, 160, 1, 0},
        {511, 512, 160, 2, 0},        {511, 512, 1, 0, 0},         {16001, 512, 160, 2, 102},
        // Above 2^24 samples a float quotient counts one frame too many.
        {16777731, 512, 4, 0, 4194305},
    };
    for (const Case& c : cases) {
        int frames = -1;
        ASSERT_EQ(tovraAudioGetFrameLen(&frames, c.sample_n, c.fft_n, c.hop_n, c.center), 0);
        EXPECT_EQ(frames, c.frames) << c.sample_n << " " << c.fft_n << " " << c.hop_n << " " << c.center;
    }
}

TEST(AudioSpectrogram, ShortSignalWritesNothingAndSurplusColumnsKeepTheirValues) {
    std::vector<float> x(600, 0.5f);
    for (int center = 0; center <= 2; ++center) {
        std::vector<float> y(2 * 257 * 4, 9.0f);
        // 511 samples are one short of fft_n. The call still returns 0, so callers can't tell from
        // the status that nothing was written; they have to look at the frame count.
        ASSERT_EQ(tovraAudioGetSpectrogram(y.data(), x.data(), 511, 512, 128, 512, 1, 4, center, 2.0f, 0), 0);
        for (float v : y) ASSERT_EQ(v, 9.0f);
    }
    // One frame (center 0, sample_n = fft_n) with capacity 3: columns 1 and 2 untouched.
    std::vector<float> y(2 * 257 * 3, 9.0f);
    ASSERT_EQ(tovraAudioGetSpectrogram(y.data(), x.data(), 512, 512, 128, 512, 1, 3, 0, 2.0f, 0), 0);
    for (int k = 0; k < 257; ++k) {
        // The row stride here is the capacity of 3 passed in, not the one frame computed. This
        // differs from the mel spectrogram, which packs its rows by the computed count.
        EXPECT_NE(y[2 * (k * 3)], 9.0f);
        for (int t = 1; t < 3; ++t) {
            EXPECT_EQ(y[2 * (k * 3 + t)], 9.0f);
            EXPECT_EQ(y[2 * (k * 3 + t) + 1], 9.0f);
        }
    }
    // DC of a constant 0.5 under the periodic Hann window of 512: 0.5 * 256, squared.
    EXPECT_NEAR(y[0], 128.0f * 128.0f, 0.05f);
}

TEST(AudioSpectrogram, SegmentExtractionEdgeRules) {
    using namespace tovra::audio;
    const float src[4] = {1, 2, 3, 4};
    struct Case {
        // The last three arguments are the signal length, the centre of the frame and the samples
        // to its left. Centre 0 reads positions -2 to 1, centre 4 reads positions 2 to 5.
        void (*extract)(std::vector<float>&, const float*, int, int, int);
        float left[4];
        float right[4];
    };
    // Reflect mirrors about the end sample without repeating it: -2 reads src[2] = 3 and 4 reads
    // src[2] = 3. Zeros fills with 0 and constant repeats the end sample. Odd mirrors through the
    // end value: position -2 is 2 * 1 - 3 = -1, position 5 is 2 * 4 - 2 = 6.
    const Case cases[] = {
        {extract_segment_sample_center_reflect, {3, 2, 1, 2}, {3, 4, 3, 2}},
        {extract_segment_sample_center_zeros_padded, {0, 0, 1, 2}, {3, 4, 0, 0}},
        {extract_segment_sample_center_constant, {1, 1, 1, 2}, {3, 4, 4, 4}},
        {extract_segment_sample_center_odd, {-1, 0, 1, 2}, {3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        // One vector serves both calls, so the second has to overwrite every position.
        std::vector<float> frame(4);
        c.extract(frame, src, 4, 0, 2);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(frame[i], c.left[i]) << i;
        c.extract(frame, src, 4, 4, 2);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(frame[i], c.right[i]) << i;
    }
}

TEST(AudioSpectrogram, OneSampleSignalWithReflectStaysInside) {
    // fft_n 1 centred frames reach one sample past a one-sample signal.
    const float x = 2.0f;
    // One bin and two frames make two cells. The second frame is centred on position 1, where
    // reflection has no other sample to mirror; y[0] and y[2] are the real parts.
    std::vector<float> y(2 * 2, -1.0f);
    ASSERT_EQ(tovraAudioGetSpectrogram(y.data(), &x, 1, 1, 1, 1, 1, 2, 1, 0.0f, 0), 0);
    EXPECT_EQ(y[0], 0.0f);  // the periodic Hann window of length 1 is 0
    EXPECT_EQ(y[2], 0.0f);
}

TEST(AudioSpectrogram, NormalisationsScaleByTheirFactor) {
    std::vector<float> x(2048);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05f * i);
    // The signal would allow 1 + (2048 - 512) / 256 = 7 frames. Passing 5 limits the output to
    // what the buffers hold.
    const int bins = 257, frames = 5;
    std::vector<float> plain(2 * bins * frames), scaled(2 * bins * frames), window(2 * bins * frames);
    ASSERT_EQ(tovraAudioGetSpectrogram(plain.data(), x.data(), 2048, 512, 256, 512, 1, frames, 0, 0.0f, 0), 0);
    ASSERT_EQ(tovraAudioGetSpectrogram(scaled.data(), x.data(), 2048, 512, 256, 512, 1, frames, 0, 0.0f, 2), 0);
    ASSERT_EQ(tovraAudioGetSpectrogram(window.data(), x.data(), 2048, 512, 256, 512, 1, frames, 0, 0.0f, 1), 0);
    for (size_t i = 0; i < plain.size(); ++i) {
        // 256 is the sum of the periodic Hann window of 512, whose mean is 1/2. The sum of its
        // squares is 512 * 3 / 8 = 192, and the other mode divides by the root of that.
        EXPECT_NEAR(scaled[i], plain[i] / 256.0f, 1e-6f * std::max(1.0f, std::fabs(plain[i])));
        // The tolerance follows the size of the unscaled value but never drops below 1e-6, so
        // cells near zero don't fail on rounding.
        EXPECT_NEAR(window[i], plain[i] / std::sqrt(192.0f), 1e-6f * std::max(1.0f, std::fabs(plain[i])));
    }
}

}  // namespace
