// The 22 exports: null tests first, then the checks in their fixed order, then
// the work, all inside the guarded region.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "export_frame.h"
#include "fft.h"
#include "filter.h"
#include "istft.h"
#include "mel.h"
#include "resample.h"
#include "stft.h"
#include "tovra_audio.h"
#include "utilities.h"

using tovra::audio::guarded;
using tovra::audio::require;

namespace {

// An inclusive range test, so it suits only codes without gaps: one_of(center, 0, 2) takes 0, 1
// and 2 and refuses -1 and 3. A new code outside the run needs its bounds changed at the calls.
inline bool one_of(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The refusals shared by the filter exports once the counts are known good.
void require_filter_coefs(const float* d_coef, int n_coef_n, int d_coef_n, bool pole_check) {
    // Reads d_coef[0], so callers must have refused d_coef_n below 1 already. The leading
    // coefficient is what a filter is normalised by, hence no zero; -0.0 compares equal to 0.0 and
    // is refused too.
    require(!(d_coef[0] == 0.0f), "Invalid d_coef value.");
    // A denominator such as {1, -1} sums to 0: it has a pole at z = 1, and a constant input then
    // never settles to a steady state. With one coefficient on both sides the filter is a plain
    // gain without state, so the test is skipped.
    if (pole_check && std::max(n_coef_n, d_coef_n) >= 2) {
        require(!(tovra::audio::denominator_sum(d_coef, d_coef_n) == 0.0), "Invalid d_coef value.");
    }
}

}  // namespace

extern "C" {

// dst must hold 2 * fft_n floats, twice the transform length. The transform runs in a local buffer
// and dst is written last, so an error on the way leaves dst as it was.
TOVRA_AUDIO_API int tovraAudioFFT(float* dst, const float* src, int fft_n) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(fft_n >= 1, "Invalid fft_n size.");
        // Two floats for each complex point, so fft_n = 512 gives 1024. The size is cast before it
        // is doubled, which keeps the product out of int range limits, and fft_n is tested first
        // because a negative value would turn into a huge size_t.
        std::vector<float> buf(2 * static_cast<size_t>(fft_n), 0.0f);
        tovra::audio::fft_pre_process(buf, src, fft_n);
        const std::vector<float>& table = tovra::audio::FftTable::instance().ref_table(fft_n);
        tovra::audio::fft(buf, fft_n, table);
        std::memcpy(dst, buf.data(), buf.size() * sizeof(float));
    });
}

// Both src and dst span 2 * fft_n floats, so the caller passes the full complex spectrum and gets
// complex points back, even where the signal is real.
TOVRA_AUDIO_API int tovraAudioIFFT(float* dst, const float* src, int fft_n) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(fft_n >= 1, "Invalid fft_n size.");
        // ifft works in place on this copy, so the caller's const input stays unchanged and dst
        // may be the same buffer as src.
        std::vector<float> buf(src, src + 2 * static_cast<size_t>(fft_n));
        // The inverse has its own table; the one ref_table gives to the forward transform is not
        // interchangeable with it here.
        const std::vector<float>& table = tovra::audio::FftTable::instance().ref_inv_table(fft_n);
        tovra::audio::ifft(buf, fft_n, table);
        std::memcpy(dst, buf.data(), buf.size() * sizeof(float));
    });
}

TOVRA_AUDIO_API int tovraAudioGetSpectrogram(float* dst, const float* src, int sample_n, int fft_n, int hop_n,
                                             int win_n, int win_type, int max_frame_n, int center, float power,
                                             int norm_type) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(sample_n >= 1, "Invalid sample_n size.");
        require(fft_n >= 1, "Invalid fft_n value.");
        require(hop_n >= 1, "Invalid hop_n value.");
        // The window may be shorter than the transform but not longer: win_n = 400 with fft_n =
        // 512 passes, win_n = 512 with fft_n = 400 does not. fft_n has to be checked before it
        // serves as the bound.
        require(win_n >= 1 && win_n <= fft_n, "Invalid win_n value.");
        require(one_of(win_type, 1, 2), "Invalid win_type format.");
        require(max_frame_n >= 1, "Invalid max_frame_n size.");
        require(one_of(center, 0, 2), "Invalid center format.");
        // Zero is accepted here and in the mel variant, whereas tovraAudioComplexNorm refuses it.
        require(!(power < 0.0f), "Invalid power value.");
        require(one_of(norm_type, 0, 2), "Invalid norm_type format.");
        tovra::audio::spectrogram(dst, src, sample_n, fft_n, hop_n, win_n, win_type, max_frame_n, center, power,
                                  norm_type);
    });
}

