// Resize row routines: eight-float vertical blends and four-float horizontal
// ones, each blend one fused multiply-add of (a - b), w and b; masked tails.
#include <immintrin.h>

#include "core/simd/resize2d_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ResizeInternal {

namespace {
// At w = 1 this need not return a: with a = 1 and b = 1e8 the difference rounds to -1e8 and the
// result is 0. The callers therefore handle a weight of 1 as a copy.
inline __m256 blend8(__m256 a, __m256 b, __m256 w) { return _mm256_fmadd_ps(_mm256_sub_ps(a, b), w, b); }
inline __m128 blend4(__m128 a, __m128 b, __m128 w) { return _mm_fmadd_ps(_mm_sub_ps(a, b), w, b); }

// Lane k is on where k < n, so n = 3 enables lanes 0 to 2 and n >= 8 enables all.
inline __m256i mask8(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline __m128i mask4(int n) { return _mm_cmpgt_epi32(_mm_set1_epi32(n), _mm_setr_epi32(0, 1, 2, 3)); }

// Four output rows of one column, blended from the interleaved block, where column pos starts at
// float 4 * pos. The early return matters at the last column: with wi 8 and pos 7, v + 4 would
// begin at float 32, past the 32-float block.
inline __m128 column(const float* interleaved, const POS_COEF& e) {
    const float* v = interleaved + 4 * static_cast<int64_t>(e.pos);
    const __m128 a = _mm_loadu_ps(v);
    if (e.coef == 1.0f) return a;
    return blend4(a, _mm_loadu_ps(v + 4), _mm_set1_ps(e.coef));
}
}  // namespace

void Resize2DAVX2::vertical(float* row, const float* s0, const float* s1, int wi, float w) {
    int c = 0;
    if (w == 1.0f) {
        for (; c + 8 <= wi; c += 8) _mm256_storeu_ps(row + c, _mm256_loadu_ps(s0 + c));
        // With wi 45 the loop copies 40 floats and the mask covers the last 5, so nothing past
        // either row is touched.
        if (c < wi) _mm256_maskstore_ps(row + c, mask8(wi - c), _mm256_maskload_ps(s0 + c, mask8(wi - c)));
        return;
    }
    const __m256 vw = _mm256_set1_ps(w);
    for (; c + 32 <= wi; c += 32)
        for (int k = 0; k < 32; k += 8)
            _mm256_storeu_ps(row + c + k, blend8(_mm256_loadu_ps(s0 + c + k), _mm256_loadu_ps(s1 + c + k), vw));
    for (; c + 8 <= wi; c += 8) _mm256_storeu_ps(row + c, blend8(_mm256_loadu_ps(s0 + c), _mm256_loadu_ps(s1 + c), vw));
    if (c < wi) {
        const __m256i m = mask8(wi - c);
        _mm256_maskstore_ps(row + c, m, blend8(_mm256_maskload_ps(s0 + c, m), _mm256_maskload_ps(s1 + c, m), vw));
    }
}

// The aligned loads and stores need both buffers on 16-byte boundaries and wi4 a multiple of 4.
void Resize2DAVX2::interleave(float* interleaved, const float* rows, int wi4) {
    for (int g = 0; g < wi4 / 4; ++g) {
        __m128 r0 = _mm_load_ps(rows + 4 * g), r1 = _mm_load_ps(rows + wi4 + 4 * g);
        __m128 r2 = _mm_load_ps(rows + 2 * wi4 + 4 * g), r3 = _mm_load_ps(rows + 3 * wi4 + 4 * g);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_store_ps(interleaved + 16 * g, r0);
        _mm_store_ps(interleaved + 16 * g + 4, r1);
        _mm_store_ps(interleaved + 16 * g + 8, r2);
        _mm_store_ps(interleaved + 16 * g + 12, r3);
    }
}

void Resize2DAVX2::horizontal(float* dst, const float* interleaved, unsigned stride, const POS_COEF* pc,
                              unsigned count, unsigned begin, unsigned end) {
    for (unsigned c = begin; c < end; c += 4) {
        const unsigned n = end - c < 4 ? end - c : 4;
        __m128 v0 = column(interleaved, pc[c]);
        __m128 v1 = n > 1 ? column(interleaved, pc[c + 1]) : _mm_setzero_ps();
        __m128 v2 = n > 2 ? column(interleaved, pc[c + 2]) : _mm_setzero_ps();
        __m128 v3 = n > 3 ? column(interleaved, pc[c + 3]) : _mm_setzero_ps();
        // Before the transpose each vector is one column of four rows; after it rows[j] holds up
        // to four columns of output row j, so count must not exceed 4.
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        const __m128 rows[4] = {v0, v1, v2, v3};
        // A short last group is stored under a mask, as a full store would spill past the end
        // column.
        const __m128i m = mask4(static_cast<int>(n));
        for (unsigned j = 0; j < count; ++j) {
            float* p = dst + j * static_cast<int64_t>(stride) + (c - begin);
            if (n == 4)
                _mm_storeu_ps(p, rows[j]);
            else
                _mm_maskstore_ps(p, m, rows[j]);
        }
    }
}

// An n of 0 writes nothing, which the crop borders rely on.
void Resize2DAVX2::fill(float* dst, int n, float value) {
    const __m128 v = _mm_set1_ps(value);
    int i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 32; k += 4) _mm_storeu_ps(dst + i + k, v);
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, v);
    if (i < n) _mm_maskstore_ps(dst + i, mask4(n - i), v);
}

}  // namespace ResizeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
