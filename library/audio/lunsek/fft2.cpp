#include "audio/lunsek/fft2.h"

#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// Bits reversed within each byte, then the bytes swapped.
inline uint32_t reverseBits(uint32_t v) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(v);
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
    // The reversal is its own inverse: out[rev(e)] = in[e] read the other way
    // round, so that the output is written in order.
    for (uint64_t e = 0; e < n; ++e) {
        const uint64_t r = static_cast<uint64_t>(reverseBits(static_cast<uint32_t>(e))) >> shift;
        out[e] = toComplex(in[r]);
    }
    for (uint32_t s = 0; s < log2Size; ++s) {
        const uint64_t half = uint64_t(1) << s;
        const bool last = s + 1 == log2Size;
        radix2Stage(out, n / (2 * half), half, stageTwiddles[s].data(), inverse && last,
                    1.0f / static_cast<float>(n));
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
