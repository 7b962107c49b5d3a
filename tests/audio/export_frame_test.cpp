// Every export's null tests and argument checks: a refused call returns -1 and
// writes nothing. The frame's mapping of escaping exceptions to status codes.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "export_frame.h"
#include "tovra_audio.h"

namespace {

// Has an exact float representation, so the comparison in untouched() needs no tolerance. A call
// that wrote this very value would go unnoticed, which is why it is an odd number far from the
// small inputs used here.
constexpr float kCanary = -12345.5f;
// Fits a 32-bit signed int and is far larger than the lengths and positions these calls can
// produce, so a written result cannot be mistaken for it.
constexpr int kIntCanary = 0x5a5a5a5a;

// Inputs and outputs for one call of whichever export a row names. The tests build a new one for
// each row, so what one call writes cannot be seen by the next.
struct Buffers {
    // Much larger than the accepted calls need: the inverse spectrogram, for example, is limited
    // to 1024 samples, and 33 bins times 8 frames is 264 values. The surplus also lets untouched()
    // notice writes well past the expected end.
    std::vector<float> dst = std::vector<float>(8192, kCanary);
    // Second output buffer, needed by MagPhase, which fills magnitude and phase in one call.
    std::vector<float> dst2 = std::vector<float>(8192, kCanary);
    // A constant signal with no silence in it. Its variance is zero, so the accepted Standardize
    // row also requires that a signal without spread is not an error.
    std::vector<float> src = std::vector<float>(8192, 0.25f);
    // Holds the filter bank for ConvertToMel, which needs 33 * 10 = 330 weights.
    std::vector<float> fb = std::vector<float>(8192, 0.01f);
    // Numerator coefficients. The filter exports take their count separately, and the accepted
    // rows pass 3.
    float b[3] = {0.2f, 0.4f, 0.2f};
    // Denominator coefficients of a usable filter. The first is not zero, and their sum 1 - 0.5 +
    // 0.1 = 0.6 is not zero either, so a steady state exists and the initial-state export can
    // solve for it.
    float a[3] = {1.0f, -0.5f, 0.1f};
    // The recursion divides by the leading denominator coefficient, so a zero there leaves no
    // filter to run. The plain filter, the initial-state export and the two-way filter must each
    // refuse it.
    float a_zero[3] = {0.0f, -0.5f, 0.1f};
    // The coefficients sum to 0, which puts a pole at z = 1: a constant input makes the output
    // grow without limit, so there is no steady initial state. It has two elements, so the rows
    // that use it pass a d_coef_n of 2, not 3.
    float a_pole[2] = {1.0f, -1.0f};
    // Two delay values, one fewer than the three coefficients on either side, which is the state
    // length the filter rows pass.
    float zi[2] = {0.0f, 0.0f};
    // Receives the single result of a length query, or the start position from NonSilentPos.
    int out1 = kIntCanary;
    // Receives the second integer of NonSilentPos, the length that goes with the start.
    int out2 = kIntCanary;

