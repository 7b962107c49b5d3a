// What every implementation of the FFT engine shares: the interface, the
// complex product and the twiddle rule from which every table is made.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

using Complex = std::complex<float>;

// One transform of a length fixed at construction. Each exec reads the
// implementation's count of input values and writes as many complex values:
// forward unscaled, inverse scaled by 1/n. 16-bit samples count at their
// integer value, real inputs have imaginary part 0.
class FFTImpl {
public:
    virtual ~FFTImpl() = default;
    virtual void exec(const short* in, Complex* out) = 0;
    virtual void exec(const float* in, Complex* out) = 0;
    virtual void exec(const Complex* in, Complex* out) = 0;
};

// Product recomputed when the plain formula gave NaN in both parts: an
// infinite operand times a nonzero one stays infinite.
Complex recoverInfiniteProduct(float a, float b, float c, float d);

// Data value (a, b) times twiddle (c, d) in single precision.
inline Complex mul(Complex x, Complex w) {
    const float a = x.real(), b = x.imag(), c = w.real(), d = w.imag();
    const float re = a * c - d * b;
    const float im = a * d + c * b;
    if (__builtin_expect(std::isnan(re) && std::isnan(im), 0)) {
        return recoverInfiniteProduct(a, b, c, d);
    }
    return Complex(re, im);
}

// A real value scales both parts of the twiddle.
inline Complex mul(float x, Complex w) { return Complex(x * w.real(), x * w.imag()); }
inline Complex mul(short x, Complex w) { return mul(static_cast<float>(x), w); }

inline Complex toComplex(short x) { return Complex(static_cast<float>(x), 0.0f); }
inline Complex toComplex(float x) { return Complex(x, 0.0f); }
inline Complex toComplex(Complex x) { return x; }

// Entry k of the twiddle vector of length L: exp(-2πj·k/L) forward,
// exp(+2πj·k/L) inverse. The quarter points are exact; the others come from a
// double-precision sine series over a single-precision angle.
Complex twiddle(uint64_t k, uint64_t length, bool forward);

// The full vector holds L entries, the half vector ⌊L/2⌋ (empty below 2).
std::vector<Complex> calcW(uint64_t length, bool forward, bool half);

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
