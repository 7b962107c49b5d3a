// Bluestein's chirp transform for any length n: the DFT becomes a circular
// convolution with a chirp, done by power-of-two transforms of a padded
// length M >= 2n - 1. Input and output may be the same array.
#pragma once

#include "audio/lunsek/fft2.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

class BluesteinFFTImpl : public FFTImpl {
public:
    explicit BluesteinFFTImpl(unsigned n);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;

    uint64_t length() const { return size; }
    uint64_t paddedLength() const { return paddedSize; }

protected:
    template <typename T>
    void transform(const T* in, Complex* out);

private:
    uint64_t size;
    std::vector<Complex> chirp;      // exp(-jπ·i²/n)
    std::vector<Complex> chirpConj;  // exp(+jπ·i²/n)
    uint64_t paddedSize;
    FFT2Impl paddedFFT;
    IFFT2Impl paddedIFFT;
    std::vector<Complex> workA;
    std::vector<Complex> workB;
    std::vector<Complex> workC;
};

// The inverse runs the forward transform on the conjugated input and
// conjugates the result; the Cooley-Tukey leaves leave out the 1/n.
class BluesteinIFFTImpl : public BluesteinFFTImpl {
public:
    BluesteinIFFTImpl(unsigned n, bool normalize);

    void exec(const short* in, Complex* out) override;
    void exec(const float* in, Complex* out) override;
    void exec(const Complex* in, Complex* out) override;

private:
    void conjugateResult(Complex* out) const;

    std::vector<Complex> conjInput;
    bool normalize;
};

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
