// Mel scales, triangular mel filter banks with their process-wide cache, and
// the mel spectrogram.
#pragma once

#include <map>
#include <mutex>
#include <vector>

namespace tovra {
namespace audio {

float hz_to_mel_slaney(float f);
float mel_to_hz_slaney(float m);
float hz_to_mel_htk(float f);
float mel_to_hz_htk(float m);

// Everything that shapes a bank; ordered field by field in this order.
struct MelFilterBankParam {
    int freq_n;
    float f_min;
    float f_max;
    int mel_n;
    int sample_rate;
    int mel_norm;
    bool htk;

    bool operator<(const MelFilterBankParam& other) const;
};

using FilterBank = std::vector<std::vector<float>>;

// fb must already hold mel_n rows of freq_n values.
void create_fb_matrix(FilterBank& fb, int freq_n, float f_min, float f_max, int mel_n, int sample_rate, int mel_norm,
                      bool htk);

class MFBTable {
public:
    static MFBTable& instance();

    const FilterBank& ref_table(int freq_n, float f_min, float f_max, int mel_n, int sample_rate, int mel_norm,
                                bool htk);

private:
    MFBTable() = default;
    void init_mfb_table(MelFilterBankParam& key);

    std::map<MelFilterBankParam, FilterBank> banks_;
    std::mutex mutex_;
};

void convert_freq_to_mel_1d(std::vector<float>& dst, const std::vector<float>& spec, const FilterBank& fb, int mel_n);
void convert_freq_to_mel_2d(float* dst, const float* src, const float* fb, int freq_n, int frame_n, int mel_n);

void mel_spectrogram(float* dst, const float* src, int sample_n, int sample_rate, int fft_n, int hop_n, int win_n,
                     int win_type, int max_frame_n, int center, float power, int fft_norm_type, float f_min,
                     float f_max, int mel_n, int mel_norm, int mel_formula);

}  // namespace audio
}  // namespace tovra
