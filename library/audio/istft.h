// Inverse short-time Fourier transform by overlap-add of windowed inverse FFTs.
#pragma once

#include <vector>

namespace tovra {
namespace audio {

// Samples the inverse produces: hop_n * (frame_n - 1), plus a frame without centring.
int get_sample_len(int frame_n, int freq_n, int hop_n, bool center);

void apply_window_comp(std::vector<float>& dst, const std::vector<float>& src, const std::vector<float>& window);
void scale_istft_scipy(std::vector<float>& frame, int fft_n);
// The window norm of the forward transform is deliberately not undone here.
void scale_istft_torch(std::vector<float>& frame, const std::vector<float>& window);
void scale_istft_window_suqare_sum(std::vector<float>& acc, const std::vector<float>& window, int fft_n, int hop_n,
                                   int frame_n);
void istft_core(std::vector<float>& dst, std::vector<float>& spec, int fft_n, const std::vector<float>& inv_table,
                const std::vector<float>& window, int norm_type);

void inverse_spectrogram(float* dst, const float* src, int frame_n, int freq_n, int hop_n, int win_n, int win_type,
                         int max_sample_n, int center, int norm_type);

}  // namespace audio
}  // namespace tovra
