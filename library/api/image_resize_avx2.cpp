// The row blend of the bilinear resize on eight 32-bit lanes.
#include <immintrin.h>

#include "api/image_resize.h"

namespace tovra {
namespace resize_detail {

void blend_rows_avx2(int32_t* out, const int32_t* top, const int32_t* bottom, int32_t wy, size_t n) {
    const __m256i a = _mm256_set1_epi32(wy), b = _mm256_set1_epi32(1024 - wy), half = _mm256_set1_epi32(524288);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i));
        const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + i));
        const __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a, t), _mm256_mullo_epi32(b, u)), half);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_srai_epi32(s, 20));
    }
    blend_rows_nosimd(out + i, top + i, bottom + i, wy, n - i);
}

}  // namespace resize_detail
}  // namespace tovra