// Neither a window length nor a frame limit takes part in the count. The result goes out through
// frame_n, as the return value is the status; frame_n is assigned after the checks.
TOVRA_AUDIO_API int tovraAudioGetFrameLen(int* frame_n, int sample_n, int fft_n, int hop_n, int center) {
    if (frame_n == nullptr) return -1;
    return guarded([&] {
        require(sample_n >= 1, "Invalid sample_n value.");
        require(fft_n >= 1, "Invalid fft_n value.");
        require(hop_n >= 1, "Invalid hop_n value.");
        require(one_of(center, 0, 2), "Invalid center format.");
        *frame_n = tovra::audio::get_frame_len(sample_n, fft_n, hop_n, center);
    });
}

TOVRA_AUDIO_API int tovraAudioGetWindow(float* dst, int window_n, int win_type) {
    if (dst == nullptr) return -1;
    return guarded([&] {
        require(window_n >= 1, "Invalid window_n size.");
        require(one_of(win_type, 1, 2), "Invalid win_type format.");
        // The window is borrowed by reference from the shared table and copied out, so the caller
        // can change dst without affecting later users of the table.
        const std::vector<float>& w = tovra::audio::WindowTable::instance().ref_table(window_n, win_type);
        std::copy(w.begin(), w.end(), dst);
    });
}

TOVRA_AUDIO_API int tovraAudioGetInverseSpectrogram(float* dst, const float* src, int frame_n, int freq_n, int hop_n,
                                                    int win_n, int win_type, int max_sample_n, int center,
                                                    int norm_type) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(frame_n >= 1, "Invalid frame_n size.");
        require(freq_n >= 1, "Invalid freq_n value.");
        require(hop_n >= 0, "Invalid hop_n value.");
        // A one-sided spectrum of freq_n bins comes from a transform of 2 * (freq_n - 1) points,
        // the longest window allowed: 257 bins give 512. The 64-bit product keeps a large freq_n
        // from overflowing int. With freq_n = 1 the bound is 0, so no win_n can pass.
        require(win_n >= 1 && win_n <= 2 * static_cast<int64_t>(freq_n) - 2, "Invalid win_n value.");
        require(one_of(win_type, 1, 2), "Invalid win_type format.");
        require(max_sample_n >= 1, "Invalid max_sample_n size.");
        require(one_of(center, 0, 2), "Invalid center format.");
        require(one_of(norm_type, 0, 2), "Invalid norm_type format.");
        tovra::audio::inverse_spectrogram(dst, src, frame_n, freq_n, hop_n, win_n, win_type, max_sample_n, center,
                                          norm_type);
    });
}

TOVRA_AUDIO_API int tovraAudioGetSampleLen(int* sample_n, int frame_n, int freq_n, int hop_n, int center) {
    if (sample_n == nullptr) return -1;
    return guarded([&] {
        require(frame_n >= 1, "Invalid frame_n value.");
        require(freq_n >= 1, "Invalid freq_n value");
        require(hop_n >= 0, "Invalid hop_n value.");
        // All three codes are accepted, but the length computation gets only zero or non-zero, so
        // 1 and 2 give the same sample count. tovraAudioGetFrameLen passes the code itself on.
        require(one_of(center, 0, 2), "Invalid center format.");
        *sample_n = tovra::audio::get_sample_len(frame_n, freq_n, hop_n, center != 0);
    });
}

