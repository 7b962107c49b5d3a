/*
 * Sums mel bands over a block of 16 frames with AVX2, two 8-lane vectors per band. A full group of
 * four bands shares its loads, while a smaller group goes through one_band row by row. Both paths
 * add bins in ascending order within each lane, as the portable form does. Callers must check
 * mel_avx2_usable first.
 */
#include <immintrin.h>

#include "fft_kernels.h"
#include "mel_kernels.h"

namespace tovra {
namespace audio {

// The fixed offsets of 8 below rely on this size.
static_assert(kMelFrameBlock == 16, "two 8-lane accumulators per block");

namespace {

void one_band(float* bands, const float* weights, const float* block, int freq_n) {
    __m256 lo = _mm256_setzero_ps();
    __m256 hi = _mm256_setzero_ps();
    for (int k = 0; k < freq_n; ++k) {
        const __m256 w = _mm256_broadcast_ss(weights + k);
        const float* p = block + static_cast<long long>(k) * kMelFrameBlock;
        // Unaligned loads, as the block comes with no 32-byte alignment guarantee. The product
        // passes through rounded and is added separately; a fused multiply-add could change the
        // last bits.
        lo = _mm256_add_ps(lo, rounded(_mm256_mul_ps(w, _mm256_loadu_ps(p))));
        hi = _mm256_add_ps(hi, rounded(_mm256_mul_ps(w, _mm256_loadu_ps(p + 8))));
    }
    _mm256_storeu_ps(bands, lo);
    _mm256_storeu_ps(bands + 8, hi);
}

}  // namespace

void mel_block_bands_avx2(float* bands, const float* const* weights, int rows, const float* block, int freq_n) {
    static_assert(kMelBandGroup == 4, "eight accumulators for four bands");
    if (rows != kMelBandGroup) {
        for (int r = 0; r < rows; ++r) {
            one_band(bands + r * kMelFrameBlock, weights[r], block, freq_n);
        }
        return;
    }
    // Four bands share each load of the block; their eight sums run side by side.
    __m256 acc[8];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (int k = 0; k < freq_n; ++k) {
        const float* p = block + static_cast<long long>(k) * kMelFrameBlock;
        const __m256 lo = _mm256_loadu_ps(p);
        const __m256 hi = _mm256_loadu_ps(p + 8);
        for (int r = 0; r < 4; ++r) {
            const __m256 w = _mm256_broadcast_ss(weights[r] + k);
            // acc[2 * r] collects frames 0 to 7 of band r, acc[2 * r + 1] frames 8 to 15.
            acc[2 * r] = _mm256_add_ps(acc[2 * r], rounded(_mm256_mul_ps(w, lo)));
            acc[2 * r + 1] = _mm256_add_ps(acc[2 * r + 1], rounded(_mm256_mul_ps(w, hi)));
        }
    }
    for (int r = 0; r < 4; ++r) {
        _mm256_storeu_ps(bands + r * kMelFrameBlock, acc[2 * r]);
        _mm256_storeu_ps(bands + r * kMelFrameBlock + 8, acc[2 * r + 1]);
    }
}

}  // namespace audio
}  // namespace tovra