    // Covers the two float buffers over their full size and the two integers. Both float buffers
    // are scanned whichever export ran, so a write through the wrong pointer is caught as well.
    // The comparison is exact, and the first changed value ends it.
    bool untouched() const {
        for (float v : dst) if (v != kCanary) return false;
        for (float v : dst2) if (v != kCanary) return false;
        return out1 == kIntCanary && out2 == kIntCanary;
    }
};

// One call under test with the label that is printed when it fails. The buffers are passed in at
// call time, so the tables hold no pointers into a buffer that may already be gone.
struct Row {
    const char* what;
    // The lambdas have distinct types; std::function gives them one, so they can share a vector.
    // They capture nothing and work just on the Buffers argument.
    std::function<int(Buffers&)> call;
};

// These three helpers keep the rows short enough to compare by eye. The pointers stay valid while
// the Buffers object lives and its vectors are not resized, which holds for the length of one row.
float* D(Buffers& b) { return b.dst.data(); }
float* D2(Buffers& b) { return b.dst2.data(); }
const float* S(Buffers& b) { return b.src.data(); }

// The accepted base call of each export, so the rows below fail for their own reason.
const std::vector<Row>& valid_calls() {
    // The numbers in a row depend on each other. An FFT of 64 has 64 / 2 + 1 = 33 bins, so 33 is
    // the freq_n of the inverse, the mel conversion and the filter bank. Three coefficients leave
    // 2 state values. Resampling 32 samples from 8000 to 16000 gives 64. Change one of these and
    // the others in the row must follow, or the row stops being an accepted call.
    static const std::vector<Row> rows = {
        {"FFT", [](Buffers& b) { return tovraAudioFFT(D(b), S(b), 64); }},
        {"IFFT", [](Buffers& b) { return tovraAudioIFFT(D(b), S(b), 64); }},
        {"Spectrogram", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 1, 8, 1, 2.0f, 0); }},
        {"FrameLen", [](Buffers& b) { return tovraAudioGetFrameLen(&b.out1, 1024, 64, 16, 1); }},
        {"Window", [](Buffers& b) { return tovraAudioGetWindow(D(b), 64, 2); }},
        {"InverseSpectrogram", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 64, 1, 1024, 1, 0); }},
        {"SampleLen", [](Buffers& b) { return tovraAudioGetSampleLen(&b.out1, 8, 33, 16, 1); }},
        {"MelSpectrogram", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"ConvertToMel", [](Buffers& b) { return tovraAudioConvertToMel(D(b), S(b), b.fb.data(), 33, 8, 10); }},
        {"FBMatrix", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, 8000.0f, 10, 16000, 0, 0); }},
        {"LinerFilter", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, b.a, b.zi, 64, 64, 3, 3, 2); }},
        {"ZiCoef", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, b.a, 2, 3, 3); }},
        {"FilterFilter", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 3, 1, 9); }},
        {"FilterFilter constant pad beyond the signal", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 3, 3, 200); }},
        {"Resample", [](Buffers& b) { return tovraAudioResample(D(b), S(b), 16000, 64, 8000, 32); }},
        {"ResampleLen", [](Buffers& b) { return tovraAudioGetResampleLen(&b.out1, 16000, 32, 8000); }},
        {"ComplexNorm", [](Buffers& b) { return tovraAudioComplexNorm(D(b), S(b), 64, 1.0f); }},
        {"PowerToDB", [](Buffers& b) { return tovraAudioConvertPowerToDB(D(b), S(b), 64, 80.0f); }},
        {"Standardize", [](Buffers& b) { return tovraAudioStandardize(D(b), S(b), 64); }},
        {"MagPhase", [](Buffers& b) { return tovraAudioMagPhase(D(b), D2(b), S(b), 4, 8, 0.0f, 1); }},
        {"NonSilentPos", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, S(b), 1024, 64, 16, 60.0f); }},
        {"FixFrameLen", [](Buffers& b) { return tovraAudioFixFrameLen(D(b), S(b), 4, 8, 6, -80.0f); }},
        {"Log1p", [](Buffers& b) { return tovraAudioLog1p(D(b), S(b), 64); }},
    };
    // Two accepted rows mark limits that differ between similar exports. MagPhase takes power 0,
    // which ComplexNorm refuses in the next table. FilterFilter takes pad type 3 with 200 samples
    // on a signal of 64, since constant padding repeats the end value and does not need that many
    // source samples. The static vector is built on the first call and outlives it, so returning a
    // reference is valid.
    return rows;
}

