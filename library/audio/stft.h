// Short-time Fourier transform: frame counting, segment extraction around a
// centre, the periodic analysis windows and the spectrogram.
#pragma once

#include <map>
#include <mutex>
#include <vector>

namespace tovra {
namespace audio {

// Periodic windows per length, built on first request and never changed.
class WindowTable {
public:
    static WindowTable& instance();

    // win_type 2 is Hamming, every other value Hann.
    const std::vector<float>& ref_table(int win_n, int win_type);

private:
    WindowTable() = default;
    void init_window(int win_n, int win_type);

    std::map<int, std::vector<float>> hann_windows;
    std::map<int, std::vector<float>> hamming_windows;
    std::mutex mutex_;
};

// Frames of a signal of sample_n samples (0 when sample_n < fft_n); hop_n >= 1.
int get_frame_len(int sample_n, int fft_n, int hop_n, int center);

// Fill the whole frame with the samples centre - half ... centre - half + size - 1,
// the positions outside the signal taken by each function's edge rule.
void extract_segment_sample_center_odd(std::vector<float>& frame, const float* src, int sample_n, int centre, int half);
void extract_segment_sample_center_constant(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                            int half);
void extract_segment_sample_center_reflect(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                           int half);
void extract_segment_sample_center_zeros_padded(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                                int half);

// The window sits in the middle of the frame (win_n <= frame size); the rest is zeroed.
void apply_window(std::vector<float>& frame, const std::vector<float>& window);
void scale_stft_torch(std::vector<float>& spectrum, const std::vector<float>& window);
void scale_stft_scipy(std::vector<float>& spectrum, int fft_n);
void stft_core(std::vector<float>& spectrum, std::vector<float>& frame, int fft_n, const std::vector<float>& fft_table,
               const std::vector<float>& window, int norm_type);

// Fills frame t of a centring mode (0 none, 1 reflect, other zeros).
void fill_frame(std::vector<float>& frame, const float* src, int sample_n, int fft_n, int hop_n, int center, int t);

void spectrogram(float* dst, const float* src, int sample_n, int fft_n, int hop_n, int win_n, int win_type,
                 int max_frame_n, int center, float power, int norm_type);

}  // namespace audio
}  // namespace tovra