TOVRA_AUDIO_API int tovraAudioGetMelSpectrogram(float* dst, const float* src, int sample_n, int sample_rate,
                                                int fft_n, int hop_n, int win_n, int win_type, int max_frame_n,
                                                int center, float power, int fft_norm_type, float f_min, float f_max,
                                                int mel_n, int mel_norm, int mel_formula) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(sample_n >= 1, "Invalid sample_n size.");
        require(sample_rate >= 1, "Invalid sample_rate value.");
        require(fft_n >= 1, "Invalid fft_n value.");
        require(hop_n >= 1, "Invalid hop_n value.");
        require(win_n >= 1 && win_n <= fft_n, "Invalid win_n value.");
        require(one_of(win_type, 1, 2), "Invalid win_type format.");
        require(max_frame_n >= 1, "Invalid max_frame_n size.");
        require(one_of(center, 0, 2), "Invalid center format.");
        require(!(power < 0.0f), "Invalid power value.");
        require(one_of(fft_norm_type, 0, 2), "Invalid fft_norm_type format.");
        require(!(f_min < 0.0f), "Invalid f_min value.");
        require(!(f_max < 0.0f), "Invalid f_max value.");
        // Equal limits are refused as well, since a band of zero width holds no filters. The two
        // tests above let f_min = f_max = 0 through; this one stops it.
        require(!(f_min >= f_max), "f_max must be greater than f_min.");
        require(mel_n >= 1, "Invalid mel_n size.");
        // The same rule as mel_n < freq_n in the two exports that take freq_n directly, with
        // freq_n = fft_n / 2 + 1. For fft_n = 512 there are 257 bins and mel_n may reach 256; for
        // fft_n = 1 the limit is 0 and nothing passes.
        require(mel_n <= fft_n / 2, "mel_n must be lesser than freq_n( fft_n / 2 + 1).");
        require(one_of(mel_norm, 0, 1), "Invalid mel_norm format.");
        require(one_of(mel_formula, 0, 1), "Invalid mel_formula format.");
        tovra::audio::mel_spectrogram(dst, src, sample_n, sample_rate, fft_n, hop_n, win_n, win_type, max_frame_n,
                                      center, power, fft_norm_type, f_min, f_max, mel_n, mel_norm, mel_formula);
    });
}

TOVRA_AUDIO_API int tovraAudioConvertToMel(float* dst, const float* src, const float* fb, int freq_n, int frame_n,
                                           int mel_n) {
    if (dst == nullptr || src == nullptr || fb == nullptr) return -1;
    return guarded([&] {
        require(freq_n >= 1, "Invalid freq_n value.");
        require(mel_n >= 1, "Invalid mel_n size.");
        // Strictly fewer bands than bins, so freq_n = 1 never passes: mel_n would have to be 0,
        // which the test above refuses.
        require(mel_n < freq_n, "mel_n must be lesser than freq_n.");
        require(frame_n >= 1, "Invalid frame_n value.");
        tovra::audio::convert_freq_to_mel_2d(dst, src, fb, freq_n, frame_n, mel_n);
    });
}

// Writes one row of freq_n weights per filter, one after the other, so dst needs mel_n * freq_n
// floats.
TOVRA_AUDIO_API int tovraAudioGetFBMatrix(float* dst, int freq_n, float f_min, float f_max, int mel_n,
                                          int sample_rate, int mel_norm, int mel_formula) {
    if (dst == nullptr) return -1;
    return guarded([&] {
        require(freq_n >= 1, "Invalid freq_n value.");
        require(!(f_min < 0.0f), "Invalid f_min value.");
        require(!(f_max < 0.0f), "Invalid f_max value.");
        require(!(f_min >= f_max), "f_max must be greater than f_min.");
        require(mel_n >= 1, "Invalid mel_n size.");
        require(mel_n < freq_n, "mel_n must be lesser than freq_n.");
        require(sample_rate >= 1, "Invalid sample_rate value.");
        require(one_of(mel_norm, 0, 1), "Invalid mel_norm format.");
        require(one_of(mel_formula, 0, 1), "Invalid mel_formula format.");
        // The bank is looked up by the complete parameter set, because a change in any of these
        // values changes the weights. It is held by reference and must not be altered here, being
        // shared through the table.
        const tovra::audio::FilterBank& bank = tovra::audio::MFBTable::instance().ref_table(
            freq_n, f_min, f_max, mel_n, sample_rate, mel_norm, mel_formula != 0);
        // Filter t starts at t * freq_n: with freq_n = 257 the third one (t = 2) begins at index
        // 514. The offset is computed in size_t, so large banks do not overflow int.
        for (size_t t = 0; t < bank.size(); ++t) {
            std::copy(bank[t].begin(), bank[t].end(), dst + t * static_cast<size_t>(freq_n));
        }
    });
}

