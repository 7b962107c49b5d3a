// SSE2: the buffered product (32 x 32 tiles, K steps of 64, packed operands,
// 4 x 4 register kernel) and the small-shape kernels. SSE2 has no fused
// multiply-add: every product is rounded before it is added.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "core/blas/sgemm_kernels.h"

namespace tovra {
namespace blas {
namespace kernels {
namespace {

inline int imin(int a, int b) { return a < b ? a : b; }

// Side of one tile of C, the unit in which the buffered product's ranges are counted. As a
// multiple of 4 it holds whole register groups: 8 groups of rows by 8 groups of columns.
constexpr int kTile = 32;
// Depth of one packed block; K = 100 runs as 64 and then 36. Being a multiple of 4, it leaves room
// for the zero padding of a shorter block up to the next multiple of 4.
constexpr int kDepthStep = 64;
// Equal to 4 * kDepthStep, so a group of full depth fills its stride exactly. The two must change
// together: a deeper block with this stride would run into the next group. Shallower blocks leave
// a gap between groups that the kernel does not read.
constexpr int kGroupStride = 256;  // floats per 4-row group (or 4-column group)

// The first n (0 .. 4) floats of p, zeros in the other lanes; reads nothing else.
inline __m128 load_partial(const float* p, int n) {
    if (n >= 4) return _mm_loadu_ps(p);
    // The copy through a local array keeps the load inside the operand: a full 4-float load at the
    // last columns or depths could run past its end.
    alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < n; ++i) t[i] = p[i];
    return _mm_load_ps(t);
}

// Writes the first n lanes of v and leaves the floats after them untouched. In C those floats
// belong to the next row or lie past the end, and another range may be writing them at the same
// time.
inline void store_partial(float* p, __m128 v, int n) {
    if (n >= 4) {
        _mm_storeu_ps(p, v);
        return;
    }
    alignas(16) float t[4];
    _mm_store_ps(t, v);
    for (int i = 0; i < n; ++i) p[i] = t[i];
}

// Writes a 4 x 4 block with rows and columns exchanged: value j of row r goes to dst[4 * j + r].
// The rows come by value because the macro transposes them in place. dst must be 16-byte aligned
// and take 16 floats.
inline void store_transposed(float* dst, __m128 r0, __m128 r1, __m128 r2, __m128 r3) {
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_store_ps(dst, r0);
    _mm_store_ps(dst + 4, r1);
    _mm_store_ps(dst + 8, r2);
    _mm_store_ps(dst + 12, r3);
}

// n (1 .. 3) values of each of 4 rows, zeros for the others, transposed.
void transpose_4x4_hrz_frac(float* dst, const float* src, size_t stride, int n) {
    // The zeros beyond n become whole zero vectors after the transpose: with n = 2, dst[0 .. 7]
    // holds values and dst[8 .. 15] is zero.
    store_transposed(dst, load_partial(src, n), load_partial(src + stride, n),
                     load_partial(src + 2 * stride, n), load_partial(src + 3 * stride, n));
}

// 4 values of each of r (1 .. 3) rows, zero rows for the others, transposed.
void transpose_4x4_vrt_frac(float* dst, const float* src, size_t stride, int r) {
    // Absent rows are replaced by zeros without touching their addresses, which may lie past the
    // operand. The fourth row is always zero here, since a group of four full rows takes the other
    // path.
    const __m128 z = _mm_setzero_ps();
    store_transposed(dst, _mm_loadu_ps(src), r > 1 ? _mm_loadu_ps(src + stride) : z,
                     r > 2 ? _mm_loadu_ps(src + 2 * stride) : z, z);
}

// Packs `rows` rows of kc values (row stride `stride`) so the 4 rows of a
// group lie together for each k: element (4g + r, k) at dst[256 g + 4 k + r].
// k from kc to the next multiple of 4 and rows past `rows` are zero. This is
// load_a for A as stored and load_b_trans for B stored N x K.
void pack_transposed(float* dst, const float* src, size_t stride, int rows, int kc) {
    // With kc = 6, k4 is 4 and kr is 2: one full 4 x 4 step, then a partial one that writes k = 4
    // and 5 and zeros for k = 6 and 7. Element (5, 2) is row 1 of group 1 and lands at 256 + 8 + 1
    // = 265.
    const int k4 = kc & ~3, kr = kc - k4;
    for (int g = 0; 4 * g < rows; ++g) {
        // For 10 rows the groups hold 4, 4 and 2 valid rows; groups past the last row are not
        // written at all.
        const int valid = imin(4, rows - 4 * g);
        const float* s = src + size_t(4 * g) * stride;
        float* d = dst + g * kGroupStride;
        if (valid == 4) {
            for (int k = 0; k < k4; k += 4)
                store_transposed(d + 4 * k, _mm_loadu_ps(s + k), _mm_loadu_ps(s + stride + k),
                                 _mm_loadu_ps(s + 2 * stride + k), _mm_loadu_ps(s + 3 * stride + k));
            if (kr > 0) transpose_4x4_hrz_frac(d + 4 * k4, s + k4, stride, kr);
        } else {
            for (int k = 0; k < k4; k += 4) transpose_4x4_vrt_frac(d + 4 * k, s + k, stride, valid);
            if (kr > 0) {
                const __m128 z = _mm_setzero_ps();
                store_transposed(d + 4 * k4, load_partial(s + k4, kr),
                                 valid > 1 ? load_partial(s + stride + k4, kr) : z,
                                 valid > 2 ? load_partial(s + 2 * stride + k4, kr) : z, z);
            }
        }
    }
}

// src already points at element (row0, k0); the two indices serve here only to cut the block at
// the edge of the matrix. The same holds for the other three load functions.
inline void load_a(float* dst, const float* src, int M, int K, int row0, int k0) {
    pack_transposed(dst, src, size_t(K), imin(M - row0, kTile), imin(K - k0, kDepthStep));
}

inline void load_b_trans(float* dst, const float* src, int K, int N, int k0, int col0) {
    pack_transposed(dst, src, size_t(K), imin(N - col0, kTile), imin(K - k0, kDepthStep));
}

// Copies, for each of kc rows of a matrix with row stride `stride`, `width`
// consecutive floats into 4-wide groups: this is load_a_trans (A stored K x M)
// and load_b (B as stored). With `padK` the k up to the next multiple of 4
// are written as zeros.
void pack_groups(float* dst, const float* src, size_t stride, int width, int kc, bool padK) {
    const int groups = (width + 3) / 4;
    // The last group's width, 1 to 4: width 10 gives 3 groups with a tail of 2, and width 8 gives
    // 2 groups with a tail of 4, which load_partial reads as a full vector.
    const int tail = width - 4 * (groups - 1);
    for (int k = 0; k < kc; ++k) {
        const float* s = src + size_t(k) * stride;
        for (int g = 0; g < groups; ++g) {
            const __m128 v = g + 1 < groups ? _mm_loadu_ps(s + 4 * g) : load_partial(s + 4 * g, tail);
            _mm_store_ps(dst + g * kGroupStride + 4 * k, v);
        }
    }
    // No transpose is needed in this layout, as the 4 values of a group already lie side by side
    // in the source row. With kc = 6 this clears k = 6 and 7, matching what pack_transposed leaves
    // for an A stored the other way.
    if (padK) {
        const int kEnd = (kc + 3) & ~3;
        for (int k = kc; k < kEnd; ++k)
            for (int g = 0; g < groups; ++g)
                _mm_store_ps(dst + g * kGroupStride + 4 * k, _mm_setzero_ps());
    }
}

inline void load_a_trans(float* dst, const float* src, int M, int K, int row0, int k0) {
    pack_groups(dst, src, size_t(M), imin(M - row0, kTile), imin(K - k0, kDepthStep), true);
}

inline void load_b(float* dst, const float* src, int K, int N, int k0, int col0) {
    pack_groups(dst, src, size_t(N), imin(N - col0, kTile), imin(K - k0, kDepthStep), false);
}

// One row group against COLS column groups; acc = acc + a * b, k ascending.
template <int COLS>
inline __attribute__((always_inline)) void micro_kernel(const float* a, const float* b, float* tile,
                                                        int kc) {
    // acc[r][c] sums row r of the group against the 4 columns of group c. The sums start at zero
    // for each depth block, so the tile receives this block's share only, and write_back joins the
    // shares.
    __m128 acc[4][COLS];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 2
        for (int c = 0; c < COLS; ++c) acc[r][c] = _mm_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        __m128 bv[COLS];
#pragma GCC unroll 2
        for (int c = 0; c < COLS; ++c) bv[c] = _mm_load_ps(b + c * kGroupStride + 4 * k);
        // The four rows of this k lie together: one load, four lane broadcasts.
        const __m128 a4 = _mm_load_ps(a + 4 * k);
        const __m128 aRows[4] = {_mm_shuffle_ps(a4, a4, 0x00), _mm_shuffle_ps(a4, a4, 0x55),
                                 _mm_shuffle_ps(a4, a4, 0xAA), _mm_shuffle_ps(a4, a4, 0xFF)};
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m128 av = aRows[r];
#pragma GCC unroll 2
            // A separate multiply and add, with k ascending, fixes the rounding of every element.
            // Reordering k or regrouping the sums would change result bits.
            for (int c = 0; c < COLS; ++c) acc[r][c] = _mm_add_ps(acc[r][c], _mm_mul_ps(av, bv[c]));
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 2
        for (int c = 0; c < COLS; ++c) _mm_store_ps(tile + r * kTile + 4 * c, acc[r][c]);
}

// Fills the tile from packed operands, rounding mr and wc up to whole groups. With mr = 10 it
// computes 12 rows, the last two from zero padding, and write_back later drops the surplus. wc =
// 20 gives 5 column groups, run as two pairs and a single one. The aligned loads and stores
// require 16-byte aligned buffers.
void register_kernel(const float* ap, const float* bp, float* tile, int mr, int wc, int kc) {
    const int rowGroups = (mr + 3) / 4, colGroups = (wc + 3) / 4;
    for (int g = 0; g < rowGroups; ++g) {
        const float* a = ap + g * kGroupStride;
        float* t = tile + 4 * g * kTile;
        int h = 0;
        // Two column groups at a time keep eight independent sums in flight.
        for (; h + 2 <= colGroups; h += 2)
            micro_kernel<2>(a, bp + h * kGroupStride, t + 4 * h, kc);
        if (h < colGroups) micro_kernel<1>(a, bp + h * kGroupStride, t + 4 * h, kc);
    }
}

// Moves the valid mr x wc corner of the tile into C. The first depth block overwrites, so C may
// hold anything beforehand; later blocks add to it. With K = 100, an element is the sum over k = 0
// .. 63 plus the separately formed sum over k = 64 .. 99.
void write_back(const float* tile, float* C, size_t N, int row0, int col0, int mr, int wc,
                bool first) {
    const int full = wc & ~3, tail = wc - full;
    for (int r = 0; r < mr; ++r) {
        const float* t = tile + r * kTile;
        float* c = C + size_t(row0 + r) * N + col0;
        for (int j = 0; j < full; j += 4) {
            __m128 v = _mm_load_ps(t + j);
            if (!first) v = _mm_add_ps(_mm_loadu_ps(c + j), v);
            _mm_storeu_ps(c + j, v);
        }
        if (tail > 0) {
            __m128 v = _mm_load_ps(t + full);
            if (!first) v = _mm_add_ps(load_partial(c + full, tail), v);
            store_partial(c + full, v, tail);
        }
    }
}

// Computes the tiles [first, last), numbered row by row across C: with N = 70 there are 3 tiles
// per row, so tile 4 starts at row 32, column 32. For each depth block, a tile row of A is packed
// once and reused for its tiles, while B is packed for each tile. All depth blocks of a tile are
// finished within one call, so disjoint ranges share no output and the split does not affect the
// bits.
template <bool transA, bool transB>
void sse2_gemm_buffered_body(const float* A, const float* B, float* C, unsigned uM, unsigned uN,
                             unsigned uK, int first, int last) {
    // The empty range must leave before the tile arithmetic: with N = 0, tc is 0 and t / tc would
    // divide by zero.
    if (first >= last) return;
    const int M = int(uM), N = int(uN), K = int(uK);
    const int tc = (N + kTile - 1) / kTile;
    // With no depth the block loop would never run and C would keep its old contents, so the tiles
    // of this range are zeroed here.
    if (K == 0) {
        for (int t = first; t < last; ++t) {
            const int row0 = (t / tc) * kTile, col0 = (t % tc) * kTile;
            const int mr = imin(M - row0, kTile), wc = imin(N - col0, kTile);
            for (int r = 0; r < mr; ++r)
                for (int c = 0; c < wc; ++c) C[size_t(row0 + r) * size_t(N) + col0 + c] = 0.0f;
        }
        return;
    }
    // The scratch lives on the stack, about 20 KiB in all, so concurrent calls need no shared
    // buffer. Each packed operand has room for 8 groups, a full 32 rows or columns.
    alignas(16) float ap[8 * kGroupStride];
    alignas(16) float bp[8 * kGroupStride];
    alignas(16) float tile[kTile * kTile];
    for (int k0 = 0; k0 < K; k0 += kDepthStep) {
        const int kc = imin(K - k0, kDepthStep);
        // The tile range is walked again for each depth block, with depth as the outer loop. That
        // order lets k0 == 0 mark the first write to every tile.
        int t = first;
        while (t < last) {
            const int tr = t / tc;
            const int row0 = tr * kTile, mr = imin(M - row0, kTile);
            if (transA)
                load_a_trans(ap, A + size_t(k0) * size_t(M) + row0, M, K, row0, k0);
            else
                load_a(ap, A + size_t(row0) * size_t(K) + k0, M, K, row0, k0);
            // Stops at the end of the tile row, or earlier when the range ends inside it, since
            // the packed A is valid for this tile row only. A range may also begin in the middle
            // of a row.
            const int rowEnd = imin(last, (tr + 1) * tc);
            for (; t < rowEnd; ++t) {
                const int col0 = (t % tc) * kTile, wc = imin(N - col0, kTile);
                if (transB)
                    load_b_trans(bp, B + size_t(col0) * size_t(K) + k0, K, N, k0, col0);
                else
                    load_b(bp, B + size_t(k0) * size_t(N) + col0, K, N, k0, col0);
                register_kernel(ap, bp, tile, mr, wc, kc);
                write_back(tile, C, size_t(N), row0, col0, mr, wc, k0 == 0);
            }
        }
    }
}

}  // namespace

// Turns the two storage flags into one of four instantiations, so the choice of packing is made at
// compile time and callers hold a plain function pointer.
RangeKernel sse2_buffered_body(bool transA, bool transB) {
    if (transA) return transB ? sse2_gemm_buffered_body<true, true> : sse2_gemm_buffered_body<true, false>;
    return transB ? sse2_gemm_buffered_body<false, true> : sse2_gemm_buffered_body<false, false>;
}

// Computes each element as one chain over the whole depth, reading both operands as stored. Every
// column gets the same chain at whichever vector width it is handled, so moving the range borders
// does not change bits. The buffered product sums per depth block instead, so its bits can differ
// once K exceeds 64. K = 0 stores zeros.
void sse2_strip(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                int first, int last) {
    // For the range 0 to 39, full is 36 and tail is 3: two 16-column steps, one 4-column step,
    // then columns 36 to 38. Only a range ending at the last column should have a tail, because
    // the next one must start at a multiple of 4.
    const int full = last & ~3, tail = last - full;
    const size_t n = N, kk = K;
    for (size_t i = 0; i < M; ++i) {
        const float* a = A + i * kk;
        float* c = C + i * n;
        int col = first;
        for (; col + 16 <= full; col += 16) {
            __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            for (size_t k = 0; k < kk; ++k) {
                const __m128 av = _mm_set1_ps(a[k]);
                const float* b = B + k * n + col;
                s0 = _mm_add_ps(s0, _mm_mul_ps(av, _mm_loadu_ps(b)));
                s1 = _mm_add_ps(s1, _mm_mul_ps(av, _mm_loadu_ps(b + 4)));
                s2 = _mm_add_ps(s2, _mm_mul_ps(av, _mm_loadu_ps(b + 8)));
                s3 = _mm_add_ps(s3, _mm_mul_ps(av, _mm_loadu_ps(b + 12)));
            }
            _mm_storeu_ps(c + col, s0);
            _mm_storeu_ps(c + col + 4, s1);
            _mm_storeu_ps(c + col + 8, s2);
            _mm_storeu_ps(c + col + 12, s3);
        }
        for (; col < full; col += 4) {
            __m128 s = _mm_setzero_ps();
            for (size_t k = 0; k < kk; ++k)
                s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a[k]), _mm_loadu_ps(B + k * n + col)));
            _mm_storeu_ps(c + col, s);
        }
        if (tail > 0) {
            __m128 s = _mm_setzero_ps();
            for (size_t k = 0; k < kk; ++k)
                s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(a[k]), load_partial(B + k * n + full, tail)));
            store_partial(c + full, s, tail);
        }
    }
}

