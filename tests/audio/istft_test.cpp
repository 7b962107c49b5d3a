#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "audio/fixture.h"
#include "tovra_audio.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

std::vector<float> test_signal(int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.6f * std::sin(0.031f * i) + 0.3f * std::cos(0.47f * i + 0.2f * std::sin(0.01f * i));
    return x;
}

TEST(AudioInverseSpectrogram, RoundTripRestoresTheSignal) {
    const int n = 6000, fft_n = 512, hop = fft_n / 4, bins = fft_n / 2 + 1;
    const std::vector<float> x = test_signal(n);
    struct Case {
        int center, norm;
    };
    for (const Case c : {Case{1, 0}, Case{1, 2}, Case{2, 0}, Case{0, 0}, Case{0, 2}}) {
        SCOPED_TRACE("center " + std::to_string(c.center) + " norm " + std::to_string(c.norm));
        int frames = 0;
        ASSERT_EQ(tovraAudioGetFrameLen(&frames, n, fft_n, hop, c.center), 0);
        std::vector<float> spec(2 * size_t(bins) * frames);
        ASSERT_EQ(tovraAudioGetSpectrogram(spec.data(), x.data(), n, fft_n, hop, fft_n, 1, frames, c.center, 0.0f,
                                           c.norm),
                  0);
        int len = 0;
        ASSERT_EQ(tovraAudioGetSampleLen(&len, frames, bins, hop, c.center), 0);
        // A roomy buffer: centred output runs on half a frame past the reported length.
        const int written = len + (c.center ? fft_n / 2 : 0);
        std::vector<float> y(written + 16, 3.0f);
        ASSERT_EQ(tovraAudioGetInverseSpectrogram(y.data(), spec.data(), frames, bins, hop, fft_n, 1, written + 16,
                                                  c.center, c.norm),
                  0);
        for (int i = written; i < written + 16; ++i) EXPECT_EQ(y[i], 3.0f) << i;
        // Without centring the first and last frames are covered by one window only.
        const int margin = c.center ? 0 : fft_n;
        for (int i = margin; i < std::min(len, n) - margin; ++i) {
            ASSERT_NEAR(y[i], x[i], 1e-5) << i;
        }
    }
}

TEST(AudioInverseSpectrogram, MatchesTorchIstft) {
    const Fixture fx("istft");
    const std::vector<double>& p = fx.at("torch.params");
    const int fft_n = int(p[0]), hop = int(p[1]), frames = int(p[2]), bins = fft_n / 2 + 1;
    const std::vector<float> spec = fx.floats("torch.spec");
    const std::vector<double>& ref = fx.at("torch.y");
    int len = 0;
    ASSERT_EQ(tovraAudioGetSampleLen(&len, frames, bins, hop, 1), 0);
    ASSERT_EQ(size_t(len), ref.size());
    std::vector<float> y(len);
    ASSERT_EQ(tovraAudioGetInverseSpectrogram(y.data(), spec.data(), frames, bins, hop, fft_n, 1, len, 1, 0), 0);
    EXPECT_TRUE(near_all(y.data(), ref, 1e-4, 1e-6));
}

TEST(AudioInverseSpectrogram, WindowNormIsNotUndone) {
    // The inverse with norm_type 1 leaves the forward division by sqrt(sum w^2) in place.
    const int n = 4096, fft_n = 256, hop = 64, bins = fft_n / 2 + 1;
    const std::vector<float> x = test_signal(n);
    int frames = 0;
    ASSERT_EQ(tovraAudioGetFrameLen(&frames, n, fft_n, hop, 1), 0);
    std::vector<float> spec(2 * size_t(bins) * frames);
    ASSERT_EQ(tovraAudioGetSpectrogram(spec.data(), x.data(), n, fft_n, hop, fft_n, 1, frames, 1, 0.0f, 1), 0);
    std::vector<float> y(n);
    ASSERT_EQ(tovraAudioGetInverseSpectrogram(y.data(), spec.data(), frames, bins, hop, fft_n, 1, n, 1, 1), 0);
    std::vector<float> w(fft_n);
    ASSERT_EQ(tovraAudioGetWindow(w.data(), fft_n, 1), 0);
    double sq = 0;
    for (float v : w) sq += double(v) * v;
    const double norm = std::sqrt(sq);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i] / norm, 1e-6) << i;
}

TEST(AudioInverseSpectrogram, SingleFrameDividesByTheWindow) {
    // freq_n 3: fft_n 4, value 3 is the conjugate of bin 1. Periodic Hann 4: 0, 0.5, 1, 0.5.
    const float src[6] = {4.0f, 0.0f, 0.0f, -2.0f, 0.0f, 0.0f};  // bins 0, 1, 2 of one frame
    float y[4] = {9, 9, 9, 9};
    ASSERT_EQ(tovraAudioGetInverseSpectrogram(y, src, 1, 3, 1, 4, 1, 4, 0, 0), 0);
    // Inverse of (4, -2j, 0, 2j) is 1 + sin(pi t / 2): 1, 2, 1, 0.
    EXPECT_EQ(y[0], 0.0f);  // window weight 0: the sum of squares stays 0, no division
    EXPECT_NEAR(y[1], 4.0f, 1e-6);  // 2 / 0.5
    EXPECT_NEAR(y[2], 1.0f, 1e-6);
    EXPECT_NEAR(y[3], 0.0f, 1e-6);
}

TEST(AudioInverseSpectrogram, HopZeroAddsEveryFrameAtTheStart) {
    const float src[2 * 3 * 2] = {2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // bins 0..2 of two frames: DC 2 each
    float y[8];
    std::fill(y, y + 8, 9.0f);
    int len = 0;
    ASSERT_EQ(tovraAudioGetSampleLen(&len, 2, 3, 0, 0), 0);
    EXPECT_EQ(len, 4);
    ASSERT_EQ(tovraAudioGetInverseSpectrogram(y, src, 2, 3, 0, 4, 1, 8, 0, 0), 0);
    // Each frame is 0.5 everywhere; windowed twice and divided by 2 w^2: 0.5 / w.
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_NEAR(y[1], 1.0f, 1e-6);
    EXPECT_NEAR(y[2], 0.5f, 1e-6);
    EXPECT_NEAR(y[3], 1.0f, 1e-6);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(y[i], 9.0f);
}

TEST(AudioInverseSpectrogram, SizesBeyondMemoryAreRefusedAsAllocationFailures) {
    // Neither call reads src or writes dst: both fail before the frames are built.
    const float src[8] = {};
    struct Case {
        const char* what;
        int frame_n, freq_n, hop_n;
    };
    const Case cases[] = {
        {"transform length past int (2 freq_n - 2 = 2^31)", 1, (1 << 30) + 1, 0},
        {"largest transform length", 1, INT_MAX, 0},
        {"overlap-add buffer beyond any vector", INT_MAX, 2, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float y[4] = {7, 7, 7, 7};
        EXPECT_EQ(tovraAudioGetInverseSpectrogram(y, src, c.frame_n, c.freq_n, c.hop_n, 1, 1, 4, 0, 0), -5);
        for (float v : y) EXPECT_EQ(v, 7.0f);
    }
}

}  // namespace
