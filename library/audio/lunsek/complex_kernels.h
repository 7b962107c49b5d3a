// The engine's vector loops: radix-2 butterflies over blocks (the power-of-two
// transform, Bluestein's padded transforms, the Cooley-Tukey radix-2 stages)
// and pointwise products (Bluestein's chirps and filter), and the direct
// p-point sums of the Cooley-Tukey odd-radix stages. Every form computes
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
using Radix2StageFunc = void (*)(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                                 float scale);

void radix2Stage(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale);

void radix2Stage_nosimd(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale);
void radix2Stage_sse2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale);
void radix2Stage_avx2(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale);

// out[i] = x[i] × w[i] for i < count; out may be x.
using PointwiseProductFunc = void (*)(const Complex* x, const Complex* w, Complex* out, uint64_t count);

void pointwiseProduct(const Complex* x, const Complex* w, Complex* out, uint64_t count);

void pointwiseProduct_nosimd(const Complex* x, const Complex* w, Complex* out, uint64_t count);
void pointwiseProduct_sse2(const Complex* x, const Complex* w, Complex* out, uint64_t count);
void pointwiseProduct_avx2(const Complex* x, const Complex* w, Complex* out, uint64_t count);

// Direct p-point stage over `blocks` blocks of L = p·m values, in place: for
// each column j < m and k < p, acc[k] = Σ over ascending l of
// data[l·m + j] × w[(l·(j + k·m)) mod L], summed from 0; then data[k·m + j] =
// acc[k]. The twiddles come as rows, rows[l·L + i] = w[(l·i) mod L], so that
// consecutive columns read consecutive entries. work holds kRadixLanes·p
// values.
constexpr uint64_t kRadixLanes = 4;

using RadixStageFunc = void (*)(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows,
                                Complex* work);

void radixStage(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work);

void radixStage_nosimd(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work);
void radixStage_sse2(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work);
void radixStage_avx2(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work);

// The rows of a stage twiddle vector w of length L for radix p.
std::vector<Complex> radixRows(const std::vector<Complex>& w, uint64_t p);

// Block DFT by a coefficient matrix: for each block of n values and i < n,
// out[b + i] = Σ over ascending j of in[b + j] × matrix[j·stride + i], summed
// from 0, or from the j = 0 term when fromFirstTerm is set. A real input value
// scales both parts of the coefficient. Rows hold `stride` entries (n rounded
// up to kRadixLanes), zero beyond n. Output must not overlap input.
template <typename T>
using DftBlocksFunc = void (*)(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride,
                               const Complex* matrix, bool fromFirstTerm);

template <typename T>
void dftBlocks(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
               bool fromFirstTerm);

template <typename T>
void dftBlocks_nosimd(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                      bool fromFirstTerm);
template <typename T>
void dftBlocks_sse2(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                    bool fromFirstTerm);
template <typename T>
void dftBlocks_avx2(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                    bool fromFirstTerm);

constexpr uint64_t dftStride(uint64_t n) { return (n + kRadixLanes - 1) / kRadixLanes * kRadixLanes; }

// matrix[j·stride + i] = w[(i·j) mod n] for the n entries of w.
std::vector<Complex> dftMatrix(const std::vector<Complex>& w);

// One column j of a block, the portable statement of the p-point stage.
inline void radixColumn(Complex* block, uint64_t p, uint64_t m, uint64_t j, const Complex* rows, Complex* acc) {
    const uint64_t length = p * m;
    for (uint64_t k = 0; k < p; ++k) {
        Complex sum(0.0f, 0.0f);
        for (uint64_t l = 0; l < p; ++l) {
            const Complex prod = mul(block[l * m + j], rows[l * length + j + k * m]);
            sum = Complex(sum.real() + prod.real(), sum.imag() + prod.imag());
        }
        acc[k] = sum;
    }
    for (uint64_t k = 0; k < p; ++k) {
        block[k * m + j] = acc[k];
    }
}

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
