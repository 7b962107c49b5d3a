/*
 * Turns a complex spectrogram back into samples by overlap-add. inverse_spectrogram rebuilds the
 * full spectrum of a frame from its half, istft_core transforms and windows it, and the frames are
 * summed hop_n samples apart. Only after the last frame is the sum divided by the summed squares
 * of the window, which undoes the weighting, and the real parts are copied out. Buffers hold
 * interleaved (re, im) floats throughout.
 */
#include "istft.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

#include "fft.h"
#include "stft.h"

namespace tovra {
namespace audio {

int get_sample_len(int frame_n, int freq_n, int hop_n, bool center) {
    if (frame_n <= 0) {
        return 0;
    }
    // Centred output leaves out half a transform at both ends, so only the hops count. Five frames
    // with hop 256 and freq_n 513 give 1024 samples, or 2048 without centring. The sum is formed
    // in 64 bits and capped at INT_MAX.
    int64_t len = static_cast<int64_t>(hop_n) * (frame_n - 1);
    if (!center) {
        len += 2 * static_cast<int64_t>(freq_n) - 2;
    }
    return static_cast<int>(std::min<int64_t>(len, INT_MAX));
}

void apply_window_comp(std::vector<float>& dst, const std::vector<float>& src, const std::vector<float>& window) {
    dst.resize(src.size());
    const size_t size = src.size() / 2;
    const size_t win_n = window.size();
    // Centres the window in the frame and zeroes the rest. win_n must not exceed the frame size,
    // or this unsigned difference wraps. Size 8 and win_n 5 give left = 1, so places 1 to 5 are
    // kept.
    const size_t left = (size - win_n) / 2;
    std::fill(dst.begin(), dst.begin() + 2 * left, 0.0f);
    for (size_t k = 0; k < win_n; ++k) {
        dst[2 * (left + k)] = src[2 * (left + k)] * window[k];
        dst[2 * (left + k) + 1] = src[2 * (left + k) + 1] * window[k];
    }
    std::fill(dst.begin() + 2 * (left + win_n), dst.end(), 0.0f);
}

void scale_istft_scipy(std::vector<float>& frame, int fft_n) {
    // The later division by the window squares doesn't cancel this factor, so it remains in the
    // output.
    const float scale = static_cast<float>(fft_n) * 0.5f;
    for (float& v : frame) {
        v *= scale;
    }
}

void scale_istft_torch(std::vector<float>&, const std::vector<float>&) {}

void scale_istft_window_suqare_sum(std::vector<float>& acc, const std::vector<float>& window, int fft_n, int hop_n,
                                   int frame_n) {
    const size_t len = acc.size() / 2;
    const size_t win_n = window.size();
    // Must match the offset in apply_window_comp, or the squares would be summed beside the
    // samples they belong to.
    const size_t left = (static_cast<size_t>(fft_n) - win_n) / 2;
    std::vector<float> squares(win_n);
    for (size_t k = 0; k < win_n; ++k) {
        squares[k] = window[k] * window[k];
    }
    std::vector<float> sum(len, 0.0f);
    for (int j = 0; j < frame_n; ++j) {
        float* s = sum.data() + left + static_cast<size_t>(j) * hop_n;
        for (size_t k = 0; k < win_n; ++k) {
            s[k] += squares[k];
        }
    }
    for (size_t i = 0; i < len; ++i) {
        // Samples that hardly any window reaches are left undivided, which avoids dividing by
        // zero. Only real parts are scaled, since only they are copied out. Where two frames of an
        // all-ones window overlap, the sum is 2 and the sample is halved.
        if (static_cast<double>(sum[i]) > 1e-10) {
            acc[2 * i] /= sum[i];
        }
    }
}

void istft_core(std::vector<float>& dst, std::vector<float>& spec, int fft_n, const std::vector<float>& inv_table,
                const std::vector<float>& window, int norm_type) {
    // The transform works in place and overwrites spec, so the caller has to refill all of it for
    // the next frame.
    ifft(spec, fft_n, inv_table);
    apply_window_comp(dst, spec, window);
    if (norm_type == 2) {
        scale_istft_scipy(dst, fft_n);
    } else if (norm_type == 1) {
        scale_istft_torch(dst, window);
    }
}

namespace {

// A float count that no vector can hold fails as an allocation would, so the
// export answers it like any other request too large for memory.
size_t checked_floats(int64_t count) {
    if (count < 0 || static_cast<uint64_t>(count) > std::vector<float>().max_size()) {
        throw std::bad_alloc();
    }
    return static_cast<size_t>(count);
}

}  // namespace

void inverse_spectrogram(float* dst, const float* src, int frame_n, int freq_n, int hop_n, int win_n, int win_type,
                         int max_sample_n, int center, int norm_type) {
    // Sizes in 64 bits: fft_n overflows int once freq_n passes 2^30.
    const int64_t fft_n64 = 2 * static_cast<int64_t>(freq_n) - 2;
    if (fft_n64 > INT_MAX) {
        throw std::bad_alloc();
    }
    const int fft_n = static_cast<int>(fft_n64);
    const std::vector<float>& table = FftTable::instance().ref_inv_table(fft_n);
    const std::vector<float>& window = WindowTable::instance().ref_table(win_n, win_type);
    const int64_t len64 = frame_n > 0 ? static_cast<int64_t>(frame_n - 1) * hop_n + fft_n : 0;
    const size_t len = checked_floats(len64);
    const size_t acc_floats = checked_floats(2 * len64);
    std::vector<float> spec(2 * static_cast<size_t>(fft_n), 0.0f);
    std::vector<float> frame(2 * static_cast<size_t>(fft_n), 0.0f);
    std::vector<float> acc(acc_floats, 0.0f);
    const size_t row = static_cast<size_t>(frame_n);

    for (int j = 0; j < frame_n; ++j) {
        for (int k = 0; k < freq_n; ++k) {
            // src is ordered by bin first, then by frame, so neighbouring bins of one frame lie
            // frame_n complex values apart.
            const float* cell = src + 2 * (static_cast<size_t>(k) * row + j);
            spec[2 * static_cast<size_t>(k)] = cell[0];
            spec[2 * static_cast<size_t>(k) + 1] = cell[1];
        }
        // Value fft_n - k is the conjugate of bin k for the bins between DC and Nyquist.
        for (int m = 0; m + 2 < freq_n; ++m) {
            // With freq_n 5 and fft_n 8, places 5, 6 and 7 take the conjugates of bins 3, 2 and 1.
            const float* cell = src + 2 * (static_cast<size_t>(freq_n - 2 - m) * row + j);
            spec[2 * static_cast<size_t>(freq_n + m)] = cell[0];
            spec[2 * static_cast<size_t>(freq_n + m) + 1] = -cell[1];
        }
        istft_core(frame, spec, fft_n, table, window, norm_type);
        float* a = acc.data() + 2 * static_cast<size_t>(j) * hop_n;
        for (size_t t = 0; t < 2 * static_cast<size_t>(fft_n); ++t) {
            a[t] += frame[t];
        }
    }
    scale_istft_window_suqare_sum(acc, window, fft_n, hop_n, frame_n);

    // Centring skips the first half transform, but the one at the end goes only if max_sample_n
    // cuts it off. With fft_n 8, hop 4 and three frames, len is 16 and up to 12 samples follow
    // start, while get_sample_len reports 8.
    const size_t start = center != 0 ? static_cast<size_t>(fft_n / 2) : 0;
    const size_t count = std::min(static_cast<size_t>(max_sample_n), len - start);
    for (size_t i = 0; i < count; ++i) {
        dst[i] = acc[2 * (start + i)];
    }
}

}  // namespace audio
}  // namespace tovra
