// Products and sums stay separate roundings, as in the portable form.
#pragma GCC optimize("fp-contract=off")

#include <immintrin.h>

#include "mel_kernels.h"

namespace tovra {
namespace audio {

static_assert(kMelFrameBlock == 16, "two 8-lane accumulators per block");

bool mel_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

void mel_block_bands_avx2(float* bands, const float* weights, const float* block, int freq_n) {
    __m256 lo = _mm256_setzero_ps();
    __m256 hi = _mm256_setzero_ps();
    for (int k = 0; k < freq_n; ++k) {
        const __m256 w = _mm256_broadcast_ss(weights + k);
        const float* p = block + static_cast<long long>(k) * kMelFrameBlock;
        lo = _mm256_add_ps(lo, _mm256_mul_ps(w, _mm256_loadu_ps(p)));
        hi = _mm256_add_ps(hi, _mm256_mul_ps(w, _mm256_loadu_ps(p + 8)));
    }
    _mm256_storeu_ps(bands, lo);
    _mm256_storeu_ps(bands + 8, hi);
}

}  // namespace audio
}  // namespace tovra
