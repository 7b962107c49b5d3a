// The input row loads that the AVX2 and AVX-512 Winograd members share; each
// member's file includes this under its own flags and passes its masked load.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {
namespace {

// The four rows from y of the 8 columns at the window's left edge, spread to
// columns (0, 1, 2, 3, 2, 3, 4, 5) for two tiles: whole when the window lies
// inside, zero for a row outside the input, else masked(row).
template <class Masked>
inline void load_two_tile_rows(__m256 (&d)[4], const float* src, bool inside, int y, int in_h, int row_stride,
                               Masked masked) {
    for (int a = 0; a < 4; ++a) {
        const float* row = src + int64_t(a) * row_stride;
        __m256 r;
        if (inside)
            r = _mm256_loadu_ps(row);
        else if (y + a < 0 || y + a >= in_h)
            r = _mm256_setzero_ps();
        else
            r = masked(row);
        // Columns (0, 1, 2, 3, 2, 3, 4, 5): tile 0, then tile 1.
        d[a] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), 0x94));
    }
}

// The four rows of a wrapped pair: tile a's 4 columns from y_a in the low
// half, tile b's from y_b in the high half, zero for a row outside the input.
template <class MaskedA, class MaskedB>
inline void load_wrapped_pair_rows(__m256 (&d)[4], const float* src_a, const float* src_b, int y_a, int y_b,
                                   int in_h, int row_stride, MaskedA masked_a, MaskedB masked_b) {
    for (int a = 0; a < 4; ++a) {
        const __m128 ra =
            y_a + a >= 0 && y_a + a < in_h ? masked_a(src_a + int64_t(a) * row_stride) : _mm_setzero_ps();
        const __m128 rb =
            y_b + a >= 0 && y_b + a < in_h ? masked_b(src_b + int64_t(a) * row_stride) : _mm_setzero_ps();
        d[a] = _mm256_insertf128_ps(_mm256_castps128_ps256(ra), rb, 1);
    }
}

}  // namespace
}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
