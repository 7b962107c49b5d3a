// The library's own in-place FFT over interleaved complex buffers, with the
// process-wide cache of twiddle tables it reads.
#pragma once

#include <map>
#include <mutex>
#include <vector>

namespace tovra {
namespace audio {

// n = 1 counts as a power of two.
inline bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Twiddle tables per length and direction, built on first request and kept
// unchanged until exit, so references to them are read without the lock.
class FftTable {
public:
    static FftTable& instance();
    ~FftTable();

    std::vector<float>& ref_table(int n);
    std::vector<float>& ref_inv_table(int n);

private:
    FftTable() = default;
    void init_fft_table(int n, std::map<int, std::vector<float>>& map, bool inverse);

    std::map<int, std::vector<float>> forward_tables_;
    std::map<int, std::vector<float>> inverse_tables_;
    std::mutex mutex_;
};

void fft_pre_process(std::vector<float>& buf, const float* src, int n);

// Forward DFT, unscaled. The table must be the forward table of length n.
void fft(std::vector<float>& buf, int n, const std::vector<float>& table);
// Inverse DFT divided by n. The table must be the inverse table of length n.
void ifft(std::vector<float>& buf, int n, const std::vector<float>& table);

void fft_pow2(std::vector<float>& buf, int n, const std::vector<float>& table);
void ifft_pow2(std::vector<float>& buf, int n, const std::vector<float>& table);
void fft_pow2_core(std::vector<float>& buf, int n, int start, int block, int quarter,
                   const std::vector<float>& table, int table_offset);
void ifft_pow2_core(std::vector<float>& buf, int n, int start, int block, int quarter,
                    const std::vector<float>& table, int table_offset);
void fft_pow2_merge(std::vector<float>& buf, int n);
void fft_general(std::vector<float>& buf, int n, const std::vector<float>& table);
void dft_sub(std::vector<float>& buf, int n, int count, const std::vector<float>& table);

// |z|^power as powf(re^2 + im^2, power / 2).
void complex_norm_1d_core(float* dst, const float* src, int n, float power);
void complex_norm_1d(std::vector<float>& dst, std::vector<float>& src, float power);
// In place: real part := |z|^power, imaginary part := 0.
void complex_norm_1d(std::vector<float>& buf, float power);

}  // namespace audio
}  // namespace tovra
