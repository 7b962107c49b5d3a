// The FFT engine: one object per length and direction, run on as many arrays
// as the caller likes. It is internal to the libraries that carry it and
// exported from none of them.
#pragma once

#include <complex>
#include <memory>

#include "audio/lunsek/fft_impl.h"

namespace tovra {
namespace audio {
namespace lunsek {

namespace fft {
// Any value other than 0, 1 and 2 is treated as DFTHARD.
enum class FFTAlgorithm : int {
    FFT2 = 0,
    CooleyTukey = 1,
    Bluestein = 2,
    DFTHARD = 3,
};
}  // namespace fft

class FFT {
public:
    // Hard-coded kernels below 6, radix-2 for powers of two, Bluestein for
    // primes, Cooley-Tukey for the other lengths.
    FFT(unsigned n, bool forward);
    // The code is taken as given for every length its implementation serves;
    // any other length gets the automatic choice (see init).
    FFT(unsigned n, bool forward, fft::FFTAlgorithm algorithm);
    virtual ~FFT();

    // Replaces the implementation; the old one is released once the new one
    // is in place. Radix-2 serves powers of two, the mixed-radix plan
    // composite lengths from 4, Bluestein every length from 1; another length
    // asked of one of them is built as the automatic choice would.
    void init(unsigned n, bool forward, fft::FFTAlgorithm algorithm);

    // n values in, n complex values out (inverse scaled by 1/n). The arrays
    // must not overlap. One object runs one exec at a time.
    void exec(const short* in, std::complex<float>* out);
    void exec(const float* in, std::complex<float>* out);
    void exec(const std::complex<float>* in, std::complex<float>* out);

    const fft::FFTImpl& implementation() const { return *impl; }

private:
    std::shared_ptr<fft::FFTImpl> impl;
};

}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
