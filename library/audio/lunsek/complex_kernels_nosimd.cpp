/*
 * Plain C++ forms of four transform kernels: a radix-2 stage, a stage of general radix, an
 * element-wise complex product and a block-by-block direct DFT. The two stages work in place on
 * consecutive blocks, while the direct DFT reads one array and fills another. Nothing is kept
 * between calls; the scratch space of the general stage comes from the caller.
 */
#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

void radix2Stage_nosimd(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    if (half < 4) {
        radix2ShortBlocks(data, blocks, half, w, scaled, scale);
        return;
    }
    // With half = 4 the second block starts at data + 8 and its upper half at data + 12. The same
    // w entries serve every block.
    for (uint64_t b = 0; b < blocks; ++b) {
        Complex* lo = data + 2 * half * b;
        Complex* hi = lo + half;
        for (uint64_t i = 0; i < half; ++i) {
            butterfly(lo + i, hi + i, w[i], scaled, scale);
        }
    }
}

void pointwiseProduct_nosimd(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        out[i] = mul(x[i], w[i]);
    }
}

void radixStage_nosimd(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* rows, Complex* work) {
    for (uint64_t i = 0; i < blocks; ++i) {
        Complex* block = data + i * p * m;
        for (uint64_t j = 0; j < m; ++j) {
            radixColumn(block, p, m, j, rows, work);
        }
    }
}

// n must divide count, since a partial last block would still be read and written in full.
template <typename T>
void dftBlocks_nosimd(const T* in, Complex* out, uint64_t count, uint64_t n, uint64_t stride, const Complex* matrix,
                      bool fromFirstTerm) {
    for (uint64_t b = 0; b < count; b += n) {
        const T* x = in + b;
        Complex* y = out + b;
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t j = 0;
            Complex acc(0.0f, 0.0f);
            // Row 0 supplies the starting value here. Starting from +0 instead would turn a sum of
            // nothing but -0 terms into +0.
            if (fromFirstTerm) {
                acc = mul(x[0], matrix[i]);
                j = 1;
            }
            for (; j < n; ++j) {
                const Complex p = mul(x[j], matrix[j * stride + i]);
                acc = Complex(acc.real() + p.real(), acc.imag() + p.imag());
            }
            y[i] = acc;
        }
    }
}

template void dftBlocks_nosimd<short>(const short*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_nosimd<float>(const float*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);
template void dftBlocks_nosimd<Complex>(const Complex*, Complex*, uint64_t, uint64_t, uint64_t, const Complex*, bool);

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
