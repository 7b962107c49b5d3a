#include "audio/lunsek/complex_kernels.h"

namespace tovra {
namespace audio {
namespace lunsek {
namespace fft {

namespace {

// The audio library has no CPU record of its own, so the compiler's check is
// used in both libraries alike.
bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

void radix2Stage(Complex* data, uint64_t blocks, uint64_t half, const Complex* w, bool scaled, float scale) {
    static const Radix2StageFunc stage = hasAvx2() ? radix2Stage_avx2 : radix2Stage_sse2;
    stage(data, blocks, half, w, scaled, scale);
}

void pointwiseProduct(const Complex* x, const Complex* w, Complex* out, uint64_t count) {
    static const PointwiseProductFunc product = hasAvx2() ? pointwiseProduct_avx2 : pointwiseProduct_sse2;
    product(x, w, out, count);
}

void radixStage(Complex* data, uint64_t blocks, uint64_t p, uint64_t m, const Complex* w, uint64_t length,
                Complex* work) {
    static const RadixStageFunc stage = hasAvx2() ? radixStage_avx2 : radixStage_sse2;
    stage(data, blocks, p, m, w, length, work);
}

}  // namespace fft
}  // namespace lunsek
}  // namespace audio
}  // namespace tovra
