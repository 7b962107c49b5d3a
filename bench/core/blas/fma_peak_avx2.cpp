// The machine's single-precision FMA peak on one thread: independent chains
// of fused multiply-adds that never leave the registers.
#include <immintrin.h>

#include <cstdint>

namespace tovra {
namespace bench {

volatile float sink;

// Returns the number of floating-point operations done.
double fmaPeakLoop(int64_t iterations) {
    constexpr int kChains = 12;  // enough to cover the FMA latency on both pipes
    __m256 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(float(i) * 1e-3f);
    const __m256 mul = _mm256_set1_ps(0.999999f), add = _mm256_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it)
#pragma GCC unroll 12
        for (int i = 0; i < kChains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], mul, add);
    __m256 sum = acc[0];
    for (int i = 1; i < kChains; ++i) sum = _mm256_add_ps(sum, acc[i]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    sink = lanes[0];  // keeps the chains from being optimised away
    return double(iterations) * kChains * 8 * 2;
}

}  // namespace bench
}  // namespace tovra