// zi is left out of the null test, and zi_n has no check of its own; both go to linerfilter as
// given. The other arrays must be present.
TOVRA_AUDIO_API int tovraAudioLinerFilter(float* dst, const float* src, const float* n_coef, const float* d_coef,
                                          float* zi, int dst_n, int src_n, int n_coef_n, int d_coef_n, int zi_n) {
    if (dst == nullptr || src == nullptr || n_coef == nullptr || d_coef == nullptr) return -1;
    return guarded([&] {
        require(dst_n >= 1, "Invalid dst_n size.");
        require(src_n >= 1, "Invalid src_n size.");
        require(n_coef_n >= 1, "Invalid n_coef_n size.");
        require(d_coef_n >= 1, "Invalid d_coef_n size.");
        // No pole check: running a filter forward needs no steady state, so an accumulator with
        // the denominator {1, -1} is accepted here though tovraAudioGetLinerFilterZiCoef and
        // tovraAudioFilterFilter refuse it.
        require_filter_coefs(d_coef, n_coef_n, d_coef_n, false);
        tovra::audio::linerfilter<float, float, float, float>(dst, src, n_coef, d_coef, zi, dst_n, src_n, n_coef_n,
                                                              d_coef_n, zi_n, false);
    });
}

TOVRA_AUDIO_API int tovraAudioGetLinerFilterZiCoef(float* dst, const float* n_coef, const float* d_coef, int dst_n,
                                                   int n_coef_n, int d_coef_n) {
    if (dst == nullptr || n_coef == nullptr || d_coef == nullptr) return -1;
    return guarded([&] {
        require(dst_n >= 1, "Invalid dst_n size.");
        require(n_coef_n >= 1, "Invalid n_coef_n size.");
        require(d_coef_n >= 1, "Invalid d_coef_n size.");
        // The start state for a settled filter exists only if a constant input leads to a steady
        // output, so a denominator summing to zero must be stopped before the computation. The
        // counts come first because the check reads d_coef.
        require_filter_coefs(d_coef, n_coef_n, d_coef_n, true);
        tovra::audio::create_zi_coef<float, float>(dst, n_coef, d_coef, dst_n, n_coef_n, d_coef_n);
    });
}

TOVRA_AUDIO_API int tovraAudioFilterFilter(float* dst, const float* src, const float* n_coef, const float* d_coef,
                                           int dst_n, int src_n, int n_coef_n, int d_coef_n, int pad_type,
                                           int pad_len) {
    if (dst == nullptr || src == nullptr || n_coef == nullptr || d_coef == nullptr) return -1;
    return guarded([&] {
        require(dst_n >= 1, "Invalid dst_n size.");
        require(src_n >= 1, "Invalid src_n size.");
        require(n_coef_n >= 1, "Invalid n_coef_n size.");
        require(d_coef_n >= 1, "Invalid d_coef_n size.");
        require_filter_coefs(d_coef, n_coef_n, d_coef_n, true);
        require(one_of(pad_type, 0, 3), "Invalid pad_type format.");
        // Odd and even extension mirror existing samples, so they need pad_len < src_n.
        const bool mirrored = pad_type == 1 || pad_type == 2;
        // With src_n = 100, pad types 1 and 2 take a pad_len up to 99, while types 0 and 3 have no
        // upper limit here. Zero is valid for all four. With src_n = 1 a mirrored type leaves 0 as
        // the only choice.
        require(pad_len >= 0 && !(mirrored && pad_len >= src_n), "Invalid pad_len value.");
        tovra::audio::filtfilt(dst, src, n_coef, d_coef, dst_n, src_n, n_coef_n, d_coef_n, pad_type, pad_len);
    });
}

