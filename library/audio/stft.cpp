/*
 * Turns a real signal into a grid of complex bins with one column per frame. spectrogram() fixes
 * the frame count, fetches the cached FFT table and window, then runs fill_frame and stft_core on
 * each frame: cut the samples, window them in place, transform, scale. The extract_segment
 * functions share one copy routine and differ only in their rule for positions outside the signal.
 * The frame and spectrum buffers are reused from frame to frame, while the window cache is shared
 * by the whole process behind its mutex.
 */
#include "stft.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fft.h"

namespace tovra {
namespace audio {

namespace {

// Mirror index without repeating the edge sample. One reflection covers every
// frame of a signal at least as long as the frame; a one-sample signal (or a
// frame reaching further) folds again instead of reading outside.
inline int64_t reflect_index(int64_t j, int64_t n) {
    // The period below would be 0 for a single sample, and a remainder by 0 is undefined.
    if (n == 1) {
        return 0;
    }
    // Neither end is doubled, so the mirrored signal repeats every 2(n - 1) positions. With n = 5
    // the period is 8: j = -2 becomes 6 and then 8 - 6 = 2, while j = 5 becomes 3.
    const int64_t period = 2 * (n - 1);
    j %= period;
    // The C++ remainder keeps the sign of j, so negative positions need one more period.
    if (j < 0) {
        j += period;
    }
    return j < n ? j : period - j;
}

// Copies the in-signal part of the segment and lets edge() fill the rest.
template <typename Edge>
inline void extract(std::vector<float>& frame, const float* src, int sample_n, int centre, int half, Edge edge) {
    const int64_t size = static_cast<int64_t>(frame.size());
    const int64_t first = static_cast<int64_t>(centre) - half;
    // Both bounds are clamped to the frame, so a segment wholly outside the signal goes through
    // edge() alone. For 1000 samples, centre 900, half 200 and a frame of 400, first is 700: slots
    // 0 to 299 are copied and slots 300 to 399 ask edge() for positions 1000 to 1099.
    const int64_t inside_begin = std::min(size, std::max<int64_t>(0, -first));
    const int64_t inside_end = std::max(inside_begin, std::min(size, static_cast<int64_t>(sample_n) - first));
    for (int64_t i = 0; i < inside_begin; ++i) {
        frame[i] = edge(first + i);
    }
    if (inside_end > inside_begin) {
        std::memcpy(frame.data() + inside_begin, src + first + inside_begin,
                    sizeof(float) * static_cast<size_t>(inside_end - inside_begin));
    }
    for (int64_t i = inside_end; i < size; ++i) {
        frame[i] = edge(first + i);
    }
}

}  // namespace

WindowTable& WindowTable::instance() {
    static WindowTable table;
    return table;
}

const std::vector<float>& WindowTable::ref_table(int win_n, int win_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    init_window(win_n, win_type);
    auto& map = (win_type == 2) ? hamming_windows : hann_windows;
    // The reference is used after the lock is released. That works because map entries do not move
    // when others are added, and init_window leaves an existing length alone; erasing or
    // rebuilding an entry would break callers.
    return map.find(win_n)->second;
}

void WindowTable::init_window(int win_n, int win_type) {
    const bool hamming = (win_type == 2);
    auto& map = hamming ? hamming_windows : hann_windows;
    if (map.count(win_n) != 0) {
        return;
    }
    std::vector<float> w(static_cast<size_t>(std::max(win_n, 0)));
    for (int i = 0; i < win_n; ++i) {
        // Dividing by win_n rather than win_n - 1 makes the window periodic: a Hann window of 4 is
        // 0, 0.5, 1, 0.5, and the next 0 belongs to the following period.
        const float theta = static_cast<float>(6.283185307179586 * i / win_n);
        const float c = std::cos(theta);
        w[i] = hamming ? 0.54f - 0.46f * c : 0.5f - 0.5f * c;
    }
    map.emplace(win_n, std::move(w));
}

int get_frame_len(int sample_n, int fft_n, int hop_n, int center) {
    // This holds for the padded modes too: a signal shorter than one frame gives no frames.
    if (sample_n < fft_n) {
        return 0;
    }
    // Exact integer counts: a float quotient overshoots above 2^24 samples.
    const int64_t n = sample_n;
    const int64_t hop = hop_n;
    int64_t count;
    if (center == 2) {
        // For n = 1000, fft_n = 400 and hop = 300, this mode gives 5 frames, the last centred at
        // 1200, beyond the signal. Mode 1 gives 4, with the last centre at 900, and the uncentred
        // mode gives 3, the last covering samples 600 to 999.
        count = (n + hop - 1) / hop + 1;
    } else if (center == 1) {
        count = n / hop + 1;
    } else {
        count = (n - fft_n) / hop + 1;
    }
    return static_cast<int>(std::min<int64_t>(count, INT_MAX));
}

void extract_segment_sample_center_odd(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                       int half) {
    const int64_t n = sample_n;
    extract(frame, src, sample_n, centre, half, [src, n](int64_t j) {
        // Reflects through the edge value as well as the edge position, so a slope carries on:
        // with src[0] = 1 and src[2] = 3, position -2 gives 2 - 3 = -1.
        return j < 0 ? 2.0f * src[0] - src[reflect_index(j, n)]
                     : 2.0f * src[n - 1] - src[reflect_index(j, n)];
    });
}

void extract_segment_sample_center_constant(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                            int half) {
    const int64_t n = sample_n;
    extract(frame, src, sample_n, centre, half, [src, n](int64_t j) { return j < 0 ? src[0] : src[n - 1]; });
}

void extract_segment_sample_center_reflect(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                           int half) {
    const int64_t n = sample_n;
    extract(frame, src, sample_n, centre, half, [src, n](int64_t j) { return src[reflect_index(j, n)]; });
}

void extract_segment_sample_center_zeros_padded(std::vector<float>& frame, const float* src, int sample_n, int centre,
                                                int half) {
    extract(frame, src, sample_n, centre, half, [](int64_t) { return 0.0f; });
}

void apply_window(std::vector<float>& frame, const std::vector<float>& window) {
    const size_t size = frame.size();
    const size_t win_n = window.size();
    // The subtraction is unsigned, so win_n must not exceed the frame size. An odd remainder goes
    // to the right: a frame of 5 and a window of 2 leave 1 zero before and 2 after.
    const size_t left = (size - win_n) / 2;
    std::fill(frame.begin(), frame.begin() + left, 0.0f);
    for (size_t k = 0; k < win_n; ++k) {
        frame[left + k] *= window[k];
    }
    std::fill(frame.begin() + left + win_n, frame.end(), 0.0f);
}

void scale_stft_torch(std::vector<float>& spectrum, const std::vector<float>& window) {
    float sum = 0.0f;
    for (float w : window) {
        sum += w * w;
    }
    // Divides by the window's root energy; for the 4-point Hann window the squares sum to 1.5, so
    // the factor is about 0.816.
    const float scale = 1.0f / std::sqrt(sum);
    for (float& v : spectrum) {
        v *= scale;
    }
}

void scale_stft_scipy(std::vector<float>& spectrum, int fft_n) {
    const float scale = 2.0f / static_cast<float>(fft_n);
    for (float& v : spectrum) {
        v *= scale;
    }
}

void stft_core(std::vector<float>& spectrum, std::vector<float>& frame, int fft_n, const std::vector<float>& fft_table,
               const std::vector<float>& window, int norm_type) {
    // Windowing overwrites the frame, so it has to be filled again before the next call.
    apply_window(frame, window);
    fft_pre_process(spectrum, frame.data(), fft_n);
    fft(spectrum, fft_n, fft_table);
    if (norm_type == 2) {
        scale_stft_scipy(spectrum, fft_n);
    } else if (norm_type == 1) {
        scale_stft_torch(spectrum, window);
    }
}

void fill_frame(std::vector<float>& frame, const float* src, int sample_n, int fft_n, int hop_n, int center, int t) {
    const int64_t pos = static_cast<int64_t>(t) * hop_n;
    if (center == 0) {
        // Nothing is bounds-checked here: t must lie below get_frame_len's count for this mode,
        // which keeps pos + fft_n within sample_n.
        std::memcpy(frame.data(), src + pos, sizeof(float) * static_cast<size_t>(fft_n));
    } else if (center == 1) {
        extract_segment_sample_center_reflect(frame, src, sample_n, static_cast<int>(pos), fft_n / 2);
    } else {
        extract_segment_sample_center_zeros_padded(frame, src, sample_n, static_cast<int>(pos), fft_n / 2);
    }
}

void spectrogram(float* dst, const float* src, int sample_n, int fft_n, int hop_n, int win_n, int win_type,
                 int max_frame_n, int center, float power, int norm_type) {
    const int frames = std::min(get_frame_len(sample_n, fft_n, hop_n, center), max_frame_n);
    const std::vector<float>& table = FftTable::instance().ref_table(fft_n);
    const std::vector<float>& window = WindowTable::instance().ref_table(win_n, win_type);
    std::vector<float> frame(static_cast<size_t>(fft_n), 0.0f);
    std::vector<float> spectrum(2 * static_cast<size_t>(fft_n), 0.0f);
    // The input is real, so the bins above fft_n / 2 are complex conjugates of those kept.
    const int bins = fft_n / 2 + 1;
    const size_t row = static_cast<size_t>(max_frame_n);
    // Frames are gathered in blocks and written row by row: one frame is a
    // column of the grid, and writing columns one by one misses the cache.
    constexpr int kBlock = 16;
    std::vector<float> block(2 * static_cast<size_t>(bins) * kBlock);
    for (int t0 = 0; t0 < frames; t0 += kBlock) {
        const int width = std::min(kBlock, frames - t0);
        for (int b = 0; b < width; ++b) {
            fill_frame(frame, src, sample_n, fft_n, hop_n, center, t0 + b);
            stft_core(spectrum, frame, fft_n, table, window, norm_type);
            if (power > 0.0f) {
                // Runs after the scaling in stft_core, so the power acts on normalised values.
                // Cells stay two floats wide either way.
                complex_norm_1d(spectrum, power);
            }
            for (int k = 0; k < bins; ++k) {
                // The block holds kBlock cells per bin: bin 3 of the block's frame 5 starts at
                // float 2 * (3 * 16 + 5) = 106.
                std::memcpy(block.data() + 2 * (static_cast<size_t>(k) * kBlock + b),
                            spectrum.data() + 2 * static_cast<size_t>(k), 2 * sizeof(float));
            }
        }
        for (int k = 0; k < bins; ++k) {
            // Rows are max_frame_n cells apart even when fewer frames exist, and the cells past
            // the last frame are left untouched. With 20 frames, the blocks are 16 and 4 wide.
            float* to = dst + 2 * (static_cast<size_t>(k) * row + t0);
            const float* from = block.data() + 2 * static_cast<size_t>(k) * kBlock;
            if (width == kBlock) {
                std::memcpy(to, from, 2 * sizeof(float) * kBlock);  // a fixed size: plain vector moves
            } else {
                std::memcpy(to, from, 2 * sizeof(float) * static_cast<size_t>(width));
            }
        }
    }
}

}  // namespace audio
}  // namespace tovra
