// Four vectors of 8 a step, then single vectors, the tail under a mask
// (masked lanes are neither read nor written). The clamped form streams its
// unclamped results by whole lines, the masked steps around them plain.
#include <immintrin.h>

#include "core/simd/line_split_avx2.h"
#include "core/simd/scale_shift.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ScaleShiftInternal {

void scale_shift_avx2(float* out, const float* x, float f, float b, size_t n) {
    // The product and the sum stay separate instructions throughout, as a fused one would round
    // once and give other bits than the SSE2 and portable kernels.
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
        // Lane j is on where n - k > j. With n = 43 the loops stop at k = 40, and the 3 floats
        // left turn on lanes 0 to 2.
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
        // For a NaN, max returns its second operand, so clamped gets lower (if it is not above
        // upper) while out keeps the NaN.
        _mm256_maskstore_ps(clamped + i, mask, _mm256_min_ps(_mm256_max_ps(y, lo), hi));
    };
    // One 64-byte line of 16 floats. The streaming store faults on an address that is not 32-byte
    // aligned, so out + i must be aligned here; x and clamped may lie anywhere.
    const auto lines = [&](size_t i) {
        Util::prefetch_t0(clamped + i + avx2::kStoreAhead);
        const __m256 y0 = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), vf), vb);
        const __m256 y1 = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), vf), vb);
        _mm256_stream_ps(out + i, y0);
        _mm256_stream_ps(out + i + 8, y1);
        _mm256_storeu_ps(clamped + i, _mm256_min_ps(_mm256_max_ps(y0, lo), hi));
        _mm256_storeu_ps(clamped + i + 8, _mm256_min_ps(_mm256_max_ps(y1, lo), hi));
    };
    // The stream only where out is no other array of the call.
    if (stream_out && out != clamped) {
        // The split counts in int, so n has to fit in one.
        avx2::split_at_lines(out, int(n), [&](int i, int k) { masked(size_t(i), k); }, [&](int i) { lines(size_t(i)); });
        return;
    }
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + k), vf), vb);
        _mm256_storeu_ps(out + k, y);
        // Stored after y, so that when clamped is out the clamped values are the ones that remain.
        _mm256_storeu_ps(clamped + k, _mm256_min_ps(_mm256_max_ps(y, lo), hi));
    }
    if (k < n)
        masked(k, int(n - k));
}

// Positions i below count from from, while p and left follow the plane under the next float. That
// state moves with each step, so steps must run in ascending order without gaps or repeats.
void scale_shift_planes_avx2(float* out, float* clamped, const float* x, const ScaleShiftPlanes& planes, size_t from,
                             size_t to, float lower, float upper, bool stream_out) {
    if (to <= from) return;
    const __m256 lo = _mm256_set1_ps(lower), hi = _mm256_set1_ps(upper);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const size_t S = planes.plane;
    // The plane of the next float and how many of its floats are left.
    size_t p = from / S;
    // With S = 20 and from = 37, p is 1 and left is 40 - 37 = 3.
    size_t left = (p + 1) * S - from;
    const auto pair = [&](size_t q, __m256& f, __m256& b) __attribute__((always_inline)) {
        // The pair fetched ahead for plane p + 1 may belong to a plane past the last one; the
        // remainder keeps the index inside the channels entries.
        const size_t c = q % planes.channels;
        f = _mm256_set1_ps(planes.factor[c]);
        b = _mm256_set1_ps(planes.shift[c]);
    };
    __m256 f0, b0, f1, b1;
    pair(p, f0, b0);
    pair(p + 1, f1, b1);
    // The factors and shifts of the next 8 floats (planes hold 16 or more,
    // so at most two meet in them), then past them.
    const auto next = [&](int n, __m256& f, __m256& b) __attribute__((always_inline)) {
        // Strictly more: when left equals n the plane ends with this step, so the code below must
        // move on to the next plane, even though the n lanes in use still take the current pair.
        if (left > size_t(n)) {
            f = f0, b = b0;
            left -= size_t(n);
            return;
        }
        // Continuing with left = 3 and n = 8, lanes 0 to 2 take plane 1's pair and lanes 3 to 7
        // plane 2's. Then left becomes 3 + 20 - 8 = 15, which is right for position 45 in a plane
        // that ends at 60.
        const __m256 own = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(int(left)), lane));
        f = _mm256_blendv_ps(f1, f0, own);
        b = _mm256_blendv_ps(b1, b0, own);
        left += S - size_t(n);
        ++p;
        f0 = f1, b0 = b1;
        pair(p + 1, f1, b1);
    };
    float* o = out + from;
    float* cl = clamped + from;
    const float* in = x + from;
    const auto masked = [&](size_t i, int k) __attribute__((always_inline)) {
        __m256 f, b;
        // Advances by k and not by 8, since only k floats are consumed; the pairs in the lanes
        // past k are masked off.
        next(k, f, b);
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(k), lane);
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_maskload_ps(in + i, mask), f), b);
        _mm256_maskstore_ps(o + i, mask, y);
        _mm256_maskstore_ps(cl + i, mask, _mm256_min_ps(_mm256_max_ps(y, lo), hi));
    };
    const auto step = [&](size_t i, bool streamed) __attribute__((always_inline)) {
        __m256 f, b;
        next(8, f, b);
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(in + i), f), b);
        if (streamed)
            _mm256_stream_ps(o + i, y);
        else
            _mm256_storeu_ps(o + i, y);
        _mm256_storeu_ps(cl + i, _mm256_min_ps(_mm256_max_ps(y, lo), hi));
    };
    const int n = int(to - from);
    if (stream_out && out != clamped) {
        // The split works on o, so the lines are those of out + from, whatever the alignment of
        // out itself.
        avx2::split_at_lines(
            o, n, [&](int i, int k) __attribute__((always_inline)) { masked(size_t(i), k); },
            [&](int i) __attribute__((always_inline)) {
                Util::prefetch_t0(cl + i + avx2::kStoreAhead);
                // Two steps of 8 fill one line; the lower half goes first because next hands out
                // the pairs in order.
                step(size_t(i), true);
                step(size_t(i) + 8, true);
            });
        return;
    }
    int k = 0;
    for (; k + 8 <= n; k += 8) step(size_t(k), false);
    if (k < n) masked(size_t(k), n - k);
}

}  // namespace ScaleShiftInternal
}  // namespace simd
}  // namespace core
}  // namespace tovra