// Both lengths are given by the caller: dst_n is not derived from the rates here.
// tovraAudioGetResampleLen computes a length from the same rates and the source length.
TOVRA_AUDIO_API int tovraAudioResample(float* dst, const float* src, int dst_sample_rate, int dst_n,
                                       int src_sample_rate, int src_n) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(dst_sample_rate >= 1, "Invalid dst_sample_rate value.");
        require(dst_n >= 1, "Invalid dst_n size.");
        require(src_sample_rate >= 1, "Invalid src_sample_rate value.");
        require(src_n >= 1, "Invalid src_n size.");
        tovra::audio::resample(dst, src, dst_sample_rate, dst_n, src_sample_rate, src_n);
    });
}

// The source length comes before the source rate, the reverse of tovraAudioResample. Both are int,
// so the compiler does not notice a swap.
TOVRA_AUDIO_API int tovraAudioGetResampleLen(int* dst_n, int dst_sample_rate, int src_sample_n, int src_sample_rate) {
    if (dst_n == nullptr) return -1;
    return guarded([&] {
        require(dst_sample_rate >= 1, "Invalid dst_sample_rate value.");
        require(src_sample_rate >= 1, "Invalid src_sample_rate value.");
        require(src_sample_n >= 1, "Invalid src_sample_n value.");
        *dst_n = tovra::audio::get_resample_len(dst_sample_rate, src_sample_n, src_sample_rate);
    });
}

TOVRA_AUDIO_API int tovraAudioComplexNorm(float* dst, const float* src, int src_n, float power) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(src_n >= 1, "Invalid src_n size.");
        // A power of zero would turn any magnitude into 1, and it is refused along with the
        // negative ones.
        require(!(power <= 0.0f), "Invalid power value.");
        tovra::audio::complex_norm_1d_core(dst, src, src_n, power);
    });
}

// Decibels relative to the largest input value. The peak is found before anything is written, and
// later each element is read before its own slot is set, so dst may be src itself.
TOVRA_AUDIO_API int tovraAudioConvertPowerToDB(float* dst, const float* src, int src_n, float top_db) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(src_n >= 1, "Invalid src_n size.");
        // Starting from the first element rather than 0 gives the true maximum for all-negative
        // input as well; src_n >= 1 makes the read valid.
        float peak = src[0];
        for (int i = 1; i < src_n; ++i) {
            if (src[i] > peak) peak = src[i];
        }
        // For silent input the peak is 0, which cannot serve as a reference for a ratio or a
        // logarithm; the lower bound keeps ref positive.
        const float ref = std::max(peak, 1e-10f);
        for (int i = 0; i < src_n; ++i) {
            dst[i] = tovra::audio::power_to_db(src[i], ref);
        }
        // A negative top_db switches the limit off. Zero is a real limit and raises all negative
        // results to 0.
        if (top_db >= 0.0f) {
            // The reference is the peak, which lies at 0 dB, so the limit is simply -top_db. With
            // top_db = 80 a result of -95 becomes -80 and one of -30 stays.
            const float floor_db = -top_db;
            for (int i = 0; i < src_n; ++i) {
                if (dst[i] < floor_db) dst[i] = floor_db;
            }
        }
    });
}

TOVRA_AUDIO_API int tovraAudioStandardize(float* dst, const float* src, int src_n) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(src_n >= 1, "Invalid src_n size.");
        tovra::audio::standardize(dst, src, src_n);
    });
}

