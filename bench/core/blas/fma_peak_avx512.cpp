// The machine's single-precision AVX-512 FMA peak on one thread: independent
// chains of 512-bit fused multiply-adds that never leave the registers.
// GCC 12 warns about its own AVX-512 extract intrinsics (an undefined merge
// operand inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstdint>

namespace tovra {
namespace bench {

volatile float sink512;

// Returns the number of floating-point operations done.
double fmaPeakLoop512(int64_t iterations) {
    constexpr int kChains = 16;  // enough to cover the FMA latency on two 512-bit pipes
    __m512 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(float(i) * 1e-3f);
    const __m512 mul = _mm512_set1_ps(0.999999f), add = _mm512_set1_ps(1e-7f);
    for (int64_t it = 0; it < iterations; ++it)
#pragma GCC unroll 16
        for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], mul, add);
    __m512 sum = acc[0];
    for (int i = 1; i < kChains; ++i) sum = _mm512_add_ps(sum, acc[i]);
    sink512 = _mm512_reduce_add_ps(sum);  // keeps the chains from being optimised away
    return double(iterations) * kChains * 16 * 2;
}

}  // namespace bench
}  // namespace tovra
