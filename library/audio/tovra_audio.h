/* Public C interface of libtovra_audio: FFT, short-time Fourier transforms,
 * mel spectrograms, filtering, resampling and level utilities on caller-owned
 * float buffers. Every function returns 0 on success, -1 for a null pointer
 * or a rejected argument, -5 when memory runs out and -128 for any other
 * failure.
 *
 * Complex values are interleaved (real, imaginary) float pairs.
 * Spectrogram-shaped arrays are row-major with the frequency bin (or mel band)
 * as the row and the frame as the column. */
#ifndef TOVRA_AUDIO_H
#define TOVRA_AUDIO_H

#if defined(_WIN32)
#define TOVRA_AUDIO_API
#else
#define TOVRA_AUDIO_API __attribute__((visibility("default")))
#endif

#define TOVRA_AUDIO_WIN_TYPE_HANN 1
#define TOVRA_AUDIO_WIN_TYPE_HAMMING 2

#define TOVRA_AUDIO_STFT_CENTER_NONE 0
#define TOVRA_AUDIO_STFT_CENTER_REFLECT 1
#define TOVRA_AUDIO_STFT_CENTER_ZERO_PADDING 2

#define TOVRA_AUDIO_FFT_NORMALIZE_NONE 0
#define TOVRA_AUDIO_FFT_NORMALIZE_WINDOW 1
#define TOVRA_AUDIO_FFT_NORMALIZE_SCALE 2

#define TOVRA_AUDIO_MEL_FORMULA_SLANEY 0
#define TOVRA_AUDIO_MEL_FORMULA_HTK 1

#define TOVRA_AUDIO_MEL_NORM_NONE 0
#define TOVRA_AUDIO_MEL_NORM_SLANEY 1

#define TOVRA_AUDIO_FILTER_PAD_NONE 0
#define TOVRA_AUDIO_FILTER_PAD_ODD 1
#define TOVRA_AUDIO_FILTER_PAD_EVEN 2
#define TOVRA_AUDIO_FILTER_PAD_CONSTANT 3

#define TOVRA_AUDIO_PHASE_FORM_ANGLE 0
#define TOVRA_AUDIO_PHASE_FORM_COMPLEX 1

#ifdef __cplusplus
extern "C" {
#endif

/* Fourier transforms: dst receives fft_n complex values; dst may equal src. */
TOVRA_AUDIO_API int tovraAudioFFT(float* dst, const float* src, int fft_n);
TOVRA_AUDIO_API int tovraAudioIFFT(float* dst, const float* src, int fft_n);

/* Short-time Fourier transform: dst holds (fft_n/2 + 1) rows of max_frame_n complex cells. */
TOVRA_AUDIO_API int tovraAudioGetSpectrogram(float* dst, const float* src, int sample_n, int fft_n, int hop_n,
                                             int win_n, int win_type, int max_frame_n, int center, float power,
                                             int norm_type);
TOVRA_AUDIO_API int tovraAudioGetFrameLen(int* frame_n, int sample_n, int fft_n, int hop_n, int center);
TOVRA_AUDIO_API int tovraAudioGetWindow(float* dst, int window_n, int win_type);

/* Inverse: src holds freq_n rows of frame_n complex values. */
TOVRA_AUDIO_API int tovraAudioGetInverseSpectrogram(float* dst, const float* src, int frame_n, int freq_n, int hop_n,
                                                    int win_n, int win_type, int max_sample_n, int center,
                                                    int norm_type);
TOVRA_AUDIO_API int tovraAudioGetSampleLen(int* sample_n, int frame_n, int freq_n, int hop_n, int center);

/* Mel bands. The mel spectrogram's row stride is the number of frames computed. */
TOVRA_AUDIO_API int tovraAudioGetMelSpectrogram(float* dst, const float* src, int sample_n, int sample_rate,
                                                int fft_n, int hop_n, int win_n, int win_type, int max_frame_n,
                                                int center, float power, int fft_norm_type, float f_min, float f_max,
                                                int mel_n, int mel_norm, int mel_formula);
TOVRA_AUDIO_API int tovraAudioConvertToMel(float* dst, const float* src, const float* fb, int freq_n, int frame_n,
                                           int mel_n);
TOVRA_AUDIO_API int tovraAudioGetFBMatrix(float* dst, int freq_n, float f_min, float f_max, int mel_n,
                                          int sample_rate, int mel_norm, int mel_formula);

/* Filtering with numerator n_coef and denominator d_coef. */
TOVRA_AUDIO_API int tovraAudioLinerFilter(float* dst, const float* src, const float* n_coef, const float* d_coef,
                                          float* zi, int dst_n, int src_n, int n_coef_n, int d_coef_n, int zi_n);
TOVRA_AUDIO_API int tovraAudioGetLinerFilterZiCoef(float* dst, const float* n_coef, const float* d_coef, int dst_n,
                                                   int n_coef_n, int d_coef_n);
TOVRA_AUDIO_API int tovraAudioFilterFilter(float* dst, const float* src, const float* n_coef, const float* d_coef,
                                           int dst_n, int src_n, int n_coef_n, int d_coef_n, int pad_type,
                                           int pad_len);

/* Resampling between integer rates. */
TOVRA_AUDIO_API int tovraAudioResample(float* dst, const float* src, int dst_sample_rate, int dst_n,
                                       int src_sample_rate, int src_n);
TOVRA_AUDIO_API int tovraAudioGetResampleLen(int* dst_n, int dst_sample_rate, int src_sample_n, int src_sample_rate);

/* Utilities. */
TOVRA_AUDIO_API int tovraAudioComplexNorm(float* dst, const float* src, int src_n, float power);
TOVRA_AUDIO_API int tovraAudioConvertPowerToDB(float* dst, const float* src, int src_n, float top_db);
TOVRA_AUDIO_API int tovraAudioStandardize(float* dst, const float* src, int src_n);
TOVRA_AUDIO_API int tovraAudioMagPhase(float* dst_mag, float* dst_phase, const float* src, int freq_n, int frame_n,
                                       float power, int phase_form);
TOVRA_AUDIO_API int tovraAudioGetNonSilentPos(int* start, int* length, const float* src, int sample_n, int win_n,
                                              int hop_n, float thr_db);
TOVRA_AUDIO_API int tovraAudioFixFrameLen(float* dst, const float* src, int freq_n, int dst_frame_n, int src_frame_n,
                                          float pad_value);
TOVRA_AUDIO_API int tovraAudioLog1p(float* dst, const float* src, int src_n);

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_AUDIO_H */
