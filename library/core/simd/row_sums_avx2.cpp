// Partials 0-7, 8-15, 16-23 and 24-31 in four vectors; the tail in masked
// loads, whose lanes past the row read as +0.
#include <immintrin.h>

#include "core/simd/row_sums.h"

namespace tovra {
namespace core {
namespace simd {
namespace RowSumsInternal {

namespace {

struct Value {
    __m256 operator()(__m256 v) const { return v; }
};
struct Square {
    __m256 operator()(__m256 v) const { return _mm256_mul_ps(v, v); }
};
// -x where x < 0, else x as it is (-0 and NaN keep their sign), as the
// portable form.
struct Magnitude {
    __m256 operator()(__m256 v) const {
        const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        return _mm256_blendv_ps(v, _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)), negative);
    }
};

// Lane l of mask k is on where 8 * k + l < r.
inline __m256i tailMask(size_t r, int k) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(r) - 8 * k), lanes);
}

template <class F>
float sumRow(const float* x, size_t n, F f) {
    __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0;
    const float* end = x + n;
    for (; end - x >= 32; x += 32) {
        p0 = _mm256_add_ps(p0, f(_mm256_loadu_ps(x)));
        p1 = _mm256_add_ps(p1, f(_mm256_loadu_ps(x + 8)));
        p2 = _mm256_add_ps(p2, f(_mm256_loadu_ps(x + 16)));
        p3 = _mm256_add_ps(p3, f(_mm256_loadu_ps(x + 24)));
    }
    const size_t r = size_t(end - x);
    if (r) {
        p0 = _mm256_add_ps(p0, f(_mm256_maskload_ps(x, tailMask(r, 0))));
        p1 = _mm256_add_ps(p1, f(_mm256_maskload_ps(x + 8, tailMask(r, 1))));
        p2 = _mm256_add_ps(p2, f(_mm256_maskload_ps(x + 16, tailMask(r, 2))));
        p3 = _mm256_add_ps(p3, f(_mm256_maskload_ps(x + 24, tailMask(r, 3))));
    }
    p0 = _mm256_add_ps(p0, p2);
    p1 = _mm256_add_ps(p1, p3);
    p0 = _mm256_add_ps(p0, p1);
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(p0), _mm256_extractf128_ps(p0, 1));
    const __m128 h = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

template <class F>
void sumRows(const float* x, size_t n, size_t rows, float* sums, F f) {
    for (size_t r = 0; r < rows; ++r, x += n)
        sums[r] = sumRow(x, n, f);
}

}  // namespace

void row_sums_avx2(const float* x, size_t n, size_t rows, RowTerm term, float* sums) {
    switch (term) {
    case RowTerm::Value: return sumRows(x, n, rows, sums, Value());
    case RowTerm::Square: return sumRows(x, n, rows, sums, Square());
    case RowTerm::Magnitude: return sumRows(x, n, rows, sums, Magnitude());
    }
}

}  // namespace RowSumsInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
