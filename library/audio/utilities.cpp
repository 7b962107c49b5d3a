/*
 * Converts power to decibels, standardizes samples, splits complex rows into magnitude and phase,
 * and finds the span of a signal that is not silent. The functions keep no state between calls.
 * Silence detection borrows its frame count and reflected segments from the STFT code, so its
 * frames are centred on multiples of hop_n.
 */
#include "utilities.h"

#include <algorithm>
#include <cmath>

#include "fft.h"
#include "stft.h"
#include "util/exceptions.h"

namespace tovra {
namespace audio {

float power_to_db(float x, float ref) {
    // Only x is floored, at -100 dB, so ref must be positive. For x = 100 and ref = 10 the result
    // is 20 - 10 = 10.
    return 10.0f * std::log10(std::max(x, 1e-10f)) - 10.0f * std::log10(ref);
}

void standardize(float* dst, const float* src, int n) {
    // Mean first, then the mean squared difference: unlike mean square minus
    // squared mean, the variance can never come out negative.
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += src[i];
    }
    const double mean = sum / n;
    double sq = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = src[i] - mean;
        sq += d * d;
    }
    const double deviation = std::sqrt(sq / n);
    const double factor = deviation == 0.0 ? 1e16 : 1.0 / deviation;
    // The mean and deviation are final by now and each element is read before it is written, so
    // dst may equal src.
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<float>((src[i] - mean) * factor);
    }
}

void magphase_1d(std::vector<float>& mag, std::vector<float>& phase, std::vector<float>& row, float power,
                 bool complex_form) {
    // row needs two floats per entry of mag; phase needs two in complex form and one otherwise.
    complex_norm_1d(mag, row, power);
    const size_t n = mag.size();
    for (size_t i = 0; i < n; ++i) {
        const float theta = std::atan2(row[2 * i + 1], row[2 * i]);
        if (complex_form) {
            phase[2 * i] = std::cos(theta);
            phase[2 * i + 1] = std::sin(theta);
        } else {
            phase[i] = theta;
        }
    }
}

void detect_nonsilent_pos(int* start, int* length, const float* src, int sample_n, int win_n, int hop_n,
                          float thr_db) {
    if (thr_db < 0.0f) {
        throw Util::Exceptions::TovraInvalidArgment("Invalid thr_db.");
    }
    const int frames = get_frame_len(sample_n, win_n, hop_n, 1);
    std::vector<float> frame(static_cast<size_t>(win_n), 0.0f);
    std::vector<double> powers(static_cast<size_t>(std::max(frames, 0)));
    double loudest = 1e-10;
    for (int t = 0; t < frames; ++t) {
        extract_segment_sample_center_reflect(frame, src, sample_n, static_cast<int>(static_cast<long long>(t) * hop_n),
                                              win_n / 2);
        double sum = 0.0;
        for (float v : frame) {
            sum += static_cast<double>(v) * v;
        }
        // The floor keeps the logarithm below finite for a frame of zeros.
        powers[t] = std::max(1e-10, sum / win_n);
        loudest = std::max(loudest, powers[t]);
    }
    const double floor_db = -static_cast<double>(thr_db);
    const double ref_db = 10.0 * std::log10(loudest);
    int first = -1;
    int last = -1;
    for (int t = 0; t < frames; ++t) {
        // The comparison is strict: with thr_db = 0 even the loudest frame, at 0 dB, does not
        // pass.
        if (10.0 * std::log10(powers[t]) - ref_db > floor_db) {
            if (first < 0) {
                first = t;
            }
            last = t;
        }
    }
    if (first < 0) {
        *start = -1;
        *length = 0;
        return;
    }
    const long long begin = static_cast<long long>(hop_n) * first;
    // The span runs one hop past the last loud frame's centre, cut at the signal's end. With hop_n
    // 512, first 2, last 5 and 3000 samples, begin is 1024, end is 3000 instead of 3072, and the
    // length is 1976.
    const long long end = std::min<long long>(sample_n, static_cast<long long>(hop_n) * (last + 1));
    *start = static_cast<int>(begin);
    *length = static_cast<int>(end - begin);
}

}  // namespace audio
}  // namespace tovra