// Handles results of 1 to 3 columns, where a row of B is too short to fill a vector. Four depths
// are taken at once and each column's sum is spread over several lanes, which are added at the
// end. That order of additions is part of the result's bits.
void sse2_narrow(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K) {
    if (N == 0 || N > 3) return;
    const size_t kk = K, K4 = kk & ~size_t(3);
    const int R = int(kk - K4);
    for (size_t i = 0; i < M; ++i) {
        const float* a = A + i * kk;
        alignas(16) float l[4];
        if (N == 1) {
            __m128 acc = _mm_setzero_ps();
            for (size_t k = 0; k < K4; k += 4)
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(B + k)));
            // The last 1 to 3 depths go into lanes 0 to R - 1 of the same accumulator, before the
            // lanes are added together.
            if (R > 0)
                acc = _mm_add_ps(acc, _mm_mul_ps(load_partial(a + K4, R), load_partial(B + K4, R)));
            _mm_store_ps(l, acc);
            C[i] = (l[0] + l[2]) + (l[1] + l[3]);
        } else if (N == 2) {
            __m128 acc = _mm_setzero_ps();
            for (size_t k = 0; k < K4; k += 4) {
                // Four floats of B hold two rows of two columns, so each value of A is doubled to
                // meet both: lanes become a[k], a[k], a[k+1], a[k+1]. Lanes 0 and 2 then belong to
                // column 0, lanes 1 and 3 to column 1.
                const __m128 av = _mm_loadu_ps(a + k);
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(1, 1, 0, 0)),
                                                 _mm_loadu_ps(B + 2 * k)));
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(3, 3, 2, 2)),
                                                 _mm_loadu_ps(B + 2 * k + 4)));
            }
            for (size_t k = K4; k < kk; ++k)
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(a[k]), load_partial(B + 2 * k, 2)));
            _mm_store_ps(l, acc);
            C[2 * i] = l[0] + l[2];
            C[2 * i + 1] = l[1] + l[3];
        } else {
            __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0;
            for (size_t k = 0; k < K4; k += 4) {
                // Four rows of three columns fill exactly three vectors, and the row borders fall
                // inside them. The first holds row k and the first value of row k + 1, hence the
                // factors a[k] three times and a[k+1] once; the other two shuffles follow the same
                // pattern.
                const __m128 av = _mm_loadu_ps(a + k);
                const float* b = B + 3 * k;
                s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(1, 0, 0, 0)),
                                               _mm_loadu_ps(b)));
                s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(2, 2, 1, 1)),
                                               _mm_loadu_ps(b + 4)));
                s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_shuffle_ps(av, av, _MM_SHUFFLE(3, 3, 3, 2)),
                                               _mm_loadu_ps(b + 8)));
            }
            for (size_t k = K4; k < kk; ++k)
                s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(a[k]), load_partial(B + 3 * k, 3)));
            alignas(16) float S0[4], S1[4], S2[4];
            _mm_store_ps(S0, s0);
            _mm_store_ps(S1, s1);
            _mm_store_ps(S2, s2);
            float* c = C + 3 * i;
            // Picks each column's four lanes out of the three vectors. Column 0 sits at positions
            // 0, 3, 6 and 9 of the 12 floats, which are S0[0], S0[3], S1[2] and S2[1].
            c[0] = (S1[2] + S0[0]) + (S2[1] + S0[3]);
            c[1] = (S1[3] + S0[1]) + (S2[2] + S1[0]);
            c[2] = (S2[0] + S0[2]) + (S2[3] + S1[1]);
        }
    }
}

// Takes one dot product per row, so rows are independent and may be split anywhere. With cols = 0
// each y[r] is zero.
void sse2_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                 int last) {
    const size_t n = cols, full = n & ~size_t(3);
    for (int r = first; r < last; ++r) {
        const float* row = matrix + size_t(r) * n;
        __m128 acc = _mm_setzero_ps();
        for (size_t k = 0; k < full; k += 4)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(row + k), _mm_loadu_ps(x + k)));
        alignas(16) float l[4];
        _mm_store_ps(l, acc);
        float s = (l[0] + l[2]) + (l[1] + l[3]);
        // Leftover columns are added one by one after the lanes have been summed, whereas
        // sse2_narrow with N = 1 puts them into the lanes first. With 10 columns, the lanes cover
        // k = 0 .. 7 and this loop adds 8 and 9, so the two kernels may round differently.
        for (size_t k = full; k < n; ++k) {
            const float p = row[k] * x[k];
            s += p;
        }
        y[r] = s;
    }
}

}  // namespace kernels
}  // namespace blas
}  // namespace tovra
