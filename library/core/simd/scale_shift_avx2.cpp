// Four vectors of 8 a step, then single vectors, the tail under a mask
// (masked lanes are neither read nor written). The clamped form streams its
// unclamped results by whole lines, the masked steps around them plain.
#include <immintrin.h>

#include "core/simd/line_split_avx2.h"
#include "core/simd/scale_shift.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaleShiftInternal {

void scale_shift_avx2(float* out, const float* x, float f, float b, size_t n) {
    const __m256 vf = _mm256_set1_ps(f), vb = _mm256_set1_ps(b);
    size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256 x0 = _mm256_loadu_ps(x + k), x1 = _mm256_loadu_ps(x + k + 8), x2 = _mm256_loadu_ps(x + k + 16),
                     x3 = _mm256_loadu_ps(x + k + 24);
        _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(x0, vf), vb));
        _mm256_storeu_ps(out + k + 8, _mm256_add_ps(_mm256_mul_ps(x1, vf), vb));
        _mm256_storeu_ps(out + k + 16, _mm256_add_ps(_mm256_mul_ps(x2, vf), vb));
        _mm256_storeu_ps(out + k + 24, _mm256_add_ps(_mm256_mul_ps(x3, vf), vb));
    }
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), vf), vb));
    if (k < n) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(out + k, mask, _mm256_add_ps(_mm256_mul_ps(_mm256_maskload_ps(x + k, mask), vf), vb));
    }
}

void scale_shift_clamped_avx2(float* out, float* clamped, const float* x, float f, float b, float lower, float upper,
                              size_t n, bool stream_out) {
    const __m256 vf = _mm256_set1_ps(f), vb = _mm256_set1_ps(b);
    const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
    // Every load of a step comes before its stores: clamped may be x.
    const auto masked = [&](size_t i, int k) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_maskload_ps(x + i, mask), vf), vb);
        _mm256_maskstore_ps(out + i, mask, y);
        _mm256_maskstore_ps(clamped + i, mask, _mm256_min_ps(_mm256_max_ps(y, lo), hi));
    };
    const auto lines = [&](size_t i) {
        _mm_prefetch(reinterpret_cast<const char*>(clamped + i + avx2::kStoreAhead), _MM_HINT_T0);
        const __m256 y0 = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vf), vb);
        const __m256 y1 = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vf), vb);
        _mm256_stream_ps(out + i, y0);
        _mm256_stream_ps(out + i + 8, y1);
        _mm256_storeu_ps(clamped + i, _mm256_min_ps(_mm256_max_ps(y0, lo), hi));
        _mm256_storeu_ps(clamped + i + 8, _mm256_min_ps(_mm256_max_ps(y1, lo), hi));
    };
    // The stream only where out is no other array of the call.
    if (stream_out && out != clamped) {
        avx2::split_at_lines(out, int(n), [&](int i, int k) { masked(size_t(i), k); }, [&](int i) { lines(size_t(i)); });
        return;
    }
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), vf), vb);
        _mm256_storeu_ps(out + k, y);
        _mm256_storeu_ps(clamped + k, _mm256_min_ps(_mm256_max_ps(y, lo), hi));
    }
    if (k < n)
        masked(k, int(n - k));
}

}  // namespace ScaleShiftInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
