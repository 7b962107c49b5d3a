/*
 * Checks the mel scale conversions, the filter bank, the mel spectrogram and the product of a bank
 * with a spectrogram, against stored reference data and hand-made values. A bank is stored as
 * mel_n rows of freq_n weights, a spectrogram as one row of frames per bin. The exports return 0
 * on success and -1 when they refuse the arguments, so the calls are asserted before their output
 * is read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/fixture.h"
#include "mel.h"
#include "tovra_audio.h"

namespace {

using tovra_audio_test::Fixture;
using tovra_audio_test::near_all;

TEST(AudioMel, ScaleValues) {
    using namespace tovra::audio;
    // The Slaney scale is linear up to 1000 Hz with 200/3 Hz per mel: 1000 * 3 / 200 = 15 and 999
    // * 3 / 200 = 14.985. Above that it is logarithmic, which the round trip of 4000 Hz covers.
    EXPECT_EQ(hz_to_mel_slaney(1000.0f), 15.0f);
    EXPECT_EQ(hz_to_mel_slaney(999.0f), 14.9849997f);
    // 15 sits below the linear branch's limit of 15.000001.
    EXPECT_EQ(mel_to_hz_slaney(15.0f), 999.99994f);
    // 2595 * log10(1 + 700 / 700) is 2595 * log10(2), about 781.17.
    EXPECT_EQ(hz_to_mel_htk(700.0f), 781.17285f);
    EXPECT_NEAR(mel_to_hz_htk(hz_to_mel_htk(4000.0f)), 4000.0f, 0.01f);
    EXPECT_NEAR(mel_to_hz_slaney(hz_to_mel_slaney(4000.0f)), 4000.0f, 0.01f);
}

TEST(AudioMel, FilterBankMatchesTorchaudio) {
    const Fixture fx("mel");
    const int cases = fx.integer("fb_count");
    for (int c = 0; c < cases; ++c) {
        const std::string key = "fb" + std::to_string(c);
        // The order of the parameters is freq_n, lowest and highest frequency, mel_n, sample rate,
        // norm, HTK flag.
        const std::vector<double>& p = fx.at(key + ".params");
        const int freq_n = int(p[0]), mel_n = int(p[3]);
        // Filter weights are not negative, so the fill of -1 exposes any entry the export leaves
        // unwritten.
        std::vector<float> fb(size_t(freq_n) * mel_n, -1.0f);
        ASSERT_EQ(tovraAudioGetFBMatrix(fb.data(), freq_n, float(p[1]), float(p[2]), mel_n, int(p[4]), int(p[5]),
                                        int(p[6])),
                  0);
        // Against the double-precision bank. Mel points and edges are single
        // precision, so unnormalised weights land up to ~5e-6 away; torchaudio's
        // own float32 bank is 6.8e-6 away. Area-normalised weights are ~50x smaller.
        const double bound = int(p[5]) != 0 ? 1e-6 : 1e-5;
        EXPECT_TRUE(near_all(fb.data(), fx.at(key + ".y"), 0.0, bound)) << key;
    }
}

TEST(AudioMel, BanksDifferingOnlyInFormulaOrNormAreDistinct) {
    const int freq_n = 257, mel_n = 40;
    std::vector<float> slaney(freq_n * mel_n), htk(freq_n * mel_n), normed(freq_n * mel_n);
    // The calls differ only in their last two arguments, norm and then the HTK flag. If results
    // were kept between calls under a key lacking one of these, a later bank would come back equal
    // to the first.
    ASSERT_EQ(tovraAudioGetFBMatrix(slaney.data(), freq_n, 0.0f, 8000.0f, mel_n, 16000, 0, 0), 0);
    ASSERT_EQ(tovraAudioGetFBMatrix(htk.data(), freq_n, 0.0f, 8000.0f, mel_n, 16000, 0, 1), 0);
    ASSERT_EQ(tovraAudioGetFBMatrix(normed.data(), freq_n, 0.0f, 8000.0f, mel_n, 16000, 1, 0), 0);
    EXPECT_NE(slaney, htk);
    EXPECT_NE(slaney, normed);
    std::vector<float> again(freq_n * mel_n);
    // Asking for the first bank again, after the others, shows that they did not disturb its
    // result.
    ASSERT_EQ(tovraAudioGetFBMatrix(again.data(), freq_n, 0.0f, 8000.0f, mel_n, 16000, 0, 0), 0);
    EXPECT_EQ(again, slaney);
}

TEST(AudioMel, MelSpectrogramMatchesTorchaudio) {
    const Fixture fx("mel");
    const int cases = fx.integer("mel_count");
    for (int c = 0; c < cases; ++c) {
        const std::string key = "mel" + std::to_string(c);
        const std::vector<double>& p = fx.at(key + ".params");
        const int n = int(p[0]), sr = int(p[1]), fft_n = int(p[2]), hop = int(p[3]), win_n = int(p[4]);
        const int win_type = int(p[5]), mel_n = int(p[8]), norm = int(p[9]), htk = int(p[10]), fft_norm = int(p[11]);
        const int frames = fx.integer(key + ".frames");
        const std::vector<float> x = fx.floats(key + ".x");
        std::vector<float> y(size_t(mel_n) * frames);
        // Centring with mode 1 and power 2 are fixed here; the parameters at 6 and 7 are the
        // frequency limits.
        ASSERT_EQ(tovraAudioGetMelSpectrogram(y.data(), x.data(), n, sr, fft_n, hop, win_n, win_type, frames, 1, 2.0f,
                                              fft_norm, float(p[6]), float(p[7]), mel_n, norm, htk),
                  0);
        EXPECT_TRUE(near_all(y.data(), fx.at(key + ".y"), 1e-4, 1e-6)) << key;
    }
}

TEST(AudioMel, RowStrideIsTheFramesComputed) {
    std::vector<float> x(2000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1f * i);
    int frames = 0;
    ASSERT_EQ(tovraAudioGetFrameLen(&frames, 2000, 256, 100, 1), 0);
    // Centred framing gives 1 + 2000 / 100 = 21 frames.
    ASSERT_EQ(frames, 21);
    // The second buffer has room for 40 frames per mel row, though the signal yields 21.
    std::vector<float> exact(20 * frames), roomy(20 * 40, 7.0f);
    ASSERT_EQ(tovraAudioGetMelSpectrogram(exact.data(), x.data(), 2000, 16000, 256, 100, 256, 1, frames, 1, 2.0f, 0,
                                          0.0f, 8000.0f, 20, 0, 0),
              0);
    ASSERT_EQ(tovraAudioGetMelSpectrogram(roomy.data(), x.data(), 2000, 16000, 256, 100, 256, 1, 40, 1, 2.0f, 0, 0.0f,
                                          8000.0f, 20, 0, 0),
              0);
    // Rows are packed by the 21 frames computed, not by the capacity of 40. The first 20 * 21 =
    // 420 values therefore match the exact buffer, and the remaining 380 keep their fill of 7. A
    // caller that steps by its capacity would read the wrong rows.
    for (size_t i = 0; i < exact.size(); ++i) EXPECT_EQ(roomy[i], exact[i]) << i;
    for (size_t i = exact.size(); i < roomy.size(); ++i) EXPECT_EQ(roomy[i], 7.0f) << i;
}

TEST(AudioMel, MelCountLimitsOfEachExport) {
    // With a hop of 16 the signal gives 1 + 1024 / 16 = 65 frames. The buffers are larger than
    // even the refused sizes need.
    std::vector<float> x(1024, 0.1f), dst(64 * 200), fb(64 * 64, 0.0f);
    // fft_n 64: mel_n up to 32 for the spectrogram; freq_n - 1 for the other two.
    EXPECT_EQ(tovraAudioGetMelSpectrogram(dst.data(), x.data(), 1024, 16000, 64, 16, 64, 1, 65, 1, 2.0f, 0, 0.0f,
                                          8000.0f, 32, 0, 0),
              0);
    EXPECT_EQ(tovraAudioGetMelSpectrogram(dst.data(), x.data(), 1024, 16000, 64, 16, 64, 1, 65, 1, 2.0f, 0, 0.0f,
                                          8000.0f, 33, 0, 0),
              -1);
    // fft_n 64 has 33 bins, so both limits come to 32 here. This call also fills the bank used by
    // the conversion below.
    EXPECT_EQ(tovraAudioGetFBMatrix(fb.data(), 33, 0.0f, 8000.0f, 32, 16000, 0, 0), 0);
    EXPECT_EQ(tovraAudioGetFBMatrix(fb.data(), 33, 0.0f, 8000.0f, 33, 16000, 0, 0), -1);
    EXPECT_EQ(tovraAudioConvertToMel(dst.data(), x.data(), fb.data(), 33, 4, 32), 0);
    EXPECT_EQ(tovraAudioConvertToMel(dst.data(), x.data(), fb.data(), 33, 4, 33), -1);
}

TEST(AudioMel, ConvertToMelIsTheBankProduct) {
    const int freq_n = 5, frames = 3, mel_n = 2;
    const float spec[freq_n * frames] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Row 0 weighs bins 0 and 2, row 1 bins 1, 3 and 4. For frame 0, whose bins are 1, 4, 7, 10
    // and 13, this gives 1 + 0.5 * 7 = 4.5 and 0.25 * 4 + 10 + 2 * 13 = 37.
    const float fb[mel_n * freq_n] = {1, 0, 0.5f, 0, 0, 0, 0.25f, 0, 1, 2};
    float out[mel_n * frames];
    ASSERT_EQ(tovraAudioConvertToMel(out, spec, fb, freq_n, frames, mel_n), 0);
    for (int t = 0; t < mel_n; ++t) {
        for (int i = 0; i < frames; ++i) {
            double want = 0;
            // The sum runs down a column of the spectrogram, hence the step of frames, and along a
            // row of the bank.
            for (int k = 0; k < freq_n; ++k) want += double(spec[k * frames + i]) * fb[t * freq_n + k];
            EXPECT_FLOAT_EQ(out[t * frames + i], float(want));
        }
    }
}

}  // namespace
