// 8x8 tiles in eight 256-bit registers; tails with masked loads and stores.
#include <immintrin.h>

#include "core/simd/transpose_logic.h"
#include "core/simd/transpose8x8_avx.h"

namespace tovra {
namespace core {
namespace simd {
namespace TransposeInternal {

namespace {
// Mask with all bits set in lanes 0 to count - 1: count = 3 selects lanes 0, 1 and 2, and 8 or
// more selects all.
inline __m256i lanes_below(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

struct KernelAVX2 {
    // With c = 3 and n = 10, one tile writes 8 rows of 3 floats and the tail writes the last 2
    // rows.
    static void core(float* out, const float* in, int outRow, int inCol, int c, int n) {
        const int width = c < 8 ? c : 8;
        const __m256i columns = lanes_below(width);
        int r = 0;
        __m256 v[8];
        if (width == 8) {
            for (; r + 8 <= n; r += 8) {
#pragma GCC unroll 8
                // Register k takes 8 consecutive elements of input line k; after the transpose,
                // v[j] is output row r + j.
                for (int k = 0; k < 8; ++k) v[k] = _mm256_loadu_ps(in + int64_t(k) * inCol + r);
                transpose8x8(v);
#pragma GCC unroll 8
                for (int j = 0; j < 8; ++j) _mm256_storeu_ps(out + int64_t(r + j) * outRow, v[j]);
            }
        } else {
            for (; r + 8 <= n; r += 8) {
                // Missing input lines are replaced by zeros, not read, as they may lie past the
                // input. The masked store keeps those zeros out of the output beyond the strip.
                for (int k = 0; k < 8; ++k) v[k] = k < width ? _mm256_loadu_ps(in + int64_t(k) * inCol + r) : _mm256_setzero_ps();
                transpose8x8(v);
                for (int j = 0; j < 8; ++j) _mm256_maskstore_ps(out + int64_t(r + j) * outRow, columns, v[j]);
            }
        }
        if (r < n) {
            const int h = n - r;
            const __m256i rowsLeft = lanes_below(h);
            // Fewer than 8 elements remain per line, so the load is masked too, and only the first
            // h registers are stored.
            for (int k = 0; k < 8; ++k)
                v[k] = k < width ? _mm256_maskload_ps(in + int64_t(k) * inCol + r, rowsLeft) : _mm256_setzero_ps();
            transpose8x8(v);
            for (int j = 0; j < h; ++j) _mm256_maskstore_ps(out + int64_t(r + j) * outRow, columns, v[j]);
        }
    }
};

}  // namespace

template <class O, class I>
void TransposeAVX2::transpose_4x4_core(O out, I in, int outRow, int inCol, int c, int n) {
    KernelAVX2::core(out, in, outRow, inCol, c, n);
}

// The template body is visible only in this file, so this instantiation provides the definition
// that TransposeLogic's calls link to.
template void TransposeAVX2::transpose_4x4_core<float*, const float*>(float*, const float*, int, int, int, int);

}  // namespace TransposeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
