// The engine's vector loops: radix-2 butterflies over blocks (the power-of-two
// transform, Bluestein's padded transforms, the Cooley-Tukey radix-2 stages)
// and pointwise products (Bluestein's chirps and filter). Every form computes
// exactly what the portable one does: the same single-precision products
// (with the infinity recovery) and sums, so results do not depend on the
// instruction set.
#pragma once

#include <cstdint>

#include "audio/lunsek/fft_impl.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

// For each of `blocks` consecutive blocks of 2·half values and i < half, with
// t = hi[i] × w[i] and u = lo[i] (times `scale` when scaled):
// lo[i] = u + t, hi[i] = u − t.
using Radix2StageFunc = void (*)(Complex* data, uint64_t blocks, uint64_t half, const Complex* w,
                                 bool scaled, float scale);

void radix2Stage(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale);

void radix2Stage_nosimd(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                        float scale);
void radix2Stage_sse2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                      float scale);
void radix2Stage_avx2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                      float scale);

// out[i] = x[i] × w[i] for i < count; out may be x.
using PointwiseProductFunc = void (*)(const Complex* x, const Complex* w, Complex* out, uint64_t count);

void pointwiseProduct(const Complex* x, const Complex* w, Complex* out, uint64_t count);

void pointwiseProduct_nosimd(const Complex* x, const Complex* w, Complex* out, uint64_t count);
void pointwiseProduct_sse2(const Complex* x, const Complex* w, Complex* out, uint64_t count);
void pointwiseProduct_avx2(const Complex* x, const Complex* w, Complex* out, uint64_t count);

// One butterfly, the portable statement of the kernel.
inline void butterfly(Complex* lo, Complex* hi, Complex w, bool scaled, float scale) {
    const Complex t = mul(*hi, w);
    Complex u = *lo;
    if (scaled) {
        u = Complex(u.real() * scale, u.imag() * scale);
    }
    *lo = Complex(u.real() + t.real(), u.imag() + t.imag());
    *hi = Complex(u.real() - t.real(), u.imag() - t.imag());
}

// Short blocks: each twiddle runs over all blocks.
inline void radix2ShortBlocks(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                              float scale) {
    const uint64_t span = 2 * half;
    for (uint64_t i = 0; i < half; ++i) {
        const Complex wi = w[i];
        Complex* lo = data + i;
        for (uint64_t b = 0; b < blocks; ++b, lo += span) {
            butterfly(lo, lo + half, wi, scaled, scale);
        }
    }
}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