// A row normally takes an accepted call and spoils one argument. A few spoil two, such as a null
// source together with an fft_n of 0, and must give the same -1. When an export gains a parameter
// or a limit, add its row here and keep the other arguments acceptable, otherwise the row can pass
// for a reason its label does not name.
const std::vector<Row>& refused_calls() {
    // Several rows sit exactly on a limit. A mel_n of 33 is refused for 33 bins, so it must stay
    // below the bin count. A win_n of 65 exceeds an fft_n of 64; the inverse has no fft_n argument
    // and derives it as 2 * (33 - 1) = 64. With freq_n 1 that formula gives 0, so that row is
    // refused even though its win_n is lowered to 1. An f_min equal to f_max is refused just like
    // one above it.
    static const std::vector<Row> rows = {
        {"FFT null dst", [](Buffers& b) { return tovraAudioFFT(nullptr, S(b), 64); }},
        {"FFT null src", [](Buffers& b) { return tovraAudioFFT(D(b), nullptr, 64); }},
        {"FFT null src and fft_n 0", [](Buffers& b) { return tovraAudioFFT(D(b), nullptr, 0); }},
        {"FFT fft_n 0", [](Buffers& b) { return tovraAudioFFT(D(b), S(b), 0); }},
        {"FFT fft_n -3", [](Buffers& b) { return tovraAudioFFT(D(b), S(b), -3); }},
        {"IFFT null dst", [](Buffers& b) { return tovraAudioIFFT(nullptr, S(b), 64); }},
        {"IFFT null src and fft_n -1", [](Buffers& b) { return tovraAudioIFFT(D(b), nullptr, -1); }},
        {"IFFT fft_n 0", [](Buffers& b) { return tovraAudioIFFT(D(b), S(b), 0); }},

        {"Spectrogram null dst", [](Buffers& b) { return tovraAudioGetSpectrogram(nullptr, S(b), 1024, 64, 16, 64, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram null src, sample_n 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), nullptr, 0, 64, 16, 64, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram sample_n 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 0, 64, 16, 64, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram fft_n 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 0, 16, 64, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram hop_n -1", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, -1, 64, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram hop_n 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 0, 64, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram win_n 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 0, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram win_n > fft_n", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 65, 1, 8, 1, 2.0f, 0); }},
        {"Spectrogram win_type 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 0, 8, 1, 2.0f, 0); }},
        {"Spectrogram win_type 3", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 3, 8, 1, 2.0f, 0); }},
        {"Spectrogram max_frame_n 0", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 1, 0, 1, 2.0f, 0); }},
        {"Spectrogram center 3", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 1, 8, 3, 2.0f, 0); }},
        {"Spectrogram power -1", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 1, 8, 1, -1.0f, 0); }},
        {"Spectrogram norm_type 3", [](Buffers& b) { return tovraAudioGetSpectrogram(D(b), S(b), 1024, 64, 16, 64, 1, 8, 1, 2.0f, 3); }},

        {"FrameLen null", [](Buffers&) { return tovraAudioGetFrameLen(nullptr, 1024, 64, 16, 1); }},
        {"FrameLen sample_n 0", [](Buffers& b) { return tovraAudioGetFrameLen(&b.out1, 0, 64, 16, 1); }},
        {"FrameLen fft_n 0", [](Buffers& b) { return tovraAudioGetFrameLen(&b.out1, 1024, 0, 16, 1); }},
        {"FrameLen hop_n -1", [](Buffers& b) { return tovraAudioGetFrameLen(&b.out1, 1024, 64, -1, 1); }},
        {"FrameLen hop_n 0", [](Buffers& b) { return tovraAudioGetFrameLen(&b.out1, 1024, 64, 0, 1); }},
        {"FrameLen center 3", [](Buffers& b) { return tovraAudioGetFrameLen(&b.out1, 1024, 64, 16, 3); }},

        {"Window null", [](Buffers&) { return tovraAudioGetWindow(nullptr, 64, 1); }},
        {"Window window_n 0", [](Buffers& b) { return tovraAudioGetWindow(D(b), 0, 1); }},
        {"Window win_type 0", [](Buffers& b) { return tovraAudioGetWindow(D(b), 64, 0); }},

        {"Inverse null dst", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(nullptr, S(b), 8, 33, 16, 64, 1, 1024, 1, 0); }},
        {"Inverse null src", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), nullptr, 8, 33, 16, 64, 1, 1024, 1, 0); }},
        {"Inverse frame_n 0", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 0, 33, 16, 64, 1, 1024, 1, 0); }},
        {"Inverse freq_n 0", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 0, 16, 64, 1, 1024, 1, 0); }},
        {"Inverse freq_n 1", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 1, 16, 1, 1, 1024, 1, 0); }},
        {"Inverse hop_n -1", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, -1, 64, 1, 1024, 1, 0); }},
        {"Inverse win_n 0", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 0, 1, 1024, 1, 0); }},
        {"Inverse win_n > fft_n", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 65, 1, 1024, 1, 0); }},
        {"Inverse win_type 3", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 64, 3, 1024, 1, 0); }},
        {"Inverse max_sample_n 0", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 64, 1, 0, 1, 0); }},
        {"Inverse center 3", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 64, 1, 1024, 3, 0); }},
        {"Inverse norm_type 3", [](Buffers& b) { return tovraAudioGetInverseSpectrogram(D(b), S(b), 8, 33, 16, 64, 1, 1024, 1, 3); }},

        {"SampleLen null", [](Buffers&) { return tovraAudioGetSampleLen(nullptr, 8, 33, 16, 1); }},
        {"SampleLen frame_n 0", [](Buffers& b) { return tovraAudioGetSampleLen(&b.out1, 0, 33, 16, 1); }},
        {"SampleLen freq_n 0", [](Buffers& b) { return tovraAudioGetSampleLen(&b.out1, 8, 0, 16, 1); }},
        {"SampleLen hop_n -1", [](Buffers& b) { return tovraAudioGetSampleLen(&b.out1, 8, 33, -1, 1); }},
        {"SampleLen center 3", [](Buffers& b) { return tovraAudioGetSampleLen(&b.out1, 8, 33, 16, 3); }},

        {"Mel null dst", [](Buffers& b) { return tovraAudioGetMelSpectrogram(nullptr, S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel null src, mel_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), nullptr, 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 0, 0, 0); }},
        {"Mel sample_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 0, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel sample_rate 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 0, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel fft_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 0, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel hop_n -1", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, -1, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel hop_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 0, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel win_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 0, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel win_n > fft_n", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 65, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel win_type 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 0, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel max_frame_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 0, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel center 3", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 3, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel power -1", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, -1.0f, 0, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel fft_norm_type 3", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 3, 0.0f, 8000.0f, 10, 0, 0); }},
        {"Mel f_min -1", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, -1.0f, 8000.0f, 10, 0, 0); }},
        {"Mel f_max -1", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, -1.0f, 10, 0, 0); }},
        {"Mel f_min = f_max", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 300.0f, 300.0f, 10, 0, 0); }},
        {"Mel mel_n 0", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 0, 0, 0); }},
        {"Mel mel_n fft_n/2 + 1", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 33, 0, 0); }},
        {"Mel mel_norm 2", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 2, 0); }},
        {"Mel mel_formula 2", [](Buffers& b) { return tovraAudioGetMelSpectrogram(D(b), S(b), 1024, 16000, 64, 16, 64, 1, 8, 1, 2.0f, 0, 0.0f, 8000.0f, 10, 0, 2); }},

        {"ToMel null fb", [](Buffers& b) { return tovraAudioConvertToMel(D(b), S(b), nullptr, 33, 8, 10); }},
        {"ToMel null dst", [](Buffers& b) { return tovraAudioConvertToMel(nullptr, S(b), b.fb.data(), 33, 8, 10); }},
        {"ToMel freq_n 0", [](Buffers& b) { return tovraAudioConvertToMel(D(b), S(b), b.fb.data(), 0, 8, 10); }},
        {"ToMel mel_n 0", [](Buffers& b) { return tovraAudioConvertToMel(D(b), S(b), b.fb.data(), 33, 8, 0); }},
        {"ToMel mel_n = freq_n", [](Buffers& b) { return tovraAudioConvertToMel(D(b), S(b), b.fb.data(), 33, 8, 33); }},
        {"ToMel frame_n 0", [](Buffers& b) { return tovraAudioConvertToMel(D(b), S(b), b.fb.data(), 33, 0, 10); }},

        {"FB null", [](Buffers&) { return tovraAudioGetFBMatrix(nullptr, 33, 0.0f, 8000.0f, 10, 16000, 0, 0); }},
        {"FB freq_n 0", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 0, 0.0f, 8000.0f, 10, 16000, 0, 0); }},
        {"FB f_min -1", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, -1.0f, 8000.0f, 10, 16000, 0, 0); }},
        {"FB f_max -1", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, -1.0f, 10, 16000, 0, 0); }},
        {"FB f_min > f_max", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 900.0f, 800.0f, 10, 16000, 0, 0); }},
        {"FB mel_n 0", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, 8000.0f, 0, 16000, 0, 0); }},
        {"FB mel_n = freq_n", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, 8000.0f, 33, 16000, 0, 0); }},
        {"FB sample_rate 0", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, 8000.0f, 10, 0, 0, 0); }},
        {"FB mel_norm 2", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, 8000.0f, 10, 16000, 2, 0); }},
        {"FB mel_formula -1", [](Buffers& b) { return tovraAudioGetFBMatrix(D(b), 33, 0.0f, 8000.0f, 10, 16000, 0, -1); }},

        {"Liner null a", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, nullptr, b.zi, 64, 64, 3, 3, 2); }},
        {"Liner null b", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), nullptr, b.a, b.zi, 64, 64, 3, 3, 2); }},
        {"Liner null src", [](Buffers& b) { return tovraAudioLinerFilter(D(b), nullptr, b.b, b.a, b.zi, 64, 64, 3, 3, 2); }},
        {"Liner dst_n 0", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, b.a, b.zi, 0, 64, 3, 3, 2); }},
        {"Liner src_n 0", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, b.a, b.zi, 64, 0, 3, 3, 2); }},
        {"Liner n_coef_n 0", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, b.a, b.zi, 64, 64, 0, 3, 2); }},
        {"Liner d_coef_n 0", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, b.a, b.zi, 64, 64, 3, 0, 2); }},
        {"Liner a[0] = 0", [](Buffers& b) { return tovraAudioLinerFilter(D(b), S(b), b.b, b.a_zero, b.zi, 64, 64, 3, 3, 2); }},

        {"Zi null dst", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(nullptr, b.b, b.a, 2, 3, 3); }},
        {"Zi null a", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, nullptr, 2, 3, 3); }},
        {"Zi dst_n 0", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, b.a, 0, 3, 3); }},
        {"Zi n_coef_n 0", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, b.a, 2, 0, 3); }},
        {"Zi d_coef_n 0", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, b.a, 2, 3, 0); }},
        {"Zi a[0] = 0", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, b.a_zero, 2, 3, 3); }},
        {"Zi pole at 1", [](Buffers& b) { return tovraAudioGetLinerFilterZiCoef(D(b), b.b, b.a_pole, 2, 3, 2); }},

        {"FiltFilt null dst", [](Buffers& b) { return tovraAudioFilterFilter(nullptr, S(b), b.b, b.a, 64, 64, 3, 3, 1, 9); }},
        {"FiltFilt null b, pad_type 9", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), nullptr, b.a, 64, 64, 3, 3, 9, 9); }},
        {"FiltFilt dst_n 0", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 0, 64, 3, 3, 1, 9); }},
        {"FiltFilt src_n 0", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 0, 3, 3, 1, 9); }},
        {"FiltFilt n_coef_n 0", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 0, 3, 1, 9); }},
        {"FiltFilt d_coef_n 0", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 0, 1, 9); }},
        {"FiltFilt a[0] = 0", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a_zero, 64, 64, 3, 3, 1, 9); }},
        {"FiltFilt pole at 1", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a_pole, 64, 64, 3, 2, 0, 0); }},
        {"FiltFilt pad_type 4", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 3, 4, 9); }},
        {"FiltFilt pad_len -1", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 3, 1, -1); }},
        {"FiltFilt odd pad_len = src_n", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 3, 1, 64); }},
        {"FiltFilt even pad_len > src_n", [](Buffers& b) { return tovraAudioFilterFilter(D(b), S(b), b.b, b.a, 64, 64, 3, 3, 2, 100); }},

        {"Resample null dst", [](Buffers& b) { return tovraAudioResample(nullptr, S(b), 16000, 64, 8000, 32); }},
        {"Resample null src", [](Buffers& b) { return tovraAudioResample(D(b), nullptr, 16000, 64, 8000, 32); }},
        {"Resample dst rate 0", [](Buffers& b) { return tovraAudioResample(D(b), S(b), 0, 64, 8000, 32); }},
        {"Resample dst_n 0", [](Buffers& b) { return tovraAudioResample(D(b), S(b), 16000, 0, 8000, 32); }},
        {"Resample src rate 0", [](Buffers& b) { return tovraAudioResample(D(b), S(b), 16000, 64, 0, 32); }},
        {"Resample src_n 0", [](Buffers& b) { return tovraAudioResample(D(b), S(b), 16000, 64, 8000, 0); }},

        {"ResampleLen null", [](Buffers&) { return tovraAudioGetResampleLen(nullptr, 16000, 32, 8000); }},
        {"ResampleLen dst rate 0", [](Buffers& b) { return tovraAudioGetResampleLen(&b.out1, 0, 32, 8000); }},
        {"ResampleLen src rate 0 and src_n 0", [](Buffers& b) { return tovraAudioGetResampleLen(&b.out1, 16000, 0, 0); }},
        {"ResampleLen src_n 0", [](Buffers& b) { return tovraAudioGetResampleLen(&b.out1, 16000, 0, 8000); }},

        {"ComplexNorm null src", [](Buffers& b) { return tovraAudioComplexNorm(D(b), nullptr, 64, 1.0f); }},
        {"ComplexNorm src_n 0", [](Buffers& b) { return tovraAudioComplexNorm(D(b), S(b), 0, 1.0f); }},
        {"ComplexNorm power 0", [](Buffers& b) { return tovraAudioComplexNorm(D(b), S(b), 64, 0.0f); }},
        {"ComplexNorm power -2", [](Buffers& b) { return tovraAudioComplexNorm(D(b), S(b), 64, -2.0f); }},
        {"PowerToDB null dst", [](Buffers& b) { return tovraAudioConvertPowerToDB(nullptr, S(b), 64, 80.0f); }},
        {"PowerToDB src_n 0", [](Buffers& b) { return tovraAudioConvertPowerToDB(D(b), S(b), 0, 80.0f); }},
        {"Standardize null src", [](Buffers& b) { return tovraAudioStandardize(D(b), nullptr, 64); }},
        {"Standardize src_n -1", [](Buffers& b) { return tovraAudioStandardize(D(b), S(b), -1); }},
        {"Log1p null dst", [](Buffers& b) { return tovraAudioLog1p(nullptr, S(b), 64); }},
        {"Log1p src_n 0", [](Buffers& b) { return tovraAudioLog1p(D(b), S(b), 0); }},

        {"MagPhase null mag", [](Buffers& b) { return tovraAudioMagPhase(nullptr, D2(b), S(b), 4, 8, 1.0f, 0); }},
        {"MagPhase null phase", [](Buffers& b) { return tovraAudioMagPhase(D(b), nullptr, S(b), 4, 8, 1.0f, 0); }},
        {"MagPhase null src", [](Buffers& b) { return tovraAudioMagPhase(D(b), D2(b), nullptr, 4, 8, 1.0f, 0); }},
        {"MagPhase freq_n 0", [](Buffers& b) { return tovraAudioMagPhase(D(b), D2(b), S(b), 0, 8, 1.0f, 0); }},
        {"MagPhase frame_n 0", [](Buffers& b) { return tovraAudioMagPhase(D(b), D2(b), S(b), 4, 0, 1.0f, 0); }},
        {"MagPhase power -1", [](Buffers& b) { return tovraAudioMagPhase(D(b), D2(b), S(b), 4, 8, -1.0f, 0); }},
        {"MagPhase phase_form 2", [](Buffers& b) { return tovraAudioMagPhase(D(b), D2(b), S(b), 4, 8, 1.0f, 2); }},

        {"NonSilent null start", [](Buffers& b) { return tovraAudioGetNonSilentPos(nullptr, &b.out2, S(b), 1024, 64, 16, 60.0f); }},
        {"NonSilent null length", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, nullptr, S(b), 1024, 64, 16, 60.0f); }},
        {"NonSilent null src", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, nullptr, 1024, 64, 16, 60.0f); }},
        {"NonSilent sample_n 0", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, S(b), 0, 64, 16, 60.0f); }},
        {"NonSilent win_n 0", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, S(b), 1024, 0, 16, 60.0f); }},
        {"NonSilent hop_n -1", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, S(b), 1024, 64, -1, 60.0f); }},
        {"NonSilent hop_n 0", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, S(b), 1024, 64, 0, 60.0f); }},
        {"NonSilent thr_db -1", [](Buffers& b) { return tovraAudioGetNonSilentPos(&b.out1, &b.out2, S(b), 1024, 64, 16, -1.0f); }},

        {"FixFrameLen null src", [](Buffers& b) { return tovraAudioFixFrameLen(D(b), nullptr, 4, 8, 6, -80.0f); }},
        {"FixFrameLen freq_n 0", [](Buffers& b) { return tovraAudioFixFrameLen(D(b), S(b), 0, 8, 6, -80.0f); }},
        {"FixFrameLen dst_frame_n 0", [](Buffers& b) { return tovraAudioFixFrameLen(D(b), S(b), 4, 0, 6, -80.0f); }},
        {"FixFrameLen src_frame_n 0", [](Buffers& b) { return tovraAudioFixFrameLen(D(b), S(b), 4, 8, 0, -80.0f); }},
    };
    // The padding rows follow from how the pad is made. Odd padding mirrors the signal around its
    // end sample, so a pad of 64 would need 65 samples and is refused for 64. The pole row for the
    // two-way filter uses pad type 0 and length 0, which leaves the pole as its reason. The plain
    // filter has no pole row, since its caller supplies the state and nothing has to be solved.
    return rows;
}

