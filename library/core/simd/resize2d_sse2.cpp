// Resize row routines on four-float vectors, multiply and add rounded apart.
#include <emmintrin.h>

#include "core/simd/resize2d_logic.h"

namespace tovra {
namespace core {
namespace simd {
namespace ResizeInternal {

namespace {
// The steps match the scalar expression of the portable core, so reordering them or fusing the
// multiply and add could make the two differ.
inline __m128 blend(__m128 a, __m128 b, __m128 w) { return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(a, b), w), b); }

// Reads n floats one at a time, so a tail never loads past its row; the other lanes are 0 and
// their blend is discarded by storePart.
inline __m128 loadPart(const float* p, int n) {
    alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < n; ++k) lanes[k] = p[k];
    return _mm_load_ps(lanes);
}
// Only the first n lanes reach p; the whole vector goes to the local array first.
inline void storePart(float* p, __m128 v, int n) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (int k = 0; k < n; ++k) p[k] = lanes[k];
}

// The blended 4-row vector of one output column.
inline __m128 column(const float* interleaved, const POS_COEF& e) {
    const float* v = interleaved + 4 * static_cast<int64_t>(e.pos);
    const __m128 a = _mm_loadu_ps(v);
    // A weight of 1 must return before v + 4 is read, because the column at pos may be the last
    // one of the block.
    if (e.coef == 1.0f) return a;
    return blend(a, _mm_loadu_ps(v + 4), _mm_set1_ps(e.coef));
}
}  // namespace

void Resize2DSSE2::vertical(float* row, const float* s0, const float* s1, int wi, float w) {
    int c = 0;
    if (w == 1.0f) {
        for (; c + 4 <= wi; c += 4) _mm_storeu_ps(row + c, _mm_loadu_ps(s0 + c));
        for (; c < wi; ++c) row[c] = s0[c];
        return;
    }
    const __m128 vw = _mm_set1_ps(w);
    for (; c + 8 <= wi; c += 8) {
        _mm_storeu_ps(row + c, blend(_mm_loadu_ps(s0 + c), _mm_loadu_ps(s1 + c), vw));
        _mm_storeu_ps(row + c + 4, blend(_mm_loadu_ps(s0 + c + 4), _mm_loadu_ps(s1 + c + 4), vw));
    }
    for (; c + 4 <= wi; c += 4) _mm_storeu_ps(row + c, blend(_mm_loadu_ps(s0 + c), _mm_loadu_ps(s1 + c), vw));
    // With wi 15, the loops above cover 8 and then 4 floats, and this handles the last 3 through
    // local arrays.
    if (c < wi) storePart(row + c, blend(loadPart(s0 + c, wi - c), loadPart(s1 + c, wi - c), vw), wi - c);
}

// Each group turns four columns of four rows from row order into column order, so that horizontal
// can fetch a column with one load. Both buffers must be 16-byte aligned.
void Resize2DSSE2::interleave(float* interleaved, const float* rows, int wi4) {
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

void Resize2DSSE2::horizontal(float* dst, const float* interleaved, unsigned stride, const POS_COEF* pc,
                              unsigned count, unsigned begin, unsigned end) {
    unsigned c = begin;
    for (; c < end; c += 4) {
        // With begin 2 and end 9, the groups hold 4 and 3 columns; absent columns are zero vectors
        // and are not stored.
        const unsigned n = end - c < 4 ? end - c : 4;
        __m128 v0 = column(interleaved, pc[c]);
        __m128 v1 = n > 1 ? column(interleaved, pc[c + 1]) : _mm_setzero_ps();
        __m128 v2 = n > 2 ? column(interleaved, pc[c + 2]) : _mm_setzero_ps();
        __m128 v3 = n > 3 ? column(interleaved, pc[c + 3]) : _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        const __m128 rows[4] = {v0, v1, v2, v3};
        for (unsigned j = 0; j < count; ++j) {
            float* p = dst + j * static_cast<int64_t>(stride) + (c - begin);
            if (n == 4)
                _mm_storeu_ps(p, rows[j]);
            else
                storePart(p, rows[j], static_cast<int>(n));
        }
    }
}

void Resize2DSSE2::fill(float* dst, int n, float value) {
    const __m128 v = _mm_set1_ps(value);
    int i = 0;
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, v);
    for (; i < n; ++i) dst[i] = value;
}

}  // namespace ResizeInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
