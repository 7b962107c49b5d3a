/*
 * Turns audio into mel band energies. mel_spectrogram takes its FFT table, window and filter bank
 * from process-wide caches, computes power spectra in blocks of 16 frames, and lets a band kernel
 * weight a whole block at once. Banks are built by create_fb_matrix from the mel scale functions
 * and kept in MFBTable behind a mutex. The two convert functions apply a bank to spectra that
 * already exist.
 */
#include "mel.h"

#include <algorithm>
#include <cmath>

#include "fft.h"
#include "mel_kernels.h"
#include "stft.h"

namespace tovra {
namespace audio {

namespace {

// Frames whose bands are summed together, so the inner loop runs across
// frames; each band still adds its bins in ascending order.
constexpr int kFrameBlock = kMelFrameBlock;

}  // namespace

// Writes full rows of 16 sums even when the caller has fewer valid frames, so bands needs rows *
// 16 floats and the caller picks out the columns it wants.
void mel_block_bands_portable(float* bands, const float* const* weights, int rows, const float* block, int freq_n) {
    for (int r = 0; r < rows; ++r) {
        float acc[kMelFrameBlock] = {};
        for (int k = 0; k < freq_n; ++k) {
            const float* p = block + static_cast<size_t>(k) * kMelFrameBlock;
            const float wk = weights[r][k];
            for (int b = 0; b < kMelFrameBlock; ++b) {
                acc[b] += wk * p[b];
            }
        }
        std::copy(acc, acc + kMelFrameBlock, bands + r * kMelFrameBlock);
    }
}

// Linear below 1000 Hz and logarithmic above, meeting at 15 mel: 500 Hz gives 7.5, and 6400 Hz
// gives 15 + ln(6.4) / 0.06875, about 42.
float hz_to_mel_slaney(float f) {
    if (f < 1000.0f) {
        return f * 0.015f;
    }
    const float q = f / 1000.0f;
    return static_cast<float>(15.0 + std::log(static_cast<double>(q)) / static_cast<double>(0.068751775f));
}

// Inverse of hz_to_mel_slaney. The threshold sits one float step above 15, so m = 15 takes the
// linear branch and still yields about 1000 Hz; 42 mel returns to about 6400 Hz.
float mel_to_hz_slaney(float m) {
    if (m >= 15.000001f) {
        const float d = (m - 15.000001f) * 0.068751775f;
        return static_cast<float>(1000.0 * std::exp(static_cast<double>(d)));
    }
    return m * 66.666664f + 0.0f;
}

float hz_to_mel_htk(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }

float mel_to_hz_htk(float m) {
    // The factor is 1 / 2595, which undoes the scale in hz_to_mel_htk.
    const float e = m * 0.00038535646f;
    return static_cast<float>(700.0 * (std::pow(10.0, static_cast<double>(e)) - 1.0));
}

// Floats are tested in both directions so that equal values fall through to the next field. A
// field added to the struct must be compared here too, or banks differing only in it would share
// one cache entry.
bool MelFilterBankParam::operator<(const MelFilterBankParam& o) const {
    if (freq_n != o.freq_n) return freq_n < o.freq_n;
    if (f_min < o.f_min) return true;
    if (f_min > o.f_min) return false;
    if (f_max < o.f_max) return true;
    if (f_max > o.f_max) return false;
    if (mel_n != o.mel_n) return mel_n < o.mel_n;
    if (sample_rate != o.sample_rate) return sample_rate < o.sample_rate;
    if (mel_norm != o.mel_norm) return mel_norm < o.mel_norm;
    return htk < o.htk;
}

// Places mel_n + 2 points evenly on the mel scale and converts them to Hz; band t rises from f[t]
// to f[t + 1] and falls to f[t + 2], so neighbouring bands overlap. freq_n must be at least 2
// because the bin spacing divides by freq_n - 1.
void create_fb_matrix(FilterBank& fb, int freq_n, float f_min, float f_max, int mel_n, int sample_rate, int mel_norm,
                      bool htk) {
    float (*to_mel)(float) = htk ? hz_to_mel_htk : hz_to_mel_slaney;
    float (*to_hz)(float) = htk ? mel_to_hz_htk : mel_to_hz_slaney;
    const float m_lo = to_mel(f_min);
    const float m_hi = to_mel(f_max);
    // Bin spacing in Hz, from 0 to half the sample rate: 16000 Hz with 201 bins gives 40 Hz.
    const float delta = (static_cast<float>(sample_rate) * 0.5f) / static_cast<float>(freq_n - 1);
    const float step = (m_hi - m_lo) / (static_cast<float>(mel_n + 2) - 1.0f);

    std::vector<float> f(static_cast<size_t>(mel_n) + 2);
    for (int j = 0; j < mel_n + 2; ++j) {
        f[j] = to_hz(static_cast<float>(j) * step + m_lo);
    }
    std::vector<float> r(static_cast<size_t>(mel_n) + 1);
    for (int j = 0; j <= mel_n; ++j) {
        // Reciprocal widths of the gaps between points; band t uses r[t] for its rising edge and
        // r[t + 1] for its falling one.
        r[j] = 1.0f / (f[j + 1] - f[j]);
    }
    for (int t = 0; t < mel_n; ++t) {
        std::vector<float>& row = fb[t];
        for (int i = 0; i < freq_n; ++i) {
            const float phi = static_cast<float>(i) * delta;
            // d is the rising edge negated and u the falling edge. For points 100, 200, 300 Hz, a
            // bin at 150 gives d = -0.5 and u = 1.5, so the weight is 0.5; at 50 d is positive and
            // at 350 u is negative, and both give 0.
            const float d = (f[t] - phi) * r[t];
            const float u = (f[t + 2] - phi) * r[t + 1];
            row[i] = (d > 0.0f || u < 0.0f) ? 0.0f : std::min(u, -d);
        }
        if (mel_norm != 0) {
            // Scales the triangle to unit area over Hz: a base of 200 Hz and height 1 has area
            // 100, and the factor is 2 / 200 = 0.01.
            const float scale = 2.0f / (f[t + 2] - f[t]);
            for (float& w : row) {
                w *= scale;
            }
        }
    }
}

MFBTable& MFBTable::instance() {
    static MFBTable table;
    return table;
}

// The reference is used after the lock is released. That holds because map entries do not move
// when others are inserted, and nothing in the class erases or rewrites a bank.
const FilterBank& MFBTable::ref_table(int freq_n, float f_min, float f_max, int mel_n, int sample_rate, int mel_norm,
                                      bool htk) {
    MelFilterBankParam key{freq_n, f_min, f_max, mel_n, sample_rate, mel_norm, htk};
    std::lock_guard<std::mutex> lock(mutex_);
    init_mfb_table(key);
    return banks_.find(key)->second;
}

// The caller must hold mutex_, since the lookup and the insertion have to be one step.
void MFBTable::init_mfb_table(MelFilterBankParam& key) {
    if (banks_.count(key) != 0) {
        return;
    }
    // Built aside, so a failed build leaves no entry behind.
    FilterBank bank(static_cast<size_t>(key.mel_n), std::vector<float>(static_cast<size_t>(key.freq_n), 0.0f));
    create_fb_matrix(bank, key.freq_n, key.f_min, key.f_max, key.mel_n, key.sample_rate, key.mel_norm, key.htk);
    banks_.emplace(key, std::move(bank));
}

// dst must already hold mel_n values, and spec at least as many as a bank row; neither is resized
// or checked.
void convert_freq_to_mel_1d(std::vector<float>& dst, const std::vector<float>& spec, const FilterBank& fb, int mel_n) {
    for (int t = 0; t < mel_n; ++t) {
        const std::vector<float>& row = fb[t];
        float acc = 0.0f;
        for (size_t i = 0; i < row.size(); ++i) {
            acc += row[i] * spec[i];
        }
        dst[t] = acc;
    }
}

// Works on flat arrays: src is freq_n rows of frame_n values, fb is mel_n rows of freq_n weights,
// and dst is mel_n rows of frame_n values.
void convert_freq_to_mel_2d(float* dst, const float* src, const float* fb, int freq_n, int frame_n, int mel_n) {
    // Negative counts must leave before the cast to size_t, where they would become huge.
    if (frame_n <= 0 || mel_n <= 0) {
        return;
    }
    const size_t frames = static_cast<size_t>(frame_n);
    for (size_t i0 = 0; i0 < frames; i0 += kFrameBlock) {
        // The last block may be narrower: 20 frames give widths 16 and 4.
        const size_t width = std::min<size_t>(kFrameBlock, frames - i0);
        for (int t = 0; t < mel_n; ++t) {
            float acc[kFrameBlock] = {};
            const float* w = fb + static_cast<size_t>(t) * freq_n;
            for (int k = 0; k < freq_n; ++k) {
                const float* s = src + static_cast<size_t>(k) * frames + i0;
                const float wk = w[k];
                for (size_t b = 0; b < width; ++b) {
                    acc[b] += s[b] * wk;
                }
            }
            std::copy(acc, acc + width, dst + static_cast<size_t>(t) * frames + i0);
        }
    }
}

void mel_spectrogram(float* dst, const float* src, int sample_n, int sample_rate, int fft_n, int hop_n, int win_n,
                     int win_type, int max_frame_n, int center, float power, int fft_norm_type, float f_min,
                     float f_max, int mel_n, int mel_norm, int mel_formula) {
    const std::vector<float>& table = FftTable::instance().ref_table(fft_n);
    const std::vector<float>& window = WindowTable::instance().ref_table(win_n, win_type);
    // The capped count is also the row stride of dst, so band t starts at t * frames and not at t
    // * max_frame_n.
    const int frames = std::min(get_frame_len(sample_n, fft_n, hop_n, center), max_frame_n);
    const int freq_n = fft_n / 2 + 1;
    const FilterBank& bank =
        MFBTable::instance().ref_table(freq_n, f_min, f_max, mel_n, sample_rate, mel_norm, mel_formula != 0);
    if (frames <= 0) {
        return;
    }
    // Any value other than 0 and 1 is passed on as 2.
    const int center_mode = center == 0 ? 0 : (center == 1 ? 1 : 2);

    std::vector<float> frame(static_cast<size_t>(fft_n), 0.0f);
    std::vector<float> spectrum(2 * static_cast<size_t>(fft_n), 0.0f);
    std::vector<float> power_spec(static_cast<size_t>(freq_n), 0.0f);
    // Power spectra of one block of frames, bin-major.
    std::vector<float> block(static_cast<size_t>(freq_n) * kFrameBlock, 0.0f);
    const size_t stride = static_cast<size_t>(frames);
    // Chosen once per call; the forms give the same bits, so the output does not depend on the
    // processor.
    void (*bands_of_block)(float*, const float* const*, int, const float*, int) =
        mel_avx2_usable() ? mel_block_bands_avx2 : mel_block_bands_portable;

    for (int m0 = 0; m0 < frames; m0 += kFrameBlock) {
        const int width = std::min(kFrameBlock, frames - m0);
        // In a short last block the columns past width keep older values. The kernel sums them as
        // well, but only width columns are copied out below.
        for (int b = 0; b < width; ++b) {
            fill_frame(frame, src, sample_n, fft_n, hop_n, center_mode, m0 + b);
            stft_core(spectrum, frame, fft_n, table, window, fft_norm_type);
            complex_norm_1d(power_spec, spectrum, power);
            for (int k = 0; k < freq_n; ++k) {
                block[static_cast<size_t>(k) * kFrameBlock + b] = power_spec[k];
            }
        }
        // The last group may be smaller: 6 bands run as 4 and 2. Only the first rows entries of
        // weights are set, so a kernel must not read beyond them.
        for (int t0 = 0; t0 < mel_n; t0 += kMelBandGroup) {
            const int rows = std::min(kMelBandGroup, mel_n - t0);
            const float* weights[kMelBandGroup];
            for (int r = 0; r < rows; ++r) {
                weights[r] = bank[t0 + r].data();
            }
            float bands[kMelBandGroup * kFrameBlock];
            bands_of_block(bands, weights, rows, block.data(), freq_n);
            for (int r = 0; r < rows; ++r) {
                // With 20 frames, band 5 of the block at m0 = 16 lands at dst index 5 * 20 + 16 =
                // 116.
                std::copy(bands + r * kFrameBlock, bands + r * kFrameBlock + width,
                          dst + static_cast<size_t>(t0 + r) * stride + m0);
            }
        }
    }
}

}  // namespace audio
}  // namespace tovra