// Checks the status and not the numbers, so it guards the argument lists of the table above. When
// a limit in the library becomes stricter, this test fails first and shows which base call must be
// adapted.
TEST(AudioExportFrame, BaseCallsAreAccepted) {
    for (const Row& row : valid_calls()) {
        Buffers b;
        // EXPECT lets the loop go on after a failure, so one run lists each broken row by its
        // label.
        EXPECT_EQ(row.call(b), 0) << row.what;
    }
}

TEST(AudioExportFrame, RefusedCallsReturnMinusOneAndWriteNothing) {
    for (const Row& row : refused_calls()) {
        // A new object per row is essential here: with a shared one, a single stray write would
        // make the later rows fail as well and hide which call did it.
        Buffers b;
        // The exact code matters. A bad argument that slipped past the checks and ended in an
        // unknown exception would come back as -128, and that is a failure here although it is
        // also negative.
        EXPECT_EQ(row.call(b), -1) << row.what;
        // Checked even when the status was wrong. The two results together tell a missing check
        // from one that comes too late, after output has already been written.
        EXPECT_TRUE(b.untouched()) << row.what;
    }
}

// guarded() runs a callable and turns whatever escapes it into the int status that callers of the
// exports see. The cases go from no exception, through the library's own types, to values that are
// not exception objects.
TEST(AudioExportFrame, EscapingFailuresMapToStatusCodes) {
    using namespace tovra::Util::Exceptions;
    using tovra::audio::guarded;
    EXPECT_EQ(guarded([] {}), 0);
    // std::bad_alloc derives from std::exception just as std::runtime_error does, yet has its own
    // code. Its handler must therefore come before a general one, or running out of memory would
    // be reported as -128.
    EXPECT_EQ(guarded([] { throw std::bad_alloc(); }), -5);
    // The library's three types keep distinct codes: -1 for an argument, -7 for a state and -14
    // for the network. The message text plays no part in the mapping.
    EXPECT_EQ(guarded([] { throw TovraInvalidArgment("x"); }), -1);
    EXPECT_EQ(guarded([] { throw TovraInvalidState("x"); }), -7);
    EXPECT_EQ(guarded([] { throw TovraDnnError("x"); }), -14);
    // A standard exception without a code of its own ends in the general -128.
    EXPECT_EQ(guarded([] { throw std::runtime_error("x"); }), -128);
    // An int has no exception base class, so a handler for std::exception would miss it. The same
    // -128 shows that foreign values are caught too and do not leave the call.
    EXPECT_EQ(guarded([] { throw 42; }), -128);

    // Thrown as a pointer: the code is read and the object stays the thrower's.
    TovraInvalidState* heap = new TovraInvalidState("x");
    // The lambda copies the pointer and throws the pointer itself, which a handler for the object
    // type does not match. The code has to be read through the pointer, and guarded() must not
    // delete the object, because the test still owns it and frees it at the end.
    EXPECT_EQ(guarded([heap] { throw heap; }), -7);
    // Static, so the lambda can name it without a capture. It was not made with new, so a delete
    // inside guarded() would be invalid, unlike in the heap case, where it would show up as a
    // second delete.
    static TovraDnnError kept("kept");
    EXPECT_EQ(guarded([] { throw &kept; }), -14);
    // Reading the object after guarded() has returned shows that it was neither destroyed nor
    // changed, and that the status is the object's own code.
    EXPECT_EQ(kept.errorCode(), -14);
    // The thrower remains the owner, so this is the one delete. The EXPECT checks above do not
    // return early, so it is reached even when one of them fails.
    delete heap;
}

// Repeats the rule for the three length queries with different sizes and bad values: center 7
// instead of 3, and a negative sample count instead of 0. This shows that the checks reject more
// than the single values used in the table.
TEST(AudioExportFrame, LengthQueriesWriteOnlyOnSuccess) {
    // Three separate variables, so a stray write points to the query that made it.
    int frames = kIntCanary, samples = kIntCanary, resampled = kIntCanary;
    EXPECT_EQ(tovraAudioGetFrameLen(&frames, 16000, 512, 160, 7), -1);
    // The 257 bins belong to an FFT of 512, as 512 / 2 + 1, so the center argument is the bad one
    // here.
    EXPECT_EQ(tovraAudioGetSampleLen(&samples, 10, 257, 160, 7), -1);
    // The rates are valid and the length of -5 is the reason for the refusal. Scaling it by the
    // rates would give a negative length, which must not reach the output.
    EXPECT_EQ(tovraAudioGetResampleLen(&resampled, 16000, -5, 8000), -1);
    // The values are compared after the three calls, so a write into another query's variable
    // would be noticed as well.
    EXPECT_EQ(frames, kIntCanary);
    EXPECT_EQ(samples, kIntCanary);
    EXPECT_EQ(resampled, kIntCanary);
}

}  // namespace
