#include "audio/lunsek/fft2.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

uint32_t reverseBits(uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
    return (v >> 16) | (v << 16);
}

inline void butterfly(Complex* lo, Complex* hi, Complex w) {
    const Complex t = mul(*hi, w);
    const Complex u = *lo;
    *lo = Complex(u.real() + t.real(), u.imag() + t.imag());
    *hi = Complex(u.real() - t.real(), u.imag() - t.imag());
}

}  // namespace

FFT2Impl::FFT2Impl(unsigned n) : FFT2Impl(n, true) {}

FFT2Impl::FFT2Impl(unsigned n, bool forward) : size(n) {
    for (uint64_t d = 2; d <= n; d *= 2) {
        stageTwiddles.push_back(calcW(d, forward, true));
    }
    log2Size = static_cast<uint32_t>(std::log2(static_cast<double>(n)));
    if (!forward && !stageTwiddles.empty()) {
        const float s = 1.0f / static_cast<float>(n);
        for (Complex& w : stageTwiddles.back()) {
            w = Complex(w.real() * s, w.imag() * s);
        }
    }
}

template <typename T>
void FFT2Impl::transform(const T* in, Complex* out, bool inverse) const {
    const uint64_t n = size;
    // A 64-bit shift keeps length 1 (shift by 32) defined: rev(0) = 0.
    const uint32_t shift = 32 - log2Size;
    for (uint64_t e = 0; e < n; ++e) {
        const uint64_t r = static_cast<uint64_t>(reverseBits(static_cast<uint32_t>(e))) >> shift;
        out[r] = toComplex(in[e]);
    }
    if (n < 2) {
        return;
    }
    for (uint32_t s = 0; s + 1 < log2Size; ++s) {
        const uint64_t half = uint64_t(1) << s;
        const uint64_t span = half * 2;
        const Complex* w = stageTwiddles[s].data();
        if (half < 4) {
            // Few twiddles: run each one over all blocks.
            for (uint64_t i = 0; i < half; ++i) {
                const Complex wi = w[i];
                for (uint64_t b = 0; b < n; b += span) {
                    butterfly(out + b + i, out + b + half + i, wi);
                }
            }
        } else {
            for (uint64_t b = 0; b < n; b += span) {
                Complex* lo = out + b;
                Complex* hi = lo + half;
                for (uint64_t i = 0; i < half; ++i) {
                    butterfly(lo + i, hi + i, w[i]);
                }
            }
        }
    }
    const uint64_t half = n / 2;
    const Complex* w = stageTwiddles.back().data();
    Complex* hi = out + half;
    if (!inverse) {
        for (uint64_t i = 0; i < half; ++i) {
            butterfly(out + i, hi + i, w[i]);
        }
    } else {
        const float scale = 1.0f / static_cast<float>(n);
        for (uint64_t i = 0; i < half; ++i) {
            const Complex t = mul(hi[i], w[i]);
            const Complex u(out[i].real() * scale, out[i].imag() * scale);
            out[i] = Complex(u.real() + t.real(), u.imag() + t.imag());
            hi[i] = Complex(u.real() - t.real(), u.imag() - t.imag());
        }
    }
}

void FFT2Impl::exec(const short* in, Complex* out) { transform(in, out, false); }
void FFT2Impl::exec(const float* in, Complex* out) { transform(in, out, false); }
void FFT2Impl::exec(const Complex* in, Complex* out) { transform(in, out, false); }

IFFT2Impl::IFFT2Impl(unsigned n) : FFT2Impl(n, false) {}

void IFFT2Impl::exec(const short* in, Complex* out) { transform(in, out, true); }
void IFFT2Impl::exec(const float* in, Complex* out) { transform(in, out, true); }
void IFFT2Impl::exec(const Complex* in, Complex* out) { transform(in, out, true); }

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