// Splits a complex spectrogram into magnitude and phase one frequency row at a time. src holds
// freq_n rows of frame_n interleaved pairs, dst_mag needs freq_n * frame_n floats, and dst_phase
// needs the same or twice that, depending on phase_form.
TOVRA_AUDIO_API int tovraAudioMagPhase(float* dst_mag, float* dst_phase, const float* src, int freq_n, int frame_n,
                                       float power, int phase_form) {
    if (dst_mag == nullptr || dst_phase == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(freq_n >= 1, "Invalid freq_n value.");
        require(frame_n >= 1, "Invalid frame_n value.");
        require(!(power < 0.0f), "Invalid power value.");
        require(one_of(phase_form, 0, 1), "Invalid phase_form format.");
        const size_t frames = static_cast<size_t>(frame_n);
        // Form 1 stores two floats per frame for the phase and form 0 stores one: with 100 frames
        // a row takes 200 or 100. The same width is the stride in dst_phase, so buffer size and
        // offset must change together.
        const size_t phase_row = phase_form != 0 ? 2 * frames : frames;
        // The three row buffers are allocated once and reused for all frequencies; magphase_1d
        // takes vectors, hence the copies in and out.
        std::vector<float> mag(frames);
        std::vector<float> row(2 * frames);
        std::vector<float> phase(phase_row);
        for (size_t f = 0; f < static_cast<size_t>(freq_n); ++f) {
            // Row f covers 2 * frames floats from 2 * f * frames: with 100 frames, row 3 is 600 up
            // to, but not including, 800.
            std::copy(src + 2 * f * frames, src + 2 * (f + 1) * frames, row.begin());
            tovra::audio::magphase_1d(mag, phase, row, power, phase_form != 0);
            std::copy(mag.begin(), mag.end(), dst_mag + f * frames);
            std::copy(phase.begin(), phase.end(), dst_phase + f * phase_row);
        }
    });
}

TOVRA_AUDIO_API int tovraAudioGetNonSilentPos(int* start, int* length, const float* src, int sample_n, int win_n,
                                              int hop_n, float thr_db) {
    if (start == nullptr || length == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(sample_n >= 1, "Invalid sample_n size.");
        require(win_n >= 1, "Invalid win_n value.");
        require(hop_n >= 1, "Invalid hop_n value.");
        // A threshold of 0 is allowed; negative ones are refused. win_n has no upper bound here,
        // so a window longer than the signal also reaches the detection.
        require(!(thr_db < 0.0f), "Invalid thr_db value.");
        tovra::audio::detect_nonsilent_pos(start, length, src, sample_n, win_n, hop_n, thr_db);
    });
}

// Crops or extends each frequency row to dst_frame_n frames. Row strides differ between the
// buffers, and rows are moved with memcpy, so dst and src must not overlap.
TOVRA_AUDIO_API int tovraAudioFixFrameLen(float* dst, const float* src, int freq_n, int dst_frame_n, int src_frame_n,
                                          float pad_value) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(freq_n >= 1, "Invalid freq_n size.");
        require(dst_frame_n >= 1, "Invalid dst_frame_n size.");
        require(src_frame_n >= 1, "Invalid src_frame_n size.");
        // The frames both layouts share. Going from 3 to 5 frames copies 3 and pads 2; going from
        // 5 to 3 copies the first 3 and drops the rest.
        const size_t d = static_cast<size_t>(std::min(src_frame_n, dst_frame_n));
        const size_t dst_row = static_cast<size_t>(dst_frame_n);
        const size_t src_row = static_cast<size_t>(src_frame_n);
        for (size_t f = 0; f < static_cast<size_t>(freq_n); ++f) {
            std::memcpy(dst + f * dst_row, src + f * src_row, d * sizeof(float));
            // Fills from the end of the copied part to the end of the row. When cropping, or at
            // equal lengths, d equals dst_row and the range is empty.
            std::fill(dst + f * dst_row + d, dst + (f + 1) * dst_row, pad_value);
        }
    });
}

TOVRA_AUDIO_API int tovraAudioLog1p(float* dst, const float* src, int src_n) {
    if (dst == nullptr || src == nullptr) return -1;
    return guarded([&] {
        require(src_n >= 1, "Invalid src_n size.");
        for (int i = 0; i < src_n; ++i) {
            // log1p keeps its precision for values near 0, where adding 1 first would round them
            // away. An input of -1 gives minus infinity and a lower one NaN. Elements are handled
            // independently, so working in place is possible.
            dst[i] = std::log1p(src[i]);
        }
    });
}

}  // extern "C"
