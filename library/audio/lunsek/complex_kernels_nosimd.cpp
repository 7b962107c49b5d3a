#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

void radix2Stage_nosimd(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled,
                        float scale) {
    if (half < 4) {
        radix2ShortBlocks(data, blocks, half, w, scaled, scale);
        return;
    }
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

void radixStage_nosimd(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* w,
                       uint64_t length, Complex* work) {
    for (uint64_t i = 0; i < blocks; ++i) {
        Complex* block = data + i * p * m;
        for (uint64_t j = 0; j < m; ++j) {
            radixColumn(block, p, m, j, w, length, work);
        }
    }
}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
